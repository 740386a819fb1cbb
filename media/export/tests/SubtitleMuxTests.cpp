/*
 * Muxes cues into an MP4 next to copied video and audio, then reads the result back and checks the
 * tracks, texts and times. Most tests go through the fixture's mux helper, which also makes sure
 * that the output is the only file left. Others call the operation directly to see its errors, or
 * the C entry point to see its status codes and control values. Cue times are given in
 * milliseconds, and timed-text samples are unpacked from their length-prefixed form before
 * comparison.
 */
#include "ExportTestSupport.h"

#include "kivo/test/MediaFixtures.h"
#include "media/export/MediaOperations.h"
#include "media/input/MediaInput.h"
#include "media/native/kivo_mux.h"
#include "media/subtitles/MediaOperationError.h"
#include "media/subtitles/SubtitleJsonError.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/macros.h>
}

namespace {

using kivo::test::exporting::folderEntries;
using kivo::test::exporting::makeMedia;
using kivo::test::exporting::ProgressLog;
using kivo::test::exporting::ReadFile;
using kivo::test::exporting::readMedia;
using media::MediaOperationError;
using media::MediaOperations;
using media::SubtitleCue;
using media::SubtitleMuxMetadata;
using testing::ElementsAre;
using testing::IsEmpty;

// The default metadata of the mux helper. The C function without metadata arguments is expected to
// produce the same language, title and default flag.
const SubtitleMuxMetadata shown{"und", "Quorvia Subtitles", true};

SubtitleCue cue(std::string id, std::int64_t start, std::int64_t end, std::string text) {
    return {std::move(id), start, end, std::move(text), ""};
}

// The text of a timed-text sample: a 16-bit big-endian length, then exactly that many bytes.
std::string sampleText(const std::string& data) {
    EXPECT_GE(data.size(), 2u);
    const auto length = (static_cast<unsigned char>(data[0]) << 8) | static_cast<unsigned char>(data[1]);
    // Compares the stored length with the bytes present, so a sample with extra boxes behind the
    // text fails here instead of yielding a longer text.
    EXPECT_EQ(data.size(), static_cast<std::size_t>(length) + 2) << "no style record follows the text";
    return data.substr(2);
}

// The cue samples of a track; the muxer fills the gaps between cues with empty samples.
std::vector<kivo::test::exporting::ReadPacket> cueSamples(const kivo::test::exporting::ReadStream& track) {
    std::vector<kivo::test::exporting::ReadPacket> samples;
    for (const auto& packet : track.packets)
        if (packet.data.size() != 2 || packet.data != std::string(2, '\0'))
            samples.push_back(packet);
    return samples;
}

// Runs a mux into a scratch folder and hands back the parsed result. The destination path is built
// from folder and must be declared after it.
class SoftMux : public testing::Test {
protected:
    std::filesystem::path folder = kivo::test::scratchDirectory("soft-mux");
    std::filesystem::path destination = folder / "out.mp4";

    ReadFile mux(const std::filesystem::path& source, const std::vector<SubtitleCue>& cues,
                 std::optional<int> audio = std::nullopt, const SubtitleMuxMetadata& metadata = shown) {
        // Clears the result of an earlier call, so a test can mux several times in a loop and each
        // result is a fresh one.
        std::filesystem::remove(destination);
        MediaOperations::muxSubtitles(source, destination, cues, audio, metadata, {});
        EXPECT_THAT(folderEntries(folder), ElementsAre("out.mp4"));
        return readMedia(destination);
    }
};

// Texts that look like styling overrides or escapes must arrive byte for byte. The list also holds
// a line break, characters of up to four bytes and a text of 65535 bytes, the most a 16-bit length
// can state.
TEST_F(SoftMux, CueTextsReachTheTrackVerbatim) {
    const std::vector<std::string> texts = {
        "{\\b1}bold{\\i1} and {\\an8}top",
        "back\\slash, \\n, \\N and \\h stay as typed",
        "line one\nline two",
        "{plain braces} } { \\",
        "日本語 – ✓ \xF0\x9F\x98\x80",
        std::string(65535, 'x'),
    };
    std::vector<SubtitleCue> cues;
    // Each cue lasts 90 ms and is followed by a 10 ms gap: cue 2 runs from 200 to 290. Nothing
    // overlaps, so each text keeps a sample of its own and the sample count equals the text count.
    for (std::size_t i = 0; i < texts.size(); ++i)
        cues.push_back(cue("c" + std::to_string(i), 100 * static_cast<std::int64_t>(i), 100 * (i + 1) - 10, texts[i]));
    ProgressLog log;
    MediaOperations::muxSubtitles(kivo::test::fixture("h264_aac_mp4"), destination, cues, std::nullopt, shown,
                                  std::ref(log));
    ASSERT_FALSE(log.values().empty());
    EXPECT_EQ(log.values().back(), 1.0);

    const auto file = readMedia(destination);
    const auto* track = file.first("subtitle");
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->codec, "mov_text");
    const auto samples = cueSamples(*track);
    ASSERT_EQ(samples.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(sampleText(samples[i].data), texts[i]) << i;
        // Start times are compared after conversion from the track's time base to seconds, so the
        // test does not depend on which time base is used.
        EXPECT_DOUBLE_EQ(track->seconds(samples[i].pts), 0.1 * i) << i;
        EXPECT_NEAR(track->seconds(samples[i].duration), 0.09, 1e-9) << i;
    }
}

