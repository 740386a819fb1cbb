/*
 * Pins down what decoding accepts and the exact wording and column of its failures. The document
 * tests go through Project::decode, where size, syntax, header and record are checked in turn. The
 * record tests feed the same JSON to three decoders, one reading text directly, one reading a
 * buffered value and one reading a parsed value, and compare the outcomes, which differ on purpose
 * in places. Helpers at the top turn a decode into its failure text, so a table row can state the
 * result as a string.
 */
#include "Fixtures.h"

#include "editor_core/json/DecodingError.h"
#include "editor_core/json/Record.h"
#include "editor_core/model/Decode.h"
#include "editor_core/model/Encode.h"
#include "editor_core/model/Error.h"
#include "editor_core/model/Validate.h"

#include <gtest/gtest.h>

namespace editor_core::model {
namespace {

using namespace testing;

// Catches DecodingError alone, so an exception of another type escapes and fails the test. A
// decode that succeeds yields the marker <decoded>, which lets one string comparison cover both
// outcomes.
template <class F>
std::string failure(F&& decode) {
    try {
        decode();
    } catch (const json::DecodingError& error) {
        return error.text();
    }
    return "<decoded>";
}

// The three forms of one record decoder, each over the JSON text of a value.
template <class Read>
auto direct(Read read, std::string_view text) {
    return json::decode_whole(text, json::InputForm::bytes, read);
}
// Reads a single value and does not look at what follows it, so this helper does not report
// trailing text.
BufferedValue held(std::string_view text) {
    json::Reader reader(text, json::InputForm::bytes);
    return read_buffered_value(reader);
}
json::JsonValue parsed(std::string_view text) { return json::parse_json_value(text); }

// Columns count from 1 and the line is fixed, so this suits JSON texts without line breaks.
std::string column(std::string_view text, std::size_t column) {
    (void)text;
    return " at line 1 column " + std::to_string(column);
}

// Replaces the first occurrence only. When nothing matches, the expectation names the missing
// text, and the replace call then throws std::out_of_range instead of letting the test go on with
// an unchanged text.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// --- The document road ------------------------------------------------------------------------------------

struct DocumentCase {
    const char* name;
    std::string text;
    ErrorKind kind;
    std::string message; // empty: decodes
};

// Several rows break two rules at once to show which check comes first. The oversized text is also
// malformed and must fail on size; the text with format x has a trailing comma and must fail on
// syntax; the document with schema 2 has an undeclared member and must fail on its version.
TEST(ProjectDecode, ChecksSizeSyntaxHeaderThenRecord) {
    const std::string doc = serialize(sampleProject());
    // The nine characters of "clips":{ are skipped, so the index points just inside the brace and
    // a member can be inserted in front of the first clip.
    const std::size_t clipsAt = doc.find(R"("clips":{)") + 9;
    const std::string repeatedClip = doc.substr(0, clipsAt) + R"("c1":1,)" + doc.substr(clipsAt);
    // Finds the second "c1" by searching from one past the first. Adding 4 to its index gives the
    // column of its closing quote, because columns count from 1.
    const std::size_t repeatAt = repeatedClip.find(R"("c1")", repeatedClip.find(R"("c1")") + 1) + 4;
    const std::string kindZero = replaced(doc, R"("kind":"manual")", R"("kind":0)");
    // The 5 sits in a content record, whose members are buffered, so the row below expects the
    // position at the end of the content and not at the number.
    const std::string textFive = replaced(doc, R"("text":"Hi")", R"("text":5)");

    // Where a row removes a member, the expected column is the length of the shortened document,
    // that is its closing brace: a missing member is known only there. The 25 and 30 taken from
    // doc.size() are the lengths of the removed texts. In the array row the header takes three
    // elements, so the fourth, at column 37, counts as trailing.
    const DocumentCase cases[] = {
        {"exactly the size bound", doc + std::string(max_document_bytes - doc.size(), ' '), ErrorKind::invalid_project, ""},
        {"one byte over the bound, malformed too", "{" + std::string(max_document_bytes, ' '), ErrorKind::resource_limit,
         "resource limit: document bytes"},
        {"repeated clip id fails the pre-pass", repeatedClip, ErrorKind::invalid_project_json,
         "JSON: duplicate JSON key" + column(repeatedClip, repeatAt)},
        {"second value after the document", doc + " {}", ErrorKind::invalid_project_json,
         "JSON: trailing characters" + column(doc, doc.size() + 2)},
        {"malformed text of another format fails the pre-pass", R"({"format":"x",})", ErrorKind::invalid_project_json,
         "JSON: trailing comma" + column("", 15)},
        {"array form fails at the header", R"(["com.halvorine.editor-project",1,1,[],"p"])", ErrorKind::invalid_project_json,
         "JSON: trailing characters" + column("", 37)},
        {"other schema, with members this version lacks",
         replaced(replaced(doc, R"("schemaVersion":1)", R"("schemaVersion":2)"), R"("linkTiming":true)", R"("linkTiming":true,"layers":[1])"),
         ErrorKind::unsupported_format, "unsupported document version or format"},
        {"other format", replaced(doc, "com.halvorine.editor-project", "com.halvorine.editor-project2"),
         ErrorKind::unsupported_format, "unsupported document version or format"},
        {"reader version 2", replaced(doc, R"("minimumReaderVersion":1)", R"("minimumReaderVersion":2)"),
         ErrorKind::unsupported_format, "unsupported document version or format"},
        {"format of the wrong type fails at the header", replaced(doc, R"("com.halvorine.editor-project")", "1"),
         ErrorKind::invalid_project_json, "JSON: invalid type: integer `1`, expected a string" + column("", 11)},
        {"header member missing", replaced(doc, R"("minimumReaderVersion":1,)", ""), ErrorKind::invalid_project_json,
         "JSON: missing field `minimumReaderVersion`" + column("", doc.size() - 25)},
        {"undeclared top-level member", "{\"notes\":1," + doc.substr(1), ErrorKind::invalid_project_json,
         "JSON: unknown field `notes`, expected one of `format`, `schemaVersion`, `minimumReaderVersion`, "
         "`requiredCapabilities`, `projectId`, `name`, `media`, `sequenceId`, `tracks`, `trackOrder`, `clips`, "
         "`linkTiming`, `sourceTombstones`, `metadata`" + column("", 8)},
        {"tombstones left out", replaced(doc, R"("sourceTombstones":["x-tomb"],)", ""), ErrorKind::invalid_project_json,
         "JSON: missing field `sourceTombstones`" + column("", doc.size() - 30)},
        {"content kind as a number", kindZero, ErrorKind::invalid_project_json,
         "JSON: invalid type: integer `0`, expected variant identifier" + column("", kindZero.find(R"("kind":0)") + 8)},
        {"failure inside content placed after the content", textFive, ErrorKind::invalid_project_json,
         "JSON: invalid type: integer `5`, expected a string" +
             column("", textFive.find(R"(,"style":null,"timingGroup":null},"c2")"))},
        {"invalid UTF-8 in a string", replaced(doc, "Demo", "De\xffmo"), ErrorKind::invalid_project_json,
         "JSON: invalid unicode code point" + column("", doc.find("Demo") + 3)},
    };
    // Catches Error alone, so a DecodingError that decode failed to convert would escape and fail
    // the test. For rows with an empty message the kind is not compared unless an error is thrown.
    for (const DocumentCase& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const Project project = Project::decode(c.text);
            EXPECT_TRUE(c.message.empty()) << "decoded, expected " << c.message;
            EXPECT_EQ(project, sampleProject());
        } catch (const Error& error) {
            EXPECT_EQ(error.kind(), c.kind) << error.what();
            EXPECT_EQ(error.message(), c.message);
        }
    }
}

// The capabilities form a set, so naming one twice decodes to a single entry. The other one is
// then missing, which decode accepts and validate refuses.
TEST(ProjectDecode, CapabilitiesAreLeftToValidation) {
    const std::string doc = replaced(serialize(sampleProject()), R"(["source-overrides.v1","subtitles.v1"])",
                                     R"(["source-overrides.v1","source-overrides.v1"])");
    const Project project = Project::decode(doc);
    EXPECT_EQ(project.requiredCapabilities, (TextSet{"source-overrides.v1"}));
    try {
        project.validate(sampleSources());
        ADD_FAILURE() << "validated";
    } catch (const Error& error) {
        EXPECT_EQ(error.message(), "invalid project or command: missing required capability");
    }
}

TEST(HeaderDecode, ReadsThreeMembersAndPassesOverTheRest) {
    // The three members come in an unusual order, between unknown ones. x appears twice and holds
    // nested values, which shows that undeclared members may repeat and are passed over whole.
    const Header header = Header::from_json(
        R"({"x":1,"x":[{"y":[1e300,-0]}],"minimumReaderVersion":1,"format":"f","z":{"a":null},"schemaVersion":7})");
    EXPECT_EQ(header, (Header{"f", 7, 1}));
    // A declared member may not repeat, even though unknown ones may. Column 40 is the closing
    // quote of the second name.
    EXPECT_EQ(failure([] { Header::from_json(R"({"format":"f","schemaVersion":1,"format":"g","minimumReaderVersion":1})"); }),
              "duplicate field `format`" + column("", 40));
    // Two members are missing, and the one reported is format. Column 19 is the closing brace.
    EXPECT_EQ(failure([] { Header::from_json(R"({"schemaVersion":1})"); }), "missing field `format`" + column("", 19));
    // An array of exactly three elements is a valid header; the document test above shows that a
    // fourth is not.
    EXPECT_EQ(failure([] { Header::from_json(R"(["f",1,1])"); }), "<decoded>");
}

// --- Records in three forms ---------------------------------------------------------------------------------

struct FormCase {
    const char* name;
    std::string text;
    std::string direct;   // "<decoded>" when it decodes
    // Holds <n/a> in rows whose text cannot serve this form; the tests look for that marker and
    // run the remaining forms only.
    std::string buffered;
    std::string parsed;
};

// Runs one text through all three decoders. The buffered decoder takes its value by reference and
// may move parts out of it, so the value is built afresh inside the lambda. Positions are expected
// from the direct form alone, since values in memory no longer know where they stood.
template <class Direct, class Buffered, class Parsed>
void checkForms(const FormCase& c, Direct readDirect, Buffered fromBuffered, Parsed fromParsed) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure([&] { direct(readDirect, c.text); }), c.direct);
    EXPECT_EQ(failure([&] {
                  BufferedValue value = held(c.text);
                  fromBuffered(value);
              }),
              c.buffered);
    EXPECT_EQ(failure([&] { fromParsed(parsed(c.text)); }), c.parsed);
}

