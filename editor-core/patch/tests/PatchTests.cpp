/*
 * Checks that the patch between two projects turns either one into the other, that apply refuses
 * patches which do not fit the document, and that the JSON text of a patch reads back equal. The
 * fixed cases edit copies of one small project and compare the changed paths, the values or the
 * kind of error. Thrown errors are turned into return values first, so that tables of cases can
 * list them. The closing property test walks through chains of random edits, and plays each patch
 * in both directions, directly and after a trip through its text.
 */
#include "editor_core/json/DecodingError.h"
#include "editor_core/model/Encode.h"
#include "editor_core/model/Error.h"
#include "editor_core/patch/Patch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace editor_core::patch {
namespace {

using json::JsonValue;
using model::Clip;
using model::ManualContent;
using model::Project;
using model::Style;
using model::Track;
using model::TrackRole;
using ::testing::StartsWith;

// The tables below lean on these details: c1 has a style of its own and c2 has none, both clips
// lie on track "a", linkTiming is false, and "app.view" holds nested metadata. A change here can
// alter the expected paths and the expected "before" values.
Project baseProject() {
    Project project = Project::create("p1", "Demo", model::MediaAsset{"m1", "media/a.mp4", "fp", 90'000});
    project.sequenceId = "s1";
    project.linkTiming = false;
    Style styled;
    styled.fontSize = 40.5;
    project.tracks.emplace("a", Track{"Source", "en", TrackRole::source, false, false, Style{}});
    project.tracks.emplace("b", Track{"Second", std::nullopt, TrackRole::custom, false, false, Style{}});
    project.trackOrder = {"a", "b"};
    project.clips.emplace("c1", Clip{"a", ManualContent{"Hello", {0, 1000}}, styled, std::nullopt});
    project.clips.emplace("c2", Clip{"a", ManualContent{"World", {1000, 2000}}, std::nullopt, std::nullopt});
    // The number kind matters: a later case expects the double 1.0 not to match this unsigned 1.
    project.metadata.emplace("app.view", JsonValue::Object{{"a", JsonValue::from_unsigned(1)},
                                                           {"b", JsonValue::Object{{"c", JsonValue::from_unsigned(2)}}}});
    return project;
}

// Keeps the order of the changes, so comparing the result checks that order too. A dot does not
// split a segment: "app.view" is one step of "metadata/app.view/b/c".
std::vector<std::string> paths(const Patch& patch) {
    std::vector<std::string> out;
    for (const Change& change : patch) {
        std::string joined;
        for (const std::string& segment : change.path) {
            joined += (joined.empty() ? "" : "/") + segment;
        }
        out.push_back(joined);
    }
    return out;
}

// Hands a thrown Error back as a value, so its kind can be compared. Exceptions of unrelated types
// pass through and fail the calling test.
Error errorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const Error& error) {
        return error;
    }
    // Records the failure without leaving the function, so a value is still needed below. No case
    // here expects the kind cancelled, so the caller's comparison fails as well.
    ADD_FAILURE() << "no core error";
    return Error(ErrorKind::cancelled);
}

// Each case edits a copy of the base project and lists the paths the patch must hold, in order. A
// value that exists on both sides is entered and only its differing members are reported; one
// found on a single side is reported at its own path, so a new clip gives "clips/c9" and nothing
// below it.
TEST(PatchDiff, ChangesArePlacedAtTheDeepestDifferingMember) {
    struct Case {
        const char* name;
        std::function<void(Project&)> edit;
        std::vector<std::string> paths;
    };
    const std::vector<Case> cases{
        {"nothing", [](Project&) {}, {}},
        {"rename", [](Project& p) { p.name = "New"; }, {"name"}},
        {"media path", [](Project& p) { p.media.relativePath = "media/b.mp4"; }, {"media/relativePath"}},
        {"add clip",
         [](Project& p) { p.clips.emplace("c9", Clip{"b", ManualContent{"x", {0, 5}}, std::nullopt, std::nullopt}); },
         {"clips/c9"}},
        {"delete track", [](Project& p) { p.tracks.erase("b"); p.trackOrder = {"a"}; }, {"trackOrder", "tracks/b"}},
        {"clip style member", [](Project& p) { p.clips.at("c1").style->fontSize = 60.0; }, {"clips/c1/style/fontSize"}},
        {"clip style set", [](Project& p) { p.clips.at("c2").style = Style{}; }, {"clips/c2/style"}},
        {"clip text", [](Project& p) { std::get<ManualContent>(p.clips.at("c2").content).text = "Earth"; },
         {"clips/c2/content/text"}},
        {"content kind",
         [](Project& p) { p.clips.at("c2").content = model::SourceContent{"r", 1, "q", std::nullopt, std::nullopt}; },
         // kind, range and text leave, the source members arrive; one change per member name
         {"clips/c2/content/cueId", "clips/c2/content/generation", "clips/c2/content/kind",
          "clips/c2/content/range", "clips/c2/content/runId", "clips/c2/content/text",
          "clips/c2/content/textOverride", "clips/c2/content/timingOverride"}},
        {"reorder tracks", [](Project& p) { p.trackOrder = {"b", "a"}; }, {"trackOrder"}},
        {"metadata deep", [](Project& p) { p.metadata.at("app.view").as_object().at("b").as_object().at("c") = JsonValue(true); },
         {"metadata/app.view/b/c"}},
        {"metadata added and removed",
         [](Project& p) {
             // A key that goes and a key that comes are two changes, each at its own path; nothing
             // links them as a rename.
             p.metadata.erase("app.view");
             p.metadata.emplace("x.y", JsonValue::Array{});
         },
         {"metadata/app.view", "metadata/x.y"}},
        {"order of members, tracks and clips by bytes",
         [](Project& p) {
             // "clip10" has to come before "clip9" in the patch although it is added later here:
             // at the fifth byte '1' is less than '9'.
             p.clips.emplace("clip9", Clip{"a", ManualContent{"9", {0, 5}}, std::nullopt, std::nullopt});
             p.clips.emplace("clip10", Clip{"a", ManualContent{"10", {0, 5}}, std::nullopt, std::nullopt});
             // An upper-case "B" (0x42) sorts before "a" (0x61), so a comparison that ignores case
             // would break the expected order.
             p.tracks.emplace("B", Track{"Upper", std::nullopt, TrackRole::custom, false, false, Style{}});
             p.tracks.at("a").hidden = true;
             p.linkTiming = true;
             // Edited last but expected first: the patch puts name and linkTiming ahead of tracks
             // and clips, whatever order the edits were made in.
             p.name = "Renamed";
         },
         {"name", "linkTiming", "tracks/B", "tracks/a/hidden", "clips/clip10", "clips/clip9"}},
    };
    const Project before = baseProject();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Project after = before;
        c.edit(after);
        const Patch patch = diff(before, after);
        EXPECT_EQ(paths(patch), c.paths);
        for (const Change& change : patch) {
            // A change with equal sides would do nothing when played, so diff must not produce
            // one.
            EXPECT_NE(change.before, change.after);
        }
        // The flag gives the direction: true plays before to after, false plays the same patch
        // backward.
        EXPECT_EQ(apply(before, patch, true), after);
        EXPECT_EQ(apply(after, patch, false), before);
    }
}

