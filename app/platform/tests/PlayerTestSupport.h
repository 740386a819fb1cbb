#pragma once

// A player over the scripted engine and a fake clock, and the means to run its coroutines to their end.

#include "app/async/FakeClock.h"
#include "app/platform/FakePlaybackEngine.h"
#include "app/platform/LocalMediaPlayer.h"
#include "base/Error.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QWidget>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kivo::platform::testing {

using namespace std::chrono_literals;

// How a started coroutine ended.
struct Outcome {
    bool done = false;
    std::exception_ptr error;

    bool succeeded() const { return done && !error; }
    template <typename E>
    bool failedWith() const {
        if (!done || !error)
            return false;
        try {
            std::rethrow_exception(error);
        } catch (const E&) {
            return true;
        } catch (...) {
            return false;
        }
    }
    bool cancelled() const { return failedWith<base::Cancelled>(); }
    // The player error's case text, or "" for any other ending.
    std::string playbackError() const {
        if (!done || !error)
            return "";
        try {
            std::rethrow_exception(error);
        } catch (const MediaPlaybackError& failure) {
            return failure.what();
        } catch (...) {
            return "";
        }
    }
};

inline QCoro::Task<void> record(std::shared_ptr<Outcome> outcome, QCoro::Task<void> task) {
    try {
        co_await std::move(task);
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->done = true;
}

inline std::shared_ptr<Outcome> observe(QCoro::Task<void> task) {
    auto outcome = std::make_shared<Outcome>();
    record(outcome, std::move(task));
    return outcome;
}

inline void spin(int rounds = 4) {
    for (int i = 0; i < rounds; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Lets the event loop run, without moving the fake clock, until `done` holds (work on other threads).
inline bool spinUntil(const std::function<bool()>& done) {
    QDeadlineTimer deadline(std::chrono::seconds(20));
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QThread::yieldCurrentThread();
    }
    return true;
}

inline media::AudioStreamInfo audioStream(int streamIndex, int ordinal, std::string codec, bool decodable = true,
                                          std::optional<int> streamID = std::nullopt) {
    media::AudioStreamInfo stream;
    stream.streamIndex = streamIndex;
    stream.audioOrdinal = ordinal;
    stream.codecName = std::move(codec);
    stream.isDecodable = decodable;
    stream.streamID = streamID;
    return stream;
}

inline media::MediaInfo mediaInfo(double duration, bool video, std::vector<media::AudioStreamInfo> audio = {}) {
    media::MediaInfo info;
    info.duration = duration;
    if (video) {
        media::VideoStreamInfo stream;
        stream.width = 320;
        stream.height = 240;
        info.videoInfo = stream;
    }
    if (!audio.empty())
        info.audioInfo = audio.front();
    info.audioStreams = std::move(audio);
    return info;
}

class PlayerTest : public ::testing::Test {
protected:
    async::FakeClock clock;
    std::shared_ptr<FakePlaybackBackend> backend = std::make_shared<FakePlaybackBackend>();
    // Scripted conversion: called on a worker thread with the source and stream index.
    std::function<std::filesystem::path(const std::filesystem::path&, int, const base::CancellationToken&)> convert;
    std::unique_ptr<LocalMediaPlayer> player;
    QWidget host;
    const QUrl videoURL = QUrl::fromLocalFile("/nonexistent/kivo/video.mkv");

    void SetUp() override {
        player = makePlayer();
        host.resize(320, 240);
    }

    void TearDown() override {
        player.reset();
        // Operations a test left running wind down before the clock goes.
        for (int i = 0; i < 3; ++i) {
            clock.advance(20ms);
            spin();
        }
    }

    std::unique_ptr<LocalMediaPlayer> makePlayer() {
        return std::make_unique<LocalMediaPlayer>(
            backend, clock, [this](const std::filesystem::path& source, int stream, const base::CancellationToken& token) {
                return convert(source, stream, token);
            });
    }

    FakePlaybackEngine& engine() {
        auto* latest = backend->latest();
        if (!latest)
            throw std::runtime_error("no engine made");
        return *latest;
    }

    // Moves the fake clock in `step`s, letting the event loop run after each, until `outcome` is done or
    // `limit` of clock time has passed. Returns the clock time used.
    std::chrono::milliseconds drive(const std::shared_ptr<Outcome>& outcome, std::chrono::milliseconds limit = 30s,
                                    std::chrono::milliseconds step = 10ms) {
        const auto start = clock.now();
        spin();
        while (!outcome->done && clock.now() - start < limit) {
            clock.advance(step);
            spin();
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
    }

    std::shared_ptr<Outcome> run(QCoro::Task<void> task, std::chrono::milliseconds limit = 30s) {
        auto outcome = observe(std::move(task));
        drive(outcome, limit);
        return outcome;
    }

    void showHost() {
        host.show();
        player->attach(&host);
    }

    // Loads a file with video and one AAC track, and shows the host.
    void loadVideo(media::MediaInfo info = mediaInfo(10, true, {audioStream(1, 0, "aac")}),
                   bool showsEmbeddedSubtitles = true) {
        showHost();
        auto outcome = run(player->load(videoURL, std::move(info), showsEmbeddedSubtitles));
        ASSERT_TRUE(outcome->succeeded());
    }

    void loadAndPrepare(double at = 0, media::MediaInfo info = mediaInfo(10, true, {audioStream(1, 0, "aac")})) {
        loadVideo(std::move(info));
        auto outcome = run(player->prepare(at));
        ASSERT_TRUE(outcome->succeeded()) << outcome->playbackError();
    }
};

} // namespace kivo::platform::testing
