/*
 * Tests the JsonValue type, the conversion of parsed values into records, and the wording of
 * DecodingError messages. The record tests define small shapes with matching callbacks, run JSON
 * text through parse_json_value and then through the record converters, and compare either the
 * filled struct or the exact error text. The shapes, the structs and the switch cases share one
 * member numbering, so a change to one has to be carried to the others. Expected messages are
 * compared in full, which makes their wording part of the contract.
 */
#include "editor_core/json/JsonValue.h"
#include "editor_core/json/ValueRecord.h"
#include "editor_core/json/Writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

using namespace editor_core::json;

namespace {

// Number kind is part of equality: 1 is an integer and 1.0 a float, so they differ, while 1e2 and
// 100.0 are both floats of the same value. Object members compare regardless of their order in the
// text; array elements compare by position.
TEST(JsonValue, EqualityNeedsTheSameNumberKind) {
    EXPECT_NE(parse_json_value("1"), parse_json_value("1.0"));
    EXPECT_NE(parse_json_value("-1"), parse_json_value("-1.0"));
    EXPECT_EQ(parse_json_value("0.0"), parse_json_value("-0.0"));
    EXPECT_EQ(parse_json_value("1e2"), parse_json_value("100.0"));
    EXPECT_EQ(parse_json_value(R"({"a":[1,"x",null],"b":{}})"), parse_json_value(R"({"b":{},"a":[1,"x",null]})"));
    EXPECT_NE(parse_json_value(R"({"a":[1,"x"]})"), parse_json_value(R"({"a":["x",1]})"));
    EXPECT_NE(parse_json_value(R"({"a":1})"), parse_json_value(R"({"a":1,"b":1})"));
    EXPECT_NE(parse_json_value("\"1\""), parse_json_value("1"));
}

TEST(JsonValue, CopiesAreDeepAndMovedFromContainersReadEmpty) {
    JsonValue original = parse_json_value(R"({"a":[1,{"b":2}]})");
    JsonValue copy = original;
    // Changes a nested array in the copy, giving it three elements. A shallow copy would show the
    // third one in the original as well.
    copy.as_object().at("a").as_array().emplace_back(true);
    EXPECT_EQ(original.as_object().at("a").as_array().size(), 2u);
    EXPECT_NE(copy, original);
    JsonValue moved = std::move(original);
    EXPECT_EQ(moved.as_object().size(), 1u);
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from value must stay usable.
    EXPECT_TRUE(original.as_object().empty());
    // Assigning to the moved-from value must restore it completely, so it can be reused as well as
    // read.
    original = moved;
    EXPECT_EQ(original, moved);
}

// The sign, not the C++ type, picks the integer kind: from_signed(0) and from_signed(5) become
// unsigned, and only values below zero are negative integers. A whole double such as 2.0 stays
// floating, and non-finite doubles turn into null.
TEST(JsonValue, ValuesBuiltFromRecordsFollowTheNumberKindRules) {
    EXPECT_EQ(JsonValue::from_signed(5).kind(), JsonValue::Kind::unsigned_integer);
    EXPECT_EQ(JsonValue::from_signed(0).kind(), JsonValue::Kind::unsigned_integer);
    EXPECT_EQ(JsonValue::from_signed(-5).kind(), JsonValue::Kind::negative_integer);
    EXPECT_EQ(JsonValue::from_double(2.0).kind(), JsonValue::Kind::floating);
    EXPECT_TRUE(JsonValue::from_double(std::nan("")).is_null());
    EXPECT_TRUE(JsonValue::from_double(-INFINITY).is_null());
}

// A clip-shaped record converted from a parsed value: a required text, a required nested range, an
// optional double and an optional text.
struct Range {
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
};
struct ValueClip {
    std::string trackId;
    Range range;
    std::optional<double> size;
    std::optional<std::string> timingGroup;
    std::uint32_t generation = 0;
};

// The order of the names sets both the index handed to the callback and the position in the array
// form, so index 0 must remain startMs.
constexpr std::string_view range_members[] = {"startMs", "endMs"};
constexpr RecordShape range_shape{"struct TimeRange", "struct TimeRange with 2 elements", range_members};
constexpr std::string_view clip_members[] = {"trackId", "range", "size", "timingGroup", "generation"};
// Indexes 2 and 3, size and timingGroup, may be left out of an object. The other three are
// required, and the array form needs all five places.
constexpr RecordShape clip_shape{"struct Clip", "struct Clip with 5 elements", clip_members, optional_members({2, 3})};

Range range_from(JsonValue&& value) {
    Range range;
    // Two names in the shape mean the index is 0 or 1, so the conditional covers both cases.
    record_from_json_value(std::move(value), range_shape, [&](std::size_t member, JsonValue&& v) {
        (member == 0 ? range.startMs : range.endMs) = i64_from_value(v);
    });
    return range;
}

// Nothing is caught here: a parse or conversion error passes to the caller and the half-filled
// clip is dropped.
ValueClip clip_from(std::string_view text) {
    ValueClip clip;
    record_from_json_value(parse_json_value(text), clip_shape, [&](std::size_t member, JsonValue&& v) {
        switch (member) {
        case 0:
            clip.trackId = text_from_value(std::move(v));
            break;
        case 1:
            clip.range = range_from(std::move(v));
            break;
        case 2:
            // Handles null before the inner converter sees it: null leaves nullopt, while 18 goes
            // through f64_from_value and becomes 18.0.
            clip.size = optional_from_value(std::move(v), [](JsonValue&& x) { return f64_from_value(x); });
            break;
        case 3:
            clip.timingGroup = optional_from_value(std::move(v), text_from_value);
            break;
        // Stands for index 4, generation. A member added to clip_members would land here too
        // unless it gets its own case.
        default:
            clip.generation = u32_from_value(v);
        }
    });
    return clip;
}

// Returns the error text for comparison. By conversion time the source text is no longer at hand,
// so the error must carry no position.
std::string clip_failure(std::string_view text) {
    try {
        clip_from(text);
    } catch (const DecodingError& error) {
        EXPECT_FALSE(error.has_position());
        return error.text();
    }
    // An input that is wrongly accepted yields this text, which matches no expected message and so
    // fails the row.
    return "(accepted)";
}

TEST(ValueRecord, ObjectAndArrayFormsConvert) {
    // The members stand out of shape order and timingGroup is absent, which shows that objects
    // match by name and optional members may be missing.
    const ValueClip a = clip_from(R"({"trackId":"t","range":{"startMs":1,"endMs":2},"generation":3,"size":18})");
    EXPECT_EQ(a.trackId, "t");
    EXPECT_EQ(a.range.endMs, 2);
    EXPECT_EQ(a.size, 18.0);
    EXPECT_EQ(a.timingGroup, std::nullopt);
    EXPECT_EQ(a.generation, 3u);
    // In the array form null keeps the place of the absent size, so "g" still lands at index 3 and
    // 0 at index 4. The nested range uses the array form too.
    const ValueClip b = clip_from(R"(["t",[-1,2],null,"g",0])");
    EXPECT_EQ(b.range.startMs, -1);
    EXPECT_EQ(b.size, std::nullopt);
    EXPECT_EQ(b.timingGroup, "g");
}

TEST(ValueRecord, FailuresCarryMessagesWithoutPosition) {
    struct Row {
        std::string text;
        std::string message;
    };
    // Several rows sit just past a limit: 9223372036854775808 is one above the i64 maximum and
    // 4294967296 one above the u32 maximum. The row with ["t",[1]] is short at both levels, yet
    // the inner length is reported, because elements are converted before the outer count is
    // checked. A bare -0 is described as a float, since no integer kind can keep its sign.
    const Row rows[] = {
        // Members arrive in byte order of their names, so "generation" is judged before "trackId".
        {R"({"trackId":1,"generation":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"Style":1})", "unknown field `Style`, expected one of `trackId`, `range`, `size`, `timingGroup`, `generation`"},
        {R"({"trackId":"t","generation":1})", "missing field `range`"},
        {R"({"range":[1,2],"generation":1})", "missing field `trackId`"},
        {R"({"trackId":"t","range":[1.5,2],"generation":1})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"trackId":"t","range":[9223372036854775808,2],"generation":1})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"trackId":"t","range":[1,2],"generation":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"trackId":"t","range":[1,2],"generation":1,"size":"big"})", "invalid type: string \"big\", expected f64"},
        {R"(["t",[1,2],null,null])", "invalid length 4, expected struct Clip with 5 elements"},
        {R"(["t",[1,2],null,null,1,2])", "invalid length 6, expected fewer elements in array"},
        {R"(["t",[1]])", "invalid length 1, expected struct TimeRange with 2 elements"},
        {"true", "invalid type: boolean `true`, expected struct Clip"},
        {"-0", "invalid type: floating point `-0.0`, expected struct Clip"},
        {R"({"trackId":{},"range":[1,2],"generation":1})", "invalid type: map, expected a string"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(clip_failure(row.text), row.message);
    }
}

// The tag can stand anywhere in an object but must be the first element of an array. Member
// indexes passed to the callback count within the chosen shape and leave the tag out.
TEST(ValueRecord, TaggedRecordsSelectTheirKindWhereverItStands) {
    static constexpr std::string_view kinds[] = {"manual", "source"};
    static constexpr TaggedShape content{"internally tagged enum Content", "kind", kinds};
    static constexpr std::string_view manual_members[] = {"text", "range"};
    static constexpr RecordShape manual{"struct variant Content::Manual", "struct variant Content::Manual with 2 elements",
                                        manual_members};
    static constexpr std::string_view source_members[] = {"runId", "generation"};
    static constexpr RecordShape source{"struct variant Content::Source", "struct variant Content::Source with 2 elements",
                                        source_members, optional_members({1})};
    struct Result {
        // Starts at a value that is neither kind, so a selector that never ran would show up in
        // the checks.
        std::size_t kind = 9;
        std::string text;
        std::uint32_t generation = 0;
    };
    const auto convert = [&](std::string_view text) {
        Result result;
        tagged_from_json_value(
            parse_json_value(text), content,
            [&](std::size_t kind) -> const RecordShape& {
                // Recorded here because the member callback below needs it: the selector runs
                // before the first member is converted.
                result.kind = kind;
                return kind == 0 ? manual : source;
            },
            [&](std::size_t member, JsonValue&& v) {
                if (result.kind == 0 && member == 0) {
                    result.text = text_from_value(std::move(v));
                } else if (result.kind == 1 && member == 1) {
                    result.generation = u32_from_value(v);
                } else if (result.kind == 1) {
                    // For a source the remaining index is 0, runId, which shares the text field
                    // with the manual kind.
                    result.text = text_from_value(std::move(v));
                } else {
                    // The range is converted only so that a malformed one throws; its result is
                    // dropped.
                    range_from(std::move(v));
                }
            });
        return result;
    };
    // The tag comes last in the text, yet it has to be found before text and range can be
    // interpreted.
    const Result a = convert(R"({"text":"hi","range":[0,1],"kind":"manual"})");
    EXPECT_EQ(a.kind, 0u);
    EXPECT_EQ(a.text, "hi");
    // Element 0 is the tag, so "run" is member 0 and 4 is member 1 of the source shape.
    const Result b = convert(R"(["source","run",4])");
    EXPECT_EQ(b.kind, 1u);
    EXPECT_EQ(b.text, "run");
    EXPECT_EQ(b.generation, 4u);

    // The two length rows count differently: ["manual","hi"] reports 1, the members after the tag,
    // while the four-element array reports 4, tag included. "Manual" fails because kinds are
    // matched with exact case.
    const std::pair<std::string, std::string> failures[] = {
        {R"({"text":"hi"})", "missing field `kind`"},
        {"[]", "missing field `kind`"},
        {R"({"kind":"Manual"})", "unknown variant `Manual`, expected `manual` or `source`"},
        {R"({"kind":0})", "invalid type: integer `0`, expected variant identifier"},
        {R"({"kind":"manual","text":"hi"})", "missing field `range`"},
        {R"({"kind":"manual","text":"hi","range":[0,1],"x":1})", "unknown field `x`, expected `text` or `range`"},
        {R"(["manual","hi"])", "invalid length 1, expected struct variant Content::Manual with 2 elements"},
        {R"(["manual","hi",[0,1],3])", "invalid length 4, expected fewer elements in array"},
        {"null", "invalid type: null, expected internally tagged enum Content"},
    };
    for (const auto& [text, message] : failures) {
        SCOPED_TRACE(text);
        try {
            convert(text);
            // Reached when convert does not throw; without it an accepted input would pass the
            // loop unnoticed.
            ADD_FAILURE() << "accepted";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.text(), message);
        }
    }
}

// The first position wins, so an outer layer that adds its own cannot overwrite the more exact
// inner one: 7 and 9 are ignored. Both text() and what() must show the suffix after it is given.
TEST(DecodingError, PositionIsGivenOnceAndShownAsSuffix) {
    DecodingError error = DecodingError::missing_field("trackId");
    EXPECT_EQ(error.text(), "missing field `trackId`");
    EXPECT_STREQ(error.what(), "missing field `trackId`");
    error.give_position(1, 2);
    error.give_position(7, 9);
    EXPECT_EQ(error.line(), 1u);
    EXPECT_EQ(error.column(), 2u);
    EXPECT_EQ(error.text(), "missing field `trackId` at line 1 column 2");
    EXPECT_STREQ(error.what(), "missing field `trackId` at line 1 column 2");
}

TEST(DecodingError, ValueDescriptionsAndNameLists) {
    EXPECT_EQ(describe_string("a\"b\\c\td\re\nf"), "string \"a\\\"b\\\\c\\td\\re\\nf\"");
    // The explicit length 8 is needed because the literal begins with a NUL, which would otherwise
    // end the string at once. C2 85 and E2 80 A8 are the UTF-8 forms of U+0085 and U+2028, so
    // escapes are made per code point and not per byte.
    EXPECT_EQ(describe_string(std::string("\0\x01\x7f\xC2\x85\xE2\x80\xA8", 8)), "string \"\\0\\u{1}\\u{7f}\\u{85}\\u{2028}\"");
    // Printable characters outside ASCII, here of two and four bytes, must come through unescaped.
    EXPECT_EQ(describe_string("\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"), "string \"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80\"");
    EXPECT_EQ(describe_float(1e16), "floating point `1e+16`");
    EXPECT_EQ(describe_integer(std::int64_t{-3}), "integer `-3`");
    EXPECT_EQ(describe_value(parse_json_value("[]")), "sequence");
    EXPECT_EQ(describe_value(parse_json_value("{}")), "map");
    EXPECT_EQ(describe_value(parse_json_value("false")), "boolean `false`");

    // One name is shown bare, two are joined by "or", and a longer list is introduced by "one of"
    // and separated by commas.
    const std::string_view one[] = {"id"};
    const std::string_view two[] = {"manual", "source"};
    const std::string_view five[] = {"edit", "importSource", "replaceSource", "undo", "redo"};
    EXPECT_EQ(DecodingError::unknown_field("x", one).text(), "unknown field `x`, expected `id`");
    EXPECT_EQ(DecodingError::unknown_variant("Manual", two).text(), "unknown variant `Manual`, expected `manual` or `source`");
    EXPECT_EQ(DecodingError::unknown_variant("Undo", five).text(),
              "unknown variant `Undo`, expected one of `edit`, `importSource`, `replaceSource`, `undo`, `redo`");
    EXPECT_EQ(DecodingError::invalid_length(3, "2 elements in sequence").text(),
              "invalid length 3, expected 2 elements in sequence");
    EXPECT_EQ(DecodingError::duplicate_field("kind").text(), "duplicate field `kind`");
}

} // namespace