// The title is read back from the track's handler name, and the wish to be visible at first from
// the default flag. The second case turns the flag off and uses a title with non-ASCII characters.
TEST_F(SoftMux, TrackCarriesLanguageTitleAndDisposition) {
    for (const auto& metadata : {SubtitleMuxMetadata{"jpn", "Quorvia Subtitles", true},
                                 SubtitleMuxMetadata{"eng", "Director's notes – 注釈", false}}) {
        const auto file = mux(kivo::test::fixture("h264_aac_mp4"), {cue("a", 0, 500, "Hi")}, std::nullopt, metadata);
        const auto* track = file.first("subtitle");
        ASSERT_NE(track, nullptr);
        EXPECT_EQ(track->metadata.at("language"), metadata.languageCode);
        EXPECT_EQ(track->metadata.at("handler_name"), metadata.title);
        EXPECT_EQ(track->isDefault, metadata.initiallyVisible) << metadata.title;
        EXPECT_EQ(sampleText(cueSamples(*track).at(0).data), "Hi");
    }
}

TEST_F(SoftMux, AudioSelection) {
    // H.264 (0), AAC "eng" (1), AAC "jpn" (2), mov_text (3).
    struct Case {
        std::optional<int> selection;
        std::vector<std::string> languages;
    };
    // No selection keeps all audio, and so do -1 and -7. The value -2 drops it. A valid index
    // keeps just that track, while 0 and 3 name the video and the subtitle stream, which are not
    // audio, and so leave none.
    for (const Case& c : {Case{std::nullopt, {"eng", "jpn"}}, Case{-1, {"eng", "jpn"}}, Case{-7, {"eng", "jpn"}},
                          Case{2, {"jpn"}}, Case{1, {"eng"}}, Case{-2, {}}, Case{0, {}}, Case{3, {}}}) {
        // Optional selections are traced as numbers; -100 stands for no selection, since the table
        // does not use it otherwise.
        SCOPED_TRACE(c.selection.value_or(-100));
        const auto file = mux(kivo::test::fixture("two_aac_mov_text_mp4"), {cue("a", 0, 300, "ours")}, c.selection);
        std::vector<std::string> languages;
        for (const auto& stream : file.streams)
            if (stream.type == "audio")
                languages.push_back(stream.metadata.at("language"));
        EXPECT_EQ(languages, c.languages);
        EXPECT_EQ(file.count("video"), 1);
        ASSERT_EQ(file.count("subtitle"), 1) << "the source's own subtitle track is never copied";
        EXPECT_EQ(file.streams.back().type, "subtitle") << "the cue track comes last";
        EXPECT_EQ(sampleText(cueSamples(*file.first("subtitle")).at(0).data), "ours");
    }
}

// An empty cue list adds no subtitle track, not even an empty one. With audio dropped by -2, and
// the source's own subtitles left out, the video is the only stream.
TEST_F(SoftMux, NoCuesGiveAPlainRemux) {
    const auto file = mux(kivo::test::fixture("two_aac_mov_text_mp4"), {}, -2);
    ASSERT_EQ(file.streams.size(), 1u);
    EXPECT_EQ(file.streams[0].type, "video");
    EXPECT_EQ(file.streams[0].codec, "h264");
}

