/*
 * Checks how edits are read from JSON, how they are written back and how bad input is reported. A
 * table with a row for each edit kind is decoded from several forms of the same edit, and each
 * must give one equal value that serializes to the canonical object. Separate tests cover optional
 * members and the small records inside a style patch, whose texts are wrapped in a full edit first
 * because decodeEdit takes whole edits. The last part is a parameterized table that pairs a faulty
 * edit with its exact message, which also fixes which fault wins when there are several.
 */
#include "Support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace editor_core::command {
namespace {

using namespace test_support;
using ::testing::ElementsAre;
using model::ManualContent;
using model::TrackRole;

// One row per edit kind: the written (canonical) object form, an array form of the same edit, and the
// edit both must decode to. The kind's number is its position in Edit. Nested records in the array forms
// are themselves in array form, and floats are given as integers there, so both roads are covered.
struct KindCase {
    // This must be exactly what serialize() writes: no blanks, "kind" first, unset optionals as
    // null and floats with a fraction. byNumber() and kindLast() cut this text at fixed places and
    // rely on that shape.
    std::string object;
    // Read only, never written: serializing the decoded edit gives the object form again.
    std::string array;
    // Its variant index also supplies the kind number, so a row needs no number of its own.
    Edit expected;
};

// Differs from a default Style in three members. The others keep their defaults, which is why the
// setClipStyle row spells out values such as 0.5 and 0.9 that are not set here. The font family is
// a plain name here, unlike in a patch, where it is a FontSelection.
Style fancyStyle() {
    Style style;
    style.fontSize = 40.5;
    style.fontFamily = "Noto";
    style.bold = true;
    return style;
}

// The values of a default Style in member order. The font size 52 and the outline width 2 are
// given as integers and must still decode to the floats 52.0 and 2.0; the null is the unset font
// family.
constexpr std::string_view styleArray = R"([52,0.5,0.9,"FFFFFF","000000",2,false,null,false])";

// Array counterpart of withDefaultStyle(): puts styleArray wherever the text says STYLE, so the
// rows stay short.
std::string arrayWithDefaultStyle(std::string_view text) {
    std::string out(text);
    // Searches from the start again after each replacement. This ends because the inserted array
    // does not contain the word STYLE itself.
    for (std::size_t at; (at = out.find("STYLE")) != std::string::npos;)
        out.replace(at, 5, styleArray);
    return out;
}

// The rows follow the order of the kind numbers for the reader's sake; the test takes the number
// from the expected edit. Some array forms also try rarer spellings: the role in addTrack is given
// as {"translation":{}} where other rows use a plain string, and the font in patchStyle gives its
// kind by number, as [0,"Noto Sans"]. The split at -1 shows that decoding accepts a negative time.
std::vector<KindCase> kindCases() {
    // Used by the last row. Members not set here have to appear as null in the object form and as
    // null elements in the array form.
    StylePatch patch;
    patch.fontSize = 48.0;
    patch.fontFamily = fonts::Named{"Noto Sans"};
    patch.bold = true;
    return {
        {withDefaultStyle(R"({"kind":"replaceSubtitles","tracks":{"t1":{"name":"Main","language":"en","role":"source","hidden":false,"locked":true,"style":STYLE}},"order":["t1"],"clips":{"c1":{"trackId":"t1","content":{"kind":"manual","text":"Hi","range":{"startMs":0,"endMs":1500}},"style":null,"timingGroup":null}}})"),
         arrayWithDefaultStyle(R"(["replaceSubtitles",{"t1":["Main","en","source",false,true,STYLE]},["t1"],{"c1":["t1",["manual","Hi",[0,1500]],null,null]}])"),
         edits::ReplaceSubtitles{{{"t1", Track{"Main", "en", TrackRole::source, false, true, Style{}}}},
                                 {"t1"},
                                 {{"c1", Clip{"t1", ManualContent{"Hi", {0, 1500}}, std::nullopt, std::nullopt}}}}},
        {R"({"kind":"setTrackLanguage","id":"t1","language":"de"})", R"(["setTrackLanguage","t1","de"])",
         edits::SetTrackLanguage{"t1", "de"}},
        {R"({"kind":"rename","name":"Film"})", R"(["rename","Film"])", edits::Rename{"Film"}},
        {withDefaultStyle(R"({"kind":"addTrack","id":"t2","track":{"name":"Second","language":null,"role":"translation","hidden":false,"locked":false,"style":STYLE}})"),
         arrayWithDefaultStyle(R"(["addTrack","t2",["Second",null,{"translation":{}},false,false,STYLE]])"),
         edits::AddTrack{"t2", Track{"Second", std::nullopt, TrackRole::translation, false, false, Style{}}}},
        {R"({"kind":"renameTrack","id":"t1","name":"Neu"})", R"(["renameTrack","t1","Neu"])",
         edits::RenameTrack{"t1", "Neu"}},
        {R"({"kind":"setTrackHidden","id":"t1","hidden":true})", R"(["setTrackHidden","t1",true])",
         edits::SetTrackHidden{"t1", true}},
        {R"({"kind":"setTrackLocked","id":"t1","locked":false})", R"(["setTrackLocked","t1",false])",
         edits::SetTrackLocked{"t1", false}},
        {R"({"kind":"reorderTracks","order":["t2","t1"]})", R"(["reorderTracks",["t2","t1"]])",
         edits::ReorderTracks{{"t2", "t1"}}},
        {R"({"kind":"deleteTrack","id":"t2"})", R"(["deleteTrack","t2"])", edits::DeleteTrack{"t2"}},
        {R"({"kind":"duplicateTrack","id":"t1","name":"Copy"})", R"(["duplicateTrack","t1","Copy"])",
         edits::DuplicateTrack{"t1", "Copy"}},
        {R"({"kind":"addClip","id":"c9","trackId":"t1","text":"Hello\nthere","range":{"startMs":100,"endMs":900}})",
         R"(["addClip","c9","t1","Hello\nthere",[100,900]])", edits::AddClip{"c9", "t1", "Hello\nthere", {100, 900}}},
        {R"({"kind":"deleteClip","id":"c1"})", R"(["deleteClip","c1"])", edits::DeleteClip{"c1"}},
        {R"({"kind":"duplicateClip","id":"c1","trackName":"Other"})", R"(["duplicateClip","c1","Other"])",
         edits::DuplicateClip{"c1", "Other"}},
        {R"({"kind":"setText","id":"c1","text":"Hej \"du\""})", R"(["setText","c1","Hej \"du\""])",
         edits::SetText{"c1", "Hej \"du\""}},
        {R"({"kind":"followSourceText","id":"c1"})", R"(["followSourceText","c1"])", edits::FollowSourceText{"c1"}},
        {R"({"kind":"followSourceTiming","id":"c1"})", R"(["followSourceTiming","c1"])",
         edits::FollowSourceTiming{"c1"}},
        {R"({"kind":"trim","id":"c1","range":{"startMs":10,"endMs":20}})", R"(["trim","c1",[10,20]])",
         edits::Trim{"c1", {10, 20}}},
        {R"({"kind":"split","id":"c1","atMs":-1})", R"(["split","c1",-1])", edits::Split{"c1", -1}},
        {R"({"kind":"merge","firstId":"a","secondId":"b"})", R"(["merge","a","b"])", edits::Merge{"a", "b"}},
        {R"({"kind":"setLinkTiming","enabled":false})", R"(["setLinkTiming",false])", edits::SetLinkTiming{false}},
        {R"({"kind":"setClipStyle","id":"c1","style":{"fontSize":40.5,"positionX":0.5,"positionY":0.9,"textColor":"FFFFFF","outlineColor":"000000","outlineWidth":2.0,"darkBackground":false,"fontFamily":"Noto","bold":true}})",
         R"(["setClipStyle","c1",[40.5,0.5,0.9,"FFFFFF","000000",2,false,"Noto",true]])",
         edits::SetClipStyle{"c1", fancyStyle()}},
        {withDefaultStyle(R"({"kind":"setTrackStyle","id":"t1","style":STYLE})"),
         arrayWithDefaultStyle(R"(["setTrackStyle","t1",STYLE])"), edits::SetTrackStyle{"t1", Style{}}},
        {R"({"kind":"patchStyle","scope":{"kind":"track","id":"t1"},"patch":{"fontSize":48.0,"positionX":null,"positionY":null,"textColor":null,"outlineColor":null,"outlineWidth":null,"darkBackground":null,"fontFamily":{"kind":"named","name":"Noto Sans"},"bold":true}})",
         R"(["patchStyle",["track","t1"],[48,null,null,null,null,null,null,[0,"Noto Sans"],true]])",
         edits::PatchStyle{scopes::Track{"t1"}, patch}},
    };
}

