// The record machinery, exercised on small test-only records shaped like the document's clip.
#include "editor_core/json/JsonValue.h"
#include "editor_core/json/Record.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace editor_core::json;

namespace {

// The defaulted comparison lets a decoded clip be checked as a whole. The order of the fields
// matters to the tests, which build expected values with braces, as in {0, 1500}.
struct Range {
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
    bool operator==(const Range&) const = default;
};

struct Look {
    double fontSize = 0;
    bool bold = false;
    bool operator==(const Look&) const = default;
};

// Shaped like the clip: a required text, a required nested record, an optional record, an optional text.
struct TestClip {
    std::string trackId;
    Range range;
    // An absent member and an explicit null both leave this empty, so the decoded clip does not
    // tell them apart.
    std::optional<Look> style;
    std::optional<std::string> timingGroup;
    bool operator==(const TestClip&) const = default;
};

// The order here decides the index handed to the read_record callback and the place of a member in
// the array form, so it must stay in step with read_range.
constexpr std::string_view range_members[] = {"startMs", "endMs"};
// The first text names the record in type errors, as in "expected struct TimeRange". The second
// appears when an array is too short; its count is written by hand and has to follow the member
// list.
constexpr RecordShape range_shape{"struct TimeRange", "struct TimeRange with 2 elements", range_members};

constexpr std::string_view look_members[] = {"fontSize", "bold"};
constexpr RecordShape look_shape{"struct Style", "struct Style with 2 elements", look_members};

constexpr std::string_view clip_members[] = {"trackId", "range", "style", "timingGroup"};
// The indices 2 and 3 are style and timingGroup, which an object may leave out. The array form
// gains nothing from this: ["t",[0,5]] is still refused with "invalid length 2".
constexpr RecordShape clip_shape{"struct Clip", "struct Clip with 4 elements", clip_members,
                                 optional_members({2, 3})};

Range read_range(Reader& reader) {
    Range range;
    // The callback runs with the index of a declared member and reads that member's value from the
    // reader. Names, separators, repeats and missing members are left to read_record.
    read_record(reader, range_shape, [&](std::size_t member, Reader& r) {
        (member == 0 ? range.startMs : range.endMs) = read_i64(r);
    });
    return range;
}

Look read_look(Reader& reader) {
    Look look;
    read_record(reader, look_shape, [&](std::size_t member, Reader& r) {
        if (member == 0) {
            look.fontSize = read_f64(r);
        } else {
            look.bold = read_boolean(r);
        }
    });
    return look;
}

TestClip read_clip(Reader& reader) {
    TestClip clip;
    read_record(reader, clip_shape, [&](std::size_t member, Reader& r) {
        // The cases are indices into clip_members, so reordering that list without this switch
        // would put values into the wrong fields. The default branch stands for index 3.
        switch (member) {
        case 0:
            clip.trackId = read_text(r);
            break;
        case 1:
            clip.range = read_range(r);
            break;
        case 2:
            // read_optional turns null into an empty optional and otherwise hands the reader to
            // read_look, so the nested record keeps its own strict rules.
            clip.style = read_optional(r, read_look);
            break;
        default:
            clip.timingGroup = read_optional(r, read_text);
        }
    });
    return clip;
}

TestClip decode_clip(std::string_view text, InputForm form = InputForm::bytes) {
    // decode_whole also requires the text to end after the record: blanks may follow, but a
    // further x gives "trailing characters".
    return decode_whole(text, form, read_clip);
}

// Being a template, this also takes lambdas with captures, such as decode_header further down. The
// decoded result is dropped, as only the outcome matters.
template <class Decode>
std::string failure(Decode decode, std::string_view text) {
    try {
        decode(text);
    } catch (const DecodingError& error) {
        return error.text();
    }
    return "(accepted)";
}

std::string clip_failure(std::string_view text) {
    // The lambda is needed because decode_clip has a second parameter, and its default argument is
    // lost when the function is passed by name.
    return failure([](std::string_view t) { return decode_clip(t); }, text);
}

TEST(Record, ObjectAndArrayFormsGiveTheSameClip) {
    const TestClip expected{"t1", {0, 1500}, std::nullopt, std::nullopt};
    const char* same[] = {
        R"({"trackId":"t1","range":{"startMs":0,"endMs":1500}})",
        R"({"trackId":"t1","range":{"startMs":0,"endMs":1500},"style":null,"timingGroup":null})",
        R"({ "timingGroup" : null , "range" : [0, 1500], "trackId" : "t1" })",
        R"(["t1",[0,1500],null,null])",
        "\r\n\t [ \"t1\" , [0,1500] , null , null ] \n\n",
        R"({"\u0074rackId":"t1","range":[0,1500]})",
    };
    for (const char* text : same) {
        SCOPED_TRACE(text);
        EXPECT_EQ(decode_clip(text), expected);
    }
    // Forms can be mixed: the clip is an array while its style is an object, and that object lists
    // bold before fontSize.
    const TestClip full = decode_clip(R"(["t1",[0,1500],{"bold":true,"fontSize":52},"g"])");
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(full.style, (Look{52.0, true}));
    EXPECT_EQ(full.timingGroup, "g");
}

TEST(Record, StrictnessFailuresCarryTheirMessageAndPosition) {
    struct Row {
        std::string text;
        std::string message;
    };
    // Where an error is placed depends on its kind. A missing member is reported at the closing
    // brace, and the first one in declaration order is named. A repeated or unknown name is
    // reported at its closing quote, and a repeat counts even if both values are null. A scalar of
    // the wrong type is reported at its last byte, but a container at the byte before its opening
    // bracket: [1] in {"trackId":[1]} opens at column 12 and gives 11. An array that is too short
    // fails at its closing bracket, one that is too long at the extra element.
    const Row rows[] = {
        {"{}", "missing field `trackId` at line 1 column 2"},
        {R"({"trackId":"t"})", "missing field `range` at line 1 column 15"},
        {R"({"style":null})", "missing field `trackId` at line 1 column 14"},
        {R"({"trackId":"t","trackId":"t"})", "duplicate field `trackId` at line 1 column 24"},
        {R"({"style":null,"style":null})", "duplicate field `style` at line 1 column 21"},
        {R"({"TrackId":"t"})",
         "unknown field `TrackId`, expected one of `trackId`, `range`, `style`, `timingGroup` at line 1 column 10"},
        {R"({"x" : 1})", "unknown field `x`, expected one of `trackId`, `range`, `style`, `timingGroup` at line 1 column 5"},
        {R"({"trackId":"t",})", "trailing comma at line 1 column 16"},
        {R"({"trackId" "t"})", "expected `:` at line 1 column 12"},
        {R"({"trackId":5})", "invalid type: integer `5`, expected a string at line 1 column 12"},
        {R"({"trackId":[1]})", "invalid type: sequence, expected a string at line 1 column 11"},
        {R"({"trackId":"t","range":"x"})", "invalid type: string \"x\", expected struct TimeRange at line 1 column 26"},
        {R"({"trackId":"t","range":{"startMs":1}})", "missing field `endMs` at line 1 column 36"},
        {R"({"trackId":"t","range":[1]})", "invalid length 1, expected struct TimeRange with 2 elements at line 1 column 26"},
        {R"({"trackId":"t","range":[1,2,3]})", "trailing characters at line 1 column 29"},
        {R"({"trackId":"t","range":[1,2],"style":{"bold":"yes"}})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 50"},
        {R"({"trackId":"t","range":[1,2],"style":{"bold":"y\"e\ns"}})",
         "invalid type: string \"y\\\"e\\ns\", expected a boolean at line 1 column 54"},
        {R"({"trackId":"t","range":[1,2],"timingGroup":nil})", "expected ident at line 1 column 45"},
        {"null", "invalid type: null, expected struct Clip at line 1 column 4"},
        {"true", "invalid type: boolean `true`, expected struct Clip at line 1 column 4"},
        {"5", "invalid type: integer `5`, expected struct Clip at line 1 column 1"},
        {"-2.50", "invalid type: floating point `-2.5`, expected struct Clip at line 1 column 5"},
        {R"("clip")", "invalid type: string \"clip\", expected struct Clip at line 1 column 6"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"@", "expected value at line 1 column 1"},
        {R"(["t",[0,5]])", "invalid length 2, expected struct Clip with 4 elements at line 1 column 11"},
        {R"(["t",[0,5] , ])", "trailing comma at line 1 column 14"},
        {R"(["t",[0,5],null,null,1])", "trailing characters at line 1 column 22"},
        {R"(["t",[0,5],null,null,])", "trailing comma at line 1 column 22"},
        {R"(["t",[0,5],null,null)", "EOF while parsing a list at line 1 column 20"},
        {R"(["t",[0,5],null null])", "expected `,` or `]` at line 1 column 17"},
        {"[]", "invalid length 0, expected struct Clip with 4 elements at line 1 column 2"},
        {R"({"trackId":"t","range":[0,5]} x)", "trailing characters at line 1 column 31"},
        {"{\n\"trackId\":\"t\",\n  \"range\":5}", "invalid type: integer `5`, expected struct TimeRange at line 3 column 11"},
        {"{\"trackId\":\"\xFF\"}", "invalid unicode code point at line 1 column 13"},
        {"{\"trackId\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(clip_failure(row.text), row.message);
    }
    // A valid clip followed only by blanks decodes.
    EXPECT_EQ(clip_failure("{\"trackId\":\"t\",\"range\":[0,5]} \n\r\t"), "(accepted)");
}