// Looks at the values inside the changes, where the test above looks mainly at their paths.
TEST(PatchDiff, PresencesCarryWholeValuesWhereThePlaceAppearsOrGoes) {
    Project before = baseProject();
    Project after = before;
    after.linkTiming = true;
    // Compares the exact text, which fixes the member order as well: path, before, after, and
    // "presence" ahead of "value".
    EXPECT_EQ(serialize(diff(before, after)),
              R"([{"path":["linkTiming"],"before":{"presence":"present","value":false},)"
              R"("after":{"presence":"present","value":true}}])");

    // Starting again from before leaves one edit per diff, which is why each patch below must hold
    // exactly one change.
    after = before;
    after.clips.emplace("c9", Clip{"b", ManualContent{"x", {0, 5}}, std::nullopt, "g"});
    Patch patch = diff(before, after);
    // ASSERT and not EXPECT: with an empty patch the test has to stop before patch[0] is read.
    ASSERT_EQ(patch.size(), 1u);
    EXPECT_FALSE(patch[0].before.is_present());
    // The new clip travels whole, in the same JSON form the model encoder gives it, so playing the
    // patch forward needs no other source.
    EXPECT_EQ(*patch[0].after.value, model::to_json_value(after.clips.at("c9")));

    after = before;
    after.clips.at("c2").style = Style{};
    patch = diff(before, after);
    ASSERT_EQ(patch.size(), 1u);
    // An unset style counts as a member holding null, not as a missing member. The place therefore
    // exists on both sides, and undo writes null back.
    EXPECT_EQ(patch[0].before, Presence::present(nullptr));

    after = before;
    after.trackOrder = {"b", "a"};
    patch = diff(before, after);
    ASSERT_EQ(patch.size(), 1u);
    // Lists are compared and replaced as a whole. Swapping two tracks gives one change with both
    // full lists, and no path contains an index.
    EXPECT_EQ(*patch[0].before.value, (JsonValue::Array{"a", "b"}));
    EXPECT_EQ(*patch[0].after.value, (JsonValue::Array{"b", "a"}));
}

