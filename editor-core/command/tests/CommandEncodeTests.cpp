/*
 * Pins the exact text that commands and metadata writes serialize to, along with the request
 * hashes that go with it. Fixed commands built in code are compared byte for byte with stored
 * literals. The later tests start from JSON in varied spellings, decode it and then serialize or
 * hash the resulting command. The hash functions receive the decoded command and not the incoming
 * bytes, so differences of spelling are gone by then and differences of meaning remain.
 */
#include "Support.h"

#include "editor_core/command/RequestText.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace editor_core::command {
namespace {

using namespace test_support;

// --- Golden texts: these bytes are hashed and stored with every receipt; they must never change. --------

Command undoCommand() { return Command{1, "c1", "r1", actions::Undo{}}; }

// The edits are picked for what is easy to write differently: a text with a quote and a line
// break, an optional that is unset, a patch with only some members set, nested kinds without
// members and a negative time.
Command editCommand() {
    StylePatch patch;
    patch.fontSize = 52.0;
    patch.fontFamily = fonts::System{};
    patch.bold = true;
    return Command{1, "7f0c2a51-9d3e-4b8a-a6f1-2c4e8b1d9a30", "0b1e5c9a-3f2d-4e7a-8c6b-5d4f3e2a1b0c",
                   actions::Edit{{edits::SetText{"c1", "Zeile \"eins\"\nzwei"}, edits::SetTrackLanguage{"t1", std::nullopt},
                                  edits::PatchStyle{scopes::All{}, patch}, edits::Split{"c1", -250}}}};
}

// The members stand in a fixed order, and no blanks are written between them.
constexpr std::string_view undoText =
    R"({"protocolVersion":1,"commandId":"c1","expectedRevision":"r1","action":{"kind":"undo"}})";
// In these raw strings \" and \n are two characters each, the JSON escapes for the real quote and
// line break in editCommand(). The font size is a float and keeps its fraction as 52.0, while the
// integer atMs is written as -250. Patch members that are unset still appear, as null.
constexpr std::string_view editText =
    R"({"protocolVersion":1,"commandId":"7f0c2a51-9d3e-4b8a-a6f1-2c4e8b1d9a30","expectedRevision":"0b1e5c9a-3f2d-4e7a-8c6b-5d4f3e2a1b0c",)"
    R"("action":{"kind":"edit","edits":[{"kind":"setText","id":"c1","text":"Zeile \"eins\"\nzwei"},)"
    R"({"kind":"setTrackLanguage","id":"t1","language":null},)"
    R"({"kind":"patchStyle","scope":{"kind":"all"},"patch":{"fontSize":52.0,"positionX":null,"positionY":null,)"
    R"("textColor":null,"outlineColor":null,"outlineWidth":null,"darkBackground":null,"fontFamily":{"kind":"system"},)"
    R"("bold":true}},{"kind":"split","id":"c1","atMs":-250}]}})";
// The json member is a string that holds JSON text, not a nested object, so its inner quotes are
// escaped.
constexpr std::string_view metadataText = R"({"key":"app.view","expectedVersion":-1,"json":"{\"a\":1}"})";

// The in-memory value carries the plain text {"a":1}; the escapes seen in metadataText are added
// when it is written.
MetadataWrite metadata() { return MetadataWrite{"app.view", -1, R"({"a":1})"}; }

TEST(CommandEncode, GoldenCommandTexts) {
    EXPECT_EQ(undoCommand().serialize(), undoText);
    EXPECT_EQ(editCommand().serialize(), editText);
    // The size is asked for separately from the text, so it has to count the escapes and the .0
    // exactly as they are written.
    EXPECT_EQ(editCommand().serialized_size(), editText.size());
    // The written text reads back as the same command.
    EXPECT_EQ(Command::decode(editText), editCommand());
}

