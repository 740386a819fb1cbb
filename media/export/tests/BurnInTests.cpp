/*
 * Runs the burn-in export on small videos and judges the written files by decoding them again.
 * Sources made for position checks are plain gray, so a pixel far from gray counts as subtitle,
 * and pictures are first turned and stretched as a player would, so that positions refer to the
 * displayed picture. Other tests compare stream properties, audio hashes, progress values and the
 * files left after success, refusal or cancellation. Whole folder listings are compared, so the
 * scratch folders must start out empty.
 */
#include "RenderVideo.h"
#include "VideoExports.h"
#include "VideoTestSupport.h"
#include "base/SafeFile.h"
#include "kivo/test/MediaFixtures.h"
#include "media/export/VideoFrameReader.h"
#include "media/subtitles/MediaOperationError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

namespace media {
namespace {

using exporting::BurnInRoute;
using kivo::test::fixture;
using kivo::test::scratchDirectory;
using videotest::makeVideo;

// Lasts longer than the one-second sources made below, so each of their frames carries text.
const std::vector<SubtitleCue> helloCue = {{"a", 0, 5000, "HELLO WORLD", ""}};

// Builds the ffmpeg arguments for one second of gray at 10 frames a second. Element 3 is the
// picture's description, which some tests overwrite, so it must keep that place.
std::vector<std::string> graySource(const std::string& size, bool withAudio) {
    std::vector<std::string> arguments = {"-f", "lavfi", "-i", "color=c=gray:size=" + size + ":rate=10:duration=1"};
    if (withAudio)
        arguments.insert(arguments.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1"});
    // Codec options must follow both inputs, since ffmpeg applies options to the next file named;
    // hence `withAudio` is tested twice.
    arguments.insert(arguments.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "10"});
    if (withAudio)
        arguments.insert(arguments.end(), {"-c:a", "aac", "-b:a", "64k"});
    return arguments;
}

// Progress reports, checked for range and for the exact final 1.0.
struct ProgressLog {
    // Guards `values`, so that reports may come from another thread than the test's.
    std::mutex lock;
    std::vector<double> values;
    // The handler points at this object, which must therefore outlive the export that uses it.
    ProgressHandler handler() {
        return [this](double value) {
            std::lock_guard guard(lock);
            values.push_back(value);
        };
    }
    void expectFinishedAtOne() {
        std::lock_guard guard(lock);
        // Ends only this helper, not the calling test, but keeps back() from being called on an
        // empty vector.
        ASSERT_FALSE(values.empty());
        EXPECT_EQ(values.back(), 1.0);
        for (double v : values) {
            EXPECT_GE(v, 0.0);
            EXPECT_LE(v, 1.0);
        }
    }
};

struct Decoded {
    KivoVideoInfo info{};
    int frames = 0;
    VideoFrameImage displayed; // the frame nearest 0.5 s, shown as a player would
};

// Counts the frames and keeps one displayed picture. With fewer than six frames that picture stays
// empty, with a width of 0.
Decoded decodeAll(const std::filesystem::path& path) {
    Decoded result;
    std::unique_ptr<KivoVideoDecoder, void (*)(KivoVideoDecoder*)> decoder(kivo_video_decoder_create(),
                                                                           kivo_video_decoder_free);
    EXPECT_EQ(kivo_video_decoder_open(decoder.get(), path.c_str(), &result.info), 0);
    std::int64_t time = 0;
    // An error ends the loop just as the end of the file does, so a broken file shows up as a
    // frame count that is too low.
    while (kivo_video_decoder_next(decoder.get(), &time) == 1) {
        // Compares the count before the increment, so it picks the sixth frame, at 500 ms when
        // frames come every 100 ms.
        if (result.frames++ == 5) {
            VideoFrameImage coded;
            coded.width = result.info.width;
            coded.height = result.info.height;
            coded.stride = coded.width * 4;
            coded.pixels.resize(static_cast<std::size_t>(coded.stride) * coded.height);
            EXPECT_EQ(kivo_video_decoder_bgra(decoder.get(), coded.pixels.data(), coded.stride), 0);
            // The decoder delivers the coded picture; turning it here makes a 320x240 picture with
            // a quarter turn 240x320, as displayed.
            result.displayed = VideoFrameReader::oriented(coded, result.info.rotation, result.info.sar_num,
                                                          result.info.sar_den);
        }
    }
    return result;
}

// Bounding box of the pixels far from the gray background.
struct Box {
    // Starts inside out, so the first pixel found sets all four sides. A maxX still at -1 means
    // that nothing was found, which the tests use as their check for an empty picture.
    int minX = INT32_MAX, minY = INT32_MAX, maxX = -1, maxY = -1;
};

Box subtitlePixels(const VideoFrameImage& image) {
    Box box;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const std::uint8_t* p = &image.pixels[static_cast<std::size_t>(y) * image.stride + x * 4];
            // Turning can leave uncovered pixels at zero; as black they would pass for subtitles,
            // being 128 away from gray.
            if (p[3] == 0)
                continue;
            // One channel outside 78 ... 178 is enough, so both light and dark parts of the text
            // count, while small coding errors in the gray do not.
            if (std::abs(p[0] - 128) > 50 || std::abs(p[1] - 128) > 50 || std::abs(p[2] - 128) > 50) {
                box.minX = std::min(box.minX, x);
                box.maxX = std::max(box.maxX, x);
                box.minY = std::min(box.minY, y);
                box.maxY = std::max(box.maxY, y);
            }
        }
    return box;
}

// The displayed pictures of the frames numbered in `wanted` (counted from 0), by number.
std::map<int, VideoFrameImage> displayedFrames(const std::filesystem::path& path, const std::set<int>& wanted) {
    // Numbers that the video does not reach are simply absent from the map, so callers check its
    // size before indexing.
    std::map<int, VideoFrameImage> frames;
    std::unique_ptr<KivoVideoDecoder, void (*)(KivoVideoDecoder*)> decoder(kivo_video_decoder_create(),
                                                                           kivo_video_decoder_free);
    KivoVideoInfo info{};
    EXPECT_EQ(kivo_video_decoder_open(decoder.get(), path.c_str(), &info), 0);
    std::int64_t time = 0;
    for (int index = 0; kivo_video_decoder_next(decoder.get(), &time) == 1; ++index) {
        // Skipped frames are still decoded, since the index counts them; only the conversion is
        // saved.
        if (!wanted.contains(index))
            continue;
        VideoFrameImage coded;
        coded.width = info.width;
        coded.height = info.height;
        coded.stride = coded.width * 4;
        coded.pixels.resize(static_cast<std::size_t>(coded.stride) * coded.height);
        EXPECT_EQ(kivo_video_decoder_bgra(decoder.get(), coded.pixels.data(), coded.stride), 0);
        frames[index] = VideoFrameReader::oriented(coded, info.rotation, info.sar_num, info.sar_den);
    }
    return frames;
}

std::set<std::string> folderEntries(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(BurnIn, AverageBitRateFollowsThePictureSize) {
    // Six bits a pixel: 1920 * 1080 * 6 = 12441600.
    EXPECT_EQ(exporting::averageBitRate(1920, 1080), 12'441'600);
    // 640 * 360 * 6 is 1382400, so the floor of 2000000 applies.
    EXPECT_EQ(exporting::averageBitRate(640, 360), 2'000'000);
    // 3840 * 2160 * 6 is 49766400, so the cap applies, as it does for the larger square below.
    EXPECT_EQ(exporting::averageBitRate(3840, 2160), 40'000'000);
    EXPECT_EQ(exporting::averageBitRate(8192, 8192), 40'000'000);
    EXPECT_EQ(exporting::averageBitRate(1000, 400), 2'400'000);
}

// Subtitles sit at the bottom centre of the picture as it is shown, whatever the rotation and pixel shape;
// the encoded frames keep the source's coded size, frame count, rotation and pixel shape.
TEST(BurnIn, SubtitlesLandAtTheBottomCentreOfTheDisplayedPicture) {
    const auto folder = scratchDirectory("burn-geometry");
    struct Case {
        const char* name;
        std::string size;
        std::vector<std::string> extra;
        bool rotate;
        int displayWidth;
        int displayHeight;
    };
    // A quarter turn swaps the displayed sides, and 240 columns of 4:3 pixels are shown 320 wide;
    // the other two cases are displayed as they are coded.
    const Case cases[] = {
        {"upright.mp4", "320x240", {}, false, 320, 240},
        {"turned.mp4", "320x240", {}, true, 240, 320},
        {"wide_pixels.mp4", "240x240", {"-vf", "setsar=4/3"}, false, 320, 240},
        // Tagged BT.709: subtitles are blended straight into the decoded planes.
        {"upright_bt709.mp4", "320x240", {"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"},
         false, 320, 240},
    };
    for (const auto& c : cases) {
        auto arguments = graySource(c.size, true);
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        const auto source = makeVideo(folder, c.name, arguments);
        // Turns the finished file, so the coded frames stay 320x240 and only the display changes.
        if (c.rotate)
            videotest::rotateFirstTrack(source);
        const auto destination = folder / (std::string("burned_") + c.name);
        ProgressLog progress;
        exporting::burnSubtitles(source, destination, helloCue, SubtitleStyle{}, std::nullopt, {}, false,
                                 progress.handler(), {});
        progress.expectFinishedAtOne();

        const Decoded original = decodeAll(source);
        const Decoded burned = decodeAll(destination);
        EXPECT_EQ(burned.frames, original.frames) << c.name;
        EXPECT_EQ(burned.info.width, original.info.width) << c.name;
        EXPECT_EQ(burned.info.height, original.info.height) << c.name;
        EXPECT_EQ(burned.info.rotation, original.info.rotation) << c.name;
        // Cross-multiplied, so equal ratios in different terms, such as 4/3 and 8/6, compare
        // equal.
        EXPECT_EQ(burned.info.sar_num * original.info.sar_den, original.info.sar_num * burned.info.sar_den) << c.name;
        ASSERT_EQ(burned.displayed.width, c.displayWidth) << c.name;
        ASSERT_EQ(burned.displayed.height, c.displayHeight) << c.name;

        const Box box = subtitlePixels(burned.displayed);
        ASSERT_GE(box.maxX, 0) << c.name << ": no subtitle pixels";
        // All of the text lies in the lower half and its lowest pixel in the last quarter: for a
        // height of 240, below rows 120 and 180.
        EXPECT_GT(box.minY, c.displayHeight / 2) << c.name;
        EXPECT_GT(box.maxY, c.displayHeight * 3 / 4) << c.name;
        const double centre = (box.minX + box.maxX) / 2.0;
        // Allows a tenth of the width either way: 160 plus or minus 32 for a width of 320.
        EXPECT_NEAR(centre, c.displayWidth / 2.0, c.displayWidth * 0.1) << c.name;
        // The untouched source shows nothing there.
        EXPECT_LT(subtitlePixels(original.displayed).maxX, 0) << c.name;

        const auto streams = videotest::probe(destination, {"-show_entries", "stream=codec_name,profile,color_primaries,color_transfer,color_space", "-of", "csv=p=0"});
        // The output is tagged BT.709 even when the source carries no tags. The three colour
        // fields share one value, so the order in which ffprobe prints them does not matter.
        EXPECT_NE(streams.find("h264,High,bt709,bt709,bt709"), std::string::npos) << streams;
        EXPECT_NE(streams.find("aac"), std::string::npos) << streams;
    }
}

// Blending into the decoded planes and drawing on the RGB picture give the same frames, up to rounding
// and the encoder's own small differences between two nearly equal inputs.
TEST(BurnIn, BlendingIntoDecodedPlanesMatchesTheRgbRoute) {
    const auto folder = scratchDirectory("burn-blend-routes");
    auto arguments = graySource("640x360", false);
    // Plain gray would hardly exercise the chroma planes; the test pattern brings in colours and
    // movement.
    arguments[3] = "testsrc2=size=640x360:rate=10:duration=1";
    // With these tags the first call below blends directly; the second gets the RGB route by its
    // last argument. Untagged, both would take the RGB route and the comparison would prove
    // nothing.
    arguments.insert(arguments.end(), {"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"});
    const auto source = makeVideo(folder, "tagged.mp4", arguments);
    const VideoSubtitleOverlay overlay{helloCue, SubtitleStyle{}, {}, false};
    exporting::renderVideo(source, folder / "direct.mp4", overlay, {}, {});
    exporting::renderVideo(source, folder / "rgb.mp4", overlay, {}, {}, exporting::OverlayBlending::displaySpace);

    const Decoded direct = decodeAll(folder / "direct.mp4");
    const Decoded rgb = decodeAll(folder / "rgb.mp4");
    ASSERT_EQ(direct.frames, rgb.frames);
    // The loop below indexes both pictures with one counter, so their sizes must agree first.
    ASSERT_EQ(direct.displayed.pixels.size(), rgb.displayed.pixels.size());
    ASSERT_GE(subtitlePixels(direct.displayed).maxX, 0) << "no subtitle in the directly blended frame";
    double total = 0;
    for (std::size_t i = 0; i < direct.displayed.pixels.size(); ++i)
        total += std::abs(direct.displayed.pixels[i] - rgb.displayed.pixels[i]);
    // A mean below 2 of 255 levels leaves room for scattered encoder differences.
    EXPECT_LT(total / static_cast<double>(direct.displayed.pixels.size()), 2.0);
}

// Each frame shows the cues of its own time: a new cue replaces the previous picture, and a frame between
// cues shows nothing, on the direct route (tagged BT.709) and on the RGB route alike.
TEST(BurnIn, EveryFrameShowsTheCuesOfItsTime) {
    const auto folder = scratchDirectory("burn-cue-changes");
    // Frames 0 to 3 fall into the first cue and 5 onwards into the second, so only frame 4, at 400
    // ms, lies in the gap. The texts differ greatly in width, so that a leftover of the first
    // would show under the second.
    const std::vector<SubtitleCue> cues = {{"a", 0, 350, "WIDE WIDE WIDE", ""}, {"b", 500, 1000, "I", ""}};
    struct Case {
        const char* name;
        std::vector<std::string> extra;
    };
    const Case cases[] = {
        {"tagged.mp4", {"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"}},
        {"untagged.mp4", {}},
    };
    for (const auto& c : cases) {
        auto arguments = graySource("320x240", true);
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        const auto source = makeVideo(folder, c.name, arguments);
        const auto destination = folder / (std::string("burned_") + c.name);
        exporting::burnSubtitles(source, destination, cues, SubtitleStyle{}, std::nullopt, {}, false, {}, {});

        // Frames come every 100 ms: 2 shows the first cue, 4 falls between the cues, 7 shows the second.
        auto frames = displayedFrames(destination, {2, 4, 7});
        // Indexing the map with a missing number would insert an empty picture, so the size is
        // checked first.
        ASSERT_EQ(frames.size(), 3u) << c.name;
        const Box wide = subtitlePixels(frames[2]);
        const Box narrow = subtitlePixels(frames[7]);
        ASSERT_GE(wide.maxX, 0) << c.name << ": the first cue is missing";
        ASSERT_GE(narrow.maxX, 0) << c.name << ": the second cue is missing";
        // Had the first cue stayed on the picture, the second box would be about as wide as the
        // first.
        EXPECT_GT(wide.maxX - wide.minX, 4 * (narrow.maxX - narrow.minX)) << c.name;
        EXPECT_LT(subtitlePixels(frames[4]).maxX, 0) << c.name << ": a frame between the cues shows one";
    }
}

// The composition copies the chosen audio packet for packet and keeps every stream's place against the
// container's start, which becomes 0.
TEST(BurnIn, TheAudioIsCopiedUnchangedOnTheVideosTimeLine) {
    const auto folder = scratchDirectory("burn-audio");
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
    };
    const std::string video = "color=c=gray:size=160x120:rate=10:duration=1";
    const std::string audio = "sine=frequency=440:sample_rate=48000:duration=1";
    const std::vector<std::string> codecs = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                             "-c:a", "aac", "-b:a", "64k"};
    // -itsoffset moves only the input after it, here the audio, by half a second.
    // -output_ts_offset moves all the streams, so the container itself starts late. The codec
    // options are appended later because they must follow the inputs.
    Case cases[] = {
        {"late_audio.mp4", {"-f", "lavfi", "-i", video, "-itsoffset", "0.5", "-f", "lavfi", "-i", audio}},
        {"late_start.mp4", {"-f", "lavfi", "-i", video, "-f", "lavfi", "-i", audio, "-output_ts_offset", "1"}},
    };
    // Reads the start times from ffprobe's key=value lines. A codec_type line names the stream
    // that the next start_time belongs to, and [FORMAT] switches to the container; a second stream
    // of one type would overwrite the first.
    const auto starts = [](const std::filesystem::path& file) {
        const auto text = videotest::probe(file, {"-show_entries", "stream=codec_type,start_time:format=start_time"});
        std::map<std::string, double> found;
        std::string type;
        for (std::size_t at = 0; at < text.size();) {
            // A last line without a line break ends at the text's end, and `at` then passes the
            // size and stops the loop.
            const std::size_t end = std::min(text.find('\n', at), text.size());
            // Both prefixes, "codec_type=" and "start_time=", are 11 characters long, which is
            // where the values begin.
            const std::string line = text.substr(at, end - at);
            if (line == "[FORMAT]")
                type = "container";
            else if (line.starts_with("codec_type="))
                type = line.substr(11);
            else if (line.starts_with("start_time="))
                found[type] = std::atof(line.c_str() + 11);
            at = end + 1;
        }
        return found;
    };
    const auto audioHash = [](const std::filesystem::path& file) {
        // Hashes the packets as stored, without decoding, so re-encoded audio would give another
        // value. Timing is not part of the hash and is checked through the start times.
        return kivo::test::runProgram({kivo::test::ffmpegProgram().string(), "-v", "error", "-i", file.string(),
                                       "-map", "0:a", "-c", "copy", "-f", "streamhash", "-hash", "sha256", "-"})
            .output;
    };
    for (auto& c : cases) {
        c.arguments.insert(c.arguments.end(), codecs.begin(), codecs.end());
        const auto source = makeVideo(folder, c.name, c.arguments);
        const auto destination = folder / (std::string("burned_") + c.name);
        exporting::burnSubtitles(source, destination, helloCue, SubtitleStyle{}, std::nullopt, {}, false, {}, {});

        const auto hash = audioHash(source);
        // If ffmpeg failed on both files, two empty outputs would compare equal.
        EXPECT_NE(hash.find("SHA256="), std::string::npos) << hash;
        EXPECT_EQ(audioHash(destination), hash) << c.name;
        const auto before = starts(source);
        const auto after = starts(destination);
        ASSERT_TRUE(before.contains("video") && before.contains("audio") && before.contains("container")) << c.name;
        ASSERT_TRUE(after.contains("video") && after.contains("audio")) << c.name;
        // A stream starting at 1.0 in a container starting at 1.0 must now start at 0, while audio
        // half a second after the container's start keeps its 0.5.
        EXPECT_NEAR(after.at("video"), before.at("video") - before.at("container"), 0.002) << c.name;
        EXPECT_NEAR(after.at("audio"), before.at("audio") - before.at("container"), 0.002) << c.name;
    }
    // The cases move the audio where a lost offset would show.
    EXPECT_NEAR(starts(folder / "burned_late_audio.mp4").at("audio"), 0.5, 0.05);
    // Proves that the source really starts late; otherwise its case would pass without testing the
    // shift.
    EXPECT_GT(starts(folder / "late_start.mp4").at("container"), 0.9);
}

