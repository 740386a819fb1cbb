/*
 * Runs VideoAudioSender over a five-second tone and checks which messages reach a recording sink,
 * in what sizes, and how a run ends. The sender cuts the span between position and duration into
 * windows of at most one second and closes a full run with a flush. The fixture holds the sink,
 * the fake clock, the player position and the cancel source, so a test can change them while a run
 * is under way. Tests about pacing first wait until the sender is asleep on the clock, then move
 * the player, the time or the cancel source.
 */
#include "app/live-video/VideoAudioSender.h"

#include "LiveTestSupport.h"

#include "app/async/FakeClock.h"
#include "app/live-video/VideoAudioEncoder.h"

#include <kivo/test/MediaFixtures.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kivo::live {
namespace {

using namespace std::chrono_literals;
using async::testing::observe;
using async::testing::spinUntil;
using testing::RecordingSink;
using testing::framedPackets;

// A full one-second window counts 50 packets, so one packet holds 20 ms, or 320 samples at 16 kHz.
std::vector<std::size_t> packetCounts(const std::vector<QByteArray>& messages) {
    std::vector<std::size_t> counts;
    for (const QByteArray& message : messages)
        counts.push_back(framedPackets(message).size());
    return counts;
}

struct SenderTest : ::testing::Test {
    std::filesystem::path tone = kivo::test::fixture("tone_5s_16k_wav"); // 5 s of 440 Hz
    RecordingSink sink;
    async::FakeClock clock;
    double player = 0;
    base::CancellationSource cancel;

