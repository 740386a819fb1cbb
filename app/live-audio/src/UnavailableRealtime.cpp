/*
 * Implements the realtime voice and messaging interfaces without a working service behind them.
 * Settings calls on the engine do nothing, while creating a track, joining and pushing a frame
 * report -1, so a set-up such as setUpAndJoin() gets an engine but fails at its custom track.
 * Messaging fails sooner: makeClient() hands back no client and an error.
 */
#include "app/live-audio/UnavailableRealtime.h"

#include <app/api/KivoFailure.h>

namespace kivo::live_audio {

namespace {

class UnavailableEngine final : public platform::RealtimeVoiceEngine {
public:
    std::uint64_t serial() const noexcept override { return serial_; }
    void enableAudio() override {}
    void disableVideo() override {}
    void enableLocalAudio(bool) override {}
    void setChannelProfile(int) override {}
    void setClientRole(int) override {}
    int createCustomAudioTrack(int, const platform::RealtimeAudioTrackConfig&) override { return -1; }
    int joinChannel(const std::string&, const std::string&, std::uint64_t,
                    const platform::RealtimeChannelMediaOptions&) override {
        return -1;
    }
    int pushExternalAudioFrame(const void*, int, int, int, int, double) override { return -1; }
    void muteLocalAudioStream(bool) override {}
    void leaveChannel() override {}
    void destroyCustomAudioTrack(int) override {}

private:
    // Drawn at construction, so an engine made after destroy() draws again.
    std::uint64_t serial_ = platform::nextRealtimeSerial();
};

} // namespace

std::shared_ptr<platform::RealtimeVoiceEngine> UnavailableRealtime::sharedEngine(
    const platform::RealtimeEngineConfig&, std::weak_ptr<platform::RealtimeVoiceDelegate>) {
    if (!engine_)
        engine_ = std::make_shared<UnavailableEngine>();
    return engine_;
}

// Drops only this object's reference; a caller still holding the engine keeps it alive, and the
// next sharedEngine() makes a new one.
void UnavailableRealtime::destroy() { engine_.reset(); }

std::shared_ptr<platform::RealtimeMessagingClient> UnavailableRealtime::makeClient(
    const platform::RealtimeMessagingConfig&, std::weak_ptr<platform::RealtimeMessagingDelegate>,
    std::exception_ptr& error) {
    error = std::make_exception_ptr(api::KivoFailure("configuration_missing", 0));
    return nullptr;
}

} // namespace kivo::live_audio