TEST(BurnIn, EncodesAtTheFormulasBitRate) {
    const auto folder = scratchDirectory("burn-rate");
    // 800 x 448: 6 bits a pixel is 2,150,400 bit/s, above the floor.
    auto arguments = graySource("800x448", false);
    // 0.7 s at 10 frames a second makes the 7 frames expected below.
    arguments[3] = "color=c=gray:size=800x448:rate=10:duration=0.7";
    const auto source = makeVideo(folder, "rate.mkv", arguments);
    const auto destination = folder / "rate.mp4";
    exporting::renderVideo(source, destination, std::nullopt, {}, {});
    // x264 writes its settings into the stream; the rate is in kbit/s.
    EXPECT_NE(fileText(destination).find(" bitrate=2150 "), std::string::npos);
    // A picture this tall is converted in bands: they must join without seams.
    const Decoded decoded = decodeAll(destination);
    ASSERT_EQ(decoded.frames, 7);
    ASSERT_EQ(decoded.displayed.height, 448);
    // The source is even gray, so a stray line where two bands meet would be found if it is more
    // than 50 levels off.
    EXPECT_LT(subtitlePixels(decoded.displayed).maxX, 0);
}

TEST(BurnIn, ChoosesTheRouteByCodecContainerAndAudio) {
    const auto folder = scratchDirectory("burn-route");
    // Copies the video of a fixture that takes the composition route by itself and adds MP3 audio,
    // so the audio alone moves it to conversionFirst.
    const auto mp3InMp4 = makeVideo(folder, "mp3.mp4",
                                    {"-i", fixture("video_only_mp4").string(), "-f", "lavfi", "-i",
                                     "sine=duration=1", "-c:v", "copy", "-c:a", "libmp3lame"});
    struct Case {
        std::filesystem::path source;
        BurnInRoute route;
    };
    const Case cases[] = {
        {fixture("mpeg4_mp3_avi"), BurnInRoute::overlayReencode},
        {fixture("vp9_opus_webm"), BurnInRoute::overlayReencode},
        {fixture("two_aac_srt_mkv"), BurnInRoute::conversionFirst},
        {mp3InMp4, BurnInRoute::conversionFirst},
        {fixture("h264_aac_mp4"), BurnInRoute::composition},
        {fixture("video_only_mp4"), BurnInRoute::composition},
    };
    for (const auto& c : cases)
        EXPECT_EQ(exporting::burnInRoute(c.source, std::nullopt), c.route) << c.source;
    // Without video there is no route to choose, so the call throws instead of returning one.
    EXPECT_THROW(exporting::burnInRoute(fixture("audio_only_m4a"), std::nullopt), MediaOperationError);
}