    // The callback reads the field at each call, so a test can move the player during the run. It
    // captures the fixture, which must therefore outlive the run.
    auto send(std::int64_t positionMs, std::int64_t durationMs) {
        return observe(VideoAudioSender::run(tone, std::nullopt, positionMs, durationMs, sink,
                                             [this] { return player; }, clock, cancel.token()));
    }
};

TEST_F(SenderTest, SendsOneMessagePerWindowThenTheFlushOneAtATime) {
    auto run = send(0, 2500);
    ASSERT_TRUE(spinUntil([&] { return run->done; }));
    ASSERT_TRUE(run->succeeded());
    // 1 s, 1 s and 0.5 s windows; the flush pushes the lookahead out in one packet.
    EXPECT_EQ(packetCounts(sink.messages), (std::vector<std::size_t>{50, 50, 25, 1}));
    EXPECT_EQ(sink.maxInFlight, 1);
    const auto samples = testing::decodeAll(sink.messages);
    const auto first = framedPackets(sink.messages.front()).front();
    const auto last = framedPackets(sink.messages.back()).back();
    // Nothing may be lost or added: 2.5 s is 40,000 samples, and the decoder yields besides these
    // just the pre-skip at the front and the padding of the last packet.
    EXPECT_EQ(static_cast<std::int64_t>(samples.size()), first.preSkip + 40'000 + last.padding);
}

TEST_F(SenderTest, WindowsWithoutAudioGoOutAsSilenceOfTheirLength) {
    // The file's audio ends at 5 s; the video runs to 7 s.
    auto run = send(3000, 7000);
    ASSERT_TRUE(spinUntil([&] { return run->done; }));
    ASSERT_TRUE(run->succeeded());
    EXPECT_EQ(packetCounts(sink.messages), (std::vector<std::size_t>{50, 50, 50, 50, 1}));
    const auto samples = testing::decodeAll(sink.messages);
    const int preSkip = framedPackets(sink.messages.front()).front().preSkip;
    // Loudest sample between two times, counted from the run's start at 3 s and past the pre-skip.
    // So 0.1 to 1.9 is 3.1 to 4.9 s of the file, and the gaps keep the change at 5 s out of both
    // ranges.
    auto peak = [&](double fromSeconds, double toSeconds) {
        int value = 0;
        for (auto i = preSkip + static_cast<std::size_t>(fromSeconds * 16000);
             i < preSkip + static_cast<std::size_t>(toSeconds * 16000) && i < samples.size(); ++i)
            value = std::max(value, std::abs(static_cast<int>(samples[i])));
        return value;
    };
    EXPECT_GT(peak(0.1, 1.9), 1000);   // the tone
    EXPECT_LT(peak(2.2, 3.9), 200);    // silence where the file has none
}

TEST_F(SenderTest, NothingToSendAtOrPastTheEnd) {
    // The first position is exactly the end, the second lies past it. Both succeed without even a
    // flush.
    for (const std::int64_t position : {2500, 4000}) {
        auto run = send(position, 2500);
        ASSERT_TRUE(spinUntil([&] { return run->done; }));
        EXPECT_TRUE(run->succeeded());
    }
    EXPECT_TRUE(sink.messages.empty());
}

TEST_F(SenderTest, AOneSampleRemainderReachesTheServerOnlyThroughTheFlush) {
    // One millisecond is 16 samples, too few for a 320-sample packet, so the single message is the
    // flush.
    auto run = observe(VideoAudioSender::run(tone, std::nullopt, 0, 1, sink, [] { return 0.0; }, clock, {}));
    ASSERT_TRUE(spinUntil([&] { return run->done; }));
    ASSERT_TRUE(run->succeeded());
    ASSERT_EQ(packetCounts(sink.messages), (std::vector<std::size_t>{1}));
    // This is 0.16 of a sample and would round to 0, yet it counts as one.
    EXPECT_EQ(VideoAudioSender::expectedSamples(0.00001), 1);
    EXPECT_EQ(VideoAudioSender::expectedSamples(0.5), 8000);
    EXPECT_EQ(VideoAudioSender::expectedSamples(1.0 / 32000.0), 1); // half a sample rounds away from zero
}

TEST_F(SenderTest, HoldsSixtySecondsAheadOfThePlayerAndResumesWhereItStopped) {
    auto run = send(0, 70'000);
    // Windows starting at 0 ... 60 s go out; the 61st waits for the player.
    ASSERT_TRUE(spinUntil([&] { return sink.messages.size() == 61 && clock.pendingTimers() == 1; }));
    // Gives a window sent too early the chance to show up before the count is checked again.
    async::testing::spinRounds(20);
    EXPECT_EQ(sink.messages.size(), 61u);

    clock.advance(250ms); // the player has not moved: still waiting
    ASSERT_TRUE(spinUntil([&] { return clock.pendingTimers() == 1; }));
    EXPECT_EQ(sink.messages.size(), 61u);

    player = 300; // a seek far ahead: the sender goes on from where it stood, not from the player
    clock.advance(250ms);
    ASSERT_TRUE(spinUntil([&] { return run->done; }));
    ASSERT_TRUE(run->succeeded());
    EXPECT_EQ(sink.messages.size(), 71u); // 70 windows and the flush
}

TEST_F(SenderTest, AnUnusablePlayerPositionCountsAsTheStart) {
    // Taken literally, infinity would let all 70 windows out and -3 would stop after the window at
    // 57 s, with 58 messages. A count of 61 is what a player at 0 gives.
    for (const double position : {-3.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        RecordingSink local;
        async::FakeClock timer;
        base::CancellationSource stop;
        auto run = observe(VideoAudioSender::run(tone, std::nullopt, 0, 70'000, local, [position] { return position; },
                                                 timer, stop.token()));
        ASSERT_TRUE(spinUntil([&] { return local.messages.size() == 61 && timer.pendingTimers() == 1; })) << position;
        stop.cancel();
        ASSERT_TRUE(spinUntil([&] { return run->done; }));
        EXPECT_TRUE(run->cancelled());
    }
}

TEST_F(SenderTest, ACancelInsideTheWaitEndsTheRunWithoutAFlush) {
    auto run = send(0, 70'000);
    ASSERT_TRUE(spinUntil([&] { return sink.messages.size() == 61 && clock.pendingTimers() == 1; }));
    cancel.cancel(); // no clock advance: the sleep itself ends
    ASSERT_TRUE(spinUntil([&] { return run->done; }));
    EXPECT_TRUE(run->cancelled());
    async::testing::spinRounds(20);
    EXPECT_EQ(sink.messages.size(), 61u);
}

TEST_F(SenderTest, AFailedSendEndsTheRunAtOnce) {
    // The second of four windows fails. The sink keeps the first alone, so neither a later window
    // nor the flush follows the error.
    sink.failAt = 2;
    auto run = send(0, 4000);
    ASSERT_TRUE(spinUntil([&] { return run->done; }));
    ASSERT_TRUE(run->error);
    EXPECT_FALSE(run->cancelled());
    EXPECT_EQ(sink.messages.size(), 1u);
}

TEST_F(SenderTest, AMissingFileFailsWithTheExtractorsError) {
    tone = "/nonexistent/video.mp4";
    auto run = send(0, 2000);
    ASSERT_TRUE(spinUntil([&] { return run->done; }));
    ASSERT_TRUE(run->error);
    EXPECT_FALSE(run->cancelled());
    EXPECT_TRUE(sink.messages.empty());
}

} // namespace
} // namespace kivo::live
