/*
 * Checks the plain value types and helpers of the media input code: audio formats, chunks, time
 * ranges, stream descriptions, track naming and matching, and PCM levels. Many of the tests walk a
 * table in which each row puts the inputs beside the expected results, and a failure prints the
 * row's label or value. Small builders turn short argument lists into the streams, tracks and PCM
 * bytes that the tests feed in. The tests open no media and share no changing state, so they can
 * run in any order.
 */
#include "media/input/AudioChunk.h"
#include "media/input/AudioFormat.h"
#include "media/input/MediaAudioTrack.h"
#include "media/input/MediaInfo.h"
#include "media/input/PCMUtils.h"
#include "media/input/TimeRange.h"
#include "media/input/TimeUtils.h"

#include "StreamChoice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace media {
namespace detail {
// The type has to stay in media::detail and out of the unnamed namespace. In there it would be a
// different type from any media::detail::AudioChunkAccess that a header declares, for instance as
// a friend.
struct AudioChunkAccess {
    // The buffer is taken by value and moved on, so a temporary passed in is not copied here. The
    // count is passed through without being compared with the size of the data.
    static AudioChunk make(std::vector<std::uint8_t> data, double start, double duration, std::int64_t count) {
        return AudioChunk(std::move(data), start, duration, count);
    }
};
} // namespace detail

namespace {

// NaN is not equal even to itself, so the tests pass it in and check for a concrete result such as
// 0. Keep the constant inside a namespace, because at global scope it could clash with the C
// library function of the same name.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(AudioFormatTest, SizesAndDescriptions) {
    struct Case {
        AudioFormat format;
        int bytesPerFrame;
        int bytesPerSecond;
        std::string description;
    };
    // A frame is the channel count times the whole bytes per sample, and a second is that times
    // the rate. For six channels at 16 bits this gives 6 * 2 = 12 bytes, then 12 * 48000 = 576000.
    const Case cases[] = {
        {AudioFormat::pcm16kMono, 2, 32000, "16000Hz mono 16-bit"},
        {AudioFormat::pcm22kMono, 2, 44100, "22050Hz mono 16-bit"},
        {AudioFormat::pcm44kStereo, 4, 176400, "44100Hz stereo 16-bit"},
        {AudioFormat::pcm48kStereo, 4, 192000, "48000Hz stereo 16-bit"},
        {AudioFormat(48000, 6, 16), 12, 576000, "48000Hz 6ch 16-bit"},
        {AudioFormat(8000, 1, 12), 1, 8000, "8000Hz mono 12-bit"}, // bytes per sample truncate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.format.bytesPerFrame(), c.bytesPerFrame) << c.description;
        EXPECT_EQ(c.format.bytesPerSecond(), c.bytesPerSecond) << c.description;
        EXPECT_EQ(c.format.description(), c.description);
    }
    EXPECT_EQ(AudioFormat(16000, 1, 16), AudioFormat::pcm16kMono);
    // Differs from the preset in the channel count alone, so equality that ignored channels would
    // fail here.
    EXPECT_NE(AudioFormat(16000, 2, 16), AudioFormat::pcm16kMono);
}

TEST(AudioChunkTest, EndTimeAndEmptiness) {
    const auto chunk = detail::AudioChunkAccess::make({1, 2, 3, 4}, 1.5, 0.25, 2);
    EXPECT_DOUBLE_EQ(chunk.endTime(), 1.75);
    EXPECT_FALSE(chunk.isEmpty());
    // The start of 3 is there on purpose: a chunk without data is empty wherever it lies on the
    // timeline.
    EXPECT_TRUE(detail::AudioChunkAccess::make({}, 3, 0, 0).isEmpty());
}

TEST(TimeRangeTest, HalfOpenContainsAndStrictOverlap) {
    // An end before the start is clamped to a length of 0 instead of giving 3 - 5 = -2.
    const auto backwards = TimeRange::fromStartEnd(5, 3);
    EXPECT_EQ(backwards.duration, 0);
    // A zero-length range does not contain its own start, since 5 >= 5 holds but 5 < 5 does not.
    EXPECT_FALSE(backwards.contains(5));
    // The difference is NaN here and comparisons with it are false, so the clamp must be written
    // to end at 0 in that case too.
    EXPECT_EQ(TimeRange::fromStartEnd(1, nan).duration, 0);
    EXPECT_EQ(TimeRange::fromStartEnd(1, 3.5), TimeRange(1, 2.5));
    EXPECT_EQ(TimeRange(2, -1).duration, -1); // the plain constructor keeps what it is given

    // These ranges are [0, 2) and [2, 3). They touch at 2 without sharing a moment, and the
    // overlap is asked from both sides because the answer must not depend on which range is the
    // receiver.
    const TimeRange a(0, 2), b(2, 1);
    EXPECT_TRUE(a.contains(0));
    EXPECT_FALSE(a.contains(2));
    EXPECT_FALSE(a.overlaps(b));
    EXPECT_FALSE(b.overlaps(a));
    EXPECT_TRUE(a.overlaps(TimeRange(1.999, 1)));
    EXPECT_TRUE(TimeRange(0.5, 0.1).overlaps(a));
    EXPECT_EQ(b.end(), 3);
}