TEST(RecordForms, SurplusArrayElementsFailThreeWays) {
    // The clip has four members. A fifth makes the direct form stop at column 37, where the
    // surplus element starts, without counting further. The buffered form knows the full length
    // and says 5 against 4, and the parsed form words its complaint in its own way. Too few
    // elements read alike in all three, apart from the position.
    const FormCase clips[] = {
        {"clip of five elements", R"(["t",["manual","x",[0,1]],null,null,1])", "trailing characters" + column("", 37),
         "invalid length 5, expected 4 elements in sequence", "invalid length 5, expected fewer elements in array"},
        {"clip of four elements", R"(["t",["manual","x",[0,1]],null,null])", "<decoded>", "<decoded>", "<decoded>"},
        {"clip of two elements", R"(["t",["manual","x",[0,1]]])",
         "invalid length 2, expected struct Clip with 4 elements" + column("", 26),
         "invalid length 2, expected struct Clip with 4 elements", "invalid length 2, expected struct Clip with 4 elements"},
        {"comma before the bracket", R"(["t",["manual","x",[0,1]],null,null,])", "trailing comma" + column("", 37),
         "<n/a>", "<n/a>"},
    };
    for (const auto& c : clips) {
        // A comma before the bracket is a syntax error, so there is no value to hand to the other
        // two forms.
        if (c.buffered == "<n/a>") {
            EXPECT_EQ(failure([&] { direct(read_clip, c.text); }), c.direct);
            continue;
        }
        checkForms(c, read_clip, clip_from_buffered, clip_from_json_value);
    }
    // The same three wordings are expected of a record with two members, so they do not depend on
    // the clip.
    checkForms({"time range of three", "[1,2,3]", "trailing characters" + column("", 6),
                "invalid length 3, expected 2 elements in sequence", "invalid length 3, expected fewer elements in array"},
               read_time_range, time_range_from_buffered, time_range_from_json_value);
    // The members of a content are held in every form, so its surplus is always counted in sequence.
    checkForms({"manual content with a surplus member", R"(["manual","x",[0,1],5])",
                "invalid length 3, expected 2 elements in sequence" + column("", 22),
                "invalid length 3, expected 2 elements in sequence", "invalid length 3, expected 2 elements in sequence"},
               read_content, content_from_buffered, content_from_json_value);
}