// The object with its own kind given by number: {"kind":"setText",... becomes {"kind":13,...
std::string byNumber(const std::string& object, std::size_t number) {
    // The prefix {"kind":" is 9 characters long, so the search starts at the first letter of the
    // name. For setText the closing quote is at 16, and the rest from 17 on, beginning with the
    // comma, is put behind {"kind":13.
    const std::size_t end = object.find('"', 9); // the closing quote of the kind name after {"kind":"
    return R"({"kind":)" + std::to_string(number) + object.substr(end + 1);
}

// The object with its kind moved behind every member.
std::string kindLast(const std::string& object) {
    // The first comma ends the kind, because "kind" comes first and its name holds no comma. The
    // object needs at least one further member, which each row has.
    const std::size_t comma = object.find(',');
    // For {"kind":"deleteClip","id":"c1"} the comma is at 20 and the size is 31. The first piece
    // is the 9 characters "id":"c1" without the closing brace, the second the 19 characters of the
    // kind without the opening brace. Joined they give {"id":"c1","kind":"deleteClip"}.
    return "{" + object.substr(comma + 1, object.size() - comma - 2) + "," + object.substr(1, comma - 1) + "}";
}

TEST(EditKinds, EveryKindDecodesByNameNumberAndArrayAndWritesItsCanonicalObject) {
    // Collects the kind numbers seen, so that a kind without a row is noticed at the end.
    std::set<std::size_t> covered;
    for (const KindCase& c : kindCases()) {
        const std::size_t number = c.expected.index();
        // Names the kind in a failure message; without it a failure in the loop would not tell
        // which row it came from.
        SCOPED_TRACE(std::string(kind_names<Edit>[number]));
        covered.insert(number);
        EXPECT_EQ(decodeEdit(c.object), c.expected);
        // The number must select the same kind as the name, which ties the wire number to the
        // position in Edit.
        EXPECT_EQ(decodeEdit(byNumber(c.object, number)), c.expected);
        // With the kind last, the members arrive before it is known which of them are allowed and
        // what types they have. The result must not depend on that.
        EXPECT_EQ(decodeEdit(kindLast(c.object)), c.expected);
        EXPECT_EQ(decodeEdit(c.array), c.expected);
        // The other direction: the text written must equal the object form byte for byte, not just
        // decode to the same edit.
        EXPECT_EQ(serialize(c.expected), c.object);
    }
    // A set ignores repeats, so two rows for one kind cannot hide a kind that has none. A new edit
    // kind fails here until it gets its row.
    EXPECT_EQ(covered.size(), edit_kind_count);
}

