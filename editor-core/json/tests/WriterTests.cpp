/*
 * Pins the exact bytes the JSON writer produces and checks that the reader turns them back into
 * the same values. The first tests call the low-level append functions, partly through two small
 * helpers; the later ones write a whole JsonValue tree and stream a record through JsonWriter.
 * Expected texts are compared byte for byte, so a change in escaping, number layout or member
 * order fails here even when the new output would still be valid JSON.
 */
#include "editor_core/json/JsonValue.h"
#include "editor_core/json/Writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>

using namespace editor_core::json;

namespace {

// The writers append to the string they are given, so each call starts from an empty one; the
// result includes the surrounding quotes.
std::string text_of(std::string_view text) {
    std::string out;
    write_json_text(out, text);
    return out;
}

std::string double_of(double value) {
    std::string out;
    write_json_double(out, value);
    return out;
}

TEST(Writer, StringsEscapeOnlyWhatJsonRequires) {
    struct Row {
        std::string text;
        std::string written;
    };
    // The control-character row passes its length of 3 because a plain literal would end at its
    // leading NUL. Slash, DEL and multi-byte UTF-8, including the line separators U+2028 and
    // U+2029, go through unescaped.
    const Row rows[] = {
        {"plain", "\"plain\""},
        {"", "\"\""},
        {"tab\there\nline\x1f", "\"tab\\there\\nline\\u001f\""},
        {"\b\f\r", "\"\\b\\f\\r\""},
        {std::string("\0\x01\x10", 3), "\"\\u0000\\u0001\\u0010\""},
        {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
        {"a/b\x7f\xC3\xA9", "\"a/b\x7f\xC3\xA9\""},
        {"\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(text_of(row.text), row.written);
        // Every written string reads back to the same text.
        EXPECT_EQ(parse_json_value(row.written).as_text(), row.text);
    }
}

TEST(Writer, FloatsUseTheShortestFormLaidOutByTheirMagnitude) {
    struct Row {
        double value;
        std::string written;
    };
    // Layout switches on magnitude: 1e15 is still written out in full but 1e16 takes an exponent,
    // and 0.00001 is plain while 1e-6 is not. Whole values keep ".0", which lets them read back as
    // floating rather than integer. NaN and the infinities have no JSON number form and become
    // null.
    const Row rows[] = {
        {52.0, "52.0"},
        {0.5, "0.5"},
        {0.9, "0.9"},
        {2.0, "2.0"},
        {18, "18.0"},
        {120.0, "120.0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {12.34, "12.34"},
        {123456.789, "123456.789"},
        {0.001234, "0.001234"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {1.5e20, "1.5e+20"},
        {1e-5, "0.00001"},
        {1e-6, "1e-6"},
        {1.25e-7, "1.25e-7"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {-2.5, "-2.5"},
        {-1e100, "-1e+100"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.written);
        EXPECT_EQ(double_of(row.value), row.written);
    }
}

TEST(Writer, IntegersAreWrittenInPlainDecimal) {
    std::string out;
    // The lowest signed value has a magnitude that does not fit in int64_t, so a writer that
    // simply negated it would overflow.
    write_json_signed(out, std::numeric_limits<std::int64_t>::min());
    out += ' ';
    write_json_unsigned(out, std::numeric_limits<std::uint64_t>::max());
    out += ' ';
    write_json_signed(out, 0);
    EXPECT_EQ(out, "-9223372036854775808 18446744073709551615 0");
}

TEST(Writer, RandomDoublesReadBackToTheSameBits) {
    // A fixed seed repeats the same sequence on each run, so a failing value can be reproduced.
    std::mt19937_64 random(20261216);
    std::uniform_real_distribution<double> ordinary(-1e6, 1e6);
    int checked = 0;
    for (int i = 0; i < 200000; ++i) {
        // Half arbitrary bit patterns (all magnitudes, subnormals included), half everyday values.
        double value = i % 2 == 0 ? std::bit_cast<double>(random()) : ordinary(random);
        // A random pattern with all exponent bits set is an infinity or NaN, which is written as
        // null and cannot round-trip.
        if (!std::isfinite(value)) {
            continue;
        }
        const std::string written = double_of(value);
        const JsonValue read = parse_json_value(written);
        ASSERT_EQ(read.kind(), JsonValue::Kind::floating) << written;
        // Comparing bits also tells -0.0 from 0.0, which == treats as equal.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(read.as_double()), std::bit_cast<std::uint64_t>(value)) << written;
        ++checked;
    }
    // About 1 in 2048 of the 100000 bit patterns is skipped, roughly 49, so a count below this
    // floor means the loop tested far less than intended.
    EXPECT_GT(checked, 190000);
}

TEST(Writer, OutputDoesNotDependOnTheProcessLocale) {
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // Copied because a later setlocale call may overwrite the string the earlier one returned.
    const std::string saved = previous ? previous : "C";
    // Any locale with a decimal comma that the machine has; the check is meaningful only if one loads.
    const bool switched = std::setlocale(LC_ALL, "de_DE.UTF-8") || std::setlocale(LC_ALL, "fr_FR.UTF-8");
    const std::string written = double_of(1234.5) + double_of(1e-7);
    // The locale is process-wide, so it is restored before the check and does not reach other
    // tests.
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(written, "1234.51e-7") << (switched ? "with a decimal-comma locale" : "in the C locale");
}

TEST(Writer, ValueObjectsComeOutInByteOrderOfTheirNames) {
    JsonValue::Object object;
    object.emplace("b", JsonValue::from_unsigned(1));
    object.emplace("a", JsonValue::from_signed(-2));
    object.emplace("B", JsonValue::from_double(0.5));
    object.emplace("\xC3\xA9t\xC3\xA9", JsonValue(true));
    object.emplace("z", JsonValue());
    object.emplace("ab", JsonValue(JsonValue::Array{JsonValue("x"), JsonValue::from_double(3.0), JsonValue()}));
    object.emplace("", JsonValue(JsonValue::Object{}));
    // The names sort as unsigned bytes: the empty name, "B" (0x42), "a" (0x61), "ab", "b", "z",
    // then the one starting with 0xC3.
    const std::string written = to_json_text(JsonValue(object));
    EXPECT_EQ(written,
              "{\"\":{},\"B\":0.5,\"a\":-2,\"ab\":[\"x\",3.0,null],\"b\":1,\"z\":null,\"\xC3\xA9t\xC3\xA9\":true}");
    // Writing twice, or after reading the text back, gives the same bytes.
    EXPECT_EQ(to_json_text(JsonValue(object)), written);
    // This holds only if number classes survive reading: 3.0 must return as floating, or it would
    // be written as 3.
    EXPECT_EQ(to_json_text(parse_json_value(written)), written);
    // Input order does not matter.
    EXPECT_EQ(to_json_text(parse_json_value(R"({ "b" : 1, "a" : [ ] , "B" : { "y":1, "x":2 } })")),
              R"({"B":{"x":2,"y":1},"a":[],"b":1})");
}

TEST(Writer, RecordMembersAreWrittenInTheirOrderWithAbsentOptionalsAsNull) {
    JsonWriter writer;
    // Opens the object and writes "kind" as its first member; the last end_object() closes it.
    writer.begin_tagged("manual");
    writer.member("text", std::string_view("Hi \"you\""));
    writer.member("id", std::optional<std::string>());
    writer.member("gen", std::uint32_t{7});
    writer.member("startMs", std::int64_t{-5});
    writer.member("size", 18.0);
    writer.member("hidden", false);
    // A vector keeps its own order, while the set below comes out sorted.
    writer.member("order", std::vector<std::string>{"b", "a"});
    writer.member("ids", std::set<std::string, std::less<>>{"b", "a", "B"});
    // A present NaN is written as null, just like an absent optional.
    writer.member("style", std::optional<double>(std::nan("")));
    std::map<std::string, std::int64_t> entries{{"b", 2}, {"a", 1}};
    // The callback writes only the value; the key comes from write_map_member, in the map's order,
    // so "a" precedes "b".
    write_map_member(writer, "map", entries, [](JsonWriter& w, std::int64_t v) { w.write(v); });
    writer.name("empty");
    writer.begin_object();
    writer.end_object();
    writer.member("meta", parse_json_value(R"({"z":1,"y":[true]})"));
    writer.end_object();
    EXPECT_EQ(writer.text(),
              "{\"kind\":\"manual\",\"text\":\"Hi \\\"you\\\"\",\"id\":null,\"gen\":7,\"startMs\":-5,\"size\":18.0,"
              "\"hidden\":false,\"order\":[\"b\",\"a\"],\"ids\":[\"B\",\"a\",\"b\"],\"style\":null,"
              "\"map\":{\"a\":1,\"b\":2},\"empty\":{},\"meta\":{\"y\":[true],\"z\":1}}");
}

} // namespace
