/*
 * Tests the Ogg Opus path from the bottom up: encoder settings, the page builder and its checksum,
 * the streaming writer, and the whole export of a media file. A small page parser, independent of
 * the writer, splits files back into header fields and payloads for comparison. Audio goes in as
 * 16 kHz mono 16-bit samples and is cut into frames of 320, while granule positions count at 48
 * kHz, hence the factor 3 in the expectations. The encoder's delay is measured once more by the
 * tests and enters the page counts, the pre-skip and the last granule.
 */
#include "ExportTestSupport.h"
#include "OggPage.h"

#include "base/SafeFile.h"
#include "kivo/test/MediaFixtures.h"
#include "kivo/test/Process.h"
#include "media/export/MediaOperations.h"
#include "media/export/OggOpusWriter.h"
#include "media/input/FFmpegError.h"
#include "media/native/kivo_opus.h"
#include "media/subtitles/MediaOperationError.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <cstring>
#include <fstream>

namespace {

using kivo::test::exporting::folderEntries;
using kivo::test::exporting::makeMedia;
using kivo::test::exporting::ProgressLog;
using kivo::test::exporting::readBytes;
using media::MediaOperationError;
using media::OggOpusWriter;
using testing::ElementsAre;
using testing::IsEmpty;

// One parsed page. The raw bytes are kept beside the decoded fields because the checksum covers
// the whole page, header included.
struct Page {
    std::uint8_t headerType = 0;
    std::uint64_t granule = 0;
    std::uint32_t serial = 0, sequence = 0, crc = 0;
    std::vector<std::uint8_t> lacing;
    std::string payload;
    std::string raw;
};

// Reads a little-endian number by walking from its highest byte down: the bytes 39 30 (hex) give
// 0x30, then 0x3039 = 12345. The cast to unsigned char stops bytes from 0x80 up from being
// sign-extended into the result.
std::uint64_t le(const std::string& bytes, std::size_t at, int size) {
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Splits a file into pages; fails the test on anything that is not a whole page.
std::vector<Page> pages(const std::string& bytes) {
    std::vector<Page> result;
    std::size_t at = 0;
    while (at < bytes.size()) {
        EXPECT_EQ(bytes.substr(at, 4), "OggS") << "at " << at;
        EXPECT_EQ(bytes[at + 4], 0);
        // Stops at the first wrong magic. The lengths read from there on would be meaningless and
        // would only bury the real failure under follow-up ones.
        if (bytes.substr(at, 4) != "OggS")
            return result;
        Page page;
        page.headerType = static_cast<std::uint8_t>(bytes[at + 5]);
        page.granule = le(bytes, at + 6, 8);
        page.serial = static_cast<std::uint32_t>(le(bytes, at + 14, 4));
        page.sequence = static_cast<std::uint32_t>(le(bytes, at + 18, 4));
        page.crc = static_cast<std::uint32_t>(le(bytes, at + 22, 4));
        // The segment count sits at offset 26 and the lacing table follows at 27. Its values add
        // up to the payload length: {255, 1} means 256 bytes, so that page takes 27 + 2 + 256 =
        // 285 bytes.
        const auto segments = static_cast<unsigned char>(bytes[at + 26]);
        std::size_t length = 0;
        for (std::size_t i = 0; i < segments; ++i) {
            page.lacing.push_back(static_cast<std::uint8_t>(bytes[at + 27 + i]));
            length += page.lacing.back();
        }
        page.payload = bytes.substr(at + 27 + segments, length);
        page.raw = bytes.substr(at, 27 + segments + length);
        at += page.raw.size();
        result.push_back(std::move(page));
    }
    return result;
}

// An Ogg checksum is computed with its own four bytes, at offset 22, set to zero. The string is
// taken by value so that the caller's page stays as it was read.
std::uint32_t crcWithFieldZeroed(std::string raw) {
    std::memset(raw.data() + 22, 0, 4);
    return media::ogg::crc({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
}

// Asks a throwaway encoder for its delay in 16 kHz samples, so the expectations follow the linked
// libopus instead of a fixed number.
int lookahead() {
    std::int32_t error = -1;
    OpusEncoder* encoder = kivo_opus_create(&error);
    EXPECT_NE(encoder, nullptr);
    EXPECT_EQ(error, OPUS_OK);
    const int delay = kivo_opus_delay(encoder);
    opus_encoder_destroy(encoder);
    return delay;
}

// A tone with some noise, so packets differ from frame to frame.
std::vector<std::uint8_t> pcm(std::int64_t samples, int seed = 1) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(samples) * 2);
    std::uint32_t noise = static_cast<std::uint32_t>(seed);
    for (std::int64_t i = 0; i < samples; ++i) {
        // A linear congruential step on unsigned 32-bit values, where wrapping is well defined.
        // The same seed yields the same audio, which the comparison of two separate encodings
        // relies on.
        noise = noise * 1664525u + 1013904223u;
        // The top ten bits of the noise, less 512, lie between -512 and 511. With the sine's 8000
        // the sum stays within about ±8512 and fits 16 bits.
        const auto value = static_cast<std::int16_t>(8000 * std::sin(i * 0.17) + static_cast<int>(noise >> 22) - 512);
        // Samples are stored low byte first, whatever the byte order of the machine.
        bytes[2 * i] = static_cast<std::uint8_t>(value & 0xFF);
        bytes[2 * i + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
    }
    return bytes;
}

TEST(OpusEncoderFunctions, CreateWithFixedSettingsAndReportTheLookahead) {
    // Starts at a value other than OPUS_OK, so the later check proves that the call wrote to it.
    std::int32_t error = -1;
    OpusEncoder* encoder = kivo_opus_create(&error);
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(error, OPUS_OK);
    opus_int32 value = 0;
    opus_encoder_ctl(encoder, OPUS_GET_BITRATE(&value));
    EXPECT_EQ(value, 48000);
    opus_encoder_ctl(encoder, OPUS_GET_VBR(&value));
    EXPECT_EQ(value, 1);
    opus_encoder_ctl(encoder, OPUS_GET_SAMPLE_RATE(&value));
    EXPECT_EQ(value, 16000);
    opus_encoder_ctl(encoder, OPUS_GET_APPLICATION(&value));
    EXPECT_EQ(value, OPUS_APPLICATION_AUDIO);
    const int delay = kivo_opus_delay(encoder);
    EXPECT_GT(delay, 0);
    // A delay shorter than one 320-sample frame (20 ms at 16 kHz) means that flushing it adds at
    // most one frame to a stream.
    EXPECT_LT(delay, 320);
    opus_encoder_destroy(encoder);
    // A null encoder yields a negative result, which cannot be taken for a delay.
    EXPECT_LT(kivo_opus_delay(nullptr), 0);
    OpusEncoder* second = kivo_opus_create(nullptr);
    EXPECT_NE(second, nullptr) << "the error pointer is optional";
    opus_encoder_destroy(second);
}

// A payload is described by as many 255s as fit, then one value below 255 that ends it. An exact
// multiple therefore needs a closing 0: 510 gives 255, 255, 0, and an empty payload still gets a
// single 0.
TEST(OggPage, LacingValuesFollowThePayloadLength) {
    struct Case {
        std::size_t length;
        std::vector<std::uint8_t> lacing;
    };
    for (const Case& c : {Case{0, {0}}, Case{1, {1}}, Case{254, {254}}, Case{255, {255, 0}}, Case{256, {255, 1}},
                          Case{510, {255, 255, 0}}}) {
        std::vector<std::uint8_t> page;
        const std::vector<std::uint8_t> payload(c.length, 0xAB);
        // The four bytes of the serial all differ, so a swapped byte order could not go unnoticed.
        media::ogg::buildPage(page, payload, 0x00, 7, 0x01020304, 9);
        const auto parsed = pages(std::string(page.begin(), page.end()));
        ASSERT_EQ(parsed.size(), 1u);
        EXPECT_EQ(parsed[0].lacing, c.lacing) << c.length;
        EXPECT_EQ(parsed[0].payload, std::string(c.length, '\xAB'));
        EXPECT_EQ(parsed[0].granule, 7u);
        EXPECT_EQ(parsed[0].serial, 0x01020304u);
        EXPECT_EQ(parsed[0].sequence, 9u);
    }
    std::vector<std::uint8_t> page;
    // The largest payload for one page: 65024 = 254 · 255 + 254 uses all 255 lacing values the
    // one-byte count can express. One byte more is 255 · 255 and would need a 256th value for the
    // closing 0, so it is refused.
    media::ogg::buildPage(page, std::vector<std::uint8_t>(65024), 0, 0, 1, 0);
    EXPECT_EQ(page[26], 255);
    EXPECT_THROW(media::ogg::buildPage(page, std::vector<std::uint8_t>(65025), 0, 0, 1, 0), std::length_error);
}

// The CRC is checked against pages written by another Ogg writer (FFmpeg's), so it is the real Ogg CRC.
TEST(OggPage, CrcMatchesAnIndependentWriter) {
    const auto reference = makeMedia("ogg", {"-f", "lavfi", "-i", "sine=sample_rate=16000:duration=0.3", "-c:a",
                                             "libopus", "-b:a", "48k"});
    const auto parsed = pages(readBytes(reference));
    // Two header pages and at least one audio page, so the loop is known to compare real audio
    // data too.
    ASSERT_GE(parsed.size(), 3u);
    for (const auto& page : parsed)
        EXPECT_EQ(crcWithFieldZeroed(page.raw), page.crc);
}

// Gives each writer test a path and the encoder delay. The path is built from folder and has to be
// declared after it.
class OggOpusWriterTest : public testing::Test {
protected:
    std::filesystem::path folder = kivo::test::scratchDirectory("ogg-writer");
    std::filesystem::path path = folder / "a.ogg";
    int delay = lookahead();

    std::vector<Page> written() const { return pages(readBytes(path)); }
};

// Covers sample counts on both sides of a frame boundary and checks each header field of every
// page.
TEST_F(OggOpusWriterTest, FileLayoutFollowsTheSampleCount) {
    for (const std::int64_t n : {1, 319, 320, 321, 640, 4000, 16007}) {
        SCOPED_TRACE(n);
        std::uint32_t serial = 0;
        {
            OggOpusWriter writer(path);
            EXPECT_EQ(writer.delay(), delay);
            serial = writer.serial();
            writer.append(pcm(n));
            writer.finish();
        }
        const auto parsed = written();
        // Rounds up to whole frames over samples plus delay. If the delay were 100, then n = 1
        // would give 420 / 320 = 1 audio page and n = 320 would give 739 / 320 = 2.
        const std::int64_t audioPages = (n + delay + 319) / 320;
        ASSERT_EQ(static_cast<std::int64_t>(parsed.size()), 2 + audioPages);
        EXPECT_NE(serial, 0u);

        // The 19-byte identification header: version 1, one channel, the pre-skip as the delay at
        // 48 kHz, and the input rate as 0x3E80 = 16000, low bytes first. Gain and mapping family
        // are zero.
        std::string head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1,
                            static_cast<char>((delay * 3) & 0xFF), static_cast<char>((delay * 3) >> 8),
                            '\x80', '\x3E', 0, 0, 0, 0, 0};
        EXPECT_EQ(parsed[0].payload, head);
        // The length is passed explicitly because the text contains zero bytes: 8 for the magic, 4
        // for the vendor length 15, 15 for the vendor and 4 for a comment count of zero.
        EXPECT_EQ(parsed[1].payload, std::string("OpusTags\x0F\0\0\0LumoraFFmpegKit\0\0\0\0", 31));
        for (std::size_t i = 0; i < parsed.size(); ++i) {
            const auto& page = parsed[i];
            EXPECT_EQ(page.sequence, i);
            EXPECT_EQ(page.serial, serial);
            EXPECT_EQ(page.crc, crcWithFieldZeroed(page.raw));
            const bool last = i + 1 == parsed.size();
            // 0x02 marks the first page of the stream and 0x04 the last. No page carries the
            // continuation bit, since each packet fits on a page of its own.
            EXPECT_EQ(page.headerType, i == 0 ? 0x02 : last ? 0x04 : 0x00) << "page " << i;
            // Inner audio pages count whole frames: page 2 ends at 960 and page 3 at 1920. The
            // last page names the true end, 3 · (n + delay), and not the end of its padded frame,
            // which is how a decoder knows to drop the padding.
            const std::uint64_t granule = i < 2 ? 0 : last ? 3 * (n + delay) : 3 * 320 * (i - 1);
            EXPECT_EQ(page.granule, granule) << "page " << i;
            if (i >= 2) {
                EXPECT_GT(page.payload.size(), 0u);
                // 1275 bytes is the largest size Opus allows for a single frame.
                EXPECT_LE(page.payload.size(), 1275u);
            }
        }
    }
}

TEST_F(OggOpusWriterTest, PiecesOfAnySizeGiveTheSamePagesAsOneBuffer) {
    const auto audio = pcm(5000, 7);
    std::vector<Page> whole;
    {
        OggOpusWriter writer(path);
        writer.append(audio);
        writer.finish();
    }
    // Has to be read here, since the second writer uses the same path.
    whole = written();
    {
        OggOpusWriter writer(path);
        std::size_t at = 0;
        // A frame is 640 bytes, so the pieces are empty, tiny, just below, at and above a frame,
        // or span several. Together they reach byte 9122 of 10000, and the rest follows in one
        // last append.
        for (const std::size_t piece : {0, 2, 638, 640, 642, 1280, 2, 1918, 4000}) {
            writer.append({audio.data() + at, piece});
            at += piece;
        }
        writer.append({audio.data() + at, audio.size() - at});
        writer.finish();
    }
    const auto pieces = written();
    ASSERT_EQ(pieces.size(), whole.size());
    // Starts after the two header pages; the serial, which belongs to each writer, is not
    // compared.
    for (std::size_t i = 2; i < whole.size(); ++i) {
        EXPECT_EQ(pieces[i].payload, whole[i].payload) << "page " << i;
        EXPECT_EQ(pieces[i].granule, whole[i].granule) << "page " << i;
    }
}

// The writer cannot know whether a full frame is the last one, and the last page needs its own
// flag and granule. It therefore writes a frame only once more audio has arrived behind it.
TEST_F(OggOpusWriterTest, AFullFrameWaitsForMoreAudioOrFinish) {
    // With no delay, 320 samples would fill exactly one frame and the four pages expected below
    // would be wrong.
    ASSERT_GT(delay, 0);
    OggOpusWriter writer(path);
    writer.append(pcm(320));
    // Read while the writer is still open: the header pages are already in the file before
    // finish().
    EXPECT_EQ(written().size(), 2u) << "one frame is held back";
    writer.finish();
    const auto parsed = written();
    ASSERT_EQ(parsed.size(), 4u) << "that frame and one frame of padding";
    EXPECT_EQ(parsed[2].headerType, 0x00);
    EXPECT_EQ(parsed[3].headerType, 0x04);
    EXPECT_EQ(parsed[3].granule, 3u * (320 + delay));

    OggOpusWriter second(folder / "b.ogg");
    second.append(pcm(640));
    EXPECT_EQ(pages(readBytes(folder / "b.ogg")).size(), 3u) << "the first frame is written at once";
}

TEST_F(OggOpusWriterTest, MisuseIsInvalidAudio) {
    // Tells whether an action throws invalidAudio. No exception and other error cases give false,
    // while exceptions of other types escape and fail the test.
    const auto isInvalidAudio = [](auto&& action) {
        try {
            action();
        } catch (const MediaOperationError& error) {
            return error.errorCase() == MediaOperationError::invalidAudio;
        }
        return false;
    };
    OggOpusWriter empty(path);
    // Finishing without audio is an error, yet it still closes the writer: the second call returns
    // quietly instead of throwing again.
    EXPECT_TRUE(isInvalidAudio([&] { empty.finish(); }));
    EXPECT_NO_THROW(empty.finish()) << "a second finish does nothing";

    OggOpusWriter writer(folder / "b.ogg");
    // Three bytes are not a whole number of 16-bit samples. The refusal leaves the writer usable,
    // as the append and finish that follow show.
    EXPECT_TRUE(isInvalidAudio([&] { writer.append(std::vector<std::uint8_t>(3)); }));
    writer.append(pcm(320));
    writer.finish();
    const auto size = std::filesystem::file_size(folder / "b.ogg");
    EXPECT_NO_THROW(writer.finish());
    // Appending after finish() is refused and must not touch the completed file, hence the size
    // comparison.
    EXPECT_TRUE(isInvalidAudio([&] { writer.append(pcm(320)); }));
    EXPECT_EQ(std::filesystem::file_size(folder / "b.ogg"), size);
    EXPECT_EQ(pages(readBytes(folder / "b.ogg")).back().granule, 3u * (320 + delay))
        << "the refused odd buffer was not counted";
}

TEST_F(OggOpusWriterTest, AFileThatCannotBeCreatedIsOutputFailed) {
    try {
        // The parent folder does not exist, so the constructor itself has to fail; there is no
        // writer to finish afterwards.
        OggOpusWriter writer(folder / "missing" / "a.ogg");
        FAIL() << "no error";
    } catch (const MediaOperationError& error) {
        EXPECT_EQ(error.errorCase(), MediaOperationError::outputFailed);
    }
}

// Other readers agree: opusinfo finds no fault, ffprobe sees Opus, and decoders play exactly the samples
// appended (3N at 48 kHz).
TEST_F(OggOpusWriterTest, ReadersAcceptTheFileAndDecodeExactlyTheSamples) {
    for (const std::int64_t n : {321, 16007}) {
        SCOPED_TRACE(n);
        {
            OggOpusWriter writer(path);
            writer.append(pcm(n));
            writer.finish();
        }
        const auto info = kivo::test::runProgram({KIVO_OPUSINFO_PROGRAM, path.string()});
        EXPECT_EQ(info.exitCode, 0);
        // The header carries the pre-skip in 48 kHz units, three times the delay measured at 16
        // kHz.
        EXPECT_THAT(info.output, testing::HasSubstr("Pre-skip: " + std::to_string(delay * 3)));
        EXPECT_THAT(info.output, testing::Not(testing::HasSubstr("WARNING")));
        EXPECT_THAT(info.output, testing::Not(testing::HasSubstr("ERROR")));

        const auto probe = kivo::test::runProgram({kivo::test::ffprobeProgram().string(), "-v", "error",
                                                   "-show_entries", "stream=codec_name,channels", "-of", "csv=p=0",
                                                   path.string()});
        EXPECT_EQ(probe.exitCode, 0);
        EXPECT_EQ(probe.output, "opus,1\n");

        const auto raw = folder / "decoded.raw";
        EXPECT_EQ(kivo::test::runProgram({KIVO_OPUSDEC_PROGRAM, "--quiet", "--rate", "48000", path.string(), raw.string()}).exitCode,
                  0);
        // Two bytes per sample at 48 kHz: n = 321 must give 3 · 321 · 2 = 1926 bytes. Any delay or
        // padding left in would make the file longer.
        EXPECT_EQ(std::filesystem::file_size(raw), static_cast<std::uintmax_t>(3 * n * 2));
        EXPECT_EQ(kivo::test::exporting::decodeAudio(path, 1).size(), static_cast<std::size_t>(3 * n));
    }
}

class OggOpusExport : public testing::Test {
protected:
    std::filesystem::path folder = kivo::test::scratchDirectory("ogg-export");
    std::filesystem::path destination = folder / "audio.ogg";
};

// The expected fractions show 2 s steps: 2 of 5 s is 0.4, 4 of 5 s is 0.8, and the end is 1.0.
TEST_F(OggOpusExport, WritesTheWholeDurationAndReportsPerChunk) {
    ProgressLog log;
    media::MediaOperations::oggOpus(kivo::test::fixture("tone_5s_16k_wav"), destination, std::nullopt,
                                    std::ref(log));
    EXPECT_THAT(log.values(), ElementsAre(0.4, 0.8, 1.0));
    EXPECT_THAT(folderEntries(folder), ElementsAre("audio.ogg"));
    EXPECT_EQ(kivo::test::exporting::decodeAudio(destination, 1).size(), 5u * 48000);
    const auto parsed = pages(readBytes(destination));
    // Five seconds at 16 kHz are 80000 samples, exactly 250 frames. The delay pushes the stream
    // into a 251st, so 253 pages are expected with the two headers.
    EXPECT_EQ(parsed.size(), 2u + (80000 + lookahead() + 319) / 320);
}

TEST_F(OggOpusExport, AudioEndingEarlyIsPaddedWithSilenceToTheContainerDuration) {
    // Video for 3 s, audio for 1 s: the file lasts 3 s.
    const auto source = makeMedia("mkv", {"-f", "lavfi", "-i", "testsrc2=size=32x32:rate=5:duration=3", "-f",
                                          "lavfi", "-i", "sine=frequency=300:sample_rate=16000:duration=1", "-c:v",
                                          "libx264", "-preset", "ultrafast", "-c:a", "pcm_s16le"});
    ProgressLog log;
    media::MediaOperations::oggOpus(source, destination, std::nullopt, std::ref(log));
    const auto values = log.values();
    ASSERT_EQ(values.size(), 2u);
    // The first report comes where the audio ends, after 1 of 3 s.
    EXPECT_NEAR(values[0], 1.0 / 3, 1e-3);
    EXPECT_EQ(values[1], 1.0);
    const auto samples = kivo::test::exporting::decodeAudio(destination, 1);
    ASSERT_EQ(samples.size(), 3u * 48000);
    int loudAfter = 0;
    // Counts loud samples from 1.1 s on (52800 at 48 kHz). The first tenth of a second after the
    // tone is left out, so its decoded tail cannot disturb the check.
    for (std::size_t i = 48000 + 4800; i < samples.size(); ++i)
        loudAfter += std::abs(samples[i]) > 64;
    EXPECT_EQ(loudAfter, 0);
}

TEST_F(OggOpusExport, AudioRunningPastTheContainerDurationIsCut) {
    const auto source = kivo::test::exporting::audioLongerThanContainer();
    ProgressLog log;
    media::MediaOperations::oggOpus(source, destination, std::nullopt, std::ref(log));
    EXPECT_THAT(log.values(), ElementsAre(1.0, 1.0));
    // One second at 48 kHz: the container's duration decides the length, not the longer audio
    // track.
    EXPECT_EQ(kivo::test::exporting::decodeAudio(destination, 1).size(), 48000u);
}

// A file with no audio gives invalidAudio, while an explicit index that is not usable gives an
// FFmpegError, so the two refusals arrive as different exception types.
TEST_F(OggOpusExport, RefusalsLeaveNothingBehind) {
    try {
        media::MediaOperations::oggOpus(kivo::test::fixture("video_only_mp4"), destination, std::nullopt, {});
        FAIL() << "no error";
    } catch (const MediaOperationError& error) {
        EXPECT_EQ(error.errorCase(), MediaOperationError::invalidAudio);
    }
    try {
        media::MediaOperations::oggOpus(kivo::test::fixture("h264_aac_mp4"), destination, 0, {});
        FAIL() << "no error";
    } catch (const media::FFmpegError& error) {
        EXPECT_EQ(error.kind(), media::FFmpegError::Case::invalidStreamIndex);
    }
    EXPECT_THAT(folderEntries(folder), IsEmpty());
}

TEST_F(OggOpusExport, AnExistingDestinationIsNeverReplaced) {
    std::ofstream(destination) << "mine";
    try {
        media::MediaOperations::oggOpus(kivo::test::fixture("tone_5s_16k_wav"), destination, std::nullopt, {});
        FAIL() << "no error";
    } catch (const base::FileError& error) {
        EXPECT_EQ(error.code(), "file_exists");
    }
    // The user's file is unchanged and the folder holds nothing else, so the finished but unplaced
    // output was cleaned up as well.
    EXPECT_EQ(readBytes(destination), "mine");
    EXPECT_THAT(folderEntries(folder), ElementsAre("audio.ogg"));
}

TEST_F(OggOpusExport, CancellingRemovesTheWorkingFile) {
    base::CancellationSource source;
    // Cancels from inside the progress callback, that is, in the middle of an export that has
    // already done some work.
    EXPECT_THROW(media::MediaOperations::oggOpus(kivo::test::fixture("tone_5s_16k_wav"), destination, std::nullopt,
                                                 [&](double) { source.cancel(); }, source.token()),
                 base::Cancelled);
    EXPECT_THAT(folderEntries(folder), IsEmpty());

    base::CancellationSource early;
    early.cancel();
    EXPECT_THROW(media::MediaOperations::oggOpus(kivo::test::fixture("tone_5s_16k_wav"), destination, std::nullopt,
                                                 {}, early.token()),
                 base::Cancelled);
    EXPECT_THAT(folderEntries(folder), IsEmpty());
}

} // namespace
