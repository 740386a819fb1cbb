/*
 * Checks the path from captured bytes to the voice channel against a loopback realtime layer that
 * records calls and frames. The push tests feed chunks of awkward sizes and compare frames,
 * timestamps and leftover bytes with values worked out from the input. The channel tests compare
 * the call log with the exact order expected of set-up and teardown, including after a refused
 * track or join. For the last test a capture backend writes into the same log, so that capture and
 * channel steps can be ordered against each other.
 */
#include "CaptureTestSupport.h"

#include "app/live-audio/CapturedAudioPush.h"
#include "app/live-audio/VoiceChannel.h"
#include "app/platform/SystemAudioCapture.h"

#include <app/api/KivoFailure.h>

#include "kivo/test/LoopbackRealtime.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace kivo::live_audio {
namespace {

using test::LoopbackRealtime;

// The uid is 2^32 + 1, so a cut to 32 bits would turn it into 1 and show in the logged join call.
MacLiveSession sampleSession() {
    return MacLiveSession{"s-1", "app-1", "voice-token", "voice-channel", 4294967297ull, "rtm-token", "rtm-user", "results"};
}

LoopbackRealtime::IssuedSession issued(const MacLiveSession& s) {
    return {s.agoraAppId, s.agoraToken, s.channelName, s.uid, s.rtmToken, s.rtmUserId, s.rtmChannel};
}

// Each byte depends on its position in the whole stream, so chunks made with running offsets join
// into one pattern. The period of 251 does not divide the frame size of 640: frame 1 starts at 640
// % 251 = 138, not 0, so a repeated or swapped frame is noticed.
std::vector<char> bytesCounting(std::size_t size, std::size_t from) {
    std::vector<char> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((from + i) % 251);
    return bytes;
}

TEST(CapturedAudioPush, CutsChunksIntoFramesOnA20MsGrid) {
    struct Case {
        const char* name;
        std::vector<std::size_t> chunks;
        // Bytes left over after each chunk. Chunks beyond the end of this list go unchecked, and
        // for them only the final remainder is tested.
        std::vector<std::size_t> pendingAfter;
        int frames;
    };
    // A frame is 640 bytes: 320 mono samples of 2 bytes, 20 ms at 16000 Hz. 1000 bytes give one
    // frame and leave 360; 280 more make 640, a second frame with nothing left.
    const Case cases[] = {
        {"1000 then 280", {1000, 280}, {360, 0}, 2},
        {"exactly one frame", {640}, {0}, 1},
        {"one byte short", {639}, {639}, 0},
        {"three frames at once", {2000}, {80}, 3},
        {"many small pieces", std::vector<std::size_t>(100, 37), {}, 5}, // 3700 bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackRealtime loopback;
        auto engine = loopback.sharedEngine({"app"}, {});
        // Track 9 and a start time of 1000.5 ms; the fraction would be lost if a timestamp were
        // rounded to whole milliseconds.
        CapturedAudioPush push(engine, 9, 1000.5);
        std::size_t offset = 0;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            const auto bytes = bytesCounting(c.chunks[i], offset);
            push.push(bytes.data(), bytes.size());
            offset += bytes.size();
            if (i < c.pendingAfter.size()) {
                EXPECT_EQ(push.pendingBytes(), c.pendingAfter[i]) << "after chunk " << i;
            }
        }
        const auto frames = loopback.frames();
        ASSERT_EQ(static_cast<int>(frames.size()), c.frames);
        EXPECT_EQ(push.pushedSamples(), 320 * c.frames);
        EXPECT_EQ(push.pendingBytes(), offset - 640 * frames.size());
        const auto expected = bytesCounting(offset, 0);
        for (std::size_t n = 0; n < frames.size(); ++n) {
            SCOPED_TRACE("frame " + std::to_string(n));
            // Times follow from the frame's index, not from when the chunk came: frame 2 is due at
            // 1000.5 + 40 = 1040.5. These values are exact in binary, so plain equality works.
            EXPECT_EQ(frames[n].timestampMs, 1000.5 + 20.0 * static_cast<double>(n));
            EXPECT_EQ(frames[n].samples, 320);
            EXPECT_EQ(frames[n].sampleRate, 16000);
            EXPECT_EQ(frames[n].channels, 1);
            EXPECT_EQ(frames[n].track, 9);
            // The bytes go out in capture order, none lost or repeated across chunk edges.
            EXPECT_EQ(frames[n].bytes, std::vector<char>(expected.begin() + static_cast<long>(640 * n),
                                                         expected.begin() + static_cast<long>(640 * (n + 1))));
        }
    }
}