// One record holding every other member kind.
struct Kinds {
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    std::int64_t i64 = 0;
    double f64 = 0;
    // read_count fills this, and its errors name the expected type usize rather than u64.
    std::uint64_t count = 0;
    std::vector<std::string> list;
    std::set<std::string, std::less<>> set;
    std::map<std::string, std::int64_t, std::less<>> map;
    JsonValue value;
};

constexpr std::string_view kinds_members[] = {"u32", "u64", "i64", "f64", "count", "list", "set", "map", "value"};
// With the nine members optional, a test can give an object with just the one it is about, and the
// others keep their defaults.
constexpr RecordShape kinds_shape{"struct Kinds", "struct Kinds with 9 elements", kinds_members,
                                  optional_members({0, 1, 2, 3, 4, 5, 6, 7, 8})};

Kinds decode_kinds(std::string_view text) {
    return decode_whole(text, InputForm::bytes, [](Reader& reader) {
        Kinds kinds;
        read_record(reader, kinds_shape, [&](std::size_t member, Reader& r) {
            switch (member) {
            case 0:
                kinds.u32 = read_u32(r);
                break;
            case 1:
                kinds.u64 = read_u64(r);
                break;
            case 2:
                kinds.i64 = read_i64(r);
                break;
            case 3:
                kinds.f64 = read_f64(r);
                break;
            case 4:
                kinds.count = read_count(r);
                break;
            case 5:
                kinds.list = read_vector(r, read_text);
                break;
            case 6:
                kinds.set = read_text_set(r);
                break;
            case 7:
                // Assigning by name makes a later entry overwrite an earlier one. The right side
                // is evaluated first, so a value that fails to read adds no entry to the map.
                read_map(r, [&](std::string&& name, Reader& entry) { kinds.map[std::move(name)] = read_i64(entry); });
                break;
            // Index 8 takes any JSON value, which the nesting test uses to go as deep as the
            // budget allows.
            default:
                kinds.value = read_json_value(r);
            }
        });
        return kinds;
    });
}