// Every route ends with an H.264 file holding the source's frames and its audio as AAC, leaves no working
// file and reports exactly 1.0 last.
TEST(BurnIn, EveryRouteWritesH264WithAacAndCleansUp) {
    // One source for each route, as the table in the previous test assigns them.
    for (const char* name : {"mpeg4_mp3_avi", "two_aac_srt_mkv", "h264_aac_mp4"}) {
        const auto folder = scratchDirectory("burn-route-run");
        const auto destination = folder / "out.mp4";
        ProgressLog progress;
        exporting::burnSubtitles(fixture(name), destination, helloCue, SubtitleStyle{}, std::nullopt, {}, false,
                                 progress.handler(), {});
        progress.expectFinishedAtOne();
        // Intermediate files in the destination's folder would appear in this listing.
        EXPECT_EQ(folderEntries(folder), std::set<std::string>{"out.mp4"}) << name;
        const auto streams = videotest::probe(destination, {"-show_entries", "stream=codec_name", "-of", "csv=p=0"});
        // The whole text is compared, so an additional stream of any kind, or audio placed before
        // video, fails.
        EXPECT_EQ(streams, "h264\naac\n") << name;
        EXPECT_EQ(decodeAll(destination).frames, 10) << name;
    }
}

TEST(BurnIn, AnExistingDestinationSurvives) {
    const auto folder = scratchDirectory("burn-exists");
    const auto destination = folder / "taken.mp4";
    std::ofstream(destination) << "keep me";
    // Two routes in turn aim at the same file, so the second round also starts from a destination
    // that survived the first.
    for (const char* name : {"h264_aac_mp4", "mpeg4_mp3_avi"}) {
        EXPECT_THROW(exporting::burnSubtitles(fixture(name), destination, helloCue, SubtitleStyle{}, std::nullopt,
                                              {}, false, {}, {}),
                     base::FileError)
            << name;
        EXPECT_EQ(fileText(destination), "keep me");
        EXPECT_EQ(folderEntries(folder), std::set<std::string>{"taken.mp4"}) << name;
    }
}