// Before writing, apply compares the document with the side of the change it is leaving: "after"
// for undo and "before" for redo. A mismatch is a history conflict.
TEST(PatchApply, RefusesToOverwriteWhatChangedSince) {
    const Project before = baseProject();
    Project after = before;
    std::get<ManualContent>(after.clips.at("c1").content).text = "Edited";
    const Patch patch = diff(before, after);

    // Something else changed the same member: undo must not overwrite it.
    Project moved = after;
    // Undo expects to find "Edited" here and finds "Imported".
    std::get<ManualContent>(moved.clips.at("c1").content).text = "Imported";
    // Kept to show that the refused call leaves its input as it was.
    const Project untouched = moved;
    EXPECT_EQ(errorOf([&] { apply(moved, patch, false); }).kind(), ErrorKind::history_conflict);
    EXPECT_EQ(moved, untouched);

    // A change to a clip the patch does not touch does not block it.
    Project other = after;
    // The comparison covers only the places named in the patch, so this edit of c2 must survive
    // the undo of c1.
    std::get<ManualContent>(other.clips.at("c2").content).text = "Elsewhere";
    const Project undone = apply(other, patch, false);
    EXPECT_EQ(std::get<ManualContent>(undone.clips.at("c1").content).text, "Hello");
    EXPECT_EQ(std::get<ManualContent>(undone.clips.at("c2").content).text, "Elsewhere");

    // Redo on the older document but with the patch already applied fails as well.
    EXPECT_EQ(errorOf([&] { apply(after, patch, true); }).kind(), ErrorKind::history_conflict);
}

Change change(std::vector<std::string> path, Presence before, Presence after) {
    return Change{std::move(path), std::move(before), std::move(after)};
}

// Two kinds of refusal are told apart. A path that cannot be followed, or a "before" that differs
// from the document, is a history conflict. If the place matches but the new value does not fit
// the project, the result is invalid project JSON.
TEST(PatchApply, HandMadePatchesThatDoNotFitAreRefused) {
    const Project doc = baseProject();
    const auto p = [](JsonValue v) { return Presence::present(std::move(v)); };
    const Presence absent = Presence::absent();
    struct Case {
        const char* name;
        Patch patch;
        ErrorKind kind;
    };
    // In most rows one thing is wrong. Two need a closer look: below the missing "zz" the place is
    // indeed absent, as the change says, yet it is refused because its parent does not exist; and
    // 1 << 32 is 4294967296, one more than an unsigned 32-bit number can hold.
    const std::vector<Case> cases{
        {"remove a member", {change({"name"}, p("Demo"), absent)}, ErrorKind::history_conflict},
        {"empty path", {change({}, absent, p(1))}, ErrorKind::history_conflict},
        {"clips without id", {change({"clips"}, absent, p(1))}, ErrorKind::history_conflict},
        {"unknown member", {change({"bogus"}, absent, p(1))}, ErrorKind::history_conflict},
        {"text into linkTiming", {change({"linkTiming"}, p(false), p("yes"))}, ErrorKind::invalid_project_json},
        {"version out of range",
         {change({"schemaVersion"}, p(JsonValue::from_unsigned(1)), p(JsonValue::from_unsigned(1ull << 32)))},
         ErrorKind::invalid_project_json},
        {"unsigned 1 against double 1.0",
         {change({"metadata", "app.view", "a"}, p(JsonValue::from_double(1.0)), p(JsonValue::from_unsigned(5)))},
         ErrorKind::history_conflict},
        {"walk through a missing member",
         {change({"metadata", "app.view", "zz", "c"}, absent, p(1))}, ErrorKind::history_conflict},
        {"walk below a scalar", {change({"metadata", "app.view", "a", "c"}, absent, p(1))}, ErrorKind::history_conflict},
        {"deep place of a missing clip", {change({"clips", "c7", "trackId"}, p("a"), p("b"))}, ErrorKind::history_conflict},
        {"expected absent but present", {change({"clips", "c1"}, absent, p(1))}, ErrorKind::history_conflict},
        {"clip that does not decode", {change({"clips", "c1", "trackId"}, p("a"), p(5))}, ErrorKind::invalid_project_json},
        {"track added as a scalar", {change({"tracks", "n"}, absent, p("x"))}, ErrorKind::invalid_project_json},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf([&] { apply(doc, c.patch, true); }).kind(), c.kind);
    }

    // The unsigned integer 1 does match the unsigned integer 1.
    const Project changed = apply(
        doc, {change({"metadata", "app.view", "a"}, p(JsonValue::from_unsigned(1)), p(JsonValue::from_double(1.0)))},
        true);
    // The number changes its kind and not its amount, so this also shows that apply stores the
    // kind it was given.
    EXPECT_EQ(changed.metadata.at("app.view").as_object().at("a"), JsonValue::from_double(1.0));
}

