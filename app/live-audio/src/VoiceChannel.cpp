/*
 * Sets up a voice channel that only publishes captured audio, and takes it down again.
 * setUpAndJoin() fills the caller's VoiceChannel step by step and throws at the first refusal, so
 * what was already made stays recorded there. tearDown() takes that record, complete or partial,
 * and undoes it: handlers and sound are cut first, the capture is stopped, then the channel is
 * left, the track destroyed and the voice layer's engine released.
 */
#include "app/live-audio/VoiceChannel.h"

#include "app/platform/SystemAudioCapture.h"

#include <app/api/KivoFailure.h>

namespace kivo::live_audio {

void setUpAndJoin(platform::RealtimeVoice& voice, const MacLiveSession& session,
                  std::weak_ptr<platform::RealtimeVoiceDelegate> delegate, VoiceChannel& out) {
    platform::RealtimeEngineConfig config;
    config.appId = session.agoraAppId;
    // Stored in `out` straight away, so that a later throw still leaves the engine for tearDown()
    // to find.
    out.engine = voice.sharedEngine(config, std::move(delegate));
    if (!out.engine)
        throw api::KivoFailure("request_failed", 0);
    platform::RealtimeVoiceEngine& engine = *out.engine;
    engine.enableAudio();
    engine.disableVideo();
    engine.enableLocalAudio(false); // the microphone stays off
    engine.setChannelProfile(1);    // live broadcasting
    engine.setClientRole(1);        // broadcaster

    platform::RealtimeAudioTrackConfig trackConfig;
    trackConfig.enableLocalPlayback = false; // the captured sound is not played a second time
    out.track = engine.createCustomAudioTrack(0, trackConfig);
    if (out.track < 0)
        throw api::KivoFailure("request_failed", 0);

    // Send only the pushed audio and receive nothing.
    platform::RealtimeChannelMediaOptions options;
    options.clientRoleType = 1;
    options.publishMicrophoneTrack = false;
    options.publishCameraTrack = false;
    options.autoSubscribeVideo = false;
    options.autoSubscribeAudio = false;
    options.publishCustomAudioTrack = true;
    options.publishCustomAudioTrackId = out.track;
    if (engine.joinChannel(session.agoraToken, session.channelName, session.uid, options) != 0)
        throw api::KivoFailure("request_failed", 0);
}

QCoro::Task<void> tearDown(std::shared_ptr<platform::RealtimeVoice> voice,
                           std::shared_ptr<platform::SystemAudioCapture> capture, VoiceChannel channel) {
    // Handlers go first so that a chunk or failure arriving during the awaited stop reaches
    // nobody.
    if (capture) {
        capture->setOnPCM({});
        capture->setOnFailure({});
    }
    if (channel.engine)
        channel.engine->muteLocalAudioStream(true);
    if (capture) {
        try {
            co_await capture->stop();
        } catch (...) {
            // Stopping never fails the teardown.
        }
    }
    if (channel.engine) {
        channel.engine->leaveChannel();
        // A refused track is negative and has nothing to destroy; the channel is left either way.
        if (channel.track >= 0)
            channel.engine->destroyCustomAudioTrack(channel.track);
    }
    if (voice)
        voice->destroy();
}

} // namespace kivo::live_audio
