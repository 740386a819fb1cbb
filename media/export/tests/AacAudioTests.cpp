/*
 * Checks the AAC export by its results: the format and length of the written file, the exact
 * progress values, and what the folder holds afterwards. Generated and fixture media go in, and
 * the output is decoded again to count its samples or listen for silence. The progress values also
 * show the order and size of the written blocks, while the folder listings would show a working
 * file left behind.
 */
#include "ExportTestSupport.h"

#include "base/SafeFile.h"
#include "kivo/test/MediaFixtures.h"
#include "kivo/test/Process.h"
#include "media/export/MediaOperations.h"
#include "media/input/FFmpegError.h"
#include "media/subtitles/MediaOperationError.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace {

using kivo::test::exporting::folderEntries;
using kivo::test::exporting::makeMedia;
using kivo::test::exporting::ProgressLog;
using kivo::test::exporting::readBytes;
using kivo::test::exporting::readMedia;
using media::MediaOperationError;
using media::MediaOperations;
using testing::ElementsAre;
using testing::IsEmpty;

class AacAudio : public testing::Test {
protected:
    // The listings below compare the whole folder, so they rely on it being empty when a test
    // starts.
    std::filesystem::path folder = kivo::test::scratchDirectory("aac-export");
    std::filesystem::path destination = folder / "audio.m4a";

    // Video for 5 s, 48 kHz stereo audio for 1.5 s: the file lasts 5 s.
    static std::filesystem::path shortAudio() {
        // PCM keeps the audio at exactly 72000 frames, without the padding a lossy encoder adds;
        // the exact progress values depend on that.
        return makeMedia("mkv", {"-f", "lavfi", "-i", "testsrc2=size=32x32:rate=5:duration=5", "-f", "lavfi", "-i",
                                 "sine=frequency=500:sample_rate=48000:duration=1.5", "-ac", "2", "-c:v", "libx264",
                                 "-preset", "ultrafast", "-c:a", "pcm_s16le"});
    }
};

TEST_F(AacAudio, Writes48kStereoAacLastingAsLongAsTheSource) {
    const auto source = kivo::test::fixture("h264_aac_mp4");
    ProgressLog log;
    // std::ref makes the export report into this log rather than into a copy of it.
    MediaOperations::aacAudio(source, destination, std::nullopt, std::ref(log));
    EXPECT_THAT(folderEntries(folder), ElementsAre("audio.m4a"));
    ASSERT_FALSE(log.values().empty());
    EXPECT_EQ(log.values().back(), 1.0);

    const auto probe = kivo::test::runProgram({kivo::test::ffprobeProgram().string(), "-v", "error", "-show_entries",
                                               "stream=codec_name,sample_rate,channels", "-of", "csv=p=0",
                                               destination.string()});
    EXPECT_EQ(probe.output, "aac,48000,2\n");
    const auto file = readMedia(destination);
    // The tolerance is one AAC packet of 1024 samples, about 21 ms.
    EXPECT_NEAR(file.duration, readMedia(source).duration, 1024.0 / 48000);
    const auto samples = kivo::test::exporting::decodeAudio(destination, 2);
    // The samples of both channels are interleaved, so half their number is the number of frames.
    EXPECT_NEAR(static_cast<double>(samples.size()) / 2, 48000.0, 1024);
}

TEST_F(AacAudio, AudioEndingEarlyIsFollowedBySilenceInOneSecondBlocks) {
    ProgressLog log;
    // Each value is the frames written out of 240000: 72000 gives 0.3, 120000 gives 0.5, and the
    // last 24000 lead from 0.9 to 1.0.
    MediaOperations::aacAudio(shortAudio(), destination, std::nullopt, std::ref(log));
    // 72000 frames of audio, then 168000 of silence in blocks of 48000, 48000, 48000 and 24000.
    EXPECT_THAT(log.values(), ElementsAre(0.3, 0.5, 0.7, 0.9, 1.0));
    const auto samples = kivo::test::exporting::decodeAudio(destination, 2);
    ASSERT_NEAR(static_cast<double>(samples.size()) / 2, 240000.0, 1024);
    int loudBefore = 0, loudAfter = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const std::size_t frame = i / 2;
        // Both windows stay 4800 frames, a tenth of a second, away from the tone's end at 72000,
        // where lossy coding smears the edge.
        if (frame > 4800 && frame < 67200)
            loudBefore += std::abs(samples[i]) > 1000;
        if (frame > 76800)
            loudAfter += std::abs(samples[i]) > 16;
    }
    // The window holds 62399 frames, or 124798 samples; a sine passes through quiet values, so not
    // all of them can exceed 1000.
    EXPECT_GT(loudBefore, 80000) << "the tone is there";
    EXPECT_EQ(loudAfter, 0);
}

TEST_F(AacAudio, AudioRunningPastTheContainerDurationIsCut) {
    ProgressLog log;
    MediaOperations::aacAudio(kivo::test::exporting::audioLongerThanContainer(), destination, std::nullopt,
                              std::ref(log));
    // The second chunk lies wholly after the cut: read, but neither written nor reported.
    EXPECT_THAT(log.values(), ElementsAre(1.0));
    EXPECT_NEAR(static_cast<double>(kivo::test::exporting::decodeAudio(destination, 2).size()) / 2, 48000.0, 1024);
}

TEST_F(AacAudio, CancellingDuringTheSilenceStopsAtTheNextBlock) {
    base::CancellationSource source;
    ProgressLog log;
    EXPECT_THROW(MediaOperations::aacAudio(shortAudio(), destination, std::nullopt,
                                           [&](double value) {
                                               // Logging comes first, so the cancellation follows
                                               // the report of 0.5, after one block of silence, and
                                               // 0.7 must not appear.
                                               log(value);
                                               if (log.values().size() == 2)
                                                   source.cancel();
                                           },
                                           source.token()),
                 base::Cancelled);
    EXPECT_THAT(log.values(), ElementsAre(0.3, 0.5));
    EXPECT_THAT(folderEntries(folder), IsEmpty());
}

TEST_F(AacAudio, RefusalsLeaveNoFile) {
    // The two refusals differ in type: a requested index that cannot be used is an FFmpegError,
    // while a source without audio is invalidAudio.
    try {
        MediaOperations::aacAudio(kivo::test::fixture("h264_aac_mp4"), destination, 0, {});
        FAIL() << "no error";
    } catch (const media::FFmpegError& error) {
        EXPECT_EQ(error.kind(), media::FFmpegError::Case::invalidStreamIndex);
    }
    try {
        MediaOperations::aacAudio(kivo::test::fixture("video_only_mp4"), destination, std::nullopt, {});
        FAIL() << "no error";
    } catch (const MediaOperationError& error) {
        EXPECT_EQ(error.errorCase(), MediaOperationError::invalidAudio);
    }
    EXPECT_THAT(folderEntries(folder), IsEmpty());
}

TEST_F(AacAudio, AnExistingDestinationIsNeverReplaced) {
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the export starts.
    std::ofstream(destination) << "mine";
    try {
        MediaOperations::aacAudio(kivo::test::fixture("h264_aac_mp4"), destination, std::nullopt, {});
        FAIL() << "no error";
    } catch (const base::FileError& error) {
        EXPECT_EQ(error.code(), "file_exists");
    }
    // The error alone would not show that the old content survived.
    EXPECT_EQ(readBytes(destination), "mine");
    EXPECT_THAT(folderEntries(folder), ElementsAre("audio.m4a"));
}

} // namespace
