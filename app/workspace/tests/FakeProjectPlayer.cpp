/*
 * Stands in for the project player without any media. play, pause, close and the asynchronous
 * calls first append a line to calls, then take effect; load, prepare and seek run through pass in
 * between, which waits while their name is held and throws on cancellation or a configured
 * failure. Only a normal return from pass changes the duration or position, so a failed call
 * leaves both as they were. Setters store the value before they emit, so slots read the new state.
 */
#include "FakeProjectPlayer.h"

#include "app/async/Awaits.h"

#include <chrono>
#include <cstdio>

namespace kivo::workspace::testing {

namespace {

std::string seconds(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

} // namespace

void FakeProjectPlayer::release(const std::string& operation) {
    // Erased before the signal, because a waiter in pass looks at held again when it wakes.
    held.erase(operation);
    emit released(QString::fromStdString(operation));
}

int FakeProjectPlayer::count(const std::string& prefix) const {
    int total = 0;
    // rfind from index 0 can match only at the start: "seek" counts "seek 4.000", and an empty
    // prefix counts every call.
    for (const auto& call : calls)
        total += call.rfind(prefix, 0) == 0 ? 1 : 0;
    return total;
}

void FakeProjectPlayer::report(double position) {
    setPosition(position);
    if (onPosition)
        onPosition(position);
}

void FakeProjectPlayer::setVolume(double volume) {
    volume_ = volume;
    emit volumeChanged(volume);
}

void FakeProjectPlayer::setDuration(double seconds) {
    duration_ = seconds;
    emit durationChanged(seconds);
}

QCoro::Task<void> FakeProjectPlayer::pass(std::string operation, base::CancellationToken token) {
    // released wakes the waiters of every operation, so each rechecks its own name: releasing load
    // leaves a held seek waiting.
    while (held.contains(operation))
        co_await async::waitForSignal(this, &FakeProjectPlayer::released, std::chrono::hours(1), async::Clock::steady(),
                                      token);
    token.throwIfCancelled();
    // operator[] adds a null entry for an operation without a failure, which tests false; a set
    // failure stays and hits each later call too.
    if (auto failure = failures[operation])
        std::rethrow_exception(failure);
}

QCoro::Task<void> FakeProjectPlayer::load(std::filesystem::path file, media::MediaInfo info, bool,
                                          base::CancellationToken token) {
    calls.push_back("load " + file.filename().string());
    auto passing = pass("load", token);
    co_await std::move(passing);
    setDuration(info.duration);
}

QCoro::Task<void> FakeProjectPlayer::prepare(double at, base::CancellationToken token) {
    calls.push_back("prepare " + seconds(at));
    auto passing = pass("prepare", token);
    co_await std::move(passing);
    setPosition(at);
}

QCoro::Task<void> FakeProjectPlayer::prepare(media::MediaAudioTrack track, std::vector<media::MediaAudioTrack>,
                                             double at, base::CancellationToken token) {
    calls.push_back("prepare " + seconds(at) + " track " + std::to_string(track.id));
    auto passing = pass("prepare", token);
    co_await std::move(passing);
    setPosition(at);
}

QCoro::Task<void> FakeProjectPlayer::seek(double to, base::CancellationToken token) {
    calls.push_back("seek " + seconds(to));
    ++seeksRunning;
    mostSeeksAtOnce = std::max(mostSeeksAtOnce, seeksRunning);
    // Kept past the catch so that the running count also drops when a seek fails or is cancelled.
    std::exception_ptr failure;
    try {
        auto passing = pass("seek", token);
        co_await std::move(passing);
    } catch (...) {
        failure = std::current_exception();
    }
    --seeksRunning;
    if (failure)
        std::rethrow_exception(failure);
    setPosition(to);
}

void FakeProjectPlayer::play() {
    calls.push_back("play");
    setPlaying(true);
}

void FakeProjectPlayer::pause() {
    calls.push_back("pause");
    setPlaying(false);
}

void FakeProjectPlayer::close() {
    calls.push_back("close");
    setPlaying(false);
}

void FakeProjectPlayer::presentFrame(const QImage& frame) {
    frame_ = std::make_shared<const QImage>(frame);
    emit frameChanged();
}

void FakeProjectPlayer::setPlaying(bool playing) {
    playing_ = playing;
    emit isPlayingChanged(playing);
}

void FakeProjectPlayer::setPosition(double position) {
    position_ = position;
    emit positionChanged(position);
}

} // namespace kivo::workspace::testing
