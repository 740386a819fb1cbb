/*
 * Checks the value types for cues, styles and media errors: equality, derived values and the exact
 * JSON text. Most tests run a table of cases through one assertion and stream the input into the
 * failure message, so a broken row can be identified. Encoded text is compared literally, which
 * makes key order and number formatting part of what is tested. Round trips go through dumped
 * text, and for cues also through the nlohmann conversion hooks.
 */
#include "media/subtitles/MediaOperationError.h"
#include "media/subtitles/SubtitleCue.h"
#include "media/subtitles/SubtitleJsonError.h"
#include "media/subtitles/SubtitleStyle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

namespace media {
namespace {

using nlohmann::json;

// The line feed appears only when both texts are non-empty. A single space counts as text, so " "
// and "x" still give two lines, while two empty texts give an empty string and no stray break.
TEST(SubtitleCue, BilingualJoinsTheNonEmptyTexts) {
    struct Case {
        const char* original;
        const char* translation;
        const char* expected;
    };
    const Case cases[] = {
        {"Hello", "", "Hello"},
        {"", "", ""},
        {"", "Hola", "Hola"},
        {" ", "x", " \nx"},
        {"Hello", "Hola", "Hello\nHola"},
        {"a\nb", "c", "a\nb\nc"},
    };
    for (const auto& c : cases) {
        const SubtitleCue cue{"id", 0, 1, c.original, c.translation};
        EXPECT_EQ(cue.bilingual(), c.expected) << c.original << "|" << c.translation;
    }
}

// Each unequal case changes exactly one field of the base cue, so a field left out of the
// comparison makes its own line fail.
TEST(SubtitleCue, EqualityComparesEveryFieldCanonically) {
    const SubtitleCue base{"c1", 0, 1000, "caf\xC3\xA9", "x"};
    EXPECT_EQ(base, (SubtitleCue{"c1", 0, 1000, "cafe\xCC\x81", "x"})); // precomposed vs combining accent
    EXPECT_NE(base, (SubtitleCue{"c2", 0, 1000, "caf\xC3\xA9", "x"}));
    EXPECT_NE(base, (SubtitleCue{"c1", 1, 1000, "caf\xC3\xA9", "x"}));
    EXPECT_NE(base, (SubtitleCue{"c1", 0, 999, "caf\xC3\xA9", "x"}));
    EXPECT_NE(base, (SubtitleCue{"c1", 0, 1000, "cafe", "x"}));
    EXPECT_NE(base, (SubtitleCue{"c1", 0, 1000, "caf\xC3\xA9", ""}));
}

// The negative start and an end time beyond 32 bits show that times are carried as signed 64-bit
// values without range checks. The empty translation is still written, unlike an absent optional
// in a style.
TEST(SubtitleCue, JsonWritesFiveKeysInOrderAndRoundTrips) {
    const SubtitleCue cue{"c7", -5, 9'000'000'000'000, "Hi\nthere", ""};
    const auto encoded = cue.toJson();
    EXPECT_EQ(encoded.dump(), R"({"id":"c7","startMs":-5,"endMs":9000000000000,"original":"Hi\nthere","translation":""})");
    EXPECT_EQ(SubtitleCue::fromJson(json::parse(encoded.dump())), cue);
    // This goes through the to_json and from_json hooks, which the member calls above do not use.
    EXPECT_EQ(json(cue).get<SubtitleCue>(), cue);
}

// The rejected texts cover missing keys, null, wrong types, a fractional time, numbers too large
// for a signed 64-bit integer and a value that is not an object. 9223372036854775808 is one more
// than the largest accepted end time, and 1e19 tests the same limit through a floating-point
// number.
TEST(SubtitleCue, JsonDecodingIsStrict) {
    const char* rejected[] = {
        R"({"startMs":0,"endMs":1,"original":"a","translation":""})",
        R"({"id":"c","endMs":1,"original":"a","translation":""})",
        R"({"id":"c","startMs":0,"endMs":1,"original":"a"})",
        R"({"id":"c","startMs":null,"endMs":1,"original":"a","translation":""})",
        R"({"id":7,"startMs":0,"endMs":1,"original":"a","translation":""})",
        R"({"id":"c","startMs":"0","endMs":1,"original":"a","translation":""})",
        R"({"id":"c","startMs":1.5,"endMs":2,"original":"a","translation":""})",
        R"({"id":"c","startMs":0,"endMs":9223372036854775808,"original":"a","translation":""})",
        R"({"id":"c","startMs":0,"endMs":1e19,"original":"a","translation":""})",
        R"([1,2])",
    };
    for (const char* text : rejected)
        EXPECT_THROW(SubtitleCue::fromJson(json::parse(text)), SubtitleJsonError) << text;

    // Whole numbers written with a fraction part, and unknown keys, are accepted.
    const auto cue = SubtitleCue::fromJson(
        json::parse(R"({"id":"c","startMs":3.0,"endMs":9223372036854775807,"original":"a","translation":"","x":1})"));
    // The parser holds 3.0 as a floating-point number, so this shows that a whole value is
    // accepted whatever its notation, while 1.5 above is refused.
    EXPECT_EQ(cue.startMs, 3);
    EXPECT_EQ(cue.endMs, std::numeric_limits<std::int64_t>::max());
}

// fontSize is dumped as 52.0 because it is stored as a floating-point number; an integer field
// would print 52 and break the comparison.
TEST(SubtitleStyle, DefaultEncodesTheFourPlainKeys) {
    EXPECT_EQ(SubtitleStyle().toJson().dump(), R"({"fontSize":52.0,"bottomMargin":0.1,"bilingual":true,"darkBackground":false})");
}

// The fields are assigned in a different order from the expected text, so the test proves that key
// order comes from toJson(). A bold value of false must still be written, because presence
// decides, not truth.
TEST(SubtitleStyle, EncodesPresentOptionalsInFieldOrderAndRoundTrips) {
    SubtitleStyle style;
    style.bold = false;
    style.textColor = "yellow";
    style.positionY = 0.5;
    style.outlineWidth = 3;
    style.fontFamily = "serif";
    style.outlineColor = "#000000";
    style.positionX = 0.25;
    EXPECT_EQ(style.toJson().dump(),
              R"({"fontSize":52.0,"bottomMargin":0.1,"bilingual":true,"darkBackground":false,"textColor":"yellow",)"
              R"("outlineWidth":3.0,"outlineColor":"#000000","positionX":0.25,"positionY":0.5,"fontFamily":"serif","bold":false})");
    EXPECT_EQ(SubtitleStyle::fromJson(json::parse(style.toJson().dump())), style);
}

// A null bold reads as absent and the unknown key is ignored. The integer 40 is accepted for a
// floating-point field, so whole numbers need no fraction part.
TEST(SubtitleStyle, DecodingTreatsNullOptionalsAsAbsentAndRequiresThePlainKeys) {
    const auto style = SubtitleStyle::fromJson(
        json::parse(R"({"fontSize":40,"bottomMargin":0.2,"bilingual":false,"darkBackground":true,"bold":null,"unknown":[1]})"));
    EXPECT_EQ(style.fontSize, 40);
    EXPECT_EQ(style.bottomMargin, 0.2);
    EXPECT_FALSE(style.bilingual);
    EXPECT_TRUE(style.darkBackground);
    EXPECT_FALSE(style.bold.has_value());

    // The first four texts each lack one plain key. The others hold a wrong type: neither "52" for
    // a number nor 1 for a boolean is converted, and a present optional is checked as strictly as
    // a required key.
    const char* rejected[] = {
        R"({"bottomMargin":0.1,"bilingual":true,"darkBackground":false})",
        R"({"fontSize":52,"bilingual":true,"darkBackground":false})",
        R"({"fontSize":52,"bottomMargin":0.1,"darkBackground":false})",
        R"({"fontSize":52,"bottomMargin":0.1,"bilingual":true})",
        R"({"fontSize":"52","bottomMargin":0.1,"bilingual":true,"darkBackground":false})",
        R"({"fontSize":52,"bottomMargin":0.1,"bilingual":1,"darkBackground":false})",
        R"({"fontSize":52,"bottomMargin":0.1,"bilingual":true,"darkBackground":false,"bold":"yes"})",
        R"({"fontSize":52,"bottomMargin":0.1,"bilingual":true,"darkBackground":false,"positionX":"0.5"})",
        R"({"fontSize":52,"bottomMargin":0.1,"bilingual":true,"darkBackground":false,"textColor":1})",
    };
    for (const char* text : rejected)
        EXPECT_THROW(SubtitleStyle::fromJson(json::parse(text)), SubtitleJsonError) << text;
}

TEST(SubtitleStyle, NonFiniteNumbersAreRefusedWhenEncoding) {
    // JSON has no NaN; writing null would make the stored style unreadable.
    SubtitleStyle style;
    style.fontSize = std::nan("");
    EXPECT_THROW(style.toJson(), SubtitleJsonError);
    // Starting afresh leaves positionY as the only non-finite value; otherwise the NaN in fontSize
    // would make the second check pass by itself.
    style = SubtitleStyle();
    style.positionY = std::numeric_limits<double>::infinity();
    EXPECT_THROW(style.toJson(), SubtitleJsonError);
}

// A result of 0 is expected for every malformed colour, so "00000A" is there to show that leading
// zeros do not count as failure.
TEST(SubtitleStyle, OutlineRGBParsesSixHexDigits) {
    struct Case {
        std::optional<std::string> color;
        std::uint32_t expected;
    };
    // "##ff8800#" loses its marks at both ends, while "#FFF" is left with three digits and is not
    // expanded. "12 456" has the right length but fails at the space, and "1234567" fails on
    // length. "-0000A" gives 0 because a leading minus ends parsing before the digits are read.
    const Case cases[] = {
        {"#FF8800", 0xFF8800}, {"ff8800", 0xFF8800}, {"##ff8800#", 0xFF8800}, {"#FFF", 0},
        {"black", 0},          {"GGGGGG", 0},        {std::nullopt, 0},       {"+ABCDE", 0xABCDE},
        {"-00000", 0},         {"-0000A", 0},        {"12 456", 0},           {"#", 0},
        {"00000A", 0x00000A},  {"1234567", 0},
    };
    for (const auto& c : cases) {
        SubtitleStyle style;
        style.outlineColor = c.color;
        EXPECT_EQ(style.outlineRGB(), c.expected) << c.color.value_or("(absent)");
    }
}

// Each row pairs a change to a default style with the accessor to read, so one loop covers all
// four accessors. Rows beyond a limit expect that limit, and rows with NaN or an infinity expect
// the default. "y margin -1" computes 1 - (-1) = 2 and is lowered to 0.97.
TEST(SubtitleStyle, DerivedValuesAreClamped) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::function<void(SubtitleStyle&)> set;
        std::function<double(const SubtitleStyle&)> get;
        double expected;
    };
    const auto x = [](const SubtitleStyle& s) { return s.x(); };
    const auto y = [](const SubtitleStyle& s) { return s.y(); };
    const auto size = [](const SubtitleStyle& s) { return s.size(); };
    const auto outline = [](const SubtitleStyle& s) { return s.outline(); };
    const Case cases[] = {
        {"x default", [](SubtitleStyle&) {}, x, 0.5},
        {"x 1.2", [](SubtitleStyle& s) { s.positionX = 1.2; }, x, 0.95},
        {"x -1", [](SubtitleStyle& s) { s.positionX = -1; }, x, 0.05},
        {"x 0.3", [](SubtitleStyle& s) { s.positionX = 0.3; }, x, 0.3},
        {"x nan", [nan](SubtitleStyle& s) { s.positionX = nan; }, x, 0.5},
        {"y default", [](SubtitleStyle&) {}, y, 0.9},
        {"y margin 0.5", [](SubtitleStyle& s) { s.bottomMargin = 0.5; }, y, 0.5},
        {"y margin 0.99", [](SubtitleStyle& s) { s.bottomMargin = 0.99; }, y, 0.08},
        {"y margin -1", [](SubtitleStyle& s) { s.bottomMargin = -1; }, y, 0.97},
        {"y margin inf", [inf](SubtitleStyle& s) { s.bottomMargin = inf; }, y, 0.9},
        {"y position wins", [](SubtitleStyle& s) { s.bottomMargin = 0.5; s.positionY = 0.2; }, y, 0.2},
        {"y position nan", [nan](SubtitleStyle& s) { s.positionY = nan; }, y, 0.9},
        {"size 200", [](SubtitleStyle& s) { s.fontSize = 200; }, size, 120},
        {"size 5", [](SubtitleStyle& s) { s.fontSize = 5; }, size, 18},
        {"size nan", [nan](SubtitleStyle& s) { s.fontSize = nan; }, size, 52},
        {"size -inf", [inf](SubtitleStyle& s) { s.fontSize = -inf; }, size, 52},
        {"outline default", [](SubtitleStyle&) {}, outline, 2},
        {"outline -3", [](SubtitleStyle& s) { s.outlineWidth = -3; }, outline, 0},
        {"outline 9", [](SubtitleStyle& s) { s.outlineWidth = 9; }, outline, 6},
        {"outline inf", [inf](SubtitleStyle& s) { s.outlineWidth = inf; }, outline, 2},
    };
    for (const auto& c : cases) {
        SubtitleStyle style;
        c.set(style);
        // Comparing with a small tolerance allows for rounding in values computed as 1 -
        // bottomMargin.
        EXPECT_DOUBLE_EQ(c.get(style), c.expected) << c.name;
    }
}

TEST(SubtitleStyle, EqualityIsExact) {
    SubtitleStyle a;
    SubtitleStyle b;
    EXPECT_EQ(a, b);
    b.bold = true; // absent counts as bold when drawing, but the stored values differ
    EXPECT_NE(a, b);
    b = SubtitleStyle();
    b.fontFamily = "mono";
    EXPECT_NE(a, b);
    // NaN never equals itself, so even the copy made on the next line compares unequal.
    a.fontSize = std::nan("");
    b = a;
    EXPECT_NE(a, b);
    // Both styles are reset because the NaN would keep them unequal whatever their colours. The
    // two spellings of the accented letter then compare equal, so exactness applies to numbers and
    // presence, not to the bytes of text.
    a = SubtitleStyle();
    b = SubtitleStyle();
    a.textColor = "caf\xC3\xA9";
    b.textColor = "cafe\xCC\x81";
    EXPECT_EQ(a, b);
}

// Codes and descriptions are compared word for word, and what() must carry the same sentence as
// errorDescription(). Rewording a description therefore means changing this table too.
TEST(MediaOperationError, CasesCarryFixedDescriptionsAndCodes) {
    struct Case {
        MediaOperationError::Case errorCase;
        const char* code;
        const char* description;
    };
    const Case cases[] = {
        {MediaOperationError::invalidSubtitles, "invalid_subtitles", "The subtitle timing or text is invalid."},
        {MediaOperationError::invalidAudio, "invalid_audio", "The audio could not be encoded."},
        {MediaOperationError::unsupportedMedia, "unsupported_media", "This video format cannot be exported."},
        {MediaOperationError::outputFailed, "output_failed", "The video could not be saved."},
        {MediaOperationError::cancelled, "cancelled", "The operation was cancelled."},
    };
    for (const auto& c : cases) {
        const MediaOperationError error(c.errorCase);
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.errorDescription(), c.description);
        EXPECT_STREQ(error.what(), c.description);
    }
}

// Equal errors must hash alike, or an unordered set would keep both. Of the three values inserted
// below, two are the same case, so two remain.
TEST(MediaOperationError, EqualsAndHashesByCase) {
    const MediaOperationError cancelled(MediaOperationError::cancelled);
    EXPECT_EQ(cancelled, MediaOperationError(MediaOperationError::cancelled));
    EXPECT_NE(cancelled, MediaOperationError(MediaOperationError::outputFailed));
    EXPECT_EQ(std::hash<MediaOperationError>{}(cancelled),
              std::hash<MediaOperationError>{}(MediaOperationError(MediaOperationError::cancelled)));
    std::unordered_set<MediaOperationError> set{cancelled, MediaOperationError(MediaOperationError::cancelled),
                                                MediaOperationError(MediaOperationError::invalidAudio)};
    EXPECT_EQ(set.size(), 2u);
}

} // namespace
} // namespace media
