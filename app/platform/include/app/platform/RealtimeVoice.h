#pragma once

// The voice-channel layer of live translation: an engine that joins a channel under a server-issued token
// and publishes pushed 16 kHz mono PCM on one custom track. Only the calls live translation makes exist
// here. Callbacks come on any thread; engines are told apart by a serial that is never reused, so a late
// callback of a destroyed engine cannot be mistaken for one of its successor at the same address.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kivo::platform {

// A process-wide serial for realtime objects (engines and messaging clients); 0 is never handed out.
inline std::uint64_t nextRealtimeSerial() noexcept {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// What the engine reports. Each call names the engine by its serial.
class RealtimeVoiceDelegate {
public:
    virtual ~RealtimeVoiceDelegate() = default;
    virtual void didJoinChannel(std::uint64_t engine, const std::string& channel, std::uint64_t uid, int elapsedMs) = 0;
    virtual void didOccurError(std::uint64_t engine, int code) = 0;
    // States: 1 disconnected, 2 connecting, 3 connected, 4 reconnecting, 5 failed.
    virtual void connectionChanged(std::uint64_t engine, int state, int reason) = 0;
};

struct RealtimeEngineConfig {
    std::string appId;
};

struct RealtimeAudioTrackConfig {
    bool enableLocalPlayback = true;
};

struct RealtimeChannelMediaOptions {
    int clientRoleType = 2;
    bool publishMicrophoneTrack = true;
    bool publishCameraTrack = true;
    bool autoSubscribeVideo = true;
    bool autoSubscribeAudio = true;
    bool publishCustomAudioTrack = false;
    int publishCustomAudioTrackId = -1;
};

class RealtimeVoiceEngine {
public:
    virtual ~RealtimeVoiceEngine() = default;

    virtual std::uint64_t serial() const noexcept = 0;

    virtual void enableAudio() = 0;
    virtual void disableVideo() = 0;
    virtual void enableLocalAudio(bool enabled) = 0;
    // 1: live broadcasting.
    virtual void setChannelProfile(int profile) = 0;
    // 1: broadcaster.
    virtual void setClientRole(int role) = 0;
    // Type 0: mixable. The track id, or a negative value on failure.
    virtual int createCustomAudioTrack(int type, const RealtimeAudioTrackConfig& config) = 0;
    // 0 when the join was accepted; the join itself is reported through the delegate.
    virtual int joinChannel(const std::string& token, const std::string& channel, std::uint64_t uid,
                            const RealtimeChannelMediaOptions& options) = 0;
    // Thread-safe: called on the capture's queue while the main thread may call the others.
    virtual int pushExternalAudioFrame(const void* data, int samples, int sampleRate, int channels, int trackId,
                                       double timestampMs) = 0;
    virtual void muteLocalAudioStream(bool muted) = 0;
    virtual void leaveChannel() = 0;
    virtual void destroyCustomAudioTrack(int trackId) = 0;
};

// The SDK's entry: one shared engine at a time, made for a config, released by destroy().
class RealtimeVoice {
public:
    virtual ~RealtimeVoice() = default;
    // The shared engine; the delegate is held weakly.
    virtual std::shared_ptr<RealtimeVoiceEngine> sharedEngine(const RealtimeEngineConfig& config,
                                                              std::weak_ptr<RealtimeVoiceDelegate> delegate) = 0;
    // Releases the shared engine, if any; the next sharedEngine() makes a new one.
    virtual void destroy() = 0;
    // False for a build that has no realtime service at all: nothing can start, so nothing should be tried.
    virtual bool isAvailable() const { return true; }
};

} // namespace kivo::platform
