/*
 * Pins down how subtitle cues are checked, sorted and turned into SRT text, WebVTT text and a soft
 * track of spans that do not overlap. Cues are written as id, start, end, original and
 * translation, with times in milliseconds. Validation comes first for the three outputs too: a
 * list it refuses makes them fail with the same invalidSubtitles error. The expected texts are
 * compared byte for byte, so a changed line feed or escape breaks a test.
 */
#include "media/subtitles/MediaOperationError.h"
#include "media/subtitles/SubtitleFiles.h"

#include "base/Uuid.h"

#include <gtest/gtest.h>

#include <functional>

namespace media {
namespace {

// True only when the call throws MediaOperationError with the invalidSubtitles case. No throw, or
// another case, gives false, and an exception of a different type passes through and fails the
// test.
bool isInvalidSubtitles(const std::function<void()>& call) {
    try {
        call();
    } catch (const MediaOperationError& error) {
        return error.errorCase() == MediaOperationError::invalidSubtitles;
    }
    return false;
}

std::vector<std::string> ids(const std::vector<SubtitleCue>& cues) {
    std::vector<std::string> out;
    for (const auto& c : cues)
        out.push_back(c.id);
    return out;
}

TEST(SubtitleFilesValidated, RejectsBrokenCues) {
    struct Case {
        const char* name;
        std::vector<SubtitleCue> cues;
        std::optional<std::int64_t> duration;
        bool valid;
    };
    // The accented pair holds the same letter once as a single code point and once as e plus a
    // combining accent. The bytes differ, so ids have to be compared by canonical equivalence. The
    // duration is an inclusive bound: an end of 10 passes with duration 10, 11 does not. One text
    // with visible content is enough, and the ideographic space counts as blank.
    const std::vector<Case> cases = {
        {"empty list", {}, std::nullopt, true},
        {"same id", {{"a", 0, 10, "x", ""}, {"a", 20, 30, "y", "z"}}, std::nullopt, false},
        {"canonically same id", {{"\xC3\xA9", 0, 10, "x", ""}, {"e\xCC\x81", 20, 30, "y", ""}}, std::nullopt, false},
        {"negative start", {{"a", -1, 10, "x", ""}}, std::nullopt, false},
        {"start equals end", {{"a", 10, 10, "x", ""}}, std::nullopt, false},
        {"end at duration", {{"a", 0, 10, "x", ""}}, 10, true},
        {"end past duration", {{"a", 0, 11, "x", ""}}, 10, false},
        {"blank texts", {{"a", 0, 10, " \n", "\t \r\n"}}, std::nullopt, false},
        {"blank original, real translation", {{"a", 0, 10, " ", "y"}}, std::nullopt, true},
        {"ideographic space only", {{"a", 0, 10, "\xE3\x80\x80", ""}}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        if (c.valid) {
            EXPECT_NO_THROW(SubtitleFiles::validated(c.cues, c.duration)) << c.name;
        } else {
            EXPECT_TRUE(isInvalidSubtitles([&] { SubtitleFiles::validated(c.cues, c.duration); })) << c.name;
        }
    }
}

TEST(SubtitleFilesValidated, SortsByStartEndThenId) {
    // All three start at 0, so c comes first by its end of 500, and a and b tie on both times and
    // fall back to the id.
    const auto sorted = SubtitleFiles::validated({{"b", 0, 1000, "x", ""}, {"a", 0, 1000, "x", ""}, {"c", 0, 500, "x", ""}});
    EXPECT_EQ(ids(sorted), (std::vector<std::string>{"c", "a", "b"}));
}

TEST(SubtitleFilesTimestamp, FormatsHoursMinutesSecondsAndMilliseconds) {
    // 3,723,004 is 3,600,000 + 120,000 + 3,000 + 4, hence 1 h, 2 min, 3 s and 4 ms. Hours are
    // padded to two digits but may grow, as the 100 hours below show.
    EXPECT_EQ(SubtitleFiles::timestamp(3'723'004, ","), "01:02:03,004");
    EXPECT_EQ(SubtitleFiles::timestamp(3'723'004, "."), "01:02:03.004");
    EXPECT_EQ(SubtitleFiles::timestamp(0, ","), "00:00:00,000");
    EXPECT_EQ(SubtitleFiles::timestamp(360'000'000, ","), "100:00:00,000");
    EXPECT_EQ(SubtitleFiles::timestamp(59'999, "."), "00:00:59.999");
}

TEST(SubtitleFilesSrt, WritesNumberedBlocksSeparatedByOneEmptyLine) {
    // The later cue is given first, so the output also proves that the writer sorts. An empty list
    // gives an empty string, without even a line feed.
    const std::vector<SubtitleCue> cues{{"2", 2000, 3250, "Good\nmorning", ""}, {"1", 0, 1500, "Hello", ""}};
    EXPECT_EQ(SubtitleFiles::srt(cues, true),
              "1\n00:00:00,000 --> 00:00:01,500\nHello\n\n2\n00:00:02,000 --> 00:00:03,250\nGood\nmorning\n");
    EXPECT_EQ(SubtitleFiles::srt({}, true), "");
}

TEST(SubtitleFilesSrt, ChoosesTheTextByTheBilingualFlag) {
    struct Case {
        SubtitleCue cue;
        bool bilingual;
        const char* text;
    };
    // With the flag set, the original comes before the translation; without it the translation is
    // used, or the original if the translation is empty. Empty lines are dropped because one would
    // end an SRT block early, while a line of spaces stays. "\r\r" is not empty when the text is
    // chosen, so it does not fall back to "O" and ends up as no text. The NUL case needs an
    // explicit length of 4, since a plain literal would stop after N.
    const Case cases[] = {
        {{"a", 0, 1, "Hello", "Hola"}, true, "Hello\nHola"},
        {{"a", 0, 1, "Hello", "Hola"}, false, "Hola"},
        {{"a", 0, 1, "X", ""}, false, "X"},
        {{"a", 0, 1, "O", "A\r\n\r\nB"}, false, "A\nB"},
        {{"a", 0, 1, "\n\nX\n\n", "  "}, true, "X\n  "},
        {{"a", 0, 1, "O", "\r\r"}, false, ""},
        {{"a", 0, 1, "Tom & Jerry <3", ""}, true, "Tom & Jerry <3"},
        {{"a", 0, 1, std::string("N\0UL", 4), ""}, true, "NUL"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SubtitleFiles::srt({c.cue}, c.bilingual), "1\n00:00:00,000 --> 00:00:00,001\n" + std::string(c.text) + "\n")
            << c.text;
    }
}

TEST(SubtitleFilesVtt, WritesHeaderAndUnnumberedEscapedBlocks) {
    const std::vector<SubtitleCue> cues{{"b", 3'723'004, 3'724'000, "Tom & Jerry <3", "a > b"}, {"a", 0, 1500, "Hello", ""}};
    EXPECT_EQ(SubtitleFiles::vtt(cues, true),
              "WEBVTT\n\n00:00:00.000 --> 00:00:01.500\nHello\n\n"
              "01:02:03.004 --> 01:02:04.000\nTom &amp; Jerry &lt;3\na &gt; b\n");
    EXPECT_EQ(SubtitleFiles::vtt(cues, false),
              "WEBVTT\n\n00:00:00.000 --> 00:00:01.500\nHello\n\n01:02:03.004 --> 01:02:04.000\na &gt; b\n");
    EXPECT_EQ(SubtitleFiles::vtt({}, false), "WEBVTT\n\n");
    // Text that already looks like an entity is escaped again, so a player shows the characters as
    // they were typed.
    EXPECT_EQ(SubtitleFiles::vtt({{"a", 0, 1, "&lt;", ""}}, true), "WEBVTT\n\n00:00:00.000 --> 00:00:00.001\n&amp;lt;\n");
}

TEST(SubtitleFilesWriters, FailExactlyWhenValidationFails) {
    // The two cues touch at 10 without overlapping, which leaves the repeated id as the only
    // reason to fail.
    const std::vector<SubtitleCue> bad{{"a", 0, 10, "x", ""}, {"a", 10, 20, "y", ""}};
    EXPECT_TRUE(isInvalidSubtitles([&] { SubtitleFiles::srt(bad, true); }));
    EXPECT_TRUE(isInvalidSubtitles([&] { SubtitleFiles::vtt(bad, false); }));
    EXPECT_TRUE(isInvalidSubtitles([&] { SubtitleFiles::softTrack(bad, false); }));
}

TEST(SubtitleFilesSoftTrack, SplitsOverlapsIntoSpans) {
    const std::vector<SubtitleCue> cues{{"b", 1000, 3000, "B", ""}, {"a", 0, 2000, "A", ""}};
    struct Expected {
        std::int64_t start, end;
        const char* text;
    };
    // ASSERT_EQ returns from this lambda alone, which is enough to keep the loop from indexing
    // past a shorter result.
    const auto check = [](const std::vector<SubtitleCue>& out, const std::vector<Expected>& expected) {
        ASSERT_EQ(out.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(out[i].startMs, expected[i].start) << i;
            EXPECT_EQ(out[i].endMs, expected[i].end) << i;
            EXPECT_EQ(out[i].original, expected[i].text) << i;
            EXPECT_EQ(out[i].translation, "") << i;
            // Span ids are newly generated, so only their UUID form and length can be checked, not
            // their value.
            EXPECT_TRUE(base::Uuid::parse(out[i].id).has_value()) << out[i].id;
            EXPECT_EQ(out[i].id.size(), 36u);
        }
    };
    // The cue edges cut the time at 1000 and 2000, and the middle span carries both texts. The
    // flag reverses their order there: false puts the earlier cue A on top, true puts B first.
    check(SubtitleFiles::softTrack(cues, false), {{0, 1000, "A"}, {1000, 2000, "A\nB"}, {2000, 3000, "B"}});
    check(SubtitleFiles::softTrack(cues, true), {{0, 1000, "A"}, {1000, 2000, "B\nA"}, {2000, 3000, "B"}});
    // Spans that touch and have equal text merge into one; the next check has a gap of 500 ms,
    // which keeps them apart.
    check(SubtitleFiles::softTrack({{"a", 0, 1000, "Same", "x"}, {"b", 1000, 2000, "Same", "x"}}, false), {{0, 2000, "Same\nx"}});
    check(SubtitleFiles::softTrack({{"a", 0, 1000, "Same", ""}, {"b", 1500, 2000, "Same", ""}}, false),
          {{0, 1000, "Same"}, {1500, 2000, "Same"}});
    EXPECT_TRUE(SubtitleFiles::softTrack({}, false).empty());
}

TEST(SubtitleFilesSoftTrack, IdentifiersAreFreshOnEveryCall) {
    const std::vector<SubtitleCue> cues{{"a", 0, 1000, "A", ""}};
    EXPECT_NE(SubtitleFiles::softTrack(cues, false)[0].id, SubtitleFiles::softTrack(cues, false)[0].id);
}

TEST(SubtitleFilesSoftTrack, SpansLongerThan65535BytesFail) {
    const std::string half(32'767, 'x');
    // Two overlapping texts joined by a line feed: 32,767 * 2 + 1 = 65,535 bytes pass, one more fails.
    EXPECT_NO_THROW(SubtitleFiles::softTrack({{"a", 0, 10, half, ""}, {"b", 0, 10, half, ""}}, false));
    // Each text alone is far below the limit, so the length has to be measured on the joined span:
    // 32,768 + 1 + 32,767 = 65,536.
    EXPECT_TRUE(isInvalidSubtitles([&] { SubtitleFiles::softTrack({{"a", 0, 10, half + "y", ""}, {"b", 0, 10, half, ""}}, false); }));
}

} // namespace
} // namespace media