TEST(MediaInfoTest, AudioStreamsDefaultToTheMainStream) {
    AudioStreamInfo audio;
    audio.streamIndex = 1;
    // The list of audio streams is left out of the call, so it is filled from the main stream, and
    // code that walks the list still finds that one.
    const MediaInfo withAudio("/a.mp4", "mov,mp4,m4a,3gp,3g2,mj2", "QuickTime / MOV", 2, 0, 2, audio, std::nullopt, {});
    ASSERT_EQ(withAudio.audioStreams.size(), 1u);
    EXPECT_EQ(withAudio.audioStreams[0], audio);
    EXPECT_TRUE(withAudio.isAudioOnly());

    // Without a main stream the list stays empty and does not gain a default-built entry.
    const MediaInfo empty("/a.mp4", "mp4", "mp4", 2, 0, 1, std::nullopt, VideoStreamInfo{}, {});
    EXPECT_TRUE(empty.audioStreams.empty());
    EXPECT_FALSE(empty.hasAudio());
    EXPECT_TRUE(empty.hasVideo());
    EXPECT_FALSE(empty.isAudioOnly());

    AudioStreamInfo second = audio;
    second.streamIndex = 2;
    // A list that is passed in is kept as it is. The main stream is already in it and must not be
    // added again, which would make three.
    const MediaInfo both("/a.mkv", "matroska,webm", "Matroska / WebM", 2, 0, 3, audio, std::nullopt, {},
                         std::vector{audio, second});
    EXPECT_EQ(both.audioStreams.size(), 2u);
}

TEST(DurationTextTest, LabelsForSeconds) {
    struct Case {
        double seconds;
        std::string plain;
        std::string withMillis;
    };
    // Negative, NaN and infinite lengths read as zero. The plain form moves to hours at 3600
    // seconds, while the form with milliseconds lets the minutes grow: 3661 is 1:01:01 in one and
    // 61:01.000 in the other.
    const Case cases[] = {
        {0, "0:00", "0:00.000"},           {-1, "0:00", "0:00.000"},          {nan, "0:00", "0:00.000"},
        {inf, "0:00", "0:00.000"},         {59.5, "0:59", "0:59.500"},        {61, "1:01", "1:01.000"},
        {1.25, "0:01", "0:01.250"},        {3599.75, "59:59", "59:59.750"},   {3600, "1:00:00", "60:00.000"},
        {3661, "1:01:01", "61:01.000"},    {3725.5, "1:02:05", "62:05.500"},  {36000, "10:00:00", "600:00.000"}, {1.9999, "0:01", "0:01.999"},
        {59.9, "0:59", "0:59.899"} /* truncated, not rounded: 59.9 is 59.89999... */, {3599.99, "59:59", "59:59.989"},
    };
    // The free functions and their TimeUtils counterparts are held to the same row, so a change to
    // one of them has to be made in both.
    for (const auto& c : cases) {
        EXPECT_EQ(formattedDuration(c.seconds), c.plain) << c.seconds;
        EXPECT_EQ(TimeUtils::formatDuration(c.seconds), c.plain) << c.seconds;
        EXPECT_EQ(formattedDurationWithMillis(c.seconds), c.withMillis) << c.seconds;
        EXPECT_EQ(TimeUtils::formatDurationWithMillis(c.seconds), c.withMillis) << c.seconds;
        // Rows with negative or non-finite seconds are left out for MediaInfo, so this table says
        // nothing about how it prints them.
        if (std::isfinite(c.seconds) && c.seconds >= 0) {
            MediaInfo info;
            info.duration = c.seconds;
            EXPECT_EQ(info.durationFormatted(), c.plain) << c.seconds;
        }
    }
}