// The order is part of the format, since a kind may be given by number: 13 means setText only
// while setText stays at that position. Inserting or moving a name would give a new meaning to the
// numbers behind it.
TEST(EditKinds, TableHoldsTheNamesInTheirFixedOrder) {
    const std::vector<std::string_view> names(kind_names<Edit>.begin(), kind_names<Edit>.end());
    EXPECT_THAT(names, ElementsAre("replaceSubtitles", "setTrackLanguage", "rename", "addTrack", "renameTrack",
                                   "setTrackHidden", "setTrackLocked", "reorderTracks", "deleteTrack",
                                   "duplicateTrack", "addClip", "deleteClip", "duplicateClip", "setText",
                                   "followSourceText", "followSourceTiming", "trim", "split", "merge",
                                   "setLinkTiming", "setClipStyle", "setTrackStyle", "patchStyle"));
}

TEST(EditKinds, OptionalMembersMayBeAbsentOrNullButArraysNeedTheirElement) {
    // In an object, absent and null both decode to an unset optional and so compare equal. In an
    // array the null has to be there: ["setTrackLanguage","t1"] is a fault, as the table further
    // down shows.
    EXPECT_EQ(decodeEdit(R"({"kind":"setTrackLanguage","id":"t1"})"), Edit(edits::SetTrackLanguage{"t1", std::nullopt}));
    EXPECT_EQ(decodeEdit(R"({"kind":"setTrackLanguage","id":"t1","language":null})"),
              Edit(edits::SetTrackLanguage{"t1", std::nullopt}));
    EXPECT_EQ(decodeEdit(R"(["setTrackLanguage","t1",null])"), Edit(edits::SetTrackLanguage{"t1", std::nullopt}));
    EXPECT_EQ(decodeEdit(R"({"kind":"setClipStyle","id":"c1"})"), Edit(edits::SetClipStyle{"c1", std::nullopt}));
    EXPECT_EQ(decodeEdit(R"({"kind":"setClipStyle","id":"c1","style":null})"),
              Edit(edits::SetClipStyle{"c1", std::nullopt}));
    // The same rule holds when the kind is given by number; 20 is setClipStyle.
    EXPECT_EQ(decodeEdit(R"({"kind":20,"id":"c1","style":null})"), Edit(edits::SetClipStyle{"c1", std::nullopt}));
    // Names are compared after their escapes are resolved.
    EXPECT_EQ(decodeEdit(R"({"kind":"set\u0054ext","id":"c1","text":"Hello"})"), Edit(edits::SetText{"c1", "Hello"}));
    // An integer time is taken as it is. The same value written as 1500.0 is refused, although
    // floats accept integers.
    EXPECT_EQ(decodeEdit(R"({"kind":"split","id":"c1","atMs":1500})"), Edit(edits::Split{"c1", 1500}));
}