TEST(CapturedAudioPush, DropsChunksWithoutBufferingOnceTheEngineIsGone) {
    LoopbackRealtime loopback;
    auto engine = loopback.sharedEngine({"app"}, {});
    CapturedAudioPush push(engine, 1, 0);
    const auto bytes = bytesCounting(1000, 0);
    push.push(bytes.data(), bytes.size());
    ASSERT_EQ(loopback.frames().size(), 1u);
    // Both the layer and this test let go of the engine, so it would live on only if the push
    // owned it.
    loopback.destroy();
    engine.reset();
    push.push(bytes.data(), bytes.size());
    EXPECT_EQ(loopback.frames().size(), 1u);
    // Unchanged from the first push, 1000 - 640 = 360: the second chunk is discarded whole and
    // does not join the remainder.
    EXPECT_EQ(push.pendingBytes(), 360u);
    EXPECT_EQ(push.pushedSamples(), 320);
}

TEST(CapturedAudioPush, UptimeIsTheMonotonicClock) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double before = static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
    // The readings before and after bracket the value, so no tolerance is needed however slow the
    // run; a wall-clock time would normally land far outside them.
    const double uptime = CapturedAudioPush::uptimeMs();
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double after = static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
    EXPECT_GE(uptime, before);
    EXPECT_LE(uptime, after);
}

TEST(VoiceChannel, SetsUpAnAudioOnlyPublisherAndJoinsInOrder) {
    LoopbackRealtime loopback;
    const MacLiveSession session = sampleSession();
    loopback.acceptSession(issued(session));
    VoiceChannel channel;
    setUpAndJoin(loopback, session, {}, channel);
    EXPECT_EQ(channel.track, 3);
    EXPECT_EQ(channel.engine->serial(), loopback.engineSerial());
    const std::vector<std::string> expected{
        "sharedEngine app-1",
        "enableAudio",
        "disableVideo",
        "enableLocalAudio 0",
        "setChannelProfile 1",
        "setClientRole 1",
        "createCustomAudioTrack 0 playback=0",
        "joinChannel voice-token voice-channel 4294967297 role=1 mic=0 camera=0 subVideo=0 subAudio=0 custom=1 track=3",
    };
    EXPECT_EQ(loopback.calls(), expected);
}

TEST(VoiceChannel, ARefusedTrackOrJoinFailsAndTheTeardownSkipsOnlyAMissingTrack) {
    struct Case {
        const char* name;
        int trackId;
        std::optional<int> joinResult;
        std::vector<std::string> teardown;
    };
    // The first case stops before joining, yet the teardown still leaves the channel, as that step
    // depends on the engine alone. In the second, track 4 already exists when the join returns
    // -17, so it must be destroyed too.
    const Case cases[] = {
        {"track -1", -1, std::nullopt, {"muteLocalAudioStream 1", "leaveChannel", "destroy"}},
        {"join refused", 4, -17,
         {"muteLocalAudioStream 1", "leaveChannel", "destroyCustomAudioTrack 4", "destroy"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackRealtime loopback;
        const MacLiveSession session = sampleSession();
        loopback.acceptSession(issued(session));
        LoopbackRealtime::Script script;
        script.trackId = c.trackId;
        script.joinResult = c.joinResult;
        loopback.setScript(script);
        VoiceChannel channel;
        try {
            setUpAndJoin(loopback, session, {}, channel);
            ADD_FAILURE() << "the set-up succeeded";
        } catch (const api::KivoFailure& failure) {
            EXPECT_EQ(failure.code(), "request_failed");
            EXPECT_EQ(failure.status(), 0);
        }
        // The id is recorded even though the set-up threw; the teardown below relies on it.
        EXPECT_EQ(channel.track, c.trackId);
        const auto before = loopback.calls().size();
        // The loopback lives on the stack, so the shared pointer gets a deleter that does nothing.
        auto voice = std::shared_ptr<platform::RealtimeVoice>(&loopback, [](auto*) {});
        platform::pcm::run(tearDown(voice, nullptr, channel));
        const auto calls = loopback.calls();
        EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()), c.teardown);
    }
}

