#pragma once

// Joining and leaving a session's voice channel as the audio-only publisher of one custom track.

#include "app/live-audio/LiveSessionRecords.h"
#include "app/platform/RealtimeVoice.h"

#include <qcoro/qcorotask.h>

#include <memory>

namespace kivo::platform {
class SystemAudioCapture;
}

namespace kivo::live_audio {

struct VoiceChannel {
    std::shared_ptr<platform::RealtimeVoiceEngine> engine;
    int track = -1; // negative: no track to destroy
};

// Makes the engine, sets it up, creates the custom track and joins the session's channel. What was made
// is stored in `out` as it is made, so a failure leaves it for the teardown. A negative track id or a
// refused join throws KivoFailure "request_failed".
void setUpAndJoin(platform::RealtimeVoice& voice, const MacLiveSession& session,
                  std::weak_ptr<platform::RealtimeVoiceDelegate> delegate, VoiceChannel& out);

// Removes the capture's handlers, mutes, stops the capture, leaves the channel, destroys the track (when
// there is one) and releases the shared engine (always). Never fails.
QCoro::Task<void> tearDown(std::shared_ptr<platform::RealtimeVoice> voice,
                           std::shared_ptr<platform::SystemAudioCapture> capture, VoiceChannel channel);

} // namespace kivo::live_audio