// The late cue starts at 5 s, when no more video or audio packets come to trigger it. It must
// still be written, with its full 1.5 s.
TEST_F(SoftMux, ACueAfterTheLastPacketIsWrittenAtTheEnd) {
    const auto file = mux(kivo::test::fixture("h264_aac_mp4"), {cue("a", 200, 400, "early"), cue("b", 5000, 6500, "late")});
    const auto* track = file.first("subtitle");
    ASSERT_NE(track, nullptr);
    const auto samples = cueSamples(*track);
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(sampleText(samples[1].data), "late");
    EXPECT_DOUBLE_EQ(track->seconds(samples[1].pts), 5.0);
    EXPECT_DOUBLE_EQ(track->seconds(samples[1].duration), 1.5);
}

TEST_F(SoftMux, OverlappingCuesAreFlattenedIntoOneTrack) {
    const auto file = mux(kivo::test::fixture("h264_aac_mp4"), {cue("a", 0, 600, "A"), cue("b", 300, 900, "B")});
    const auto* track = file.first("subtitle");
    ASSERT_NE(track, nullptr);
    std::vector<std::string> texts;
    for (const auto& packet : cueSamples(*track))
        texts.push_back(sampleText(packet.data));
    // Samples of one track follow each other and cannot overlap, so the cues are cut at each
    // change: A until 300 ms, both lines until 600, then B until 900.
    EXPECT_THAT(texts, ElementsAre("A", "A\nB", "B"));
}

// The source is Matroska, so the tag cannot simply be carried over from an MP4 and has to be
// chosen while muxing.
TEST_F(SoftMux, HevcIsTaggedHvc1) {
    const auto source = makeMedia("mkv", {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=0.5", "-c:v",
                                          "libx265", "-preset", "ultrafast", "-x265-params", "log-level=none"});
    const auto file = mux(source, {cue("a", 0, 300, "hevc")});
    const auto* video = file.first("video");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->codec, "hevc");
    EXPECT_EQ(video->tag, static_cast<std::uint32_t>(MKTAG('h', 'v', 'c', '1')));
}

TEST_F(SoftMux, RotationOfTheSourceIsKept) {
    mux(kivo::test::fixture("rotated_mp4"), {cue("a", 0, 300, "upright")});
    const auto source = media::MediaInput::open(kivo::test::fixture("rotated_mp4"), [] { return false; });
    const auto output = media::MediaInput::open(destination, [] { return false; });
    ASSERT_TRUE(source->mediaInfo().videoInfo && output->mediaInfo().videoInfo);
    // Without this check two unrotated files would also compare equal, and the test would prove
    // nothing.
    ASSERT_NE(source->mediaInfo().videoInfo->rotationDegrees, 0.0) << "the fixture must be rotated";
    EXPECT_EQ(output->mediaInfo().videoInfo->rotationDegrees, source->mediaInfo().videoInfo->rotationDegrees);
}

// The source begins at about 1.4 s, and the output has to begin near 0. Cue times already count
// from the start of playback: a cue at 300 ms stays at 0.3 s and is not moved by the offset.
TEST_F(SoftMux, ASourceStartingLateIsRebasedToZero) {
    const auto source = makeMedia("mkv", {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=1", "-f",
                                          "lavfi", "-i", "sine=sample_rate=48000:duration=1", "-c:v", "libx264",
                                          "-preset", "ultrafast", "-c:a", "aac", "-output_ts_offset", "1.4"});
    // Confirms that the generated file really starts late; otherwise the rebasing below would have
    // nothing to do.
    ASSERT_NEAR(readMedia(source).startTime, 1.4, 0.05);
    const auto file = mux(source, {cue("a", 300, 800, "rebased")});
    EXPECT_NEAR(file.startTime, 0.0, 0.05);
    const auto* video = file.first("video");
    ASSERT_NE(video, nullptr);
    EXPECT_NEAR(video->seconds(video->packets.front().pts), 0.0, 0.05);
    const auto* track = file.first("subtitle");
    ASSERT_NE(track, nullptr);
    EXPECT_DOUBLE_EQ(track->seconds(cueSamples(*track).at(0).pts), 0.3);
}