TEST(StyleRecords, PatchScopeAndFontSelectionForms) {
    // Wraps a patch in a complete edit, decodes that and hands back the patch. It returns a copy,
    // as the edit is gone when the lambda ends. If the edit decoded to another kind, std::get
    // would throw and the test would fail.
    const auto patchOf = [](std::string_view patch) {
        const Edit edit = decodeEdit(R"({"kind":"patchStyle","scope":{"kind":"all"},"patch":)" + std::string(patch) + "}");
        return std::get<edits::PatchStyle>(edit).patch;
    };
    // The same for a scope. The patch is empty here because it is a required member but has no
    // bearing on the scope.
    const auto scopeOf = [](std::string_view scope) {
        const Edit edit = decodeEdit(R"({"kind":"patchStyle","patch":{},"scope":)" + std::string(scope) + "}");
        return std::get<edits::PatchStyle>(edit).scope;
    };
    StylePatch boldOnly;
    boldOnly.bold = true;
    EXPECT_EQ(patchOf(R"({"bold":true})"), boldOnly);
    // An empty object and an array of nine nulls mean the same, a patch that changes nothing. The
    // array still has to name all nine members, while the object may leave out any of them.
    EXPECT_EQ(patchOf("{}"), StylePatch{});
    EXPECT_EQ(patchOf("[null,null,null,null,null,null,null,null,null]"), StylePatch{});
    // An integer is accepted for a float member and compares equal to 48.0.
    EXPECT_EQ(patchOf(R"({"fontSize":48})").fontSize, 48.0);
    // A null font leaves the font as it is; resetting it is the system selection.
    EXPECT_EQ(patchOf(R"({"fontFamily":null})").fontFamily, std::nullopt);
    EXPECT_EQ(patchOf(R"({"fontFamily":{"kind":"system"}})").fontFamily, FontSelection(fonts::System{}));
    // A kind without members ignores extra members in object form, so the name is dropped here.
    // Kinds with members are strict and report an unknown field instead.
    EXPECT_EQ(patchOf(R"({"fontFamily":{"kind":"system","name":"Arial"}})").fontFamily, FontSelection(fonts::System{}));
    // The font kinds are numbered named 0, system 1.
    EXPECT_EQ(patchOf(R"({"fontFamily":{"kind":1}})").fontFamily, FontSelection(fonts::System{}));
    // The name comes before the kind here, so the order of members is free in nested records too.
    EXPECT_EQ(patchOf(R"({"fontFamily":{"name":"Arial","kind":"named"}})").fontFamily, FontSelection(fonts::Named{"Arial"}));
    EXPECT_EQ(patchOf(R"({"fontFamily":["named","Arial"]})").fontFamily, FontSelection(fonts::Named{"Arial"}));

    EXPECT_EQ(scopeOf(R"({"kind":"track","id":"t1"})"), StyleScope(scopes::Track{"t1"}));
    EXPECT_EQ(scopeOf(R"(["track","t1"])"), StyleScope(scopes::Track{"t1"}));
    // The scope kinds are numbered clip 0, track 1, all 2.
    EXPECT_EQ(scopeOf(R"({"id":"c1","kind":0})"), StyleScope(scopes::Clip{"c1"}));
    // The extra id is ignored, as with the system font. The array form is stricter: ["all",1] is
    // refused for having one element too many.
    EXPECT_EQ(scopeOf(R"({"kind":"all","id":"x"})"), StyleScope(scopes::All{}));
    EXPECT_EQ(scopeOf(R"({"kind":2})"), StyleScope(scopes::All{}));
    // Even a kind without members needs the array around its name; the bare string "all" is
    // refused.
    EXPECT_EQ(scopeOf(R"(["all"])"), StyleScope(scopes::All{}));
}