TEST(CommandEncode, GoldenRequestTextsAndHashes) {
    // A request text is an array of two elements, the command and the metadata write. Without a
    // metadata write the second element is null and is not left out.
    EXPECT_EQ(request_text(undoCommand(), std::nullopt), "[" + std::string(undoText) + ",null]");
    // The hash is compared as 64 lower case hex digits. A change of one byte in the request text
    // would show up here, and hashes already stored would no longer match.
    EXPECT_EQ(request_hash(undoCommand(), std::nullopt),
              "76e97df4618a24a4c016010d31cd2e6e89653192d69b4e9741c8704e6552f169");
    EXPECT_EQ(request_text(editCommand(), std::nullopt), "[" + std::string(editText) + ",null]");
    EXPECT_EQ(request_hash(editCommand(), std::nullopt),
              "d3db6c8a44884084a2b0a2607a825624849f47b623d9571e0bedf1a8e42dba25");
    // Same command as before, with the metadata object in the place of null. The hash below
    // therefore differs from the one above although the command part is identical.
    EXPECT_EQ(request_text(editCommand(), metadata()), "[" + std::string(editText) + "," + std::string(metadataText) + "]");
    EXPECT_EQ(request_hash(editCommand(), metadata()),
              "b1e48660fbc43da2193f1d89b4c39c8784879d1e24eb58ff7794fb69a62e6352");
}

// Maps are written in byte order of their keys whatever order they were given in: upper case before
// lower case, a prefix before every longer key that begins with it.
TEST(CommandEncode, MapsInByteOrderOfTheirKeys) {
    // The action is in array form, so its values are told apart by position. The cue keys arrive
    // as b, ab, a, B, and the texts of "ab" arrive as t2, T1, which puts both levels of maps out
    // of order.
    const Command import = Command::decode(
        R"({"protocolVersion":1,"commandId":"c","expectedRevision":"r","action":["importSource","run",2,9,)"
        R"({"b":[[0,1],{}],"ab":[[0,1],{"t2":"x","T1":"y"}],"a":[[0,1],{}],"B":[[0,1],{}]}]})");
    // Byte order gives B (0x42), a (0x61), ab, b (0x62), and T1 before t2 inside "ab". The array
    // form is not kept: the values 2 and 9 come back under the names generation and checkpoint.
    EXPECT_EQ(import.serialize(),
              R"({"protocolVersion":1,"commandId":"c","expectedRevision":"r","action":{"kind":"importSource","runId":"run",)"
              R"("generation":2,"checkpoint":9,"cues":{"B":{"range":{"startMs":0,"endMs":1},"texts":{}},)"
              R"("a":{"range":{"startMs":0,"endMs":1},"texts":{}},"ab":{"range":{"startMs":0,"endMs":1},"texts":{"T1":"y","t2":"x"}},)"
              R"("b":{"range":{"startMs":0,"endMs":1},"texts":{}}}}})");

    // STYLE stands for a default style in object form, here inside tracks given in array form, so
    // the two forms may be mixed in one command. Track "tb" is given before "t", and clip "c2"
    // before "C1".
    const Command replace = Command::decode(withDefaultStyle(
        R"({"protocolVersion":1,"commandId":"c","expectedRevision":"r","action":["edit",[["replaceSubtitles",)"
        R"({"tb":["B",null,"custom",false,false,STYLE],"t":["A",null,"source",false,false,STYLE]},["tb","t"],)"
        R"({"c2":["t",["manual","x",[0,1]],null,null],"C1":["t",["source","run",2,"q",null,null],null,"g"]}]]]})"));
    const std::string written = replace.serialize();
    // Each search text includes the start of the record, so it finds the map entry itself and not
    // another mention of the same id, such as the one in the order list.
    EXPECT_LT(written.find(R"("t":{"name":"A")"), written.find(R"("tb":{"name":"B")"));
    EXPECT_LT(written.find(R"("C1":{"trackId":"t")"), written.find(R"("c2":{"trackId":"t")"));
    EXPECT_NE(written.find(R"("order":["tb","t"])"), std::string::npos); // a list keeps its own order
}