// decode_kinds has a single parameter, so it can be passed directly, unlike decode_clip.
std::string kinds_failure(std::string_view text) { return failure(decode_kinds, text); }

TEST(Record, IntegerMembersTakeOnlyIntegerLiteralsWithinTheirWidth) {
    EXPECT_EQ(decode_kinds(R"({"u32":7})").u32, 7u);
    EXPECT_EQ(decode_kinds(R"({"u32":4294967295})").u32, 4294967295u);
    EXPECT_EQ(decode_kinds(R"({"u64":18446744073709551615})").u64, 18446744073709551615u);
    EXPECT_EQ(decode_kinds(R"({"i64":-9223372036854775808})").i64, INT64_MIN);
    EXPECT_EQ(decode_kinds(R"({"i64":9223372036854775807})").i64, INT64_MAX);
    // The rule works one way only: a floating member takes an integer literal, while an integer
    // member refuses 2.0.
    EXPECT_EQ(decode_kinds(R"({"f64":52})").f64, 52.0);
    EXPECT_EQ(decode_kinds(R"({"f64":-3})").f64, -3.0);

    struct Row {
        std::string text;
        std::string message;
    };
    // "Invalid type" means the literal has the wrong kind, and "invalid value" means it is an
    // integer outside the range. So 1e3 fails by type although it is whole, and -0 does as well
    // because it reads as floating, while 4294967296, one above the u32 maximum, fails by value.
    // Numbers in messages are formatted from the value and not copied: 1e15 appears as
    // 1000000000000000.0 and 1e16 as 1e+16. Malformed literals such as 07 are refused by the
    // reader before any range matters.
    const Row rows[] = {
        {R"({"u32":7.0})", "invalid type: floating point `7.0`, expected u32 at line 1 column 10"},
        {R"({"u32":1e3})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 10"},
        {R"({"u32":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 9"},
        {R"({"u32":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 9"},
        {R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
        {R"({"u32":07})", "invalid number at line 1 column 9"},
        {R"({"u32":+7})", "expected value at line 1 column 8"},
        {R"({"u32":"7"})", "invalid type: string \"7\", expected u32 at line 1 column 10"},
        {R"({"u64":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
        {R"({"u64":1e16})", "invalid type: floating point `1e+16`, expected u64 at line 1 column 11"},
        {R"({"u64":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 27"},
        {R"({"i64":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
        {R"({"i64":2.0})", "invalid type: floating point `2.0`, expected i64 at line 1 column 10"},
        {R"({"i64":1e15})", "invalid type: floating point `1000000000000000.0`, expected i64 at line 1 column 11"},
        {R"({"i64":null})", "invalid type: null, expected i64 at line 1 column 11"},
        {R"({"count":-4})", "invalid value: integer `-4`, expected usize at line 1 column 11"},
        {R"({"f64":1e400})", "number out of range at line 1 column 12"},
        {R"({"f64":true})", "invalid type: boolean `true`, expected f64 at line 1 column 11"},
        {R"({"list":{}})", "invalid type: map, expected a sequence at line 1 column 8"},
        {R"({"list":["a",1]})", "invalid type: integer `1`, expected a string at line 1 column 14"},
        {R"({"list":["a",]})", "trailing comma at line 1 column 14"},
        {R"({"set":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 10"},
        {R"({"map":[]})", "invalid type: sequence, expected a map at line 1 column 7"},
        {R"({"map":{"a":1.5}})", "invalid type: floating point `1.5`, expected i64 at line 1 column 15"},
        {R"({"map":{"a":1,}})", "trailing comma at line 1 column 15"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(kinds_failure(row.text), row.message);
    }
}

TEST(Record, CollectionsKeepOrderSetsAndMapsSortAndRepeatsCollapse) {
    const Kinds kinds =
        decode_kinds(R"({"list":["b","a","b"],"set":["b","a","b","B"],"map":{"z":1,"a":2,"z":3},"value":{"k":[1,-2,0.5]}})");
    EXPECT_EQ(kinds.list, (std::vector<std::string>{"b", "a", "b"}));
    // Sorting goes by byte value, so "B" (66) comes before "a" (97), and the second "b"
    // disappears.
    EXPECT_EQ(kinds.set, (std::set<std::string, std::less<>>{"B", "a", "b"}));
    // A map keeps the later of two equal names (only the strict pre-pass refuses them).
    EXPECT_EQ(kinds.map, (std::map<std::string, std::int64_t, std::less<>>{{"a", 2}, {"z", 3}}));
    // A JSON value read inside a record must equal the same text parsed on its own.
    EXPECT_EQ(kinds.value, parse_json_value(R"({"k":[1,-2,0.5]})"));
}

TEST(Record, NestingBudgetCountsTheRecordAndEveryContainerInside) {
    // The record is the first level; its JSON value member may then open 126 more.
    const std::string deepest = "{\"value\":" + std::string(126, '[') + std::string(126, ']') + "}";
    EXPECT_EQ(kinds_failure(deepest), "(accepted)");
    const std::string too_deep = "{\"value\":" + std::string(127, '[') + std::string(127, ']') + "}";
    // The prefix {"value": is 9 bytes long, so the 127th bracket is byte 136. With the record as
    // the first level it would open level 128.
    EXPECT_EQ(kinds_failure(too_deep), "recursion limit exceeded at line 1 column 136");
    // This text holds enough brackets to use up the budget, but the type error comes first: the
    // second bracket stands where a string is expected, so reading stops there.
    const std::string lists = "{\"list\":" + std::string(127, '[');
    EXPECT_EQ(kinds_failure(lists), "invalid type: sequence, expected a string at line 1 column 9");
}

TEST(Record, ErrorsInsideNestedRecordsArePositionedByTheInnermostRecord) {
    // The unknown member of the inner range is positioned at its own name, not at the clip's end.
    EXPECT_EQ(clip_failure(R"({"trackId":"t","range":{"startMs":1,"x":2},"style":null})"),
              "unknown field `x`, expected `startMs` or `endMs` at line 1 column 39");
    // A short inner array is positioned at its closing bracket, even in a list of records.
    const auto ranges = [](std::string_view text) {
        return decode_whole(text, InputForm::bytes, [](Reader& r) { return read_vector(r, read_range); });
    };
    // The first range ends at column 6, and after the comma and the blank the short [3] covers
    // columns 9 to 11.
    EXPECT_EQ(failure(ranges, "[[1,2], [3] ]"), "invalid length 1, expected struct TimeRange with 2 elements at line 1 column 11");
}

TEST(Record, LenientViewSkipsUndeclaredMembersOfAnyDepth) {
    static constexpr std::string_view header_members[] = {"format", "schemaVersion"};
    // The 0 means that no member is optional, and the final true makes read_record skip undeclared
    // names instead of refusing them.
    static constexpr RecordShape header_shape{"struct Header", "struct Header with 2 elements", header_members, 0, true};
    const auto decode_header = [&](std::string_view text) {
        return decode_whole(text, InputForm::bytes, [&](Reader& reader) {
            std::pair<std::string, std::uint32_t> header;
            read_record(reader, header_shape, [&](std::size_t member, Reader& r) {
                if (member == 0) {
                    header.first = read_text(r);
                } else {
                    header.second = read_u32(r);
                }
            });
            return header;
        });
    };
    // Undeclared members stand before, between and after the two declared ones, so skipping has to
    // leave the reader at the next name each time. The inner b repeats a name from an outer
    // object, which is no conflict.
    const auto header = decode_header(
        R"({"clips":{"a":[1,{"b":[[[]]]}],"b":"x"},"format":"f","tracks":[],"schemaVersion":1,"z":null})");
    EXPECT_EQ(header.first, "f");
    EXPECT_EQ(header.second, 1u);
    // Skipped members still follow the reader rules.
    EXPECT_EQ(failure(decode_header, R"({"clips":[1,],"format":"f","schemaVersion":1})"), "trailing comma at line 1 column 13");
    // Leniency covers extra members only: a declared one that is absent is still reported, at the
    // closing brace in column 14.
    EXPECT_EQ(failure(decode_header, R"({"format":"f"})"), "missing field `schemaVersion` at line 1 column 14");
}

TEST(Record, TextFormDecodesTheSameRecords) {
    // The array form has to write null for the absent style, because the following text is
    // recognised by its position alone.
    EXPECT_EQ(decode_clip(R"(["t1",[0,1500],null,"g"])", InputForm::text),
              (TestClip{"t1", {0, 1500}, std::nullopt, std::string("g")}));
    // The input form changes neither the message nor the position of a missing member. The lambda
    // is there to pass the form on.
    EXPECT_EQ(failure([](std::string_view t) { return decode_clip(t, InputForm::text); }, "{}"),
              "missing field `trackId` at line 1 column 2");
}

} // namespace