// The source does not exist, which makes the order visible: bad metadata gives invalidSubtitles
// before the source is touched, and only good metadata gets as far as the missing file.
TEST_F(SoftMux, MetadataIsValidatedBeforeAnythingIsRead) {
    const auto missing = folder / "missing.mp4";
    const auto outcome = [&](const SubtitleMuxMetadata& metadata) {
        try {
            // No audio (-2): the missing source reaches the native mux instead of the conversion test's probe.
            MediaOperations::muxSubtitles(missing, destination, {cue("a", 0, 100, "x")}, -2, metadata, {});
        } catch (const MediaOperationError& error) {
            return error.errorCase();
        }
        return MediaOperationError::cancelled; // stands for "no error", which cannot happen here
    };
    const std::string title1024(1024, 't');
    struct Case {
        SubtitleMuxMetadata metadata;
        MediaOperationError::Case result;
    };
    // outputFailed: validation passed, and the missing source failed the mux itself.
    for (const Case& c : {
             // A language is accepted as three lower-case ASCII letters and a title with 1 to 1024
             // characters of plain ASCII, without a zero byte. The pairs sit right at these
             // limits: two and four letters, an empty title, and 1024 against 1025.
             Case{{"und", "T", true}, MediaOperationError::outputFailed},
             Case{{"zho", title1024, false}, MediaOperationError::outputFailed},
             Case{{"en", "T", true}, MediaOperationError::invalidSubtitles},
             Case{{"engl", "T", true}, MediaOperationError::invalidSubtitles},
             Case{{"Eng", "T", true}, MediaOperationError::invalidSubtitles},
             Case{{"e1g", "T", true}, MediaOperationError::invalidSubtitles},
             Case{{"\xC3\xA9n", "T", true}, MediaOperationError::invalidSubtitles}, // "én": three bytes
             Case{{"und", "", true}, MediaOperationError::invalidSubtitles},
             Case{{"und", title1024 + "t", true}, MediaOperationError::invalidSubtitles},
             Case{{"und", std::string("a\0b", 3), true}, MediaOperationError::invalidSubtitles},
         }) {
        EXPECT_EQ(outcome(c.metadata), c.result) << c.metadata.languageCode << " / " << c.metadata.title.size();
    }
    EXPECT_THAT(folderEntries(folder), IsEmpty());
}

TEST_F(SoftMux, InvalidCuesAndFailedMuxesLeaveNothing) {
    // Returns the error case of one failed mux. The value cancelled again stands for a call that
    // threw nothing, so it matches none of the expectations below.
    const auto failure = [&](const std::filesystem::path& source, const std::vector<SubtitleCue>& cues,
                             std::optional<int> audio) {
        try {
            MediaOperations::muxSubtitles(source, destination, cues, audio, shown, {});
        } catch (const MediaOperationError& error) {
            return error.errorCase();
        }
        return MediaOperationError::cancelled;
    };
    // A cue that ends where it starts has no duration and is refused, as is a text containing a
    // zero byte, which a C string would cut short at "a".
    EXPECT_EQ(failure(kivo::test::fixture("h264_aac_mp4"), {cue("a", 500, 500, "x")}, std::nullopt),
              MediaOperationError::invalidSubtitles);
    EXPECT_EQ(failure(kivo::test::fixture("h264_aac_mp4"), {cue("a", 0, 100, std::string("a\0b", 3))}, std::nullopt),
              MediaOperationError::invalidSubtitles);
    // A source without video is refused by the conversion test before anything is written.
    EXPECT_EQ(failure(kivo::test::fixture("gap_5ms_mkv"), {cue("a", 0, 100, "x")}, std::nullopt),
              MediaOperationError::unsupportedMedia);
    EXPECT_THAT(folderEntries(folder), IsEmpty());
}

TEST_F(SoftMux, CancelBeforeStartCreatesNothing) {
    base::CancellationSource source;
    source.cancel();
    EXPECT_THROW(MediaOperations::muxSubtitles(kivo::test::fixture("h264_aac_mp4"), destination,
                                               {cue("a", 0, 100, "x")}, std::nullopt, shown, {}, source.token()),
                 base::Cancelled);
    EXPECT_THAT(folderEntries(folder), IsEmpty());
}