// Here "whole" means that a kind without members is still an object with its "kind", never a bare
// string, and that an unset optional is written as null and never dropped. Each value thus has one
// written form, which the request hash depends on.
TEST(CommandEncode, KindsWithoutMembersAndUnsetOptionalsAreWrittenWhole) {
    EXPECT_EQ(serialize(Action(actions::Redo{})), R"({"kind":"redo"})");
    EXPECT_EQ(serialize(StyleScope(scopes::All{})), R"({"kind":"all"})");
    EXPECT_EQ(serialize(StyleScope(scopes::Clip{"c"})), R"({"kind":"clip","id":"c"})");
    EXPECT_EQ(serialize(FontSelection(fonts::System{})), R"({"kind":"system"})");
    EXPECT_EQ(serialize(FontSelection(fonts::Named{"Noto"})), R"({"kind":"named","name":"Noto"})");
    EXPECT_EQ(serialize(StylePatch{}),
              R"({"fontSize":null,"positionX":null,"positionY":null,"textColor":null,"outlineColor":null,)"
              R"("outlineWidth":null,"darkBackground":null,"fontFamily":null,"bold":null})");
    EXPECT_EQ(serialize(Edit(edits::SetClipStyle{"c", std::nullopt})), R"({"kind":"setClipStyle","id":"c","style":null})");
    // A default Style is written with all its values, so it stays distinct from the null of an
    // unset style.
    EXPECT_EQ(serialize(Edit(edits::SetTrackStyle{"t", Style{}})),
              withDefaultStyle(R"({"kind":"setTrackStyle","id":"t","style":STYLE})"));
    // A float that is not finite is written as null.
    StylePatch infinite;
    // JSON has no number for infinity. The opening {"fontSize":null is exactly 16 characters long,
    // so the comparison below covers the first member and nothing after it.
    infinite.fontSize = std::numeric_limits<double>::infinity();
    EXPECT_EQ(serialize(infinite).substr(0, 16), R"({"fontSize":null)");
}

// Commands that mean the same give the same request hash however the caller spelled them; commands that
// differ in meaning never do.
struct Spelling {
    // A complete command as JSON, ready for Command::decode.
    std::string text;
    // True if the hash must equal that of baseSpelling, false if it must differ.
    bool sameAsBase;
};

// The base is not in canonical form itself: it leaves out the optional members and gives the font
// size as 52. Rows derived from it replace the first match of a search text, so "c1" hits the
// commandId and not the clip ids; keep that in mind when changing this text.
constexpr std::string_view baseSpelling =
    R"({"protocolVersion":1,"commandId":"c1","expectedRevision":"r1","action":{"kind":"edit","edits":[)"
    R"({"kind":"patchStyle","scope":{"kind":"track","id":"t1"},"patch":{"fontSize":52,"bold":false}},)"
    R"({"kind":"setTrackLanguage","id":"t1"},{"kind":"setClipStyle","id":"c1"},{"kind":"split","id":"c1","atMs":1500}]}})";

