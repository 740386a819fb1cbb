/*
 * Runs the C video decoder and the VideoFrameReader class against real media files. Decoder tests
 * open a file, pull frames one at a time, and then scale the current frame or seek. Pulling a
 * frame returns 1 with its time in microseconds, 0 at the end, or a negative AVERROR code, while
 * seeks and thumbnail requests take milliseconds, hence the factors of 1000. Reader tests ask for
 * one picture at a time and see failures as MediaOperationError. Some inputs are encoded while the
 * tests run, so the ffmpeg and ffprobe programs must be runnable.
 */
#include "media/export/VideoFrameReader.h"

#include "VideoTestSupport.h"
#include "kivo_video_decoder_internal.h"
#include "kivo/test/MediaFixtures.h"
#include "kivo/test/Process.h"
#include "media/subtitles/MediaOperationError.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <set>

extern "C" {
#include <libavutil/error.h>
}

namespace media {
namespace {

using kivo::test::fixture;
using videotest::makeVideo;

// unique_ptr skips its deleter when it holds null, so freeing a null decoder has its own check in
// ArgumentChecksAndCancellation.
struct DecoderDeleter {
    void operator()(KivoVideoDecoder* decoder) const { kivo_video_decoder_free(decoder); }
};
using Decoder = std::unique_ptr<KivoVideoDecoder, DecoderDeleter>;

// The checks here are EXPECT because gtest's ASSERT macros return void and cannot be used in a
// function with a result. After a failed open the test therefore goes on with an unopened decoder,
// and its next calls fail too.
Decoder openDecoder(const std::filesystem::path& path, KivoVideoInfo& info) {
    Decoder decoder(kivo_video_decoder_create());
    EXPECT_TRUE(decoder);
    EXPECT_EQ(kivo_video_decoder_open(decoder.get(), path.c_str(), &info), 0) << path;
    return decoder;
}

// Turns a thrown MediaOperationError into a value that EXPECT_EQ can compare. Other exception
// types pass through and fail the test in gtest. If nothing is thrown, the failure is recorded
// here and the returned `cancelled` also differs from the case the callers expect.
MediaOperationError::Case errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const MediaOperationError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "no MediaOperationError";
    return MediaOperationError::cancelled;
}

TEST(VideoFrameReader, ThumbnailSizesFollowRotationAndPixelShape) {
    struct Case {
        const char* fixture;
        // A limit of 240 enlarges 64 x 48 to 240 x 180. A quarter turn swaps that to 180 x 240,
        // and 4:3 samples widen it to 320 x 180, so the result may exceed the limit. Limits of 0
        // and -5 act as 16, and 5000 acts as 1024.
        int maximumSize;
        int width;
        int height;
    };
    // 64 x 48 sources: the longer side becomes the clamped maximum, then the picture is turned or stretched.
    const Case cases[] = {
        {"video_only_mp4", 240, 240, 180},  {"rotated_mp4", 240, 180, 240},  {"nonsquare_mp4", 240, 320, 180},
        {"video_only_mp4", 0, 16, 12},      {"video_only_mp4", -5, 16, 12},  {"video_only_mp4", 5000, 1024, 768},
        {"rotated_mp4", 5000, 768, 1024},
    };
    for (const auto& c : cases) {
        VideoFrameReader reader(fixture(c.fixture));
        const auto image = reader.image(0, c.maximumSize);
        EXPECT_EQ(image.width, c.width) << c.fixture << " " << c.maximumSize;
        EXPECT_EQ(image.height, c.height) << c.fixture << " " << c.maximumSize;
        EXPECT_EQ(image.pixels.size(), static_cast<std::size_t>(image.stride) * image.height);
    }
}

TEST(VideoFrameReader, ReportsTheStreamShape) {
    KivoVideoInfo info{};
    auto rotated = openDecoder(fixture("rotated_mp4"), info);
    // The decoder reports the stored size, before any turn; swapping the sides is left to the
    // reader, whose thumbnails of this file are upright.
    EXPECT_EQ(info.width, 64);
    EXPECT_EQ(info.height, 48);
    // Either direction passes here, as the sign is dropped;
    // RotatedThumbnailMatchesFFmpegsOwnRotation is what pins the direction.
    EXPECT_DOUBLE_EQ(std::abs(info.rotation), 90.0);
    EXPECT_EQ(info.sar_num, 1);
    EXPECT_EQ(info.sar_den, 1);
    EXPECT_GT(info.duration_ms, 900);

    // `info` still holds the rotated file's values, so the zero rotation below also shows that
    // opening overwrites them.
    auto nonsquare = openDecoder(fixture("nonsquare_mp4"), info);
    EXPECT_EQ(info.sar_num, 4);
    EXPECT_EQ(info.sar_den, 3);
    EXPECT_EQ(info.rotation, 0.0);
}

// The turned thumbnail must look like what ffmpeg shows for the same file (it applies the display matrix).
TEST(VideoFrameReader, RotatedThumbnailMatchesFFmpegsOwnRotation) {
    const auto source = fixture("rotated_mp4");
    VideoFrameReader reader(source);
    // A limit of 64 equals the longer source side, so the picture is turned but not resized and
    // can be compared pixel by pixel.
    const auto image = reader.image(0, 64);
    ASSERT_EQ(image.width, 48);
    ASSERT_EQ(image.height, 64);
    const auto reference = kivo::test::runProgram({kivo::test::ffmpegProgram().string(), "-v", "error", "-i",
                                                   source.string(), "-frames:v", "1", "-f", "rawvideo",
                                                   "-pix_fmt", "bgra", "-"});
    // ffmpeg writes rows without padding, 48 * 64 * 4 = 12288 bytes. Equal sizes let one index
    // walk both buffers, and stopping on a mismatch keeps the loop below within the reference.
    ASSERT_EQ(reference.output.size(), image.pixels.size());
    double difference = 0;
    // Each step covers one BGRA pixel and the inner loop leaves out alpha. The reference bytes sit
    // in a std::string, so they are cast to unsigned char; otherwise values above 127 could turn
    // negative.
    for (std::size_t i = 0; i < image.pixels.size(); i += 4)
        for (int c = 0; c < 3; ++c)
            difference += std::abs(image.pixels[i + c] - static_cast<unsigned char>(reference.output[i + c]));
    // This is the mean difference per colour channel over 9216 samples, which leaves room for
    // small differences between the two colour conversions.
    EXPECT_LT(difference / (image.width * image.height * 3), 12.0);
}

TEST(VideoFrameReader, RefusesBadSourcesAndTimes) {
    EXPECT_EQ(errorOf([] { VideoFrameReader(MediaURL::parse("https://example.com/a.mp4")); }),
              MediaOperationError::unsupportedMedia);
    EXPECT_EQ(errorOf([] { VideoFrameReader(fixture("audio_only_m4a")); }), MediaOperationError::unsupportedMedia);
    EXPECT_EQ(errorOf([] { VideoFrameReader(fixture("playlist_m3u8")); }), MediaOperationError::unsupportedMedia);
    VideoFrameReader reader(fixture("video_only_mp4"));
    EXPECT_EQ(errorOf([&] { reader.image(-1, 240); }), MediaOperationError::unsupportedMedia);
    // This is the first millisecond value whose product with 1000 no longer fits in 64 bits, so it
    // has to be refused before it is multiplied.
    EXPECT_EQ(errorOf([&] { reader.image(INT64_MAX / 1000 + 1, 240); }), MediaOperationError::unsupportedMedia);
    EXPECT_EQ(errorOf([&] { reader.image(5000, 240); }), MediaOperationError::unsupportedMedia);
    // The reader stays usable after a failed request.
    EXPECT_EQ(reader.image(500, 64).width, 64);
}

TEST(VideoDecoder, RefusesHighDynamicRangeFrames) {
    const auto folder = kivo::test::scratchDirectory("hdr");
    struct Case {
        const char* name;
        const char* primaries;
        const char* transfer;
        const char* matrix;
        bool refused;
    };
    // The second row has wide-gamut colour with an ordinary transfer curve, and the third has an
    // HDR curve with BT.709 colour. Both are refused, so either property is enough by itself.
    const Case cases[] = {
        {"pq.mp4", "bt2020", "smpte2084", "bt2020nc", true},
        {"bt2020_sdr.mp4", "bt2020", "bt709", "bt2020nc", true},
        {"hlg.mp4", "bt709", "arib-std-b67", "bt709", true},
        {"sdr.mp4", "bt709", "bt709", "bt709", false},
    };
    for (const auto& c : cases) {
        const auto path = makeVideo(folder, c.name,
                                    {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=0.3", "-c:v",
                                     "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-color_primaries",
                                     c.primaries, "-color_trc", c.transfer, "-colorspace", c.matrix});
        KivoVideoInfo info{};
        auto decoder = openDecoder(path, info);
        std::int64_t time = 0;
        // Opening succeeds even for the refused files; the refusal comes with the first frame, as
        // ENOSYS, which the reader below reports as unsupportedMedia.
        EXPECT_EQ(kivo_video_decoder_next(decoder.get(), &time), c.refused ? AVERROR(ENOSYS) : 1) << c.name;
        VideoFrameReader reader(path);
        if (c.refused) {
            EXPECT_EQ(errorOf([&] { reader.image(0, 64); }), MediaOperationError::unsupportedMedia) << c.name;
        } else {
            EXPECT_EQ(reader.image(0, 64).width, 64);
        }
    }
}

TEST(VideoDecoder, CountsTimeFromTheContainerStart) {
    KivoVideoInfo info{};
    auto decoder = openDecoder(fixture("ts_offset_ts"), info); // timestamps shifted by 10 s
    std::int64_t first = -1;
    ASSERT_EQ(kivo_video_decoder_next(decoder.get(), &first), 1);
    EXPECT_GE(first, 0);
    // The limit is 0.2 s. A time that still carried the 10 s shift would be about 10'000'000 and
    // fail.
    EXPECT_LT(first, 200'000);
    // Seeking to 0 ms aims at the container's start, not at the stream's raw zero.
    ASSERT_EQ(kivo_video_decoder_seek(decoder.get(), 0), 0);
    std::int64_t again = -1;
    ASSERT_EQ(kivo_video_decoder_next(decoder.get(), &again), 1);
    EXPECT_EQ(again, first);
}

// Opus's pre-skip puts this Matroska file's container start at -7 ms, as ffmpeg writes ordinary WebM-style files.
TEST(VideoDecoder, ContainerStartingBeforeZeroSeeksAndDecodes) {
    const auto source = fixture("vp9_opus_start_before_zero_mkv");
    // Checks the fixture itself: if its start were not negative, the rest of the test would pass
    // without covering the case.
    ASSERT_LT(std::stod(videotest::probe(source, {"-show_entries", "format=start_time", "-of", "csv=p=0"})), 0.0);
    KivoVideoInfo info{};
    auto decoder = openDecoder(source, info);
    for (const std::int64_t targetMs : {500, 1000, 1500}) {
        ASSERT_EQ(kivo_video_decoder_seek(decoder.get(), targetMs), 0) << targetMs;
        // The seek lands on the keyframe before the target; decoding forward reaches a frame at the target.
        std::int64_t time = -1;
        std::int64_t first = -1;
        int result = 0;
        // Skips frames more than 50 ms before the target; for 500 ms it stops at the first time of
        // 450'000 or later. `first` keeps the earliest skipped time and stays -1 if the very first
        // frame is already close enough. The result is tested before `time`, which matters only
        // when a frame was returned.
        while ((result = kivo_video_decoder_next(decoder.get(), &time)) == 1 && time + 50'000 < targetMs * 1000)
            if (first < 0)
                first = time;
        ASSERT_EQ(result, 1) << targetMs;
        // The first frame after the seek may not lie beyond the target, give or take 50 ms, or the
        // wanted frame could not be reached by decoding forward.
        EXPECT_LE(first < 0 ? time : first, targetMs * 1000 + 50'000) << targetMs;
        EXPECT_NEAR(static_cast<double>(time), targetMs * 1000.0, 50'000.0) << targetMs;
    }
    VideoFrameReader reader(source);
    const auto image = reader.image(1000, 64);
    EXPECT_EQ(image.width, 64);
    EXPECT_EQ(image.height, 48);
}

TEST(VideoDecoder, SeekBoundsHoldForEveryContainerStart) {
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t startUs;
        std::int64_t timeMs;
        bool valid;
    };
    const std::int64_t tenSeconds = 10'000'000;
    // A time is valid when both timeMs * 1000 and that product plus the start fit in 64 bits. With
    // a start of +10 s the largest time is 9223372036844775 ms, giving a target of
    // 9223372036854775000, and one more millisecond overflows. A start of -7 ms gains nothing: for
    // most / 1000 + 1 the final sum would fit, but the product already does not.
    const Case cases[] = {
        {-7'000, 0, true},
        {-7'000, most / 1000, true},
        {-7'000, most / 1000 + 1, false},
        {-7'000, -1, false},
        {0, 0, true},
        {0, most / 1000, true},
        {0, most / 1000 + 1, false},
        {0, -1, false},
        {tenSeconds, 0, true},
        {tenSeconds, (most - tenSeconds) / 1000, true},
        {tenSeconds, (most - tenSeconds) / 1000 + 1, false},
        {tenSeconds, -1, false},
        // Offsets at the very edges of 64 bits.
        {std::numeric_limits<std::int64_t>::min() + 1, most / 1000, true},
        {most, 0, true},
        {most, 1, false},
        {0, std::numeric_limits<std::int64_t>::min(), false},
    };
    for (const auto& c : cases) {
        std::int64_t target = 0;
        EXPECT_EQ(detail::videoSeekTarget(c.timeMs, c.startUs, &target), c.valid) << c.startUs << " " << c.timeMs;
        // For the refused rows this expected value could itself overflow, which is undefined for
        // signed integers, so it is computed only for valid ones.
        if (c.valid) {
            EXPECT_EQ(target, c.timeMs * 1000 + c.startUs) << c.startUs << " " << c.timeMs;
        }
    }
    // The same bounds through real files whose containers start at -7 ms, 0 and +10 s.
    for (const char* name : {"vp9_opus_start_before_zero_mkv", "video_only_mp4", "ts_offset_ts"}) {
        const auto path = fixture(name);
        const double start = std::stod(videotest::probe(path, {"-show_entries", "format=start_time", "-of", "csv=p=0"}));
        const struct {
            const char* fixture;
            // ffprobe prints seconds as decimal text. Rounding rather than truncating keeps a
            // start such as -0.007 at exactly -7000 microseconds despite floating-point error.
            std::int64_t startUs;
        } file{name, std::llround(start * 1e6)};
        KivoVideoInfo info{};
        auto decoder = openDecoder(path, info);
        EXPECT_EQ(kivo_video_decoder_seek(decoder.get(), 0), 0) << file.fixture;
        EXPECT_EQ(kivo_video_decoder_seek(decoder.get(), -1), AVERROR(EINVAL)) << file.fixture;
        EXPECT_EQ(kivo_video_decoder_seek(decoder.get(), most / 1000 + 1), AVERROR(EINVAL)) << file.fixture;
        // The largest valid time passes the bound check; what the demuxer makes of it is its own affair.
        EXPECT_NE(kivo_video_decoder_seek(decoder.get(), (most - std::max<std::int64_t>(file.startUs, 0)) / 1000),
                  AVERROR(EINVAL))
            << file.fixture;
        // The seek above may have failed or gone far past the end, so this one shows that the
        // decoder can still return to the start and deliver a frame.
        ASSERT_EQ(kivo_video_decoder_seek(decoder.get(), 0), 0) << file.fixture;
        std::int64_t time = -1;
        EXPECT_EQ(kivo_video_decoder_next(decoder.get(), &time), 1) << file.fixture;
        EXPECT_GE(time, 0) << file.fixture;
    }
}

TEST(VideoDecoder, TimesStrictlyIncreaseAndTheStreamCanBeDecodedAgainAfterASeek) {
    KivoVideoInfo info{};
    auto decoder = openDecoder(fixture("h264_aac_mp4"), info);
    // The second pass starts from the seek at the bottom of the loop, so that seek must clear the
    // end-of-stream state as well as move the position.
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<std::int64_t> times;
        std::int64_t time = 0;
        int result = 0;
        while ((result = kivo_video_decoder_next(decoder.get(), &time)) == 1)
            times.push_back(time);
        EXPECT_EQ(result, 0);
        // Ten frames 100 ms apart run from 0 to 900'000. Stopping on a wrong count also protects
        // front() and back() from an empty vector.
        ASSERT_EQ(times.size(), 10u) << "pass " << pass;
        for (std::size_t i = 1; i < times.size(); ++i)
            EXPECT_GT(times[i], times[i - 1]);
        EXPECT_EQ(times.front(), 0);
        EXPECT_EQ(times.back(), 900'000);
        // At the end, further calls keep saying so.
        EXPECT_EQ(kivo_video_decoder_next(decoder.get(), &time), 0);
        ASSERT_EQ(kivo_video_decoder_seek(decoder.get(), 0), 0);
    }
}

TEST(VideoDecoder, ArgumentChecksAndCancellation) {
    kivo_video_decoder_free(nullptr);
    kivo_video_decoder_cancel(nullptr);
    std::int64_t time = 0;
    KivoVideoInfo info{};
    EXPECT_EQ(kivo_video_decoder_next(nullptr, &time), AVERROR(EINVAL));
    EXPECT_EQ(kivo_video_decoder_seek(nullptr, 0), AVERROR(EINVAL));
    EXPECT_EQ(kivo_video_decoder_open(nullptr, "x", &info), AVERROR(EINVAL));

    Decoder unopened(kivo_video_decoder_create());
    EXPECT_EQ(kivo_video_decoder_next(unopened.get(), &time), AVERROR(EINVAL));
    EXPECT_LT(kivo_video_decoder_open(unopened.get(), "/nonexistent/file.mp4", &info), 0);

    auto decoder = openDecoder(fixture("video_only_mp4"), info);
    EXPECT_EQ(kivo_video_decoder_seek(decoder.get(), -1), AVERROR(EINVAL));
    // The refused seek has not harmed the decoder. This frame also stays current for the scaling
    // calls below, including the one that succeeds after four refusals.
    ASSERT_EQ(kivo_video_decoder_next(decoder.get(), &time), 1);
    // The fill value lets the check after the four refused calls show that none of them wrote a
    // byte.
    std::vector<std::uint8_t> buffer(64 * 48 * 4, 0xAB);
    // Each of these calls breaks one rule: a width of 8193 is too large, a height of 0 is empty, a
    // stride of 255 is one byte short of 64 pixels, and the destination is null.
    EXPECT_EQ(kivo_video_decoder_bgra_scaled(decoder.get(), buffer.data(), 8193 * 4, 8193, 48), AVERROR(EINVAL));
    EXPECT_EQ(kivo_video_decoder_bgra_scaled(decoder.get(), buffer.data(), 64 * 4, 64, 0), AVERROR(EINVAL));
    EXPECT_EQ(kivo_video_decoder_bgra_scaled(decoder.get(), buffer.data(), 64 * 4 - 1, 64, 48), AVERROR(EINVAL));
    EXPECT_EQ(kivo_video_decoder_bgra_scaled(decoder.get(), nullptr, 64 * 4, 64, 48), AVERROR(EINVAL));
    EXPECT_EQ(std::set<std::uint8_t>(buffer.begin(), buffer.end()), std::set<std::uint8_t>{0xAB});
    // A stride wider than a row leaves the padding alone.
    std::vector<std::uint8_t> padded(48 * 300, 0xAB);
    EXPECT_EQ(kivo_video_decoder_bgra(decoder.get(), padded.data(), 300), 0);
    // A row holds 64 * 4 = 256 bytes of picture, so 256 and 299 are the first and last padding
    // bytes of the first row.
    EXPECT_EQ(padded[256], 0xAB);
    EXPECT_EQ(padded[299], 0xAB);

    kivo_video_decoder_cancel(decoder.get());
    kivo_video_decoder_cancel(decoder.get());
    EXPECT_EQ(kivo_video_decoder_next(decoder.get(), &time), AVERROR_EXIT);
    // Seeking still succeeds after cancelling but does not lift the cancellation, so a cancelled
    // decoder cannot be put back to work this way.
    ASSERT_EQ(kivo_video_decoder_seek(decoder.get(), 0), 0);
    EXPECT_EQ(kivo_video_decoder_next(decoder.get(), &time), AVERROR_EXIT); // sticky
}

// Untagged video is read with BT.601 below 720 lines and BT.709 from 720 lines; pure red written with
// BT.601 comes back red only when read with BT.601.
TEST(VideoDecoder, PicksTheColourMatrixByTagOrHeight) {
    const auto folder = kivo::test::scratchDirectory("colour");
    struct Case {
        const char* size;
        std::vector<std::string> tags;
        bool readBackRed;
    };
    const Case cases[] = {
        {"720x576", {}, true},
        {"1280x720", {}, false},
        {"1280x720", {"-colorspace", "bt470bg"}, true},
    };
    int index = 0;
    for (const auto& c : cases) {
        // The filter converts red with BT.601 whatever the case, and the zero quantiser keeps the
        // encoder from shifting the colour the thresholds below depend on.
        std::vector<std::string> arguments = {"-f", "lavfi", "-i",
                                              std::string("color=c=red:size=") + c.size + ":rate=10:duration=0.1",
                                              "-vf", "scale=out_color_matrix=bt601:out_range=tv,format=yuv420p",
                                              "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0"};
        arguments.insert(arguments.end(), c.tags.begin(), c.tags.end());
        // Two cases share a size and makeVideo overwrites existing files, so the index gives each
        // its own name.
        const auto path = makeVideo(folder, "red" + std::to_string(index++) + ".mp4", arguments);
        KivoVideoInfo info{};
        auto decoder = openDecoder(path, info);
        std::int64_t time = 0;
        ASSERT_EQ(kivo_video_decoder_next(decoder.get(), &time), 1);
        std::vector<std::uint8_t> pixels(16 * 16 * 4);
        ASSERT_EQ(kivo_video_decoder_bgra_scaled(decoder.get(), pixels.data(), 16 * 4, 16, 16), 0);
        // A second size makes a new scaler, which must get the same matrix.
        std::vector<std::uint8_t> larger(24 * 24 * 4);
        ASSERT_EQ(kivo_video_decoder_bgra_scaled(decoder.get(), larger.data(), 24 * 4, 24, 24), 0);
        // Green at the centre pixel, the second byte in BGRA order, tells the matrices apart.
        // BT.601 red is stored as about Y 81, U 90, V 240; BT.601 turns that back into green 0,
        // while BT.709 gives about 24. Red and blue clip to 255 and about 0 either way, so they
        // would show nothing.
        for (const int green : {int{pixels[8 * 16 * 4 + 8 * 4 + 1]}, int{larger[12 * 24 * 4 + 12 * 4 + 1]}}) {
            if (c.readBackRed) {
                EXPECT_LT(green, 8) << c.size;
            } else {
                EXPECT_GT(green, 16) << c.size;
            }
        }
    }
}

} // namespace
} // namespace media
