/*
 * Pins the JSON form of the editor's records by decoding text, encoding values and checking the
 * results against exact expectations. Helpers build one valid style or document text and then
 * disturb a single member, so a refused decode can be traced to that member. Thrown decoding and
 * encoding errors are reduced to their code, which lets tables compare failures and successes as
 * plain strings. The tests climb from loose EditorJSON values to styles, runs, ranges and
 * contents, and end with whole documents.
 */
#include "app/editor-kit/EditorDocument.h"

#include <gtest/gtest.h>

#include <QString>

#include <cmath>
#include <functional>
#include <optional>
#include <limits>

namespace kivo::editor {
namespace {

// Left without its closing brace so that style() can append members before closing the object. The
// values must stay equal to those of a default EditorStyle, because a later test compares the two.
const char* const kStyle =
    R"({"fontSize":52,"positionX":0.5,"positionY":0.9,"textColor":"FFFFFF","outlineColor":"000000",)"
    R"("outlineWidth":2,"darkBackground":false,"bold":false)";

// `extra` has to bring its own leading comma, as in `,"fontFamily":null`, since it lands directly
// after the last member.
std::string style(const std::string& extra = "") { return std::string(kStyle) + extra + "}"; }

// The default style's text with one member replaced, or removed when `value` is empty.
std::string styleWith(const char* key, std::optional<Json> value) {
    Json j = records::parse(style());
    // A Json(nullptr) is a present value and writes null; only nullopt erases the key. That
    // difference is what separates value_not_found from key_not_found in the tests below.
    if (value)
        j[key] = *value;
    else
        j.erase(key);
    return j.dump();
}

// Gives a complete document text, optionally without the top-level member `drop` or with an
// additional member `extra` set to 1. The change is made on parsed JSON, so the commas stay valid
// whichever member goes.
std::string documentText(const std::string& drop = "", const std::string& extra = "") {
    Json j = records::parse(R"({"format":"com.halvorine.editor-project","schemaVersion":1,"minimumReaderVersion":1,
        "requiredCapabilities":["source-overrides.v1","subtitles.v1"],"projectId":"P","name":"N",
        "media":{"id":"m","relativePath":"a.mp4","fingerprint":"f","durationMs":1000},"sequenceId":"S",
        "tracks":{"t1":{"name":"T","role":"source","hidden":false,"locked":false,"style":)" +
                       style() + R"(}},"trackOrder":["t1"],
        "clips":{"c1":{"trackId":"t1","content":{"kind":"manual","text":"Hi","range":{"startMs":0,"endMs":10}}}},
        "linkTiming":true,"sourceTombstones":["x","x","y"],"metadata":{"k":[1,"a",null]}})");
    if (!drop.empty())
        j.erase(drop);
    if (!extra.empty())
        j[extra] = 1;
    return j.dump();
}

// "none" means the body returned normally. Only the two record error types are turned into codes;
// another exception passes through and fails the calling test.
std::string codeOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const records::DecodingError& error) {
        return error.code();
    } catch (const records::EncodingError& error) {
        return error.code();
    }
    return "none";
}

// Whole numbers try signed 64-bit first, then unsigned, then double, whatever their spelling. So
// 52.0 reads as integer 52 and -0.0 as integer 0, while 9223372036854775808, one above the signed
// maximum, becomes uinteger. 1e300 is whole too but fits neither integer form, so it stays a
// number.
TEST(EditorJSONRead, EachFormReadsAsTheFirstCaseThatFits) {
    struct Case {
        const char* text;
        EditorJSON expected;
    };
    const Case cases[] = {
        {"true", EditorJSON::boolean(true)},
        {"false", EditorJSON::boolean(false)},
        {"1", EditorJSON::integer(1)},
        {"-7", EditorJSON::integer(-7)},
        {"52.0", EditorJSON::integer(52)},
        {"-0.0", EditorJSON::integer(0)},
        {"9223372036854775807", EditorJSON::integer(std::numeric_limits<std::int64_t>::max())},
        {"9223372036854775808", EditorJSON::uinteger(9223372036854775808ull)},
        {"18446744073709551615", EditorJSON::uinteger(std::numeric_limits<std::uint64_t>::max())},
        {"1.5", EditorJSON::number(1.5)},
        {"1e300", EditorJSON::number(1e300)},
        {"\"1\"", EditorJSON::string("1")},
        {"[]", EditorJSON::array({})},
        {"{}", EditorJSON::object({})},
        {"null", EditorJSON::null()},
        {R"({"a":[1,2.5,{"b":null}]})",
         EditorJSON::object({{"a", EditorJSON::array({EditorJSON::integer(1), EditorJSON::number(2.5),
                                                      EditorJSON::object({{"b", EditorJSON::null()}})})}})},
    };
    for (const auto& c : cases) {
        // Adds the row's text to a failure message, as all rows share the same expectation.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decode<EditorJSON>(c.text), c.expected);
    }
}