TEST(RecordForms, KindNumbersOnlyWhereHeldBelowATaggedRecord) {
    // Numbers as kinds are taken by the buffered form alone: 0 selects manual and 1 selects
    // source. There 2 is an invalid value, being an index past the last kind, while in the other
    // forms it has the wrong type from the start. A negative number, a float and a name in the
    // wrong case fail in all three.
    const FormCase cases[] = {
        {"kind 0", R"({"kind":0,"text":"x","range":[0,1]})",
         "invalid type: integer `0`, expected variant identifier" + column("", 9), "<decoded>",
         "invalid type: integer `0`, expected variant identifier"},
        {"kind 1", R"([1,"r",3,"c",null,null])", "invalid type: integer `1`, expected variant identifier" + column("", 2),
         "<decoded>", "invalid type: integer `1`, expected variant identifier"},
        {"kind 2", R"({"kind":2})", "invalid type: integer `2`, expected variant identifier" + column("", 9),
         "invalid value: integer `2`, expected variant index 0 <= i < 2",
         "invalid type: integer `2`, expected variant identifier"},
        {"kind -1", R"({"kind":-1})", "invalid type: integer `-1`, expected variant identifier" + column("", 10),
         "invalid type: integer `-1`, expected variant identifier", "invalid type: integer `-1`, expected variant identifier"},
        {"kind 0.0", R"({"kind":0.0})", "invalid type: floating point `0.0`, expected variant identifier" + column("", 11),
         "invalid type: floating point `0.0`, expected variant identifier",
         "invalid type: floating point `0.0`, expected variant identifier"},
        {"kind Manual", R"({"kind":"Manual"})", "unknown variant `Manual`, expected `manual` or `source`" + column("", 16),
         "unknown variant `Manual`, expected `manual` or `source`", "unknown variant `Manual`, expected `manual` or `source`"},
    };
    for (const auto& c : cases)
        checkForms(c, read_content, content_from_buffered, content_from_json_value);

    // The kind stands in the middle here, so members on both sides of it must reach the decoded
    // content.
    BufferedValue zero = held(R"({"range":{"startMs":0,"endMs":1},"kind":0,"text":"x"})");
    EXPECT_EQ(content_from_buffered(zero), Content(ManualContent{"x", {0, 1}}));
    // A kind on its own reads as its index, so source is 1, but giving the index itself is
    // refused.
    EXPECT_EQ(read_content_kind_from_value(parsed(R"("source")")), 1);
    EXPECT_EQ(failure([] { read_content_kind_from_value(parsed("1")); }), "invalid type: integer `1`, expected variant identifier");
}