TEST(TimeUtilsTest, Conversions) {
    EXPECT_DOUBLE_EQ(TimeUtils::millisecondsToSeconds(1500), 1.5);
    EXPECT_DOUBLE_EQ(TimeUtils::millisecondsToSeconds(-250), -0.25);
    // Conversion cuts toward zero on both sides: 1999.9 becomes 1999, and -1000.9 becomes -1000
    // where rounding down would give -1001.
    EXPECT_EQ(TimeUtils::secondsToMilliseconds(1.9999), 1999);
    EXPECT_EQ(TimeUtils::secondsToMilliseconds(-1.0009), -1000);
    EXPECT_DOUBLE_EQ(TimeUtils::samplesToSeconds(8000, 16000), 0.5);
    // A rate of zero or less gives 0 and is not used as a divisor.
    EXPECT_EQ(TimeUtils::samplesToSeconds(8000, 0), 0);
    EXPECT_EQ(TimeUtils::samplesToSeconds(8000, -1), 0);
    // 0.99999 * 16000 is 15999.84, and the unfinished sample is dropped.
    EXPECT_EQ(TimeUtils::secondsToSamples(0.99999, 16000), 15999);
    EXPECT_EQ(TimeUtils::secondsToSamples(2.5, 48000), 120000);
}

TEST(AudioStreamInfoTest, BytesPerSampleByFormatName) {
    // Planar names, ending in p, have the same sample size as the packed ones. Names are matched
    // by exact case and anything unknown counts as 2 bytes. The DBL row proves the case rule,
    // since S16 would give 2 either way.
    const std::pair<const char*, int> cases[] = {
        {"u8", 1},  {"u8p", 1},  {"s16", 2},  {"s16p", 2}, {"s32", 4},  {"s32p", 4}, {"flt", 4}, {"fltp", 4},
        {"s64", 8}, {"s64p", 8}, {"dbl", 8},  {"dblp", 8}, {"S16", 2},  {"DBL", 2},  {"", 2},    {"unknown", 2},
    };
    for (const auto& [name, bytes] : cases) {
        AudioStreamInfo info;
        info.sampleFormat = name;
        EXPECT_EQ(info.bytesPerSample(), bytes) << name;
    }
    AudioStreamInfo mono;
    mono.channels = 1;
    EXPECT_TRUE(mono.isMono());
    EXPECT_FALSE(mono.isStereo());
}

TEST(VideoStreamInfoTest, DisplaySizeFollowsRotationAndPixelAspect) {
    struct Case {
        double rotation;
        double sar;
        double width;
        double height;
    };
    // The width is first stretched by the pixel aspect, 1920 * 4 / 3 = 2560, and then the box
    // around the turned picture is taken. At 45 degrees both sides become (1920 + 1080) * 0.7071,
    // about 2121.3. Turning by -90 gives the same box as 90.
    const Case cases[] = {
        {0, 1, 1920, 1080},    {90, 1, 1080, 1920}, {-90, 1, 1080, 1920}, {180, 1, 1920, 1080},
        {0, 4.0 / 3, 2560, 1080}, {90, 4.0 / 3, 1080, 2560},
        {45, 1, (1920 + 1080) * std::sqrt(0.5), (1920 + 1080) * std::sqrt(0.5)},
    };
    for (const auto& c : cases) {
        VideoStreamInfo info;
        info.width = 1920;
        info.height = 1080;
        info.rotationDegrees = c.rotation;
        info.sampleAspectRatio = c.sar;
        // The tolerance is needed because the cosine of 90 degrees does not come out as exactly
        // zero in floating point.
        EXPECT_NEAR(info.displayWidth(), c.width, 1e-9) << c.rotation << " " << c.sar;
        EXPECT_NEAR(info.displayHeight(), c.height, 1e-9) << c.rotation << " " << c.sar;
        // The aspect ratio is that of the coded size, so neither the turn nor the pixel shape
        // changes it.
        EXPECT_DOUBLE_EQ(info.aspectRatio(), 1920.0 / 1080.0);
    }
}