// The two changes of c2 stand on either side of a rename. The second one expects its place to be
// absent, which is true only after the first has removed the track id, so their order within the
// clip must be kept while the clip is rebuilt just once.
TEST(PatchApply, ChangesOfOneClipAreAppliedTogetherAtTheFirst) {
    const Project doc = baseProject();
    const auto p = [](JsonValue v) { return Presence::present(std::move(v)); };
    // Taken one by one, the first change would leave a clip without a track id that cannot be rebuilt.
    const Patch patch{
        change({"clips", "c2", "trackId"}, p("a"), Presence::absent()),
        change({"name"}, p("Demo"), p("Moved")),
        change({"clips", "c2", "trackId"}, Presence::absent(), p("b")),
    };
    const Project moved = apply(doc, patch, true);
    EXPECT_EQ(moved.clips.at("c2").trackId, "b");
    EXPECT_EQ(moved.name, "Moved");
}

// The counterpart of errorOf for reading text. Success gives "(accepted)" and no test failure, so
// one helper serves texts that must be read and texts that must be refused.
std::string readError(std::string_view text) {
    try {
        Change::from_json_list(text);
    } catch (const json::DecodingError& error) {
        return error.text();
    }
    return "(accepted)";
}

TEST(PatchText, WritesAndReadsEveryPresenceForm) {
    EXPECT_EQ(serialize(Patch{}), "[]");
    EXPECT_TRUE(Change::from_json_list("[]").empty());
    EXPECT_TRUE(Change::from_json_list(" [ ]\n").empty());

    // Places the given text as the "after" side of an otherwise valid patch with one change. The
    // return type is deduced as a plain value, so the side is copied out before the temporary list
    // is destroyed.
    const auto presence = [](std::string_view text) {
        return Change::from_json_list(std::string(R"([{"path":["x"],"before":{"presence":"absent"},"after":)") +
                                      std::string(text) + "}]")[0]
            .after;
    };
    EXPECT_EQ(presence(R"({"presence":"absent"})"), Presence::absent());
    EXPECT_EQ(presence(R"({"presence":"absent","value":null})"), Presence::absent());
    // Must not equal absent: null is a value that can be present, and undoing a newly set style
    // depends on it.
    EXPECT_EQ(presence(R"({"presence":"present","value":null})"), Presence::present(nullptr));
    // The content comes before its tag here, so the reader has to hold it until it knows the kind.
    EXPECT_EQ(presence(R"({"value":1,"presence":"present"})"), Presence::present(JsonValue::from_unsigned(1)));
    // Unknown members are skipped wherever they stand, nested content included.
    EXPECT_EQ(presence(R"({"comment":[1,{"a":2}],"presence":"present","value":2,"note":"x"})"),
              Presence::present(JsonValue::from_unsigned(2)));
    EXPECT_EQ(presence(R"(["present", 5])"), Presence::present(JsonValue::from_unsigned(5)));
    EXPECT_EQ(presence(R"(["absent", null])"), Presence::absent());
    EXPECT_EQ(presence(R"({"presence":{"present":null},"value":5})"), Presence::present(JsonValue::from_unsigned(5)));
    // 52.0 and 52 must stay a double and an unsigned integer. apply compares number kinds, so a
    // patch that lost the difference on the way through text would no longer match its document.
    EXPECT_EQ(presence(R"({"presence":"present","value":52.0})"), Presence::present(JsonValue::from_double(52.0)));
    EXPECT_EQ(presence(R"({"presence":"present","value":52})"), Presence::present(JsonValue::from_unsigned(52)));
    // A repeated key inside the content is allowed and the last one wins, while a repeated
    // "presence" or "value" is refused.
    EXPECT_EQ(presence(R"({"presence":"present","value":{"k":1,"k":2}})"),
              Presence::present(JsonValue::Object{{"k", JsonValue::from_unsigned(2)}}));
    // The array form of a change.
    EXPECT_EQ(Change::from_json_list(R"([[["a","b"],["absent",null],["present",true]]])"),
              (Patch{change({"a", "b"}, Presence::absent(), Presence::present(true))}));
}