TEST(RecordForms, ContentShapes) {
    // Lengths leave out the kind: ["source","r",3,"c"] counts as 3, and 5 are needed because an
    // array must spell out both overrides, if only as null. A repeated kind fails on the spot, at
    // column 23, while a repeated text is found only when the whole content has been read, at its
    // closing brace in column 53. The generation 4294967296 is one more than a u32 can hold.
    const FormCase cases[] = {
        {"kind in the middle", R"({"text":"x","kind":"manual","range":{"startMs":0,"endMs":1}})", "<decoded>", "<decoded>", "<decoded>"},
        {"source without overrides", R"(["source","r",3,"c",null,null])", "<decoded>", "<decoded>", "<decoded>"},
        {"source without its optional elements", R"(["source","r",3,"c"])",
         "invalid length 3, expected struct variant Content::Source with 5 elements" + column("", 20),
         "invalid length 3, expected struct variant Content::Source with 5 elements",
         "invalid length 3, expected struct variant Content::Source with 5 elements"},
        {"a string", R"("manual")", "invalid type: string \"manual\", expected internally tagged enum Content" + column("", 8),
         "invalid type: string \"manual\", expected internally tagged enum Content",
         "invalid type: string \"manual\", expected internally tagged enum Content"},
        {"empty object", "{}", "missing field `kind`" + column("", 2), "missing field `kind`", "missing field `kind`"},
        {"empty array", "[]", "missing field `kind`" + column("", 2), "missing field `kind`", "missing field `kind`"},
        {"kind twice", R"({"kind":"manual","kind":"manual"})", "duplicate field `kind`" + column("", 23),
         "duplicate field `kind`", "<n/a>"},
        {"member of the other kind", R"({"kind":"source","runId":"r","generation":1,"cueId":"c","text":"x"})",
         "unknown field `text`, expected one of `runId`, `generation`, `cueId`, `textOverride`, `timingOverride`" + column("", 67),
         "unknown field `text`, expected one of `runId`, `generation`, `cueId`, `textOverride`, `timingOverride`",
         "unknown field `text`, expected one of `runId`, `generation`, `cueId`, `textOverride`, `timingOverride`"},
        {"repeated held member", R"({"kind":"manual","text":"a","text":"b","range":[0,1]})", "duplicate field `text`" + column("", 53),
         "duplicate field `text`", "<n/a>"},
        {"missing range", R"({"kind":"manual","text":"x"})", "missing field `range`" + column("", 28), "missing field `range`",
         "missing field `range`"},
        {"generation over u32", R"(["source","r",4294967296,"c",null,null])",
         "invalid value: integer `4294967296`, expected u32" + column("", 39), "invalid value: integer `4294967296`, expected u32",
         "invalid value: integer `4294967296`, expected u32"},
        {"generation as float", R"(["source","r",3.0,"c",null,null])", "invalid type: floating point `3.0`, expected u32" + column("", 32),
         "invalid type: floating point `3.0`, expected u32", "invalid type: floating point `3.0`, expected u32"},
        {"start as float", R"(["manual","x",{"startMs":1.5,"endMs":2}])", "invalid type: floating point `1.5`, expected i64" + column("", 40),
         "invalid type: floating point `1.5`, expected i64", "invalid type: floating point `1.5`, expected i64"},
    };
    for (const auto& c : cases) {
        if (c.parsed == "<n/a>") { // a parsed object cannot repeat a name
            // The two remaining forms are checked by hand, without checkForms, which would also
            // run the parsed one.
            EXPECT_EQ(failure([&] { direct(read_content, c.text); }), c.direct) << c.name;
            BufferedValue value = held(c.text);
            EXPECT_EQ(failure([&] { content_from_buffered(value); }), c.buffered) << c.name;
            continue;
        }
        checkForms(c, read_content, content_from_buffered, content_from_json_value);
    }
    // A null override reads as no override at all.
    EXPECT_EQ(direct(read_content, R"(["source","r",3,"c",null,null])"), Content(SourceContent{"r", 3, "c", std::nullopt, std::nullopt}));
}