// A whole double does not survive a round trip as the same case: number(2.0) writes "2", which
// reads back as integer(2), and those two compare unequal. Object members come out sorted by key,
// so z and a are written as a, z.
TEST(EditorJSONWrite, CasesWriteTheirJsonFormAndWholeDoublesLoseTheFraction) {
    struct Case {
        EditorJSON value;
        const char* text;
    };
    const Case cases[] = {
        {EditorJSON::number(2.0), "2"},
        {EditorJSON::number(-3.0), "-3"},
        {EditorJSON::number(1.5), "1.5"},
        {EditorJSON::integer(-1), "-1"},
        {EditorJSON::uinteger(18446744073709551615ull), "18446744073709551615"},
        {EditorJSON::null(), "null"},
        {EditorJSON::boolean(true), "true"},
        {EditorJSON::string("a\"b"), R"("a\"b")"},
        {EditorJSON::object({{"z", EditorJSON::integer(1)}, {"a", EditorJSON::null()}}), R"({"a":null,"z":1})"},
        {EditorJSON::array({EditorJSON::number(0.0), EditorJSON::string("x")}), R"([0,"x"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(encode(c.value), c.text);
    }
}

// JSON has no spelling for NaN or infinity, so encoding has to throw. The nested value shows that
// the check also reaches inside arrays and objects.
TEST(EditorJSONWrite, NonFiniteNumbersAreRefusedAnywhere) {
    const double values[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
    for (double v : values) {
        EXPECT_EQ(codeOf([&] { encode(EditorJSON::number(v)); }), "invalid_value");
        EXPECT_EQ(codeOf([&] { encode(EditorJSON::array({EditorJSON::object({{"x", EditorJSON::number(v)}})})); }),
                  "invalid_value");
    }
    // A NaN in a typed record's own member is refused with the same code as one held in an
    // EditorJSON value.
    EditorStyle nanStyle;
    nanStyle.fontSize = std::nan("");
    EXPECT_EQ(codeOf([&] { encode(nanStyle); }), "invalid_value");
}

// Equality never converts between cases, so 1 as integer, uinteger and number are three different
// values. Within number the usual double rules apply: NaN differs even from itself, and 0.0 equals
// -0.0.
TEST(EditorJSONEquality, CaseAndPayloadMustBothMatch) {
    EXPECT_NE(EditorJSON::integer(1), EditorJSON::uinteger(1));
    EXPECT_NE(EditorJSON::integer(1), EditorJSON::number(1.0));
    EXPECT_NE(EditorJSON::null(), EditorJSON::boolean(false));
    EXPECT_EQ(EditorJSON::null(), EditorJSON::null());
    EXPECT_NE(EditorJSON::number(std::nan("")), EditorJSON::number(std::nan("")));
    EXPECT_EQ(EditorJSON::number(0.0), EditorJSON::number(-0.0));
}

// A missing required member, a null in its place, a wrong JSON type and a value that does not fit
// each have their own code; unparsable text shares data_corrupted with the last. The limits are
// tested from both sides: generation 4294967295 is accepted and 4294967296 refused. A 0 does not
// pass for false.
TEST(EditorRecordRead, RequiredAndOptionalMembers) {
    struct Case {
        std::string name;
        std::function<void()> read;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"style without bold", [] { decode<EditorStyle>(styleWith("bold", std::nullopt)); }, "key_not_found"},
        {"style with null bold", [] { decode<EditorStyle>(styleWith("bold", Json(nullptr))); }, "value_not_found"},
        {"style with a number for a boolean", [] { decode<EditorStyle>(styleWith("darkBackground", Json(0))); },
         "type_mismatch"},
        {"style with a string font size", [] { decode<EditorStyle>(styleWith("fontSize", Json("52"))); },
         "type_mismatch"},
        {"generation above 32 bits",
         [] { decode<EditorSourceRun>(R"({"targetTrackIds":[],"generation":4294967296,"checkpoint":0,"cues":{}})"); },
         "data_corrupted"},
        {"negative checkpoint",
         [] { decode<EditorSourceRun>(R"({"targetTrackIds":[],"generation":1,"checkpoint":-1,"cues":{}})"); },
         "data_corrupted"},
        {"fractional milliseconds", [] { decode<EditorRange>(R"({"startMs":1.5,"endMs":2})"); }, "data_corrupted"},
        {"range that is an array", [] { decode<EditorRange>("[1,2]"); }, "type_mismatch"},
        {"corrupt text", [] { decode<EditorRange>(R"({"startMs":1,)"); }, "data_corrupted"},
        {"largest checkpoint",
         [] { decode<EditorSourceRun>(R"({"targetTrackIds":[],"generation":4294967295,"checkpoint":18446744073709551615,"cues":{}})"); },
         "none"},
        {"whole-number double milliseconds", [] { decode<EditorRange>(R"({"startMs":1.0,"endMs":2e3})"); }, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(codeOf(c.read), c.code);
    }
    // The table only proves that this text does not throw; here the values are checked too, 2e3
    // arriving as 2000.
    EXPECT_EQ(decode<EditorRange>(R"({"startMs":1.0,"endMs":2e3})"), (EditorRange{1, 2000}));
}

// Unlike bold, fontFamily may be null. Both spellings read as an empty optional, so a null in the
// input turns into absence once the style is encoded again.
TEST(EditorRecordRead, MissingOrNullFontFamilyIsAbsentAndIsNotWrittenBack) {
    for (const std::string& text : {style(), style(",\"fontFamily\":null")}) {
        const auto read = decode<EditorStyle>(text);
        EXPECT_FALSE(read.fontFamily.has_value());
        EXPECT_EQ(read, EditorStyle());
        EXPECT_FALSE(records::parse(encode(read)).contains("fontFamily"));
    }
    // The literal fixes the exact bytes: keys in sorted order, 52 without a fraction and no
    // fontFamily member.
    EXPECT_EQ(encode(EditorStyle()),
              R"({"bold":false,"darkBackground":false,"fontSize":52,"outlineColor":"000000","outlineWidth":2,)"
              R"("positionX":0.5,"positionY":0.9,"textColor":"FFFFFF"})");
}

TEST(EditorRecordRead, DocumentNeedsAllFourteenMembersAndDropsUnknownOnes) {
    const auto document = decode<EditorDocument>(documentText("", "extra"));
    // The text lists "x" twice; reading into a set collapses the repeat.
    EXPECT_EQ(document.sourceTombstones, (std::set<std::string>{"x", "y"}));
    EXPECT_EQ(document.metadata.at("k"),
              EditorJSON::array({EditorJSON::integer(1), EditorJSON::string("a"), EditorJSON::null()}));
    // Unknown top-level members are dropped without an error, so reading and rewriting a document
    // loses them. Free-form data survives under metadata, where even null is kept.
    EXPECT_FALSE(records::parse(encode(document)).contains("extra"));
    EXPECT_EQ(decode<EditorDocument>(encode(document)), document);

    // A further required member has to join both this list and documentText(), or every decode of
    // that text fails.
    for (const char* member : {"format", "schemaVersion", "minimumReaderVersion", "requiredCapabilities", "projectId",
                               "name", "media", "sequenceId", "tracks", "trackOrder", "clips", "linkTiming",
                               "sourceTombstones", "metadata"}) {
        SCOPED_TRACE(member);
        EXPECT_EQ(codeOf([&] { decode<EditorDocument>(documentText(member)); }), "key_not_found");
    }
}

TEST(EditorContentCoding, SourceAndManualWriteOnlyTheirMembers) {
    const auto source = decode<EditorContent>(R"({"kind":"source","runId":"r","generation":3,"cueId":"q"})");
    EXPECT_EQ(source.generation, 3u);
    // Members that belong to other kinds stay empty after reading, and the encoder omits them
    // instead of writing null.
    EXPECT_FALSE(source.text || source.range || source.textOverride || source.timingOverride);
    EXPECT_EQ(encode(source), R"({"cueId":"q","generation":3,"kind":"source","runId":"r"})");

    EXPECT_EQ(encode(EditorContent::manual("Hi", {0, 1500})),
              R"({"kind":"manual","range":{"endMs":1500,"startMs":0},"text":"Hi"})");
}

// Capabilities are a list, so swapping two entries makes documents unequal. Tombstones are a set,
// so insertion order has no effect.
TEST(EditorDocumentValue, EqualityFollowsListsSetsAndFreshSequenceIds) {
    auto a = decode<EditorDocument>(documentText());
    auto b = a;
    std::swap(b.requiredCapabilities[0], b.requiredCapabilities[1]);
    EXPECT_NE(a, b);

    // Undoes the swap above, so that only the tombstones are rebuilt in this comparison.
    b = a;
    b.sourceTombstones.clear();
    b.sourceTombstones.insert("y");
    b.sourceTombstones.insert("x");
    EXPECT_EQ(a, b);

    // Each construction makes its own sequenceId, so two documents built from identical arguments
    // are unequal; only a copy or a decoded encoding compares equal.
    const EditorMedia media("m", "a.mp4", "f", 10);
    const EditorDocument first("P", "N", media);
    const EditorDocument second("P", "N", media);
    EXPECT_NE(first.sequenceId, second.sequenceId);
    EXPECT_NE(first, second);
    EXPECT_EQ(first.format, "com.halvorine.editor-project");
    EXPECT_EQ(first.requiredCapabilities, (std::vector<std::string>{"source-overrides.v1", "subtitles.v1"}));
    EXPECT_TRUE(first.linkTiming);
    EXPECT_EQ(first.sequenceId.size(), 36u);
    // Comparing the id with its upper-cased self lets digits and hyphens through and fails on a
    // lower-case letter.
    EXPECT_EQ(first.sequenceId, QString::fromStdString(first.sequenceId).toUpper().toStdString());
}

} // namespace
} // namespace kivo::editor