TEST(VideoStreamInfoTest, ResolutionClassesUseTheCodedHeight) {
    struct Case {
        int width, height;
        std::string resolution;
        bool hd, fullHD, uhd;
        double aspect;
    };
    // The classes nest: 2160 lines count as HD, full HD and 4K at once. The 719 row sits just
    // under the HD limit, and a height of 0 gives an aspect of 0 instead of a division by zero.
    const Case cases[] = {
        {1920, 1080, "1920x1080", true, true, false, 1920.0 / 1080},
        {1280, 719, "1280x719", false, false, false, 1280.0 / 719},
        {3840, 2160, "3840x2160", true, true, true, 3840.0 / 2160},
        {640, 0, "640x0", false, false, false, 0},
    };
    for (const auto& c : cases) {
        VideoStreamInfo info;
        info.width = c.width;
        info.height = c.height;
        // The turn makes the 1280x719 picture 1280 high on display, so a class worked out from the
        // displayed height would call it HD and fail that row.
        info.rotationDegrees = 90; // ignored by every class
        EXPECT_EQ(info.resolution(), c.resolution);
        EXPECT_EQ(info.isHD(), c.hd) << c.resolution;
        EXPECT_EQ(info.isFullHD(), c.fullHD) << c.resolution;
        EXPECT_EQ(info.is4K(), c.uhd) << c.resolution;
        EXPECT_DOUBLE_EQ(info.aspectRatio(), c.aspect) << c.resolution;
    }
}

// Sets just the three fields that matter to the choice. The index also serves as the identity by
// which the test recognises the chosen stream.
AudioStreamInfo audioStream(int index, bool isDefault, bool isDecodable) {
    AudioStreamInfo info;
    info.streamIndex = index;
    info.isDefault = isDefault;
    info.isDecodable = isDecodable;
    return info;
}