TEST(RecordForms, HeldFailuresArePlacedWhereTheHoldingRecordStops) {
    const struct {
        const char* text;
        // The column expected of the direct form. In the first text the faulty 5 stands at column
        // 50, but the failure is reported at 66, because the content is decoded after it has been
        // read in full.
        std::size_t column;
    } cases[] = {
        // Content last: at the clip's closing brace.
        {R"({"trackId":"t","content":{"kind":"manual","text":5,"range":[0,1]}})", 66},
        // Content followed by blanks and another member: after the blanks, before the comma.
        {R"({"content":{"kind":"manual","text":5,"range":[0,1]}  ,"trackId":"t"})", 53},
        // Array form: past the following comma and the blanks after it.
        {R"(["t",["manual",5,[0,1]], null, null])", 25},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure([&] { direct(read_clip, c.text); }), "invalid type: integer `5`, expected a string" + column("", c.column))
            << c.text;
}

TEST(RecordForms, TrackRoleInItsThreeForms) {
    // A role is a plain string or an object with a single member whose value is null. The forms
    // part on {"custom":{}}: the buffered one takes the empty object for null, the others refuse
    // it. Its column is 10, before the brace, while the 1 in {"source":1} is reported at 11, after
    // the digit has been read.
    const FormCase cases[] = {
        {"string", R"("translation")", "<decoded>", "<decoded>", "<decoded>"},
        {"unit object", R"({"custom":null})", "<decoded>", "<decoded>", "<decoded>"},
        {"empty object as unit", R"({"custom":{}})", "invalid type: map, expected unit" + column("", 10), "<decoded>",
         "invalid type: map, expected unit"},
        {"two members", R"({"custom":null,"source":null})", "expected value" + column("", 15),
         "invalid value: map, expected map with a single key", "invalid value: map, expected map with a single key"},
        {"no member", "{}", "expected value" + column("", 2), "invalid value: map, expected map with a single key",
         "invalid value: map, expected map with a single key"},
        {"a number", "2", "expected value" + column("", 1), "invalid type: integer `2`, expected string or map",
         "invalid type: integer `2`, expected string or map"},
        {"unit not null", R"({"source":1})", "invalid type: integer `1`, expected unit" + column("", 11),
         "invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit"},
        {"case matters", R"("Custom")", "unknown variant `Custom`, expected one of `source`, `translation`, `custom`" + column("", 8),
         "unknown variant `Custom`, expected one of `source`, `translation`, `custom`",
         "unknown variant `Custom`, expected one of `source`, `translation`, `custom`"},
        {"unknown member name", R"({"Source":null})", "unknown variant `Source`, expected one of `source`, `translation`, `custom`" + column("", 9),
         "unknown variant `Source`, expected one of `source`, `translation`, `custom`",
         "unknown variant `Source`, expected one of `source`, `translation`, `custom`"},
    };
    for (const auto& c : cases)
        checkForms(c, read_track_role, track_role_from_buffered, track_role_from_json_value);
    // Beyond not failing, the empty object must give the very role that its name says.
    BufferedValue unit = held(R"({"custom":{}})");
    EXPECT_EQ(track_role_from_buffered(unit), TrackRole::custom);
}