TEST(BurnIn, CancellingLeavesNoFile) {
    for (const char* name : {"h264_aac_mp4", "mpeg4_mp3_avi", "two_aac_srt_mkv"}) {
        const auto folder = scratchDirectory("burn-cancel");
        const auto destination = folder / "out.mp4";
        base::CancellationSource source;
        // Atomic because the handler may run on a thread of the export.
        std::atomic<int> reports = 0;
        // Cancelled from inside the work, once it is under way.
        const ProgressHandler progress = [&](double value) {
            // Reports of 0 are left out, so the cancellation comes with the second sign of real
            // progress; comparing with 2 makes it fire just once.
            if (value > 0 && ++reports == 2)
                source.cancel();
        };
        EXPECT_THROW(exporting::burnSubtitles(fixture(name), destination, helloCue, SubtitleStyle{}, std::nullopt,
                                              {}, false, progress, source.token()),
                     base::Cancelled)
            << name;
        // Neither a partial output nor an intermediate file may remain, whichever route was
        // interrupted.
        EXPECT_TRUE(folderEntries(folder).empty()) << name;
    }
    const auto folder = scratchDirectory("burn-cancel-early");
    base::CancellationSource early;
    // The token has fired before the call, so the export must notice it without any progress
    // report to prompt it.
    early.cancel();
    EXPECT_THROW(exporting::burnSubtitles(fixture("h264_aac_mp4"), folder / "out.mp4", helloCue, SubtitleStyle{},
                                          std::nullopt, {}, false, {}, early.token()),
                 base::Cancelled);
    EXPECT_TRUE(folderEntries(folder).empty());
}

