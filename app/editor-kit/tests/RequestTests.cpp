/*
 * Pins down the JSON that requests, edits and actions turn into. Most checks compare the encoded
 * text exactly, with keys in alphabetical order and no spaces. Where the kind of a number matters,
 * the tests read the value tree through member, since text alone would not show whether a 5 is
 * signed or unsigned.
 */
#include "app/editor-kit/EditorRequest.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kivo::editor {
namespace {

// Returns a reference into the given object, which therefore has to outlive it. The object must
// really hold a JSON object, as the pointer is not checked; a missing key throws from at.
const EditorJSON& member(const EditorJSON& object, const std::string& key) {
    return object.get<EditorJSON::Object>()->at(key);
}

TEST(EditorRequestText, ExampleRequestIsWrittenExactly) {
    const EditorRequest request{1, "C1", "R1", EditorAction::edits({EditorEdit::setText("c1", "Hi")})};
    EXPECT_EQ(encode(request), R"({"action":{"edits":[{"id":"c1","kind":"setText","text":"Hi"}],"kind":"edit"},)"
                               R"("commandId":"C1","expectedRevision":"R1","protocolVersion":1})");
}

TEST(EditorEditBuilders, BuildTheirObjects) {
    struct Case {
        const char* name;
        EditorEdit edit;
        const char* text;
    };
    // In the last row the fields bring their own kind, "other", and the constructor's first
    // argument wins, so the text says "setText".
    const Case cases[] = {
        {"setText", EditorEdit::setText("c1", "Hi"), R"({"id":"c1","kind":"setText","text":"Hi"})"},
        {"trim", EditorEdit::trim("c1", {0, 1500}), R"({"id":"c1","kind":"trim","range":{"endMs":1500,"startMs":0}})"},
        {"id", EditorEdit::id("deleteClip", "c9"), R"({"id":"c9","kind":"deleteClip"})"},
        {"rename", EditorEdit::rename("New"), R"({"kind":"rename","name":"New"})"},
        {"constructor replaces kind",
         EditorEdit("setText", {{"kind", EditorJSON::string("other")}, {"id", EditorJSON::string("c")}}),
         R"({"id":"c","kind":"setText"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode(c.edit), c.text);
    }
    const auto trim = EditorEdit::trim("c1", {0, 1500});
    EXPECT_EQ(member(trim.json(), "range"),
              EditorJSON::object({{"startMs", EditorJSON::integer(0)}, {"endMs", EditorJSON::integer(1500)}}));
}

TEST(EditorActionBuilders, EditsPassThroughTheCoderSoNumbersBecomeInts) {
    const auto empty = EditorAction::edits({});
    EXPECT_EQ(encode(empty), R"({"edits":[],"kind":"edit"})");

    struct Case {
        EditorJSON field;
        EditorJSON expected;
    };
    // Whole numbers come back as integer, whether they went in as unsigned 5 or as 2.0, while 2.5
    // has a fraction and stays a number.
    const Case cases[] = {
        {EditorJSON::uinteger(5), EditorJSON::integer(5)},
        {EditorJSON::number(2.0), EditorJSON::integer(2)},
        {EditorJSON::number(2.5), EditorJSON::number(2.5)},
    };
    for (const auto& c : cases) {
        const auto action = EditorAction::edits({EditorEdit("nudge", {{"by", c.field}})});
        const auto& edits = *member(action.json(), "edits").get<EditorJSON::Array>();
        // Has to stop on a wrong size, because edits[0] is read next.
        ASSERT_EQ(edits.size(), 1u);
        EXPECT_EQ(member(edits[0], "by"), c.expected);
    }

    // JSON cannot express NaN, so building the action already throws; the caller does not have to
    // encode a request to find out.
    EXPECT_THROW(EditorAction::edits({EditorEdit("nudge", {{"by", EditorJSON::number(std::nan(""))}})}),
                 records::EncodingError);
}

TEST(EditorActionBuilders, SourceUndoAndRedo) {
    // The last argument picks the kind: false gives importSource and true gives replaceSource.
    // Generation and checkpoint are expected as uinteger here, unlike the numbers inside edits.
    const auto import = EditorAction::source("run", 7, 9, {}, false);
    EXPECT_EQ(member(import.json(), "kind"), EditorJSON::string("importSource"));
    EXPECT_EQ(member(import.json(), "generation"), EditorJSON::uinteger(7));
    EXPECT_EQ(member(import.json(), "checkpoint"), EditorJSON::uinteger(9));
    // An empty cue map is written as an empty object and is not left out.
    EXPECT_EQ(member(import.json(), "cues"), EditorJSON::object({}));
    EXPECT_EQ(member(import.json(), "runId"), EditorJSON::string("run"));

    // Each cue is a range followed by texts keyed by track id, so q1 runs from 10 to 20 and reads
    // "Hello" on t1.
    const std::map<std::string, EditorSourceCue> cues{{"q1", {{10, 20}, {{"t1", "Hello"}}}}};
    const auto replace = EditorAction::source("run", 1, 2, cues, true);
    EXPECT_EQ(encode(replace), R"({"checkpoint":2,"cues":{"q1":{"range":{"endMs":20,"startMs":10},)"
                               R"("texts":{"t1":"Hello"}}},"generation":1,"kind":"replaceSource","runId":"run"})");

    EXPECT_EQ(encode(EditorAction::undo()), R"({"kind":"undo"})");
    EXPECT_EQ(encode(EditorAction::redo()), R"({"kind":"redo"})");
    EXPECT_EQ(EditorAction::undo(), EditorAction::undo());
}

} // namespace
} // namespace kivo::editor