// Calls the C interface directly, where nothing is checked beforehand by the C++ layer. Invalid
// arguments must come back as AVERROR(EINVAL).
TEST_F(SoftMux, NativeEntryPointChecksItsArguments) {
    const std::string input = kivo::test::fixture("h264_aac_mp4").string();
    const std::string output = (folder / "native.mp4").string();
    const std::int64_t starts[] = {0};
    const std::int64_t ends[] = {100};
    // One byte more than the 16-bit length field can state. The array below only borrows the
    // pointer, so this string has to outlive the calls.
    const std::string longText(65536, 'x');
    const char* texts[] = {longText.c_str()};
    for (const char* language : {"EN", "en", "engl", "e-g"})
        EXPECT_EQ(kivo_mux_subtitles_with_metadata(input.c_str(), output.c_str(), -1, starts, ends, texts, 1,
                                                   language, "T", 1, nullptr),
                  AVERROR(EINVAL))
            << language;
    EXPECT_EQ(kivo_mux_subtitles_with_metadata(input.c_str(), output.c_str(), -1, starts, ends, texts, 1, "und",
                                               nullptr, 1, nullptr),
              AVERROR(EINVAL));
    EXPECT_FALSE(std::filesystem::exists(output)) << "nothing is opened before the checks";
    EXPECT_EQ(kivo_mux_subtitles(input.c_str(), output.c_str(), -1, starts, ends, texts, 1, nullptr), AVERROR(EINVAL))
        << "a cue text over 65535 bytes";

    KivoMuxControl* control = kivo_mux_control_create();
    kivo_mux_control_cancel(control);
    // The cue count is 0, so the oversized text still in the array does not matter, and the flag
    // set beforehand ends the call with AVERROR_EXIT rather than a status of success.
    EXPECT_EQ(kivo_mux_subtitles(input.c_str(), output.c_str(), -1, starts, ends, texts, 0, control), AVERROR_EXIT);
    kivo_mux_control_free(control);

    // A fresh control is needed because nothing in these tests resets the cancel flag once it is
    // set.
    control = kivo_mux_control_create();
    const char* shortTexts[] = {"ok"};
    // Clears whatever the calls above may have left under this name, so the file read below comes
    // from the successful call.
    std::filesystem::remove(output);
    EXPECT_GE(kivo_mux_subtitles(input.c_str(), output.c_str(), -1, starts, ends, shortTexts, 1, control), 0);
    // Success leaves the progress at its full value, 10000, which reads as 1.0.
    EXPECT_EQ(control->progress, 10000);
    kivo_mux_control_free(control);
    const auto file = readMedia(output);
    ASSERT_NE(file.first("subtitle"), nullptr);
    EXPECT_EQ(file.first("subtitle")->metadata.at("language"), "und");
    EXPECT_EQ(file.first("subtitle")->metadata.at("handler_name"), "Quorvia Subtitles");
    EXPECT_TRUE(file.first("subtitle")->isDefault);
}

TEST(SubtitleMuxMetadataJson, RoundTripsAndRequiresEveryKey) {
    const SubtitleMuxMetadata metadata{"jpn", "Quorvia Subtitles", true};
    // The keys appear in this written order; a default nlohmann::json object would sort them and
    // put initiallyVisible first.
    EXPECT_EQ(metadata.toJson().dump(), R"({"languageCode":"jpn","title":"Quorvia Subtitles","initiallyVisible":true})");
    EXPECT_EQ(SubtitleMuxMetadata::fromJson(nlohmann::json::parse(metadata.toJson().dump())), metadata);
    // Key order does not matter on reading, and the unknown key "x" is ignored. The extra
    // parentheses around the expected value keep the macro from splitting it at its commas.
    EXPECT_EQ(nlohmann::json::parse(R"({"initiallyVisible":false,"title":"T","languageCode":"und","x":1})")
                  .get<SubtitleMuxMetadata>(),
              (SubtitleMuxMetadata{"und", "T", false}));
    // Types are checked strictly: 3 and null are not strings, 1 does not count as true, and an
    // array is not an object. Each of these must surface as SubtitleJsonError, not as an exception
    // of the JSON library.
    for (const char* text : {R"({"title":"T","initiallyVisible":true})", R"({"languageCode":"und","initiallyVisible":true})",
                             R"({"languageCode":"und","title":"T"})", R"({"languageCode":3,"title":"T","initiallyVisible":true})",
                             R"({"languageCode":"und","title":null,"initiallyVisible":true})",
                             R"({"languageCode":"und","title":"T","initiallyVisible":1})", R"([])"})
        EXPECT_THROW(SubtitleMuxMetadata::fromJson(nlohmann::json::parse(text)), media::SubtitleJsonError) << text;
}

} // namespace
