#pragma once

// The playback engine boundary: exactly the libVLC media player calls the local media player makes, so
// the player can run on libVLC or on a scripted fake.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QImage;

namespace kivo::platform {

// libVLC's player states, in libVLC's own order.
enum class PlaybackEngineState { Idle, Opening, Buffering, Playing, Paused, Stopped, Ended, Error };

const char* playbackEngineStateName(PlaybackEngineState state);

// Where an engine delivers its decoded pictures. Called from the engine's own threads.
class VideoFrameSink {
public:
    virtual ~VideoFrameSink() = default;
    // `frame` is upright, in QImage::Format_RGB32, and never written again while anyone holds it.
    virtual void present(std::shared_ptr<const QImage> frame) = 0;
};

class PlaybackEngine {
public:
    struct Statistics {
        int decodedVideoFrames = 0;
        int decodedAudioBlocks = 0;
    };

    virtual ~PlaybackEngine() = default;

    // The state-change listener; may be called on any thread and must return at once. Empty detaches it.
    virtual void setStateListener(std::function<void()> listener) = 0;
    // The video output's target; none lets go of the previous one.
    virtual void setDrawable(std::shared_ptr<VideoFrameSink> sink) = 0;

    // Media: created from a local path (never from a location text), options added before playback.
    virtual void openMedia(const std::filesystem::path& file) = 0;
    virtual bool hasMedia() const = 0;
    virtual void addMediaOption(const std::string& option) = 0;
    virtual void releaseMedia() = 0;
    // Starts parsing the media with local sources only, bounded by `timeout`.
    virtual void parseLocally(std::chrono::milliseconds timeout) = 0;
    // The media's parse status is still the initial one.
    virtual bool isParsePending() const = 0;
    // Zero counts without media.
    virtual Statistics statistics() const = 0;

    virtual void play() = 0;
    virtual void pause() = 0;
    // Asks the engine to stop and returns at once; state() reads Stopped once it has.
    virtual void stop() = 0;
    virtual bool isPlaying() const = 0;
    virtual bool willPlay() const = 0;
    virtual PlaybackEngineState state() const = 0;
    virtual std::int64_t time() const = 0; // milliseconds
    virtual void setTime(std::int64_t milliseconds) = 0;
    virtual bool hasVideoOutput() const = 0;

    // 0...100; none when the engine has no audio output.
    virtual std::optional<int> audioVolume() const = 0;
    virtual void setAudioVolume(int volume) = 0;

    virtual std::vector<std::int32_t> audioTrackIDs() const = 0;
    virtual std::optional<std::int32_t> currentAudioTrack() const = 0;
    virtual void setCurrentAudioTrack(std::int32_t id) = 0;
    virtual std::vector<std::int32_t> subtitleTrackIDs() const = 0;
    virtual void setCurrentSubtitleTrack(std::int32_t id) = 0;
    // Adds an audio file (a percent-encoded file URI) as a playback slave; false when refused.
    virtual bool addAudioSlave(const std::string& uri, bool select) = 0;
};

// Makes engines. One backend serves every player of the process.
class PlaybackBackend {
public:
    virtual ~PlaybackBackend() = default;
    virtual std::shared_ptr<PlaybackEngine> makeEngine() = 0;
};

} // namespace kivo::platform
