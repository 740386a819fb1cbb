/*
 * Simulates a playback engine in memory, without decoding anything. Commands append a text entry
 * to `calls` and then change plain fields as `script` dictates: a play may fail or hang while
 * opening, a stop may stay pending, a seek may be lost. No command here runs the state listener;
 * whoever drives the engine changes its state and then calls notifyStateChange(). The backend
 * records the engines it hands out, so they can be inspected alongside the code that uses them.
 */
#include "app/platform/FakePlaybackEngine.h"

#include <algorithm>

namespace kivo::platform {

void FakePlaybackEngine::notifyStateChange() {
    if (listener)
        listener();
}

// Sets together the three fields that EngineRetirement reads to decide that an engine has stopped.
// When `script.stopsAtOnce` is off, stop() is only logged and the former state stays until this is
// called.
void FakePlaybackEngine::finishStop() {
    currentState = PlaybackEngineState::Stopped;
    playing = false;
    videoOutput = false;
}

void FakePlaybackEngine::presentFrame(const QImage& frame) {
    if (drawable)
        drawable->present(std::make_shared<const QImage>(frame));
}

// Matches whole entries, arguments included: after setTime(5000), "setTime 5000" counts 1 and
// "setTime" counts 0.
int FakePlaybackEngine::count(const std::string& call) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

void FakePlaybackEngine::setStateListener(std::function<void()> newListener) {
    // Logged before the move, because a moved-from function no longer tells whether a listener was
    // given.
    calls.push_back(newListener ? "setStateListener" : "clearStateListener");
    listener = std::move(newListener);
}

void FakePlaybackEngine::setDrawable(std::shared_ptr<VideoFrameSink> sink) {
    calls.push_back(sink ? "setDrawable" : "clearDrawable");
    drawable = std::move(sink);
}

void FakePlaybackEngine::openMedia(const std::filesystem::path& file) {
    calls.push_back("openMedia");
    mediaFile = file;
    mediaOpen = true;
    mediaOptions.clear();
}

void FakePlaybackEngine::addMediaOption(const std::string& option) {
    calls.push_back("option " + option);
    mediaOptions.push_back(option);
}

void FakePlaybackEngine::releaseMedia() {
    calls.push_back("releaseMedia");
    mediaOpen = false;
}

void FakePlaybackEngine::parseLocally(std::chrono::milliseconds timeout) {
    calls.push_back("parse " + std::to_string(timeout.count()));
    parsePending = !script.parseFinishes;
}

void FakePlaybackEngine::play() {
    calls.push_back("play");
    if (script.playFails) {
        currentState = PlaybackEngineState::Error;
        playing = false;
        return;
    }
    if (!script.playStarts) {
        currentState = PlaybackEngineState::Opening;
        return;
    }
    currentState = PlaybackEngineState::Playing;
    playing = true;
    if (script.producesVideo) {
        videoOutput = true;
        // Raises the count to at least one decoded frame and keeps a higher one: 0 becomes 1, 40
        // stays 40.
        stats.decodedVideoFrames = std::max(stats.decodedVideoFrames, 1);
    }
}

void FakePlaybackEngine::pause() {
    calls.push_back("pause");
    if (currentState == PlaybackEngineState::Playing || currentState == PlaybackEngineState::Opening) {
        currentState = PlaybackEngineState::Paused;
        playing = false;
    }
}

void FakePlaybackEngine::stop() {
    calls.push_back("stop");
    if (script.stopsAtOnce)
        finishStop();
}

void FakePlaybackEngine::setTime(std::int64_t milliseconds) {
    calls.push_back("setTime " + std::to_string(milliseconds));
    // With `seeksLost` at 2, two calls are logged without moving the time, and the third goes on
    // to the `seekReaches` test.
    if (script.seeksLost > 0) {
        --script.seeksLost;
        return;
    }
    if (script.seekReaches) {
        timeMilliseconds = milliseconds;
        // A playing engine with video shows a picture from the new place.
        if (playing && script.producesVideo)
            presentFrame(QImage(2, 2, QImage::Format_RGB32));
    }
}

std::optional<int> FakePlaybackEngine::audioVolume() const {
    if (!script.hasAudioOutput)
        return std::nullopt;
    return volume;
}

void FakePlaybackEngine::setAudioVolume(int newVolume) {
    calls.push_back("setAudioVolume " + std::to_string(newVolume));
    if (script.hasAudioOutput)
        volume = newVolume;
}

void FakePlaybackEngine::setCurrentAudioTrack(std::int32_t id) {
    calls.push_back("setAudioTrack " + std::to_string(id));
    if (script.acceptsAnyAudioTrack || std::find(audioIDs.begin(), audioIDs.end(), id) != audioIDs.end())
        audioTrack = id;
}

void FakePlaybackEngine::setCurrentSubtitleTrack(std::int32_t id) {
    calls.push_back("setSubtitleTrack " + std::to_string(id));
    subtitleTrack = id;
}

bool FakePlaybackEngine::addAudioSlave(const std::string& uri, bool select) {
    calls.push_back(std::string("addAudioSlave") + (select ? " select" : ""));
    if (!script.acceptsSlaves)
        return false;
    slaves.push_back(uri);
    // `select` reaches the log but not `audioTrack`: the new id is listed, and the current track
    // stays as it was.
    if (script.slaveTrackAppears)
        audioIDs.push_back(nextSlaveID_++);
    return true;
}

std::shared_ptr<PlaybackEngine> FakePlaybackBackend::makeEngine() {
    auto engine = std::make_shared<FakePlaybackEngine>(script);
    engines.push_back(engine);
    return engine;
}

} // namespace kivo::platform