// Every fault of one edit, with the message that reports it. Faults of the kind come before faults of a
// member wherever "kind" stands; member faults follow member order; missing members come last; in the
// array form the elements fail in order and the count is tested last.
struct FaultCase {
    // A complete edit as JSON. Where it holds several faults, the message shows which one is
    // reported.
    std::string_view edit;
    // The full message, compared word for word. ALL in it stands for the list of edit kinds and is
    // filled in by the test.
    std::string_view message;
};

// Must list the names in the order of kind_names<Edit>, since the message names them in that
// order.
constexpr std::string_view allKinds =
    "`replaceSubtitles`, `setTrackLanguage`, `rename`, `addTrack`, `renameTrack`, `setTrackHidden`, "
    "`setTrackLocked`, `reorderTracks`, `deleteTrack`, `duplicateTrack`, `addClip`, `deleteClip`, "
    "`duplicateClip`, `setText`, `followSourceText`, `followSourceTiming`, `trim`, `split`, `merge`, "
    "`setLinkTiming`, `setClipStyle`, `setTrackStyle`, `patchStyle`";

// Has no state of its own; it only carries the row under test.
class EditFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(EditFaults, ReportTheFirstFaultInTheirFixedOrder) {
    // A copy is needed because the row holds a view of a literal, which cannot be edited.
    std::string expected(GetParam().message);
    // Most rows have no ALL and are used as they stand. Only the first one is replaced, so a
    // message may hold it once.
    if (const std::size_t at = expected.find("ALL"); at != std::string::npos)
        expected.replace(at, 3, allKinds);
    // If decoding succeeded there would be no fault to match, so accepting a bad edit fails the
    // row as well as a different wording does. The input is printed because the rows carry no
    // names.
    EXPECT_EQ(decodingMessage([&] { decodeEdit(GetParam().edit); }), expected) << GetParam().edit;
}