TEST(MainAudioChoiceTest, FallsBackFromBestToDefaultToDecodableToFirst) {
    struct Case {
        const char* name;
        std::vector<AudioStreamInfo> streams;
        int best;
        std::optional<int> chosen;
    };
    // The rows follow the order of fallback. A best index that matches no listed stream, negative
    // or not, counts as no answer. In the second row, stream 1 decodes but is not the default and
    // stream 2 is the default but does not decode, so stream 3 wins. When nothing decodes, the
    // default flag no longer helps and the first stream is taken.
    const Case cases[] = {
        {"FFmpeg's answer wins", {audioStream(1, true, true), audioStream(2, false, true)}, 2, 2},
        {"no answer: default and decodable",
         {audioStream(1, false, true), audioStream(2, true, false), audioStream(3, true, true)}, -1, 3},
        {"no answer: first decodable", {audioStream(1, true, false), audioStream(2, false, true)}, -1, 2},
        {"nothing decodes: the first", {audioStream(4, false, false), audioStream(5, true, false)}, -1381258232, 4},
        {"answer names a non-audio stream", {audioStream(1, false, true)}, 0, 1},
        {"no audio", {}, -1, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto chosen = detail::chooseMainAudio(c.streams, c.best);
        // Reducing the choice to an optional index lets one comparison cover both a wrong stream
        // and a missing one.
        EXPECT_EQ(chosen ? std::optional(chosen->streamIndex) : std::nullopt, c.chosen) << c.name;
    }
}

TEST(MediaAudioTrackTest, BuiltFromAStreamDescription) {
    AudioStreamInfo info;
    info.streamIndex = 3;
    info.streamID = 2;
    info.audioOrdinal = 1;
    info.codecName = "truehd";
    info.language = "eng";
    info.title = "Main";
    info.isDecodable = true;
    const MediaAudioTrack track(info);
    // The direct constructor takes the stream index, the stream id and then the ordinal. The three
    // numbers differ, so a mix-up while copying from the description would show.
    EXPECT_EQ(track, MediaAudioTrack(3, 2, 1, "truehd", "eng", "Main", true));
    EXPECT_TRUE(track.needsPlaybackAudioConversion());
    EXPECT_TRUE(MediaAudioTrack(0, {}, 0, "mlp", {}, {}, true).needsPlaybackAudioConversion());
    // The codec name is compared by exact case, so this spelling does not ask for conversion.
    EXPECT_FALSE(MediaAudioTrack(0, {}, 0, "TrueHD", {}, {}, true).needsPlaybackAudioConversion());
    EXPECT_FALSE(MediaAudioTrack(0, {}, 0, "aac", {}, {}, true).needsPlaybackAudioConversion());
}

TEST(MediaAudioTrackTest, DisplayNamePrefersTitleThenLanguageThenTheGenericName) {
    struct Case {
        std::optional<std::string> language;
        std::optional<std::string> title;
        std::string locale;
        std::string expected;
    };
    // The leading number is the ordinal plus one. An empty title or language counts as absent, and
    // a code with no known name falls through to the generic label. Both two-letter and
    // three-letter codes are understood, and the locale decides the language in which the name is
    // written.
    const Case cases[] = {
        {"eng", std::nullopt, "en", "1. English · aac"},
        {"eng", "Director", "en", "1. Director · aac"},
        {"eng", "", "en", "1. English · aac"},
        {"fre", std::nullopt, "en", "1. French · aac"},
        {"ja", std::nullopt, "en", "1. Japanese · aac"},
        {"eng", std::nullopt, "de", "1. Englisch · aac"},
        {"xx", std::nullopt, "en", "1. Audio Track · aac"},
        {"", std::nullopt, "en", "1. Audio Track · aac"},
        {std::nullopt, std::nullopt, "en", "1. Audio Track · aac"},
        {std::nullopt, "", "en", "1. Audio Track · aac"},
    };
    for (const auto& c : cases) {
        const MediaAudioTrack track(1, {}, 0, "aac", c.language, c.title, true);
        EXPECT_EQ(track.displayName(c.locale), c.expected);
    }
    // The title is used as it stands, so the expected text holds whatever the default locale is.
    EXPECT_EQ(MediaAudioTrack(1, {}, 4, "ac3", std::nullopt, "Surround", true).displayName(), "5. Surround · ac3");
}

// Stream indexes start at 1 and ordinals at 0, so code that mistakes one for the other picks the
// wrong player identifier.
std::vector<MediaAudioTrack> tracks(std::vector<std::optional<int>> streamIDs) {
    std::vector<MediaAudioTrack> list;
    for (std::size_t i = 0; i < streamIDs.size(); ++i)
        list.emplace_back(static_cast<int>(i + 1), streamIDs[i], static_cast<int>(i), "aac", std::nullopt,
                          std::nullopt, true);
    return list;
}

TEST(MediaAudioTrackTest, PlaybackTrackIDByStreamIDOrOrdinal) {
    struct Case {
        const char* name;
        std::vector<std::optional<int>> streamIDs;
        std::vector<std::int32_t> player;
        std::vector<std::optional<std::int32_t>> expected; // per track
    };
    // Negative player identifiers are dropped first. If the stream ids are complete, distinct and
    // the same set as the rest, each track uses its own id. Otherwise the ordinal picks the
    // position, provided the counts agree: ids 1 and 2 against -1, 101, 102 leave two and two, so
    // ordinal 0 gets 101. If the counts differ, no track gets an identifier.
    const Case cases[] = {
        {"stream ids match the player's set", {1, 2}, {-1, 1, 2}, {1, 2}},
        {"same set in another order", {2, 1}, {1, 2}, {2, 1}},
        {"no stream ids: by ordinal", {std::nullopt, std::nullopt}, {-1, 5, 6}, {5, 6}},
        {"ids differ from the player's: by ordinal", {1, 2}, {-1, 101, 102}, {101, 102}},
        {"one id missing: by ordinal", {1, std::nullopt}, {1, 2}, {1, 2}},
        {"duplicate ids: by ordinal", {7, 7}, {7, 8}, {7, 8}},
        {"more tracks than player ids", {std::nullopt, std::nullopt, std::nullopt}, {-1, 5, 6},
         {std::nullopt, std::nullopt, std::nullopt}},
        {"ids differ and counts differ", {1, 2}, {9}, {std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        // The whole list goes into each call, because one missing or duplicate id changes the
        // answer for its neighbours too.
        const auto all = tracks(c.streamIDs);
        for (std::size_t i = 0; i < all.size(); ++i)
            EXPECT_EQ(all[i].playbackTrackID(c.player, all), c.expected[i]) << c.name << ", track " << i;
    }
    // An ordinal outside the list never indexes the player's identifiers.
    const MediaAudioTrack stray(9, std::nullopt, 5, "aac", std::nullopt, std::nullopt, true);
    // Both lists hold two entries, so comparing the counts would let ordinal 5 through; the
    // ordinal needs its own bounds check.
    EXPECT_EQ(stray.playbackTrackID({1, 2}, tracks({std::nullopt, std::nullopt})), std::nullopt);
}

// Writes each sample low byte first, whatever the byte order of the machine. Going through the
// unsigned type keeps the shift free of sign bits: -32767 is 0x8001 and becomes 01 80.
std::vector<std::uint8_t> pcm(std::initializer_list<std::int16_t> samples) {
    std::vector<std::uint8_t> bytes;
    for (std::int16_t s : samples) {
        const auto u = static_cast<std::uint16_t>(s);
        bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return bytes;
}

TEST(PCMUtilsTest, LevelsOfSixteenBitSamples) {
    // Levels are scaled by 32767, so these two samples are exactly full scale. The lowest sample,
    // -32768, comes out slightly above 1 because the result is not clamped.
    const auto full = pcm({32767, -32767});
    EXPECT_FLOAT_EQ(PCMUtils::calculateRMS(full, AudioFormat::pcm16kMono), 1.0f);
    EXPECT_FLOAT_EQ(PCMUtils::calculatePeak(full, AudioFormat::pcm16kMono), 1.0f);
    EXPECT_GT(PCMUtils::calculatePeak(pcm({-32768}), AudioFormat::pcm16kMono), 1.0f);
    EXPECT_EQ(PCMUtils::calculateRMS({}, AudioFormat::pcm16kMono), 0.0f);
    EXPECT_EQ(PCMUtils::calculatePeak({}, AudioFormat::pcm16kMono), 0.0f);

    // A 3-byte buffer holds one whole sample; the odd byte is never read.
    auto odd = pcm({16384});
    odd.push_back(0x7F);
    EXPECT_NEAR(PCMUtils::calculateRMS(odd, AudioFormat::pcm16kMono), 16384.0 / 32767, 1e-6);

    // The level is 100 / 32767, about 0.003, which lies below the first threshold and exactly on
    // the second.
    const auto quiet = pcm({100, -100, 100, -100});
    EXPECT_TRUE(PCMUtils::isSilent(quiet, AudioFormat::pcm16kMono, 0.01f));
    EXPECT_FALSE(PCMUtils::isSilent(quiet, AudioFormat::pcm16kMono, 100.0f / 32767)); // strictly below
}

// The number of samples read is the smaller of what the format claims and what the buffer holds as
// 16-bit values. Four bytes at 8 bits claim four samples but hold two, 1.0 and 0, so the RMS is
// the root of 1 / 2.
TEST(PCMUtilsTest, AFormatClaimingNarrowSamplesNeverReadsPastTheBuffer) {
    // An 8-bit format would count one sample per byte; only the whole 16-bit samples present are read.
    const auto bytes = pcm({32767, 0});
    const AudioFormat eightBit(8000, 1, 8);
    EXPECT_FLOAT_EQ(PCMUtils::calculateRMS(bytes, eightBit), std::sqrt(0.5f));
    EXPECT_FLOAT_EQ(PCMUtils::calculatePeak(bytes, eightBit), 1.0f);
    const std::vector<std::uint8_t> oneByte = {0x7F};
    EXPECT_EQ(PCMUtils::calculateRMS(oneByte, eightBit), 0.0f);
    EXPECT_EQ(PCMUtils::calculatePeak(oneByte, eightBit), 0.0f);
    // A depth under 8 bits counts nothing instead of dividing by zero.
    EXPECT_EQ(PCMUtils::calculateRMS(bytes, AudioFormat(8000, 1, 4)), 0.0f);
    // A 32-bit format counts fewer samples than the buffer holds: only those are read.
    EXPECT_FLOAT_EQ(PCMUtils::calculateRMS(pcm({32767, 0, 0, 0}), AudioFormat(8000, 1, 32)), std::sqrt(0.5f));
}

TEST(PCMUtilsTest, FloatsAndHexText) {
    EXPECT_TRUE(PCMUtils::toFloatArray(std::vector<std::uint8_t>{0x01}).empty());
    auto bytes = pcm({32767, -32767, 0});
    // The seventh byte has no partner, so three floats are expected and not four.
    bytes.push_back(0x55);
    const auto floats = PCMUtils::toFloatArray(bytes);
    // Stops the test on a wrong size, as the lines below index into the result.
    ASSERT_EQ(floats.size(), 3u);
    EXPECT_FLOAT_EQ(floats[0], 1.0f);
    EXPECT_FLOAT_EQ(floats[1], -1.0f);
    EXPECT_FLOAT_EQ(floats[2], 0.0f);

    const std::vector<std::uint8_t> data = {10, 255, 16};
    // Each byte takes two lower-case digits, so 10 is written 0a with its leading zero.
    EXPECT_EQ(PCMUtils::hexString(data), "0aff10");
    EXPECT_EQ(PCMUtils::hexStringSpaced(data), "0a ff 10");
    EXPECT_EQ(PCMUtils::hexString({}), "");
    EXPECT_EQ(PCMUtils::hexStringSpaced({}), "");
}

} // namespace
} // namespace media