TEST(BurnIn, RefusesHighDynamicRangeAndBadInput) {
    const auto folder = scratchDirectory("burn-hdr");
    auto arguments = graySource("64x48", true);
    // Only the tags change and the pixels stay 8-bit gray, so the refusal has to come from the
    // colour description.
    arguments.insert(arguments.end(), {"-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace",
                                       "bt2020nc"});
    const auto source = makeVideo(folder, "pq.mp4", arguments);
    try {
        exporting::burnSubtitles(source, folder / "out.mp4", helloCue, SubtitleStyle{}, std::nullopt, {}, false, {},
                                 {});
        // ADD_FAILURE lets the test run on to the folder check, where FAIL would return at once.
        ADD_FAILURE() << "HDR was burned";
    } catch (const MediaOperationError& error) {
        EXPECT_EQ(error.errorCase(), MediaOperationError::unsupportedMedia);
    }
    // The source was made in this folder, so it is the one file expected here.
    EXPECT_EQ(folderEntries(folder), std::set<std::string>{"pq.mp4"});

    // Ends at 100 ms, before its start at 900 ms, which makes the cue list invalid although the
    // video itself is acceptable.
    const std::vector<SubtitleCue> backwards = {{"a", 900, 100, "bad", ""}};
    try {
        exporting::burnSubtitles(fixture("h264_aac_mp4"), folder / "out.mp4", backwards, SubtitleStyle{},
                                 std::nullopt, {}, true, {}, {});
        ADD_FAILURE() << "invalid cues were burned";
    } catch (const MediaOperationError& error) {
        EXPECT_EQ(error.errorCase(), MediaOperationError::invalidSubtitles);
    }
    EXPECT_THROW(exporting::burnSubtitles(fixture("audio_only_m4a"), folder / "out.mp4", helloCue, SubtitleStyle{},
                                          std::nullopt, {}, false, {}, {}),
                 MediaOperationError);
    // Still just the source after all three refusals.
    EXPECT_EQ(folderEntries(folder), std::set<std::string>{"pq.mp4"});
}