// Counts leave out the kind: ["setText"] has length 0, and ["merge","a","b",1,2] has length 4
// where 2 are expected. Too few elements name the struct, too many only the sequence.
// ["merge",1,"b",1,2] reports the integer first, as elements are read before they are counted.
// With "bogus" and a wrong "id" in one setText, whichever stands first is reported. Kind 23 is one
// past the last index, and 9223372036854775808 is one past the largest i64. The value 1.5e3 is a
// float even though it is whole, and is reported as 1500.0.
INSTANTIATE_TEST_SUITE_P(
    Table, EditFaults,
    ::testing::Values(
        // The edit value and its kind.
        FaultCase{"{}", "missing field `kind`"}, FaultCase{"[]", "missing field `kind`"},
        FaultCase{"null", "invalid type: null, expected internally tagged enum Edit"},
        FaultCase{R"("setText")", R"(invalid type: string "setText", expected internally tagged enum Edit)"},
        FaultCase{R"({"kind":23})", "invalid value: integer `23`, expected variant index 0 <= i < 23"},
        FaultCase{R"({"kind":-1})", "invalid type: integer `-1`, expected variant identifier"},
        FaultCase{R"({"kind":13.0})", "invalid type: floating point `13.0`, expected variant identifier"},
        FaultCase{R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier"},
        FaultCase{R"({"kind":"SetText"})", "unknown variant `SetText`, expected one of ALL"},
        FaultCase{R"({"id":5,"kind":"nope"})", "unknown variant `nope`, expected one of ALL"},
        FaultCase{R"({"id":5,"kind":"setText","kind":"rename"})", "duplicate field `kind`"},
        FaultCase{R"(["setText"])", "invalid length 0, expected struct variant Edit::SetText with 2 elements"},
        // Members, object form.
        FaultCase{R"({"kind":"setText","id":"c1"})", "missing field `text`"},
        FaultCase{R"({"kind":"setText"})", "missing field `id`"},
        FaultCase{R"({"kind":"replaceSubtitles","clips":{}})", "missing field `tracks`"},
        FaultCase{R"({"kind":"deleteClip","id":"c1","trackId":"t1"})", "unknown field `trackId`, expected `id`"},
        FaultCase{R"({"kind":"setText","bogus":1,"id":5})", "unknown field `bogus`, expected `id` or `text`"},
        FaultCase{R"({"kind":"addClip","x":1})", "unknown field `x`, expected one of `id`, `trackId`, `text`, `range`"},
        FaultCase{R"({"kind":"setText","id":5,"bogus":1})", "invalid type: integer `5`, expected a string"},
        FaultCase{R"({"kind":"setText","id":"a","id":"b","text":"t"})", "duplicate field `id`"},
        FaultCase{R"({"kind":"setClipStyle","id":"c1","style":null,"style":null})", "duplicate field `style`"},
        FaultCase{R"({"kind":"setTrackStyle","id":"t1","style":null})", "invalid type: null, expected struct Style"},
        FaultCase{R"({"kind":"addClip","id":"c","trackId":"t","text":"x","range":{"startMs":1.5,"endMs":2}})",
                  "invalid type: floating point `1.5`, expected i64"},
        FaultCase{R"({"kind":"split","id":"c","atMs":1500.0})", "invalid type: floating point `1500.0`, expected i64"},
        FaultCase{R"({"kind":"split","id":"c","atMs":1.5e3})", "invalid type: floating point `1500.0`, expected i64"},
        FaultCase{R"({"kind":"split","id":"c","atMs":9223372036854775808})",
                  "invalid value: integer `9223372036854775808`, expected i64"},
        FaultCase{R"({"kind":"split","id":"c","atMs":"1"})", R"(invalid type: string "1", expected i64)"},
        FaultCase{R"({"kind":"setTrackHidden","id":"t","hidden":1})", "invalid type: integer `1`, expected a boolean"},
        FaultCase{R"({"kind":"setTrackHidden","id":"t","hidden":"true"})",
                  R"(invalid type: string "true", expected a boolean)"},
        FaultCase{R"({"kind":"reorderTracks","order":{}})", "invalid type: map, expected a sequence"},
        FaultCase{R"({"kind":"reorderTracks","order":["a",7]})", "invalid type: integer `7`, expected a string"},
        FaultCase{R"({"kind":"replaceSubtitles","tracks":[],"order":[],"clips":{}})",
                  "invalid type: sequence, expected a map"},
        // Members, array form: elements in order, the count last.
        FaultCase{R"(["setTrackLanguage","t1"])",
                  "invalid length 1, expected struct variant Edit::SetTrackLanguage with 2 elements"},
        FaultCase{R"(["deleteClip","c1","c2"])", "invalid length 2, expected 1 element in sequence"},
        FaultCase{R"(["merge","a","b",1,2])", "invalid length 4, expected 2 elements in sequence"},
        FaultCase{R"(["merge",1,"b",1,2])", "invalid type: integer `1`, expected a string"},
        // Style patch, scope and font selection.
        FaultCase{R"({"kind":"patchStyle","scope":["all"],"patch":{"fontSize":"48"}})",
                  R"(invalid type: string "48", expected f64)"},
        FaultCase{R"({"kind":"patchStyle","scope":["all"],"patch":{"kind":"x"}})",
                  "unknown field `kind`, expected one of `fontSize`, `positionX`, `positionY`, `textColor`, "
                  "`outlineColor`, `outlineWidth`, `darkBackground`, `fontFamily`, `bold`"},
        FaultCase{R"({"kind":"patchStyle","scope":["all"],"patch":{"fontSize":null,"fontSize":1}})",
                  "duplicate field `fontSize`"},
        FaultCase{R"({"kind":"patchStyle","scope":["all"],"patch":{"textColor":1}})",
                  "invalid type: integer `1`, expected a string"},
        FaultCase{R"({"kind":"patchStyle","scope":["all"],"patch":{"bold":"yes"}})",
                  R"(invalid type: string "yes", expected a boolean)"},
        FaultCase{R"({"kind":"patchStyle","scope":["all"],"patch":[null,null,null,null,null,null,null,null]})",
                  "invalid length 8, expected struct StylePatch with 9 elements"},
        FaultCase{R"({"kind":"patchStyle","scope":["all"],"patch":[null,null,null,null,null,null,null,null,null,null]})",
                  "invalid length 10, expected 9 elements in sequence"},
        FaultCase{R"({"kind":"patchStyle","scope":["all"],"patch":null})", "invalid type: null, expected struct StylePatch"},
        FaultCase{R"({"kind":"patchStyle","scope":["all"],"patch":{"fontFamily":{"kind":"named"}}})",
                  "missing field `name`"},
        FaultCase{R"({"kind":"patchStyle","scope":["all"],"patch":{"fontFamily":{"kind":2}}})",
                  "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        FaultCase{R"({"kind":"patchStyle","scope":["all"],"patch":{"fontFamily":"Arial"}})",
                  R"(invalid type: string "Arial", expected internally tagged enum FontSelection)"},
        FaultCase{R"({"kind":"patchStyle","scope":["all"],"patch":{"fontFamily":["named"]}})",
                  "invalid length 0, expected struct variant FontSelection::Named with 1 element"},
        FaultCase{R"({"kind":"patchStyle","scope":["track"],"patch":{}})",
                  "invalid length 0, expected struct variant StyleScope::Track with 1 element"},
        FaultCase{R"({"kind":"patchStyle","scope":["clip","c",1],"patch":{}})",
                  "invalid length 2, expected 1 element in sequence"},
        FaultCase{R"({"kind":"patchStyle","scope":["all",1],"patch":{}})",
                  "invalid length 1, expected 0 elements in sequence"},
        FaultCase{R"({"kind":"patchStyle","scope":{"kind":"clip","id":7},"patch":{}})",
                  "invalid type: integer `7`, expected a string"},
        FaultCase{R"({"kind":"patchStyle","scope":{"kind":"clip","name":"c"},"patch":{}})",
                  "unknown field `name`, expected `id`"},
        FaultCase{R"({"kind":"patchStyle","scope":{"kind":"track"},"patch":{}})", "missing field `id`"},
        FaultCase{R"({"kind":"patchStyle","scope":{"kind":3},"patch":{}})",
                  "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        FaultCase{R"({"kind":"patchStyle","scope":"all","patch":{}})",
                  R"(invalid type: string "all", expected internally tagged enum StyleScope)"}));

} // namespace
} // namespace editor_core::command
