/*
 * Runs the MP4 conversion, the stream join and the soft subtitle mux on small clips, and judges
 * them from outside by what they leave in a folder and report as progress. Each test works in a
 * scratch folder, so one comparison of its entries shows both that the result exists and that
 * nothing else stayed behind. Codecs, start times and rotation are read back from the finished
 * files. The failure tests combine unsuitable input and cancellation from inside the progress
 * callback, then check the folder again.
 */
#include "StreamJoin.h"
#include "VideoExports.h"
#include "base/SafeFile.h"
#include "VideoTestSupport.h"
#include "kivo/test/MediaFixtures.h"
#include "media/export/VideoFrameReader.h"
#include "media/subtitles/MediaOperationError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>

namespace media {
namespace {

using kivo::test::fixture;
using kivo::test::scratchDirectory;
using videotest::makeVideo;

// Directory iteration has no specified order; a set lets a test compare the whole folder with a
// literal, so a stray temporary file fails the check just as a missing result does.
std::set<std::string> folderEntries(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// The probe prints one codec name per line in stream order, so an expected string such as
// "h264\naac\n" fixes the number of streams and their order as well as the codecs.
std::string codecs(const std::filesystem::path& file) {
    return videotest::probe(file, {"-show_entries", "stream=codec_name", "-of", "csv=p=0"});
}

TEST(CompatibleMP4, DecidesWhichSourcesNeedConverting) {
    const auto folder = scratchDirectory("needs-compatible");
    // The upper-case extension is deliberate: the same content must be accepted whatever the case
    // of its file name.
    const auto upperMov = folder / "CLIP.MOV";
    std::filesystem::copy_file(fixture("h264_aac_mp4"), upperMov);
    // The video is copied from a clip that is itself expected to need no conversion, so only the
    // MP3 audio can turn the answer to true.
    const auto mp3 = makeVideo(folder, "mp3.mp4",
                               {"-i", fixture("video_only_mp4").string(), "-f", "lavfi", "-i", "sine=duration=1",
                                "-c:v", "copy", "-c:a", "libmp3lame"});
    // Stream 1 is MP3 (the default audio), stream 2 AAC.
    const auto mixed = makeVideo(folder, "mixed.mp4",
                                 {"-i", fixture("video_only_mp4").string(), "-f", "lavfi", "-i", "sine=duration=1",
                                  "-map", "0:v", "-map", "1:a", "-map", "1:a", "-c:v", "copy", "-c:a:0", "libmp3lame",
                                  "-c:a:1", "aac", "-disposition:a:0", "default", "-disposition:a:1", "0"});
    struct Case {
        std::filesystem::path source;
        // An index over all streams of the file, not over its audio streams: in the mixed file
        // video is 0, MP3 is 1 and AAC is 2. Without a value the default audio is judged.
        std::optional<int> audio;
        bool needed;
    };
    const Case cases[] = {
        {upperMov, std::nullopt, false},
        {fixture("two_aac_srt_mkv"), std::nullopt, true},
        {mp3, std::nullopt, true},
        {fixture("video_only_mp4"), std::nullopt, false},
        {mixed, std::nullopt, true},
        {mixed, 2, false},
        {mixed, 7, true}, // no such stream: the default audio decides
        {fixture("vp9_opus_webm"), std::nullopt, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(exporting::needsCompatibleMP4(c.source, c.audio), c.needed)
            << c.source << " " << c.audio.value_or(-1);
    // A source without video must raise an error instead of answering true or false. The try block
    // is used because the error case has to be read; reaching ADD_FAILURE means that the call
    // returned.
    try {
        exporting::needsCompatibleMP4(fixture("audio_only_m4a"), std::nullopt);
        ADD_FAILURE();
    } catch (const MediaOperationError& error) {
        EXPECT_EQ(error.errorCase(), MediaOperationError::unsupportedMedia);
    }
}

TEST(CompatibleMP4, CopiesOrReencodesVideoAndJoinsAacAudio) {
    struct Case {
        const char* fixture;
        const char* codecs;
    };
    const Case cases[] = {
        {"vp9_opus_webm", "h264\naac\n"},
        {"two_aac_srt_mkv", "h264\naac\n"},
        {"video_only_mp4", "h264\n"},
    };
    for (const auto& c : cases) {
        // The name repeats on each round, and the entry check below relies on getting an empty
        // folder every time.
        const auto folder = scratchDirectory("compatible");
        std::vector<double> progress;
        exporting::compatibleMP4(fixture(c.fixture), folder / "out.mp4", std::nullopt,
                                 [&](double value) { progress.push_back(value); }, {});
        EXPECT_EQ(codecs(folder / "out.mp4"), c.codecs) << c.fixture;
        EXPECT_EQ(folderEntries(folder), std::set<std::string>{"out.mp4"}) << c.fixture;
        // This has to be an ASSERT, since back() on an empty vector is undefined.
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), 1.0);
        // The search compares doubles exactly, so 0.3 must be reported as that very value; a sum
        // that lands close to it would not be found. This holds for the source without audio too.
        EXPECT_NE(std::find(progress.begin(), progress.end(), 0.3), progress.end());
    }
}

// The join keeps each stream on its own file's time line and the video's display matrix.
TEST(CompatibleMP4, JoinKeepsStartOffsetsAndTheDisplayMatrix) {
    const auto folder = scratchDirectory("join");
    // The rotation is applied to this copy, which keeps the shared fixture unchanged for other
    // tests.
    const auto video = makeVideo(folder, "video.mp4", {"-i", fixture("video_only_mp4").string(), "-c", "copy"});
    videotest::rotateFirstTrack(video);
    const auto audio = makeVideo(folder, "audio.m4a",
                                 {"-itsoffset", "0.5", "-i", fixture("audio_only_m4a").string(), "-c", "copy"});
    const auto joined = folder / "joined.mp4";
    exporting::joinStreams({video, 0, false}, exporting::JoinedStream{audio, 0, false}, joined, {}, {});
    const auto starts =
        videotest::probe(joined, {"-show_entries", "stream=codec_type,start_time", "-of", "csv=p=0"});
    // Streams are found by their type, so the test does not depend on their order in the output.
    const auto audioAt = starts.find("audio,");
    ASSERT_NE(audioAt, std::string::npos) << starts;
    // The audio file itself starts at 0.5 s less the encoder's priming.
    const double audioStart = std::atof(
        videotest::probe(audio, {"-show_entries", "stream=start_time", "-of", "csv=p=0"}).c_str());
    // The tolerance leaves room for the priming; for scale, 1024 samples at 44100 Hz last about
    // 0.023 s.
    EXPECT_NEAR(audioStart, 0.5, 0.07);
    // The 6 skips "audio,", and atof stops at the line end, so "audio,0.477000" gives 0.477. The
    // value is compared with the measured start of the input, not with 0.5, which allows a much
    // tighter tolerance.
    EXPECT_NEAR(std::atof(starts.c_str() + audioAt + 6), audioStart, 0.001) << starts;
    const auto videoAt = starts.find("video,");
    ASSERT_NE(videoAt, std::string::npos) << starts;
    EXPECT_NEAR(std::atof(starts.c_str() + videoAt + 6), 0.0, 0.001) << starts;
    VideoFrameReader source(video), result(joined);
    // Checked first because two files without rotation would also compare equal.
    EXPECT_NE(source.info().rotation, 0.0);
    EXPECT_EQ(result.info().rotation, source.info().rotation);
}

TEST(CompatibleMP4, FailuresLeaveTheDestinationAlone) {
    const auto folder = scratchDirectory("compatible-fail");
    EXPECT_THROW(exporting::compatibleMP4(fixture("audio_only_m4a"), folder / "out.mp4", std::nullopt, {}, {}),
                 MediaOperationError);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the export meets it.
    std::ofstream(folder / "taken.mp4") << "keep";
    EXPECT_THROW(exporting::compatibleMP4(fixture("vp9_opus_webm"), folder / "taken.mp4", std::nullopt, {}, {}),
                 base::FileError);
    // Covers both calls above: the rejected source left no out.mp4, and the occupied destination
    // gained no neighbour.
    EXPECT_EQ(folderEntries(folder), std::set<std::string>{"taken.mp4"});
    base::CancellationSource cancel;
    int reports = 0;
    EXPECT_THROW(exporting::compatibleMP4(fixture("vp9_opus_webm"), folder / "out.mp4", std::nullopt,
                                          [&](double) {
                                              // Cancelling at the third report stops the export
                                              // while it is already running, not before it starts.
                                              // The equality makes the request happen once even if
                                              // further reports arrive.
                                              if (++reports == 3)
                                                  cancel.cancel();
                                          },
                                          cancel.token()),
                 base::Cancelled);
    EXPECT_EQ(folderEntries(folder), std::set<std::string>{"taken.mp4"});
}

} // namespace
} // namespace media

namespace media {
namespace {

const SubtitleMuxMetadata softMetadata{"eng", "Quorvia Subtitles", true};
// One cue is enough to make the mov_text stream appear in the expected codec lists.
const std::vector<SubtitleCue> softCues = {{"a", 100, 600, "Hello", ""}};

// A soft export that asks for audio converts a source MP4 cannot take as it is, and removes the
// intermediate file; an MP4 source or a call without audio goes straight to the mux.
TEST(MuxConversion, ConvertsUnsuitableSourcesBeforeTheSoftMux) {
    struct Case {
        const char* fixture;
        std::optional<int> audio;
        // Not asked of the exporter directly, but inferred below from whether 0.85 was among the
        // progress values.
        bool converted;
        const char* codecs;
    };
    // The same MKV appears twice: with its default audio it is converted, while -2 yields an
    // output without audio and goes straight to the mux.
    const Case cases[] = {
        {"two_aac_srt_mkv", std::nullopt, true, "h264\naac\nmov_text\n"},
        {"mpeg4_mp3_avi", 1, true, "h264\naac\nmov_text\n"},
        {"h264_aac_mp4", std::nullopt, false, "h264\naac\nmov_text\n"},
        {"two_aac_srt_mkv", -2, false, "h264\nmov_text\n"},
    };
    for (const auto& c : cases) {
        const auto folder = scratchDirectory("mux-conversion");
        std::vector<double> progress;
        MediaOperations::muxSubtitles(fixture(c.fixture), folder / "soft.mp4", softCues, c.audio, softMetadata,
                                      [&](double value) { progress.push_back(value); }, {});
        EXPECT_EQ(folderEntries(folder), std::set<std::string>{"soft.mp4"}) << c.fixture;
        EXPECT_EQ(codecs(folder / "soft.mp4"), c.codecs) << c.fixture;
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), 1.0);
        // The conversion reports up to 0.85, the mux of the converted file from there.
        const bool sawConversionEnd = std::find(progress.begin(), progress.end(), 0.85) != progress.end();
        // Works in both directions: a converted source must report exactly 0.85, and a direct mux
        // must not report that value at all.
        EXPECT_EQ(sawConversionEnd, c.converted) << c.fixture;
        // Guards the scaling of the two stages into one range, where a wrong offset could push a
        // value past the end.
        for (double v : progress)
            EXPECT_LE(v, 1.0);
    }
}

TEST(MuxConversion, FailuresAndCancellationLeaveNothing) {
    const auto folder = scratchDirectory("mux-conversion-fail");
    try {
        MediaOperations::muxSubtitles(fixture("audio_only_m4a"), folder / "soft.mp4", softCues, std::nullopt,
                                      softMetadata, {}, {});
        ADD_FAILURE();
    } catch (const MediaOperationError& error) {
        EXPECT_EQ(error.errorCase(), MediaOperationError::unsupportedMedia);
    }
    base::CancellationSource cancel;
    int reports = 0;
    EXPECT_THROW(MediaOperations::muxSubtitles(fixture("vp9_opus_webm"), folder / "soft.mp4", softCues, std::nullopt,
                                               softMetadata,
                                               [&](double) {
                                                   // The second report falls inside the running
                                                   // operation, so cancellation has to unwind work that
                                                   // has begun.
                                                   if (++reports == 2)
                                                       cancel.cancel();
                                               },
                                               cancel.token()),
                 base::Cancelled);
    // Checked once for both failures: neither the destination nor an intermediate file may remain.
    EXPECT_TRUE(folderEntries(folder).empty());
}

} // namespace
} // namespace media
