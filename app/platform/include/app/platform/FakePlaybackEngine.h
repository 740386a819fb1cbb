#pragma once

// A scripted playback engine for tests of the player and of its hosts: it records every call and answers
// from plain fields that a test sets. Main thread only.

#include "app/platform/PlaybackEngine.h"

#include <QImage>

#include <memory>
#include <string>
#include <vector>

namespace kivo::platform {

class FakePlaybackEngine final : public PlaybackEngine {
public:
    // How the engine reacts to the player; copied from the backend into every new engine.
    struct Script {
        bool playStarts = true;        // play() reaches Playing (else the state stays Opening)
        bool playFails = false;        // play() reaches Error
        bool producesVideo = true;     // playing makes a video output and decodes frames
        bool stopsAtOnce = true;       // stop() reaches Stopped at once (else finishStop() does it)
        bool parseFinishes = true;     // parseLocally() ends at once (else the status stays initial)
        bool seekReaches = true;       // setTime() moves time() to the value set
        int seeksLost = 0;             // this many setTime() calls are dropped first, as a starting libVLC does
        bool hasAudioOutput = true;
        bool acceptsSlaves = true;
        bool slaveTrackAppears = true; // an accepted slave adds a new audio track id
        bool acceptsAnyAudioTrack = false; // setCurrentAudioTrack() takes ids that are not listed
        std::vector<std::int32_t> audioTrackIDs = {-1, 1};
        std::vector<std::int32_t> subtitleTrackIDs = {};
        std::int32_t firstSlaveTrackID = 100;
    };

    explicit FakePlaybackEngine(Script script) : script(std::move(script)) {}

    Script script;

    // What the engine was told, in order ("play", "setTime 2000", "setAudioVolume 0", ...).
    std::vector<std::string> calls;
    std::filesystem::path mediaFile;
    std::vector<std::string> mediaOptions;
    std::vector<std::string> slaves;
    bool mediaOpen = false;
    bool parsePending = false;
    std::function<void()> listener;
    std::shared_ptr<VideoFrameSink> drawable;

    // The engine's answers; tests may change them at any time.
    PlaybackEngineState currentState = PlaybackEngineState::Idle;
    bool playing = false;
    bool willPlayAnswer = true;
    std::int64_t timeMilliseconds = 0;
    int volume = 100;
    bool videoOutput = false;
    Statistics stats;
    std::vector<std::int32_t> audioIDs = script.audioTrackIDs;
    std::optional<std::int32_t> audioTrack;
    std::vector<std::int32_t> subtitleIDs = script.subtitleTrackIDs;
    std::int32_t subtitleTrack = 0;

    // Calls the state listener, as libVLC does from its own thread.
    void notifyStateChange();
    // Completes a stop that the script held back.
    void finishStop();
    // Hands a picture to the current drawable.
    void presentFrame(const QImage& frame);
    int count(const std::string& call) const;

    void setStateListener(std::function<void()> listener) override;
    void setDrawable(std::shared_ptr<VideoFrameSink> sink) override;
    void openMedia(const std::filesystem::path& file) override;
    bool hasMedia() const override { return mediaOpen; }
    void addMediaOption(const std::string& option) override;
    void releaseMedia() override;
    void parseLocally(std::chrono::milliseconds timeout) override;
    bool isParsePending() const override { return parsePending; }
    Statistics statistics() const override { return mediaOpen ? stats : Statistics{}; }
    void play() override;
    void pause() override;
    void stop() override;
    bool isPlaying() const override { return playing; }
    bool willPlay() const override { return willPlayAnswer; }
    PlaybackEngineState state() const override { return currentState; }
    std::int64_t time() const override { return timeMilliseconds; }
    void setTime(std::int64_t milliseconds) override;
    bool hasVideoOutput() const override { return videoOutput; }
    std::optional<int> audioVolume() const override;
    void setAudioVolume(int volume) override;
    std::vector<std::int32_t> audioTrackIDs() const override { return audioIDs; }
    std::optional<std::int32_t> currentAudioTrack() const override { return audioTrack; }
    void setCurrentAudioTrack(std::int32_t id) override;
    std::vector<std::int32_t> subtitleTrackIDs() const override { return subtitleIDs; }
    void setCurrentSubtitleTrack(std::int32_t id) override;
    bool addAudioSlave(const std::string& uri, bool select) override;

private:
    std::int32_t nextSlaveID_ = script.firstSlaveTrackID;
};

// Makes fake engines from one script and keeps every engine it made, newest last.
class FakePlaybackBackend final : public PlaybackBackend {
public:
    FakePlaybackEngine::Script script;
    std::vector<std::shared_ptr<FakePlaybackEngine>> engines;

    std::shared_ptr<PlaybackEngine> makeEngine() override;
    // The newest engine; null before the first.
    FakePlaybackEngine* latest() const { return engines.empty() ? nullptr : engines.back().get(); }
};

} // namespace kivo::platform