TEST(PatchText, RefusesMalformedChangesAndPresences) {
    // The "path" and "before" parts are well formed, so the error expected in a row can come only
    // from the text given for "after".
    const auto withAfter = [](std::string_view text) {
        return std::string(R"([{"path":["x"],"before":{"presence":"absent"},"after":)") + std::string(text) + "}]";
    };
    struct Case {
        std::string text;
        std::string message;
    };
    // Rows built with withAfter test a presence; the complete texts test the change and the list
    // around it. The two levels differ on purpose in one point: an unknown member of a change is
    // an error, while an unknown member of a presence is skipped. A repeated "path" is reported
    // when it is met, so the row that also lacks "before" and "after" still names the duplicate.
    const std::vector<Case> cases{
        {withAfter(R"({"presence":"absent","value":0})"),
         "invalid type: integer `0`, expected unit variant Presence::Absent"},
        {withAfter(R"({"presence":"present"})"), "missing field `value`"},
        {withAfter(R"({"value":1})"), "missing field `presence`"},
        {withAfter(R"({})"), "missing field `presence`"},
        {withAfter(R"({"presence":"present","presence":"present","value":1})"), "duplicate field `presence`"},
        {withAfter(R"({"presence":"present","value":1,"value":1})"), "duplicate field `value`"},
        {withAfter(R"({"presence":"Present","value":1})"), "unknown variant `Present`, expected `absent` or `present`"},
        {withAfter(R"({"presence":{"present":1},"value":5})"), "invalid type: integer `1`, expected unit"},
        {withAfter(R"({"presence":{},"value":5})"), "expected value"},
        {withAfter(R"({"presence":{"present":null,"absent":null},"value":5})"), "expected value"},
        {withAfter(R"({"presence":1,"value":5})"), "expected value"},
        {withAfter(R"(["absent"])"), "invalid length 1, expected adjacently tagged enum Presence"},
        {withAfter(R"([])"), "invalid length 0, expected adjacently tagged enum Presence"},
        {withAfter(R"(["present",1,2])"), "trailing characters"},
        {withAfter(R"([{"present":null},1])"), "invalid type: map, expected variant identifier"},
        {withAfter("7"), "invalid type: integer `7`, expected adjacently tagged enum Presence"},
        {R"([{"path":["x"],"before":["absent",null],"after":["absent",null],"extra":1}])",
         "unknown field `extra`, expected one of `path`, `before`, `after`"},
        {R"([{"path":["x"],"path":["y"]}])", "duplicate field `path`"},
        {R"([{"path":"x","before":["absent",null],"after":["absent",null]}])",
         "invalid type: string \"x\", expected a sequence"},
        {R"([{"path":[1],"before":["absent",null],"after":["absent",null]}])", "invalid type: integer `1`, expected a string"},
        {R"([[["x"],["absent",null]]])", "invalid length 2, expected struct Change with 3 elements"},
        {R"([[["x"],["absent",null],["absent",null],1]])", "trailing characters"},
        {R"([5])", "invalid type: integer `5`, expected struct Change"},
        {R"({})", "invalid type: map, expected a sequence"},
        {"[] x", "trailing characters"},
        {"", "EOF while parsing a value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Only the start is compared, so the table need not spell out what follows the message.
        EXPECT_THAT(readError(c.text), StartsWith(c.message));
    }
    // Nesting counts every level of the whole text: the patch, the change, the presence, then the value.
    const auto nested = [&](int depth) {
        // Builds arrays nested to the given depth, with nothing in the innermost one.
        return withAfter(R"({"presence":"present","value":)" + std::string(depth, '[') + std::string(depth, ']') + "}");
    };
    // Three levels surround the value, so 124 arrays make 127 levels, which are accepted, and 125
    // make 128, which are refused.
    EXPECT_EQ(readError(nested(124)), "(accepted)");
    EXPECT_THAT(readError(nested(125)), StartsWith("recursion limit exceeded"));
}

// --- Property: diff and apply are exact inverses, also through the patch text ---------------------------

class RandomDocuments {
public:
    // A fixed seed repeats the same run of documents, so a failure can be reproduced from the seed
    // and round in its trace.
    explicit RandomDocuments(std::uint32_t seed) : random_(seed) {}

    // Applies one to six edits to a copy. They may cancel out, such as linkTiming flipped twice,
    // so an empty patch is a possible and valid outcome.
    Project next(const Project& from) {
        Project doc = from;
        const int edits = pick(1, 6);
        for (int i = 0; i < edits; ++i) {
            edit(doc);
        }
        return doc;
    }

private:
    // Both ends are included, and low must not be greater than high.
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    // Only 13 ids exist per prefix, so later edits often hit entries that are already there and
    // replace them. The document is not consulted, so a clip may name a track that does not exist.
    std::string id(const char* prefix) { return prefix + std::to_string(pick(0, 12)); }
    // The words cover an empty string, characters that JSON must escape and multi-byte UTF-8. The
    // upper bound of pick has to follow the length of the list.
    std::string text() {
        static const char* words[] = {"", "a", "Hello", "Grüße", "line\nbreak", "tab\t", "quote\"", "日本"};
        return words[pick(0, 7)];
    }
    // Values with short decimal forms, so they read back exactly from text.
    double shortDouble() { return pick(-400, 400) / 4.0; }

    // Choices 6 and 7 are the containers, and they are left out once depth is above 2. Arrays and
    // objects can thus occur at depths 0 to 2 with scalars at depth 3 at the latest, which ends
    // the recursion.
    JsonValue value(int depth) {
        switch (pick(0, depth > 2 ? 5 : 7)) {
        case 0: return JsonValue(nullptr);
        case 1: return JsonValue(pick(0, 1) == 1);
        case 2: return JsonValue::from_unsigned(static_cast<std::uint64_t>(pick(0, 1000)));
        // Strictly negative, because a non-negative integer in the text is read back as unsigned.
        case 3: return JsonValue::from_signed(-pick(1, 1000));
        case 4: return JsonValue::from_double(shortDouble());
        case 5: return JsonValue(text());
        case 6: {
            JsonValue::Array array;
            for (int i = pick(0, 3); i > 0; --i) {
                array.push_back(value(depth + 1));
            }
            return array;
        }
        default: {
            JsonValue::Object object;
            for (int i = pick(0, 3); i > 0; --i) {
                // The same key may be drawn twice; the later value then replaces the earlier one
                // and the object ends up smaller than the number drawn.
                object[id("k")] = value(depth + 1);
            }
            return object;
        }
        }
    }

    // Sets only some members and leaves the rest at their defaults, so two styles often differ in
    // a few places and give changes deep inside the style.
    Style style() {
        Style style;
        style.fontSize = shortDouble();
        style.positionX = pick(0, 4) / 4.0;
        style.bold = pick(0, 1) == 1;
        if (pick(0, 1) == 1) {
            style.fontFamily = text();
        }
        return style;
    }

    // About one clip in three gets source content and the others manual content. Replacing a clip
    // can therefore switch its content kind, where members leave and arrive in the same patch.
    Clip clip() {
        Clip clip;
        clip.trackId = id("t");
        if (pick(0, 2) == 0) {
            model::SourceContent source{id("r"), static_cast<std::uint32_t>(pick(0, 3)), id("q"), std::nullopt, std::nullopt};
            if (pick(0, 1) == 1) {
                source.textOverride = text();
            }
            if (pick(0, 1) == 1) {
                // The two ranges do not overlap, so the start is below the end.
                source.timingOverride = model::TimeRange{pick(0, 10), pick(11, 20)};
            }
            clip.content = source;
        } else {
            // Here the ends are drawn independently, so {10, 0} can occur; diff and apply have to
            // carry such a range unchanged.
            clip.content = ManualContent{text(), {pick(-5, 10), pick(0, 100)}};
        }
        if (pick(0, 1) == 1) {
            clip.style = style();
        }
        if (pick(0, 2) == 0) {
            clip.timingGroup = id("g");
        }
        return clip;
    }

    // Makes one change out of twelve choices. Some leave the document as it is, for example when
    // the map is empty, the id is already in the set or the same name is drawn again.
    void edit(Project& doc) {
        switch (pick(0, 11)) {
        case 0: doc.name = text(); break;
        case 1: doc.linkTiming = !doc.linkTiming; break;
        case 2: doc.media.durationMs = pick(-10, 10); break;
        case 3: doc.trackOrder.push_back(id("t")); break;
        case 4: doc.sourceTombstones.insert(id("x")); break;
        case 5: doc.metadata[id("m.")] = value(0); break;
        case 6:
            if (!doc.metadata.empty()) {
                doc.metadata.erase(doc.metadata.begin());
            }
            break;
        case 7: doc.tracks[id("t")] = Track{text(), std::nullopt, TrackRole::custom, pick(0, 1) == 1, false, style()}; break;
        case 8:
            if (!doc.tracks.empty()) {
                // A reference, so the lines below change the track inside the document and not a
                // copy.
                auto& track = doc.tracks.begin()->second;
                track.language = pick(0, 1) ? std::optional<std::string>(text()) : std::nullopt;
                track.style.positionY = shortDouble();
                track.role = static_cast<TrackRole>(pick(0, 2));
            }
            break;
        case 9: doc.clips[id("c")] = clip(); break;
        case 10:
            // Needed before the draw below: with no clips the upper bound would be -1, which is
            // below the lower one.
            if (!doc.clips.empty()) {
                auto it = doc.clips.begin();
                // Moves by at most size - 1, so the iterator never reaches the end.
                std::advance(it, pick(0, static_cast<int>(doc.clips.size()) - 1));
                if (pick(0, 1) == 1) {
                    doc.clips.erase(it);
                } else if (it->second.style) {
                    // A clip that has a style gets one member changed, a clip without one gets a
                    // whole style. This exercises both a deep change and a replaced null.
                    it->second.style->outlineWidth = shortDouble();
                } else {
                    it->second.style = style();
                }
            }
            break;
        default: doc.requiredCapabilities.insert(id("cap")); break;
        }
    }

    // Shared by all the draws: adding or removing a single pick shifts every later document of the
    // same seed.
    std::mt19937 random_;
};

// For each pair of neighbouring documents the patch must lead from the first to the second and
// back, and must do the same after being written and read. Four seeds with 150 rounds each give
// 600 pairs.
TEST(PatchProperty, DiffPlaysForwardAndBackwardExactlyAlsoThroughItsText) {
    for (const std::uint32_t seed : {1u, 7u, 42u, 2024u}) {
        RandomDocuments documents(seed);
        Project d1 = baseProject();
        for (int round = 0; round < 150; ++round) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
            const Project d2 = documents.next(d1);
            const Patch patch = diff(d1, d2);
            // ASSERT ends the whole test at the first mismatch.
            ASSERT_EQ(apply(d1, patch, true), d2);
            ASSERT_EQ(apply(d2, patch, false), d1);
            const std::string text = serialize(patch);
            const Patch read = Change::from_json_list(text);
            ASSERT_EQ(read, patch) << text;
            // Writing the patch that was read must give the same text again, so the written form
            // is stable and not merely equal in meaning.
            ASSERT_EQ(serialize(read), text);
            ASSERT_EQ(apply(d1, read, true), d2);
            ASSERT_EQ(apply(d2, read, false), d1);
            // A document compared with itself must give no changes at all.
            ASSERT_EQ(diff(d2, d2).size(), 0u);
            // The next round starts from this result, so the documents drift away from the base
            // project and gather more entries to edit, replace and delete.
            d1 = d2;
        }
    }
}

} // namespace
} // namespace editor_core::patch
