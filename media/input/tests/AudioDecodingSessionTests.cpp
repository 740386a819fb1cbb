#include "AudioDecodingSession.h"

#include "media/input/FFmpegError.h"

#include "kivo/test/MediaFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace media {
namespace {

using kivo::test::fixture;

const auto never = [] { return false; };

std::vector<std::int16_t> samples(const AudioChunk& chunk) {
    std::vector<std::int16_t> out(chunk.data().size() / 2);
    std::memcpy(out.data(), chunk.data().data(), out.size() * 2);
    return out;
}

// Index of the first sample that is not silent, or the count when all are.
std::size_t firstSound(const std::vector<std::int16_t>& pcm) {
    std::size_t i = 0;
    while (i < pcm.size() && pcm[i] == 0)
        ++i;
    return i;
}

// Longest run of exact zeros.
std::size_t longestSilence(const std::vector<std::int16_t>& pcm, std::size_t from, std::size_t to) {
    std::size_t longest = 0, run = 0;
    for (std::size_t i = from; i < to && i < pcm.size(); ++i) {
        run = pcm[i] == 0 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

FFmpegError sessionError(const std::function<void()>& work) {
    try {
        work();
    } catch (const FFmpegError& error) {
        return error;
    }
    ADD_FAILURE() << "no error";
    return FFmpegError::unknown(0, "none");
}

TEST(AudioDecodingSessionTest, WindowsAreSampleExact) {
    AudioDecodingSession session(fixture("tone_5s_16k_wav"), AudioFormat::pcm16kMono, std::nullopt, never);
    const auto window = session.read(1.0, 0.5, never);
    EXPECT_EQ(window.data().size(), 16000u);
    EXPECT_EQ(window.sampleCount(), 8000);
    EXPECT_DOUBLE_EQ(window.startTime(), 1.0);
    EXPECT_DOUBLE_EQ(window.duration(), 0.5);

    struct Case {
        double start, duration;
        double startTime;
        std::int64_t count;
    };
    const Case cases[] = {
        {0.1, 0.1, 0.1, 1600},                // sample 1600 to 3200
        {1.5 / 16000, 1.0 / 16000, 2.0 / 16000, 1}, // halfway between samples 1 and 2: the later one
        {0, 0.00001, 0, 0},                   // start and end round to the same sample: nothing
        {4.5, 2, 4.5, 8000},                  // past the end: only what remains
        {5, 1, 5, 0},                         // at the end: empty
        {5, 1, 5, 0},                         // and again
    };
    for (const auto& c : cases) {
        const auto chunk = session.read(c.start, c.duration, never);
        EXPECT_DOUBLE_EQ(chunk.startTime(), c.startTime) << c.start;
        EXPECT_EQ(chunk.sampleCount(), c.count) << c.start;
        EXPECT_EQ(chunk.data().size(), static_cast<std::size_t>(c.count) * 2) << c.start;
        EXPECT_DOUBLE_EQ(chunk.duration(), c.count / 16000.0) << c.start;
    }
}

TEST(AudioDecodingSessionTest, AdjacentWindowsContinueAndABackwardSeekMatchesTheStraightDecode) {
    for (const char* name : {"tone_5s_16k_wav", "tone_5s_16k_m4a"}) {
        SCOPED_TRACE(name);
        AudioDecodingSession session(fixture(name), AudioFormat::pcm16kMono, std::nullopt, never);
        const auto first = session.read(0, 2, never);
        const auto second = session.read(2, 2, never);
        EXPECT_EQ(session.statistics().seeks, 0);
        ASSERT_EQ(first.data().size(), 64000u);
        ASSERT_EQ(second.data().size(), 64000u);
        EXPECT_DOUBLE_EQ(second.startTime(), 2);

        const auto again = session.read(1, 1, never);
        EXPECT_EQ(session.statistics().seeks, 1);
        ASSERT_EQ(again.data().size(), 32000u);
        EXPECT_TRUE(std::equal(again.data().begin(), again.data().end(), first.data().begin() + 32000));

        // And forward again, past what was decoded: the same bytes as the straight decode.
        const auto later = session.read(3, 0.5, never);
        EXPECT_TRUE(std::equal(later.data().begin(), later.data().end(), second.data().begin() + 32000));
    }
}

TEST(AudioDecodingSessionTest, ALateStreamStartsWithSilence) {
    AudioDecodingSession session(fixture("audio_late_mkv"), AudioFormat::pcm16kMono, std::nullopt, never);
    const auto window = session.read(0, 1, never);
    ASSERT_EQ(window.sampleCount(), 16000);
    const auto pcm = samples(window);
    // The stream starts at about 0.48 s (0.5 s less the encoder's priming): silence up to there, then sound.
    const auto sound = firstSound(pcm);
    EXPECT_GT(sound, 7500u);
    EXPECT_LT(sound, 8100u);
    EXPECT_LT(longestSilence(pcm, sound, pcm.size()), 8u);
}

TEST(AudioDecodingSessionTest, ConvertsRateAndChannels) {
    // 48 kHz stereo AAC to 16 kHz mono through one resampler.
    AudioDecodingSession session(fixture("h264_aac_mp4"), AudioFormat::pcm16kMono, std::nullopt, never);
    const auto window = session.read(0, 2, never);
    EXPECT_NEAR(window.sampleCount(), 16000, 400); // the stream's own length, about one second
    EXPECT_EQ(session.statistics().resamplerBuilds, 1);

    AudioDecodingSession stereo(fixture("audio_only_m4a"), AudioFormat(44100, 2, 16), std::nullopt, never);
    const auto up = stereo.read(0.25, 0.5, never);
    EXPECT_EQ(up.sampleCount(), 22050);
    EXPECT_EQ(up.data().size(), 22050u * 4);
    const auto pcm = samples(up);
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2)
        ASSERT_EQ(pcm[i], pcm[i + 1]) << i; // mono spread to both channels
}

TEST(AudioDecodingSessionTest, ARateChangeDrainsTheResamplerAndBuildsANewOne) {
    // 44.1 kHz frames from the origin to 1.0449 s, then 48 kHz frames from 1.1787 s (one frame of each rate
    // per PES packet, so every frame carries its own timestamp).
    AudioDecodingSession session(fixture("rate_change_ts"), AudioFormat::pcm16kMono, std::nullopt, never);
    const auto pcm = samples(session.read(0, 3, never));
    EXPECT_EQ(session.statistics().resamplerBuilds, 2);
    // The pause between the parts is the one long run of zeros.
    std::size_t runStart = 0, runLength = 0;
    for (std::size_t i = 15000, run = 0; i < 21000 && i < pcm.size(); ++i) {
        run = pcm[i] == 0 ? run + 1 : 0;
        if (run > runLength)
            runLength = run, runStart = i + 1 - run;
    }
    // The first part's sound ends inside its last frame (the encoder padded that frame with silence).
    EXPECT_GE(runStart, static_cast<std::size_t>(1.0 * 16000));
    EXPECT_LE(runStart, static_cast<std::size_t>(1.0449 * 16000));
    // The second starts at its first frame's own time (a priming frame of near silence may come first).
    const double startOfSecond = static_cast<double>(runStart + runLength);
    EXPECT_GE(startOfSecond, 1.1787 * 16000 - 2);
    EXPECT_LE(startOfSecond, (1.1787 + 1024.0 / 48000) * 16000 + 2);
    EXPECT_NEAR(static_cast<double>(pcm.size()), (1.1787 + 48 * 1024.0 / 48000) * 16000, 40);
}

TEST(AudioDecodingSessionTest, SmallTimestampWobblesContinueAndLargeGapsBecomeSilence) {
    AudioDecodingSession wobble(fixture("gap_5ms_mkv"), AudioFormat::pcm16kMono, std::nullopt, never);
    const auto smooth = samples(wobble.read(0, 2, never));
    EXPECT_EQ(wobble.statistics().resamplerBuilds, 1);
    EXPECT_EQ(smooth.size(), 16000u); // the 5 ms neither cut nor stretched the output
    EXPECT_LT(longestSilence(smooth, 100, smooth.size() - 100), 4u);

    AudioDecodingSession gap(fixture("gap_20ms_mkv"), AudioFormat::pcm16kMono, std::nullopt, never);
    const auto holed = samples(gap.read(0, 2, never));
    EXPECT_EQ(gap.statistics().resamplerBuilds, 2);
    EXPECT_EQ(holed.size(), 16320u); // the second half starts 20 ms later
    // 20 ms at 16 kHz is 320 samples. The resampler is drained before it is rebuilt, so none of the audio
    // before the gap is lost (without the drain the silence grows by the resampler's delay).
    const auto silence = longestSilence(holed, 7000, 9000);
    EXPECT_GE(silence, 320u);
    EXPECT_LE(silence, 322u);
}

TEST(AudioDecodingSessionTest, ChoosesTheRequestedStream) {
    const auto path = fixture("two_aac_mov_text_mp4");
    AudioDecodingSession main(path, AudioFormat::pcm16kMono, std::nullopt, never);
    EXPECT_EQ(main.streamIndex(), 1);
    AudioDecodingSession second(path, AudioFormat::pcm16kMono, 2, never);
    EXPECT_EQ(second.streamIndex(), 2);
    // 440 Hz and 880 Hz: the two streams decode to different audio.
    EXPECT_NE(main.read(0, 0.5, never).data(), second.read(0, 0.5, never).data());

    for (int index : {0, 3, 9, -1})
        EXPECT_EQ(sessionError([&] { AudioDecodingSession(path, AudioFormat::pcm16kMono, index, never); }),
                  FFmpegError::invalidStreamIndex(index));
    EXPECT_EQ(sessionError([] { AudioDecodingSession(fixture("video_only_mp4"), AudioFormat::pcm16kMono, {}, never); }),
              FFmpegError::noAudioStream());
}

TEST(AudioDecodingSessionTest, RejectsBadFormatsAndWindows) {
    const auto path = fixture("tone_5s_16k_wav");
    for (const AudioFormat format : {AudioFormat(384001, 1, 16), AudioFormat(0, 1, 16), AudioFormat(16000, 0, 16),
                                     AudioFormat(16000, 65, 16), AudioFormat(16000, 1, 8), AudioFormat(16000, 1, 32)})
        EXPECT_EQ(sessionError([&] { AudioDecodingSession(path, format, std::nullopt, never); }),
                  FFmpegError::unsupportedOutputFormat())
            << format.description();
    EXPECT_NO_THROW(AudioDecodingSession(path, AudioFormat(384000, 64, 16), std::nullopt, never));

    AudioDecodingSession session(path, AudioFormat::pcm16kMono, std::nullopt, never);
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const std::pair<double, double> windows[] = {{0, 0}, {-1, 1}, {nan, 1}, {0, nan}, {inf, 1}, {0, inf}, {0, -1},
                                                 {1e300, 1}, {0, 1e300}};
    for (const auto& [start, duration] : windows)
        EXPECT_EQ(sessionError([&] { session.read(start, duration, never); }), FFmpegError::invalidTimeRange())
            << start << " " << duration;
    EXPECT_EQ(session.read(0, 1, never).sampleCount(), 16000); // still usable
}

TEST(AudioDecodingSessionTest, CancellationStopsAtTheNextCheck) {
    AudioDecodingSession session(fixture("tone_20s_48k_m4a"), AudioFormat::pcm16kMono, std::nullopt, never);
    EXPECT_EQ(sessionError([&] { session.read(0, 1, [] { return true; }); }), FFmpegError::cancelled());

    // The query turns true after it was asked 50 times; the read must stop on that very answer.
    int asked = 0;
    bool answeredTrue = false;
    const auto query = [&] {
        ++asked;
        if (asked >= 50)
            answeredTrue = true;
        return answeredTrue;
    };
    AudioDecodingSession fresh(fixture("tone_20s_48k_m4a"), AudioFormat::pcm16kMono, std::nullopt, never);
    EXPECT_EQ(sessionError([&] { fresh.read(0, 20, query); }), FFmpegError::cancelled());
    EXPECT_EQ(asked, 50);
}

} // namespace
} // namespace media