TEST(RecordForms, MembersPresenceAndNumbers) {
    // Rows are made by cutting members out of this text, so the expected columns follow from its
    // length: ,"bold":false has 13 characters, which puts the closing brace at style.size() - 13.
    const std::string style = std::string(defaultStyleText);
    // Each row carries its own lambda, because the rows decode different record types. A row that
    // expects <decoded> can compare the value inside the lambda as well.
    struct Direct {
        const char* name;
        std::function<void()> decode;
        std::string expected;
    } cases[] = {
        {"style without bold", [&] { direct(read_style, replaced(style, R"(,"bold":false)", "")); }, "missing field `bold`" + column("", style.size() - 13)},
        {"style without font family",
         [&] { EXPECT_EQ(direct(read_style, replaced(style, R"("fontFamily":null,)", "")), Style{}); }, "<decoded>"},
        {"track without style",
         [] { direct(read_track, R"({"name":"n","role":"source","hidden":false,"locked":false})"); }, "missing field `style`" + column("", 58)},
        {"duration as float", [] { direct(read_media_asset, R"(["m","a","f",1.5])"); },
         "invalid type: floating point `1.5`, expected i64" + column("", 16)},
        {"run generation over u32", [] { direct(read_source_run, R"([[],4294967296,0,{}])"); },
         "invalid value: integer `4294967296`, expected u32" + column("", 14)},
        {"run checkpoint negative", [] { direct(read_source_run, R"([[],1,-1,{}])"); },
         "invalid value: integer `-1`, expected u64" + column("", 8)},
        {"time range member start", [] { direct(read_time_range, R"({"start":1})"); },
         "unknown field `start`, expected `startMs` or `endMs`" + column("", 8)},
        {"cue member text", [] { direct(read_source_cue, R"({"text":{}})"); }, "unknown field `text`, expected `range` or `texts`" + column("", 7)},
        {"tracks as an array", [&] { Project::from_json(replaced(serialize(sampleProject()), R"("tracks":{"B")", R"("tracks":[],"x":{"B")")); },
         "invalid type: sequence, expected a map" + column("", serialize(sampleProject()).find(R"("tracks")") + 9)},
        {"hidden as a string", [] { direct(read_track, R"({"name":"n","role":"source","hidden":"ye\"s","locked":false})"); },
         "invalid type: string \"ye\\\"s\", expected a boolean" + column("", 44)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure(c.decode), c.expected) << c.name;

    // A whole number is accepted where a float is expected, in the buffered form and in the direct
    // one.
    BufferedValue fontSize40 = held(replaced(style, "52.0", "40"));
    EXPECT_EQ(style_from_buffered(fontSize40).fontSize, 40.0);
    EXPECT_EQ(direct(read_style, replaced(style, "52.0", "40")).fontSize, 40.0);

    // Without the pre-pass a repeated cue keeps its later value.
    const SourcesMap sources = SourceRun::map_from_json(
        R"({"r":{"targetTrackIds":["a","a"],"generation":1,"checkpoint":2,"cues":{"q":{"range":[0,1],"texts":{}},"q":{"range":[5,6],"texts":{"a":"x"}}}}})");
    // The range comes from the second q, and so does the text; nothing of the first is merged in.
    // Project::decode would have refused the repeated name before reading the record.
    EXPECT_EQ(sources.at("r").cues.at("q"), (SourceCue{{5, 6}, {{"a", "x"}}}));
    // The repeated track id collapses into one, as the ids are held in a set.
    EXPECT_EQ(sources.at("r").targetTrackIds, (TextSet{"a"}));
    // The byte at column 4 starts a two-byte sequence, but the closing quote follows it, so a
    // member name is checked for valid UTF-8 too.
    EXPECT_EQ(failure([] { SourceRun::map_from_json("{\"r\xc3\":1}"); }), "invalid unicode code point" + column("", 4));
}

} // namespace
} // namespace editor_core::model
