/*
 * These tests hold the JSON reader to what it accepts and to the exact message and position of its
 * refusals. Inputs run through failure_of, which turns a run into either the DecodingError text or
 * "(accepted)", so both outcomes compare as strings. One input can go through two entry points:
 * strict, which calls UniqueValue::from_json, and plain, which calls parse_json_value on bytes.
 * Both must agree on malformed text and on nesting, while a repeated key is refused by strict and
 * resolved by parse_json_value. Other tests compare decoded values, and the last one drives a
 * Reader directly.
 */
#include "editor_core/json/JsonValue.h"
#include "editor_core/json/UniqueValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace editor_core::json;

namespace {

// Takes a plain function pointer, so strict and plain can be passed by name. DecodingError is the
// one exception turned into text; any other leaves this function and fails the test that called
// it.
std::string failure_of(void (*run)(std::string_view), std::string_view input) {
    try {
        run(input);
    } catch (const DecodingError& error) {
        return error.text();
    }
    return "(accepted)";
}

void strict(std::string_view input) { UniqueValue::from_json(input); }
// The byte form is needed here: it checks UTF-8, which the rows with broken byte sequences rely
// on.
void plain(std::string_view input) { (void)parse_json_value(input, InputForm::bytes); }

// A row's text is compared whole with the result of failure_of, so "(accepted)" is also a valid
// expectation. The input is built from a literal and would end at a zero byte.
struct Malformed {
    std::string input;
    std::string text;
};

// Reader messages with their positions, as the strict check and the plain reader both report them.
const Malformed malformed[] = {
    {"", "EOF while parsing a value at line 1 column 0"},
    {"  \n ", "EOF while parsing a value at line 2 column 1"},
    {"[1,2", "EOF while parsing a list at line 1 column 4"},
    {"[", "EOF while parsing a list at line 1 column 1"},
    {"[1,", "EOF while parsing a value at line 1 column 3"},
    {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
    {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
    {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
    {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
    {"\"abc", "EOF while parsing a string at line 1 column 4"},
    {"\"ab\\", "EOF while parsing a string at line 1 column 4"},
    {"[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"{\"a\" 1}", "expected `:` at line 1 column 6"},
    {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
    {"{1:2}", "key must be a string at line 1 column 2"},
    {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
    {"[1,]", "trailing comma at line 1 column 4"},
    {"{\"a\":1,}", "trailing comma at line 1 column 8"},
    {"[1] x", "trailing characters at line 1 column 5"},
    {"{} {}", "trailing characters at line 1 column 4"},
    {"nul", "EOF while parsing a value at line 1 column 3"},
    {"nil", "expected ident at line 1 column 2"},
    {"ture", "expected ident at line 1 column 2"},
    {"[x]", "expected value at line 1 column 2"},
    {"+1", "expected value at line 1 column 1"},
    {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    {"\f1", "expected value at line 1 column 1"},
    {"01", "invalid number at line 1 column 2"},
    {"-", "EOF while parsing a value at line 1 column 1"},
    {"-a", "invalid number at line 1 column 2"},
    {"1.", "EOF while parsing a value at line 1 column 2"},
    {"1.e5", "invalid number at line 1 column 3"},
    {"1e", "EOF while parsing a value at line 1 column 2"},
    {"1e+x", "invalid number at line 1 column 4"},
    {"1e400", "number out of range at line 1 column 5"},
    {"[-1.5e400]", "number out of range at line 1 column 9"},
    {"\"\\x\"", "invalid escape at line 1 column 3"},
    {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
    {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
    {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
    {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
    {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
    {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
    {"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
    // A raw line feed counts as a line break before it is refused.
    {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
    {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
    {"\"\xC3(\"", "invalid unicode code point at line 1 column 2"},
    {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
    {"\"\xE0\x80\xAF\"", "invalid unicode code point at line 1 column 2"},
    {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},
    {"\"\xC3", "EOF while parsing a string at line 1 column 2"},
    // Columns count bytes: the two bytes of é move the error two columns on.
    {"[\"\xC3\xA9\", x]", "expected value at line 1 column 8"},
    {"{\n  \"a\": [1,\n   2 3]}", "expected `,` or `]` at line 3 column 6"},
};

// Columns count the bytes read on the current line, the offending one included: in "[1 2]" the
// stray 2 is byte 4. At the end of input the column is that of the last byte, so "[1,2" also gives
// 4. A line feed starts the next line at column 0. An overflowing number is reported once its
// whole literal is read: in "[-1.5e400]" that is the bracket plus 8 bytes, column 9.
TEST(Reader, MalformedInputsFailWithTheirMessageAndPosition) {
    for (const Malformed& row : malformed) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(failure_of(strict, row.input), row.text);
        EXPECT_EQ(failure_of(plain, row.input), row.text);
    }
}

// A container costs one level, whether it is an array or an object. The one that goes over is
// refused at its own opening byte, so the 128th bracket is reported at column 128.
TEST(Reader, NestingBudgetAllows127LevelsAndRefusesThe128th) {
    const std::string deepest = std::string(127, '[') + std::string(127, ']');
    EXPECT_EQ(failure_of(strict, deepest), "(accepted)");
    EXPECT_EQ(failure_of(plain, deepest), "(accepted)");

    const std::string too_deep = std::string(128, '[') + std::string(128, ']');
    EXPECT_EQ(failure_of(strict, too_deep), "recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(failure_of(plain, too_deep), "recursion limit exceeded at line 1 column 128");

    std::string objects;
    for (int i = 0; i < 128; ++i) {
        objects += "{\"a\":";
    }
    // One opening `{"a":` takes 5 bytes, so 127 of them fill 635 and the next brace is byte 636.
    // The objects are left unclosed, which shows that the limit is reported before the missing end
    // is noticed.
    EXPECT_EQ(failure_of(strict, objects), "recursion limit exceeded at line 1 column 636");
    // The budget is given back when a container closes: many siblings at the limit are fine.
    std::string siblings = std::string(126, '[');
    // With 126 arrays open, a sibling takes the 127th level. If closing did not return it, the
    // second sibling would already be refused.
    for (int i = 0; i < 300; ++i) {
        siblings += "[],";
    }
    // The last sibling is added without a comma, since a comma before the closing brackets would
    // be an error of its own.
    siblings += "[]" + std::string(126, ']');
    EXPECT_EQ(failure_of(strict, siblings), "(accepted)");
}

TEST(Reader, DuplicateKeysAreFoundAfterEscapesAndOnlyWithinOneObject) {
    const Malformed rows[] = {
        {"{\"a\":1,\"a\":2}", "duplicate JSON key at line 1 column 10"},
        {"{\"a\":1,\"a\":1}", "duplicate JSON key at line 1 column 10"},
        {"{\"a\":1,\"\\u0061\":2}", "duplicate JSON key at line 1 column 15"},
        {"{\"\\n\":1,\"\\u000a\":2}", "duplicate JSON key at line 1 column 16"},
        {"{\n  \"a\": 1,\n  \"a\": 2\n}", "duplicate JSON key at line 3 column 5"},
        {"[{\"m\":{\"deep\":[{\"k\":1,\"k\":2}]}}]", "duplicate JSON key at line 1 column 25"},
        {"{\"a\":1,\"a\":{\"b\":}}", "duplicate JSON key at line 1 column 10"},
        {"{\"a\":{\"a\":1},\"b\":{\"a\":2}}", "(accepted)"},
        {"[{\"a\":1},{\"a\":1}]", "(accepted)"},
        {"{\"a\":1,\"A\":2,\"a \":3}", "(accepted)"},
    };
    for (const Malformed& row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(failure_of(strict, row.input), row.text);
    }
    // The plain reader keeps the last value instead.
    EXPECT_EQ(parse_json_value("{\"a\":1,\"a\":2}").as_object().at("a"), JsonValue::from_unsigned(2));
}

TEST(Reader, DuplicateKeysAreFoundInObjectsWithManyMembers) {
    // Each member holds an object with its own x and y, so the names seen in the outer object must
    // survive 5000 inner objects being opened and closed, without mixing with theirs.
    std::string text = "{";
    for (int i = 0; i < 5000; ++i) {
        text += "\"k" + std::to_string(i) + "\":{\"x\":1,\"y\":2},";
    }
    const std::string unique = text + "\"last\":0}";
    EXPECT_EQ(failure_of(strict, unique), "(accepted)");
    // The repeated name is written with an escape, so it lives outside the input text.
    const std::string repeated = text + "\"k\\u00342\":0}";
    EXPECT_EQ(failure_of(strict, repeated).substr(0, 18), "duplicate JSON key");
}

// The kind follows from the literal and not from its value: a fraction or exponent gives floating,
// so 1e3 is not an integer. Integers that do not fit 64 bits turn into floating too, as
// 18446744073709551616 does, being one above the unsigned maximum. -0 is floating because an
// integer could not keep its sign.
TEST(Reader, NumbersGetOneOfThreeKinds) {
    struct Row {
        std::string input;
        JsonValue::Kind kind;
        std::string written_back;
    };
    const Row rows[] = {
        {"0", JsonValue::Kind::unsigned_integer, "0"},
        {"18446744073709551615", JsonValue::Kind::unsigned_integer, "18446744073709551615"},
        {"18446744073709551616", JsonValue::Kind::floating, "1.8446744073709552e+19"},
        {"-1", JsonValue::Kind::negative_integer, "-1"},
        {"-9223372036854775808", JsonValue::Kind::negative_integer, "-9223372036854775808"},
        {"-9223372036854775809", JsonValue::Kind::floating, "-9.223372036854776e+18"},
        {"-0", JsonValue::Kind::floating, "-0.0"},
        {"1.0", JsonValue::Kind::floating, "1.0"},
        {"1e3", JsonValue::Kind::floating, "1000.0"},
        {"1E-2", JsonValue::Kind::floating, "0.01"},
        {"1e-400", JsonValue::Kind::floating, "0.0"},
        {"-1e-400", JsonValue::Kind::floating, "-0.0"},
        {"0e999999999999999999999", JsonValue::Kind::floating, "0.0"},
        {"4.9406564584124654e-324", JsonValue::Kind::floating, "5e-324"},
        {"1.7976931348623157e308", JsonValue::Kind::floating, "1.7976931348623157e+308"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        const JsonValue value = parse_json_value(row.input);
        EXPECT_EQ(value.kind(), row.kind);
        std::string written;
        // The value is written back through the accessor for its own kind, so the comparison
        // covers the stored number as well as the kind.
        if (value.kind() == JsonValue::Kind::floating) {
            written = format_double(value.as_double());
        } else if (value.kind() == JsonValue::Kind::unsigned_integer) {
            written = std::to_string(value.as_unsigned());
        } else {
            written = std::to_string(value.as_negative());
        }
        EXPECT_EQ(written, row.written_back);
        EXPECT_EQ(failure_of(strict, row.input), "(accepted)");
    }
    // Comparing with == would not do, because -0.0 equals 0.0; the sign bit tells them apart.
    EXPECT_TRUE(std::signbit(parse_json_value("-0").as_double()));
    // Too large is an error, whereas too small becomes zero, as in the 1e-400 row. This literal
    // lies just above the largest finite double and would round to infinity.
    EXPECT_EQ(failure_of(plain, "1.7976931348623159e308"), "number out of range at line 1 column 22");
}

TEST(Reader, NumbersAreCorrectlyRounded) {
    // Long digit strings right at a rounding boundary: a reading that multiplies a truncated significand
    // by powers of ten lands one unit in the last place away on these.
    const char* inputs[] = {"0.1", "0.3", "2.2250738585072011e-308", "9007199254740993",
                            "1.00000000000000011102230246251565404236316680908203125",
                            "7.038531e-26", "123456789012345678901234567890e-10", "8.98846567431158e307"};
    for (const char* input : inputs) {
        SCOPED_TRACE(input);
        // The comparison is exact, with no tolerance. 9007199254740993 is 2^53 + 1, halfway
        // between two doubles, and rounds to the even one, 9007199254740992. It also shows that
        // to_double converts values held as integers.
        EXPECT_EQ(parse_json_value(input).to_double(), std::strtod(input, nullptr));
    }
}

TEST(Reader, StringsResolveEscapesAndKeepUtf8) {
    EXPECT_EQ(parse_json_value(R"("a\"b\\c\/d\b\f\n\r\t")").as_text(), "a\"b\\c/d\b\f\n\r\t");
    // The surrogate pair becomes one code point: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which
    // takes four bytes in UTF-8.
    EXPECT_EQ(parse_json_value(R"("\u00e9\u20AC\ud83d\ude00")").as_text(), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(parse_json_value("\"\xC3\xA9\xF0\x9F\x98\x80\"").as_text(), "\xC3\xA9\xF0\x9F\x98\x80");
    // The expected string is built by length, since a literal "\0" would convert to an empty
    // string.
    EXPECT_EQ(parse_json_value(R"("\u0000")").as_text(), std::string(1, '\0'));
    // The text form trusts its input to be UTF-8 already; the byte form checks it.
    EXPECT_EQ(parse_json_value("\"\xFF\"", InputForm::text).as_text(), "\xFF");
}

TEST(Reader, SpecialBytesAreFoundAtEveryOffsetOfLongStrings) {
    // Strings are scanned eight bytes at a time; a special byte at any offset must still be seen.
    for (std::size_t at = 0; at < 24; ++at) {
        SCOPED_TRACE(at);
        std::string body(24, 'x');
        body[at] = '\x01';
        // The column is at + 2 because the opening quote comes first and columns start at 1:
        // offset 0 is column 2.
        EXPECT_EQ(failure_of(plain, "\"" + body + "\""),
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                      std::to_string(at + 2));
        body[at] = '\xFF';
        EXPECT_EQ(failure_of(strict, "\"" + body + "\""), "invalid unicode code point at line 1 column " + std::to_string(at + 2));
        // The quote now ends the string early, and the byte after it is the one refused, hence at
        // + 3.
        body[at] = '"';
        EXPECT_EQ(failure_of(plain, "\"" + body + "\""), "trailing characters at line 1 column " + std::to_string(at + 3));
        // The backslash replaces one x and the n is inserted after it, so the pair decodes to a
        // single line feed at index at.
        body[at] = '\\';
        body.insert(at + 1, "n");
        EXPECT_EQ(parse_json_value("\"" + body + "\"").as_text().find('\n'), at);
    }
}

TEST(Reader, SkippingAVeryLongArrayChainDoesNotRecurse) {
    // 127 levels is the budget; a long flat run of containers at that depth exercises the skipper's loop.
    std::string text = std::string(120, '[');
    // An entry opens four levels at most, which on top of the 120 outer arrays makes 124, within
    // the budget. The 10000 entries therefore add length without adding depth.
    for (int i = 0; i < 10000; ++i) {
        text += "[{\"a\":[1,{}]}],";
    }
    text += "0" + std::string(120, ']');
    Reader reader(text, InputForm::bytes);
    reader.skip_value();
    // Being at the end shows that the skip consumed the outer value through its last bracket.
    EXPECT_TRUE(reader.at_end());

    const std::string too_deep = std::string(128, '[');
    Reader broken(too_deep, InputForm::bytes);
    EXPECT_THROW(broken.skip_value(), DecodingError);
}

} // namespace
