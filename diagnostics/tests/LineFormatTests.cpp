/*
 * Checks how a captured event becomes one line of JSON, from the smallest step to the whole.
 * Values are first turned into text, keys are cut by user-perceived characters, and strings are
 * escaped. The line tests then combine these steps and add the rules for sorting, capping and
 * merging fields. Expected lines are compared byte for byte, so a change in member order, spacing
 * or escaping fails here.
 */
#include "LineFormat.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace diagnostics::detail {
namespace {

// appendValueText adds to its target, so a fresh string isolates the text of one value.
std::string valueText(const DiagnosticValue& value) {
    std::string out;
    appendValueText(out, value);
    return out;
}

// Labels of known lengths, kept in static storage as labels must be.
const std::string& repeated(char c, std::size_t count) {
    // Each string has its own heap allocation, so growing the vector moves only the pointers.
    // References and c_str pointers handed out earlier stay valid until the process exits.
    static std::vector<std::unique_ptr<std::string>> keep;
    keep.push_back(std::make_unique<std::string>(count, c));
    return *keep.back();
}

// The pointer is kept, not the text, so pass only strings that outlive the label, such as those
// from repeated.
StaticText staticText(const std::string& text) { return StaticText::fromStaticStorage(text.c_str()); }

// Labels are capped at 96 characters: 100 x's come out as 96, while exactly 96 y's stay whole. The
// UUID is parsed from lower case and written in upper case.
TEST(ValueTextTest, EachAlternativeHasItsText) {
    const std::string& hundred = repeated('x', 100);
    const std::string& ninetySix = repeated('y', 96);
    struct Case {
        DiagnosticValue value;
        std::string expected;
    };
    const Case cases[] = {
        {DiagnosticValue::number(0), "0"},
        {DiagnosticValue::number(-42), "-42"},
        {DiagnosticValue::number(1048576), "1048576"},
        {DiagnosticValue::number(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {DiagnosticValue::number(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
        {DiagnosticValue::flag(true), "true"},
        {DiagnosticValue::flag(false), "false"},
        {DiagnosticValue::label("h264"), "h264"},
        {DiagnosticValue::label(staticText(hundred)), std::string(96, 'x')},
        {DiagnosticValue::label(staticText(ninetySix)), ninetySix},
        {DiagnosticValue::id(*base::Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d")),
         "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(valueText(c.value), c.expected);
}

// The limit counts characters as a reader sees them, so a result can hold more bytes than the
// limit. With a limit of 2, "a" plus two families keeps "a" and one whole family, which is 1 + 11
// = 12 bytes.
TEST(CutTest, CutsAtUserPerceivedCharacterBoundaries) {
    const std::string combining = "e\xCC\x81";                                 // e + combining acute: one character
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9"; // man ZWJ woman: one character
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    const Case cases[] = {
        {"abcdef", 3, "abc"},
        {"abc", 3, "abc"},
        {"ab", 3, "ab"},
        {"", 3, ""},
        {"ab" + combining + "x", 3, "ab" + combining},     // the mark stays with its letter
        {"abe\xCC\x81", 3, "abe\xCC\x81"},                  // a mark right after the limit belongs to the last one
        {"a\r\nbc", 2, "a\r\n"},                            // CR LF is one character
        {"a" + family + family, 2, "a" + family},
        {std::string(47, 'k').append("\xC3\xA9zz"), 48, std::string(47, 'k').append("\xC3\xA9")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cutToCharacters(c.text, c.limit), c.expected) << c.text;
}

TEST(JsonStringTest, EscapesQuotesBackslashesSolidusAndControlsButNotUnicode) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // The strings with control bytes below are built with an explicit length, because a NUL in a
    // plain literal would end the text early.
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"LumoraFFmpegKit/FFmpegContext", "\"LumoraFFmpegKit\\/FFmpegContext\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
        {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
        {std::string(1, '\0'), "\"\\u0000\""},
        {"\xC3\xA9\xE4\xB8\xAD", "\"\xC3\xA9\xE4\xB8\xAD\""},
    };
    for (const Case& c : cases) {
        // appendJsonString adds the surrounding quotes itself and appends to its target, so each
        // case starts with an empty string.
        std::string out;
        appendJsonString(out, c.text);
        EXPECT_EQ(out, c.expected);
    }
}

// Everything but the fields is fixed, so the line tests differ only in what they pass or change
// afterwards.
CapturedEvent event(DiagnosticFields fields) {
    return CapturedEvent{DiagnosticLevel::info, DiagnosticCategory::media, "ffmpeg.initialized",
                         "LumoraFFmpegKit/FFmpegContext", 42, 1714571107123, std::move(fields)};
}

const std::string launchId = "6F9619FF-8B86-4D11-B42D-00C04FC964FF";

// The fields are given with avutil before audio and come out sorted. Every value is quoted,
// numbers and flags included, whereas line and timestamp stay bare JSON numbers.
TEST(LineTest, HasExactlyTheNineMembersInKeyOrderWithoutWhitespace) {
    std::string line;
    ASSERT_TRUE(formatLine(line,
                           event({{"avutil", 3803492}, {"audio", true}, {"codec", "aac"},
                                  {"id", *base::Uuid::parse("6f9619ff-8b86-4d11-b42d-00c04fc964ff")}}),
                           DiagnosticProcess::app, launchId));
    EXPECT_EQ(line, R"({"category":"media","event":"ffmpeg.initialized","fields":{"audio":"true","avutil":"3803492",)"
                    R"("codec":"aac","id":"6F9619FF-8B86-4D11-B42D-00C04FC964FF"},)"
                    R"("launch_id":"6F9619FF-8B86-4D11-B42D-00C04FC964FF","level":"info","line":42,"process":"app",)"
                    R"("source":"LumoraFFmpegKit\/FFmpegContext","timestamp":1714571107123})");

    // The same string is passed again without clearing it. The comparison below holds only if
    // formatLine replaces the earlier text.
    CapturedEvent empty = event({});
    empty.level = DiagnosticLevel::error;
    empty.category = DiagnosticCategory::export_;
    // A time before 1970 keeps its minus sign.
    empty.timestampMs = -1500;
    ASSERT_TRUE(formatLine(line, empty, DiagnosticProcess::share, launchId));
    EXPECT_EQ(line, R"({"category":"export","event":"ffmpeg.initialized","fields":{},)"
                    R"("launch_id":"6F9619FF-8B86-4D11-B42D-00C04FC964FF","level":"error","line":42,"process":"share",)"
                    R"("source":"LumoraFFmpegKit\/FFmpegContext","timestamp":-1500})");
}

// The text searched for is 10 characters long, so start lies just after the opening brace. The
// part ends at the first closing brace, so keys and values used with this helper must not contain
// one.
std::string fieldsPart(const std::string& line) {
    const std::size_t start = line.find("\"fields\":{") + 10;
    return line.substr(start, line.find('}', start) - start);
}

// Keys a to t carry the values 0 to 19. The first 16 in order, a to p with 0 to 15, remain, and q
// to t are dropped.
TEST(LineTest, KeepsTheSixteenLowestKeysOfTwenty) {
    DiagnosticFields fields;
    for (char key = 't'; key >= 'a'; --key) // given out of order: the cap follows the sorted keys
        fields.set(std::string(1, key), key - 'a');
    std::string line;
    ASSERT_TRUE(formatLine(line, event(std::move(fields)), DiagnosticProcess::app, launchId));
    std::string expected;
    for (char key = 'a'; key <= 'p'; ++key)
        expected += std::string(key == 'a' ? "" : ",") + "\"" + key + "\":\"" + std::to_string(key - 'a') + "\"";
    EXPECT_EQ(fieldsPart(line), expected);
}

// Both long keys shrink to the same 48 k's. At the 49th character 'b' sorts after 'a', so the
// longer key comes later and its 2 wins, although 1 was given after it. Going by the order given
// would produce 1.
TEST(LineTest, KeysEqualAfterCuttingKeepTheValueOfTheLaterFullKey) {
    const std::string common(48, 'k');
    const std::string longer = common + std::string(13, 'b'); // 61 characters, sorts after
    const std::string shorter = common + std::string(4, 'a'); // 52 characters
    std::string line;
    ASSERT_TRUE(formatLine(line, event({{longer, 2}, {shorter, 1}, {"a", false}}), DiagnosticProcess::app, launchId));
    EXPECT_EQ(fieldsPart(line), "\"a\":\"false\",\"" + common + "\":\"2\"");
}

// 47 k's plus the accented e make 48 characters in 50 bytes, so only "tail" is removed. The second
// key starts with byte 0xC3 and therefore sorts after the k's.
TEST(LineTest, KeysAreCutAtCharacterBoundariesAndWrittenAsUtf8) {
    const std::string key = std::string(47, 'k').append("e\xCC\x81tail"); // the 48th character is two code points
    std::string line;
    ASSERT_TRUE(formatLine(line, event({{key, 1}, {"\xC3\xBC", "x"}}), DiagnosticProcess::app, launchId));
    EXPECT_EQ(fieldsPart(line), "\"" + std::string(47, 'k') + "e\xCC\x81\":\"1\",\"\xC3\xBC\":\"x\"");
}

// The byte 0xFF cannot occur in UTF-8. One bad key rejects the whole event and not just that
// field, and the same string can be used for the next event.
TEST(LineTest, TextThatIsNotUtf8DropsTheEvent) {
    std::string line;
    EXPECT_FALSE(formatLine(line, event({{"bad\xFF", 1}}), DiagnosticProcess::app, launchId));
    EXPECT_TRUE(formatLine(line, event({{"good", 1}}), DiagnosticProcess::app, launchId));
}

} // namespace
} // namespace diagnostics::detail