TEST(RenderVideo, PlainReencodeKeepsFramesAndReportsNothingWithoutADuration) {
    const auto folder = scratchDirectory("render-plain");
    ProgressLog progress;
    exporting::renderVideo(fixture("pipe_mkv"), folder / "plain.mp4", std::nullopt, progress.handler(), {});
    // Without a known duration there is no fraction to report, so the handler stays silent while
    // all ten frames are still written.
    EXPECT_TRUE(progress.values.empty());
    EXPECT_EQ(decodeAll(folder / "plain.mp4").frames, 10);

    ProgressLog timed;
    exporting::renderVideo(fixture("vp9_opus_webm"), folder / "timed.mp4", std::nullopt, timed.handler(), {});
    // One report for each of the ten frames. Unlike burnSubtitles, renderVideo is not held to a
    // final 1.0 here, only to rising values that end above 0.85.
    ASSERT_EQ(timed.values.size(), 10u);
    EXPECT_GT(timed.values.back(), 0.85);
    EXPECT_TRUE(std::is_sorted(timed.values.begin(), timed.values.end()));
    // The exact text shows that only a video stream is written; audio is joined in a separate
    // step.
    EXPECT_EQ(videotest::probe(folder / "timed.mp4", {"-show_entries", "stream=codec_name", "-of", "csv=p=0"}),
              "h264\n");

    // A file with no video frames fails and leaves nothing behind.
    EXPECT_THROW(exporting::renderVideo(fixture("audio_only_m4a"), folder / "none.mp4", std::nullopt, {}, {}),
                 MediaOperationError);
    EXPECT_FALSE(std::filesystem::exists(folder / "none.mp4"));
}

} // namespace
} // namespace media