// A capture stream that notes its start and close in the loopback's call log.
class NotingBackend final : public platform::CaptureBackend {
public:
    explicit NotingBackend(LoopbackRealtime& log) : log_(log) {}
    std::unique_ptr<platform::CaptureStream> open(platform::CaptureCallbacks callbacks) override {
        callbacks_ = std::move(callbacks);
        return std::make_unique<Stream>(log_);
    }
    platform::CaptureCallbacks callbacks_;

private:
    struct Stream final : platform::CaptureStream {
        explicit Stream(LoopbackRealtime& log) : log(log) {}
        void start() override { log.note("capture start"); }
        void close() noexcept override {
            // Logs the first close only, so a repeated close adds no second entry.
            if (!closed)
                log.note("capture stop");
            closed = true;
        }
        LoopbackRealtime& log;
        bool closed = false;
    };
    LoopbackRealtime& log_;
};

TEST(VoiceChannel, TeardownRemovesHandlersAndStopsTheCaptureBeforeLeaving) {
    LoopbackRealtime loopback;
    const MacLiveSession session = sampleSession();
    loopback.acceptSession(issued(session));
    auto backend = std::make_shared<NotingBackend>(loopback);
    auto capture = std::make_shared<platform::SystemAudioCapture>(
        [] { return std::make_exception_ptr(platform::SystemAudioCaptureError()); }, backend);
    platform::pcm::run(capture->prepare());
    VoiceChannel channel;
    setUpAndJoin(loopback, session, {}, channel);
    int delivered = 0;
    capture->setOnPCM([&delivered](QByteArray) { ++delivered; });
    capture->setOnFailure([&delivered](std::exception_ptr) { ++delivered; });
    platform::pcm::run(capture->start());

    const auto before = loopback.calls().size();
    auto voice = std::shared_ptr<platform::RealtimeVoice>(&loopback, [](auto*) {});
    platform::pcm::run(tearDown(voice, capture, channel));
    const auto calls = loopback.calls();
    const std::vector<std::string> expected{"muteLocalAudioStream 1", "capture stop", "leaveChannel",
                                            "destroyCustomAudioTrack 3", "destroy"};
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()), expected);
    EXPECT_EQ(loopback.engineSerial(), 0u);

    // A delivery that was already on its way finds no handler.
    const std::vector<std::int16_t> samples(320, 1000);
    backend->callbacks_.onFragment({platform::CaptureFormat::Sample::int16, 16000, 1}, samples.data(), 640);
    backend->callbacks_.onFailure(std::make_exception_ptr(std::runtime_error("gone")));
    // An empty block run on the capture's queue lets work queued by the two late calls finish
    // before the count is read.
    capture->queue().sync([] {});
    EXPECT_EQ(delivered, 0);

    // The next engine is a new one.
    VoiceChannel next;
    setUpAndJoin(loopback, session, {}, next);
    // tearDown() got a copy, so `channel` still holds the old engine and its serial can be
    // compared.
    EXPECT_NE(next.engine->serial(), channel.engine->serial());
    EXPECT_EQ(loopback.enginesMade(), 2);
}

} // namespace
} // namespace kivo::live_audio