std::vector<Spelling> spellings() {
    return {
        // Member order, at every level.
        {R"({"action":{"edits":[{"patch":{"bold":false,"fontSize":52},"scope":{"id":"t1","kind":"track"},"kind":"patchStyle"},)"
         R"({"id":"t1","kind":"setTrackLanguage"},{"id":"c1","kind":"setClipStyle"},{"atMs":1500,"id":"c1","kind":"split"}],"kind":"edit"},)"
         R"("expectedRevision":"r1","commandId":"c1","protocolVersion":1})",
         true},
        // Blanks.
        {"\n{ \"protocolVersion\" : 1 ,\r\n\t\"commandId\" : \"c1\", \"expectedRevision\":\"r1\", \"action\" : { \"kind\" : \"edit\", "
         "\"edits\" : [ { \"kind\":\"patchStyle\", \"scope\" : { \"kind\":\"track\", \"id\":\"t1\" }, \"patch\" : { \"fontSize\" : 52 , "
         "\"bold\" : false } } , {\"kind\":\"setTrackLanguage\",\"id\":\"t1\"}, {\"kind\":\"setClipStyle\",\"id\":\"c1\"},"
         " {\"kind\":\"split\",\"id\":\"c1\",\"atMs\":1500} ] } }\n",
         true},
        // The float typed three ways.
        {std::string(baseSpelling).replace(std::string(baseSpelling).find("52"), 2, "52.0"), true},
        {std::string(baseSpelling).replace(std::string(baseSpelling).find("52"), 2, "5.2e1"), true},
        {std::string(baseSpelling).replace(std::string(baseSpelling).find("52"), 2, "520E-1"), true},
        // Optional members absent or null.
        {R"({"protocolVersion":1,"commandId":"c1","expectedRevision":"r1","action":{"kind":"edit","edits":[)"
         R"({"kind":"patchStyle","scope":{"kind":"track","id":"t1"},"patch":{"fontSize":52,"positionX":null,"positionY":null,)"
         R"("textColor":null,"outlineColor":null,"outlineWidth":null,"darkBackground":null,"fontFamily":null,"bold":false}},)"
         R"({"kind":"setTrackLanguage","id":"t1","language":null},{"kind":"setClipStyle","id":"c1","style":null},)"
         R"({"kind":"split","id":"c1","atMs":1500}]}})",
         true},
        // Array forms, kinds by number and escaped names and texts.
        {R"([1,"c\u0031","r1",["edit",[[22,[1,"t1"],[52,null,null,null,null,null,null,null,false]],)"
         R"(["setTrackLanguage","t1",null],{"kind":20,"id":"c1"},{"\u006bind":"split","id":"c1","atMs":1500}]]])",
         true},
        // A different meaning.
        {std::string(baseSpelling).replace(std::string(baseSpelling).find("52"), 2, "52.5"), false},
        {std::string(baseSpelling).replace(std::string(baseSpelling).find("1500"), 4, "1501"), false},
        {std::string(baseSpelling).replace(std::string(baseSpelling).find("\"c1\""), 4, "\"C1\""), false},
        {std::string(baseSpelling).replace(std::string(baseSpelling).find("\"r1\""), 4, "\"r2\""), false},
        // An empty language is a language; null is none.
        {std::string(baseSpelling).replace(std::string(baseSpelling).find(R"(Language","id":"t1"})"), 20,
                                            R"(Language","id":"t1","language":""})"),
         false},
        // false is a change; null leaves the member alone.
        {std::string(baseSpelling).replace(std::string(baseSpelling).find("false"), 5, "null"), false},
        // The system font is a change; a null font leaves it alone.
        {std::string(baseSpelling).replace(std::string(baseSpelling).find(R"("bold")"), 0, R"("fontFamily":{"kind":"system"},)"),
         false},
        {std::string(baseSpelling).replace(std::string(baseSpelling).find(R"("track","id")"), 7, R"("clip")"), false},
        // Edits in another order.
        {R"({"protocolVersion":1,"commandId":"c1","expectedRevision":"r1","action":{"kind":"edit","edits":[)"
         R"({"kind":"setTrackLanguage","id":"t1"},)"
         R"({"kind":"patchStyle","scope":{"kind":"track","id":"t1"},"patch":{"fontSize":52,"bold":false}},)"
         R"({"kind":"setClipStyle","id":"c1"},{"kind":"split","id":"c1","atMs":1500}]}})",
         false},
    };
}

TEST(CommandEncode, RequestHashDependsOnMeaningOnly) {
    // The base is hashed at run time and not pinned, since only equality with the other spellings
    // matters here.
    const std::string baseHash = request_hash(Command::decode(baseSpelling), std::nullopt);
    for (const Spelling& spelling : spellings()) {
        SCOPED_TRACE(spelling.text);
        const Command command = Command::decode(spelling.text);
        if (spelling.sameAsBase) {
            EXPECT_EQ(request_hash(command, std::nullopt), baseHash) << spelling.text;
        } else {
            EXPECT_NE(request_hash(command, std::nullopt), baseHash) << spelling.text;
        }
    }
    // The metadata write is part of the request.
    const Command base = Command::decode(baseSpelling);
    EXPECT_NE(request_hash(base, metadata()), baseHash);
    // Only the expected version differs, 0 in place of -1, so this shows that the content of the
    // metadata write counts and not just its presence.
    MetadataWrite otherVersion = metadata();
    otherVersion.expectedVersion = 0;
    EXPECT_NE(request_hash(base, otherVersion), request_hash(base, metadata()));
}

} // namespace
} // namespace editor_core::command
