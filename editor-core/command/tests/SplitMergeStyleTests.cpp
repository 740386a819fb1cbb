/*
 * Covers the edits that cut, join and restyle clips, run through apply_edits by the two helpers
 * apply and failure. Splitting and merging turn source-bound clips into manual ones, tombstone
 * their origin, and extend to every clip of the timing group while linked timing is on. The
 * expected ids depend on the order in which the engine draws them, with each apply call starting
 * again at madeId(0). The style tests check when a clip gets a style of its own, what a patch
 * leaves alone, and how styles compare.
 */
#include "EngineFixture.h"

#include "editor_core/model/Error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace editor_core::command {
namespace {

using namespace test_support;

// A clip without a style of its own, which is also what a detached clip looks like if it had no
// style before. That lets the tests compare whole clips.
Clip manual(const std::string& track, const std::string& text, TimeRange range,
            std::optional<std::string> group = std::nullopt) {
    return Clip{track, ManualContent{text, range}, std::nullopt, std::move(group)};
}

// The fixture's tracks with only the given clips.
Project withClips(model::OrderedMap<Clip> clips) {
    Project project = engineProject();
    project.clips = std::move(clips);
    return project;
}

// The counter lives for one call only. Two calls on the same project that both create clips or
// groups would draw the same ids.
void apply(Project& project, const std::vector<Edit>& edits, const SourcesMap& sources = engineSources()) {
    CountingIds ids;
    apply_edits(project, sources, edits, std::ref(ids));
}

// Takes the project by value, so one prepared project can serve several refusals in a row without
// carrying over changes.
Error failure(Project project, const std::vector<Edit>& edits, const SourcesMap& sources = engineSources()) {
    try {
        apply(project, edits, sources);
    } catch (const Error& error) {
        return error;
    }
    ADD_FAILURE() << "the edits applied";
    return Error::cancelled();
}

// For manual clips that exist: at and std::get throw on a missing id or on a source-bound clip.
const ManualContent& contentOf(const Project& project, const std::string& id) {
    return std::get<ManualContent>(project.clips.at(id).content);
}

// --- split ---------------------------------------------------------------------------------------------

TEST(Split, EachPieceKeepsAtLeastOneHundredMilliseconds) {
    struct Case {
        TimeRange range;
        // A position on the timeline, not an offset into the clip; the linked test below cuts
        // 4100-4900 at 4500.
        std::int64_t at;
        bool splits;
    };
    // The extreme positions guard the arithmetic: 1000 - min does not fit into 64 bits, so the
    // limits have to be checked without overflowing.
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // Cutting 0-1000 at 100 or 900 leaves a shortest piece of exactly 100 and passes; at 99 or 901
    // it would be 99. A clip of 200 can be cut only in its middle, and one of 150 nowhere.
    const std::vector<Case> cases = {
        {{0, 1000}, 100, true},   {{0, 1000}, 900, true},  {{0, 1000}, 99, false}, {{0, 1000}, 901, false},
        {{0, 200}, 100, true},    {{0, 200}, 99, false},   {{0, 200}, 101, false}, {{0, 150}, 75, false},
        {{0, 1000}, min, false},  {{0, 1000}, max, false}, {{0, 1000}, -100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.range.endMs) + " at " + std::to_string(c.at));
        Project project = withClips({{"c", manual("a", "Text", c.range)}});
        if (!c.splits) {
            EXPECT_EQ(failure(project, {edits::Split{"c", c.at}}).payload(), "split boundary");
            continue;
        }
        apply(project, {edits::Split{"c", c.at}});
        EXPECT_EQ(project.clips.at("c"), manual("a", "Text", {c.range.startMs, c.at}));
        // The left piece keeps the old id and the right one takes the first made id: an ungrouped
        // clip draws no ids for groups.
        EXPECT_EQ(project.clips.at(madeId(0)), manual("a", "Text", {c.at, c.range.endMs}));
        EXPECT_EQ(project.clips.size(), 2u);
    }
}

TEST(Split, LinkedClipsAreCutTogetherIntoTwoNewGroups) {
    Project project = engineProject();
    const Project before = project;
    // Naming s2 also cuts s1. Their ranges differ, 4000-5000 for s2 and 4100-4900 for s1, but both
    // are cut at the same position.
    apply(project, {edits::Split{"s2", 4500}});
    // Groups are made first (left, right), then one right piece per linked clip in id order.
    const std::string left = madeId(0), right = madeId(1);
    model::Style own;
    own.fontSize = 30.0;
    // The piece is manual now and holds the cue's text, since s1 had no text override.
    EXPECT_EQ(project.clips.at("s1"), manual("a", "Hello", {4100, 4500}, left));
    EXPECT_EQ(project.clips.at(madeId(2)), manual("a", "Hello", {4500, 4900}, right));
    // Both halves of s2 keep its overriding text and its own style.
    EXPECT_EQ(project.clips.at("s2"), (Clip{"b", ManualContent{"Hej", {4000, 4500}}, own, left}));
    EXPECT_EQ(project.clips.at(madeId(3)), (Clip{"b", ManualContent{"Hej", {4500, 5000}}, own, right}));
    // Without these tombstones the next import could create the two source clips again beside
    // their pieces.
    EXPECT_TRUE(project.sourceTombstones.contains(identityOf(before, "s1")));
    EXPECT_TRUE(project.sourceTombstones.contains(identityOf(before, "s2")));
}

TEST(Split, WithoutLinkedTimingOnlyTheClipIsCutAndItsPiecesLeaveTheGroup) {
    Project project = engineProject();
    apply(project, {edits::SetLinkTiming{false}, edits::Split{"s1", 4500}});
    EXPECT_EQ(project.clips.at("s1").timingGroup, std::nullopt);
    // The first made id is the right piece itself, which shows that no group ids were drawn.
    EXPECT_EQ(project.clips.at(madeId(0)).timingGroup, std::nullopt);
    // The untouched partner keeps its group and its link to the source.
    EXPECT_EQ(project.clips.at("s2").timingGroup, "g1");
    EXPECT_TRUE(project.clips.at("s2").is_source_bound());
}

TEST(Split, ALockedLinkedClipStopsTheWholeCut) {
    // The named clip is on the unlocked "a"; its partner k1 on "L" is what stops the cut.
    const Error error = failure(engineProject(), {edits::Split{"k2", 6500}});
    EXPECT_EQ(error.kind(), ErrorKind::track_locked);
    EXPECT_EQ(error.payload(), "L");
}

// --- merge ---------------------------------------------------------------------------------------------

TEST(Merge, JoinsTheNextClipOnItsTrack) {
    Project project = withClips({{"A", manual("a", "T1", {0, 1000})}, {"B", manual("a", "T2", {2000, 3000})}});
    // The gap from 1000 to 2000 does not matter: adjacent means that no other clip of the track
    // starts in between. The first clip keeps its id, and the second disappears.
    apply(project, {edits::Merge{"A", "B"}});
    EXPECT_EQ(project.clips, (model::OrderedMap<Clip>{{"A", manual("a", "T1\nT2", {0, 3000})}}));

    // A clip lying inside the first one is still the next one; the range keeps the later end.
    project = withClips({{"A", manual("a", "T1", {0, 3000})}, {"B", manual("a", "T2", {1000, 2000})}});
    apply(project, {edits::Merge{"A", "B"}});
    EXPECT_EQ(project.clips.at("A"), manual("a", "T1\nT2", {0, 3000}));
}

TEST(Merge, Texts) {
    struct Case {
        std::string first, second, merged;
    };
    // Texts are joined by a line break, but equal texts are kept once and an empty one adds no
    // break.
    for (const Case& c : std::vector<Case>{{"T1", "T2", "T1\nT2"}, {"Same", "Same", "Same"}, {"T1", "", "T1"}, {"", "T2", "T2"}}) {
        Project project = withClips({{"A", manual("a", c.first, {0, 1000})}, {"B", manual("a", c.second, {2000, 3000})}});
        apply(project, {edits::Merge{"A", "B"}});
        EXPECT_EQ(contentOf(project, "A").text, c.merged);
    }
}

TEST(Merge, Refusals) {
    // C starts at 1200, between A at 0 and B at 2000, so A and B are not neighbours. D has the
    // range of A but lies on another track.
    const Project between = withClips({{"A", manual("a", "1", {0, 1000})},
                                       {"B", manual("a", "2", {2000, 3000})},
                                       {"C", manual("a", "3", {1200, 1500})},
                                       {"D", manual("b", "4", {0, 1000})}});
    EXPECT_EQ(failure(between, {edits::Merge{"A", "B"}}).payload(), "merge requires adjacent clips");
    EXPECT_EQ(failure(between, {edits::Merge{"B", "C"}}).payload(), "merge requires adjacent clips"); // onto the one before
    EXPECT_EQ(failure(between, {edits::Merge{"B", "A"}}).payload(), "merge requires adjacent clips");
    EXPECT_EQ(failure(between, {edits::Merge{"A", "A"}}).payload(), "merge selection");
    // Being on different tracks is a fault of the selection and is reported as such, not as
    // missing adjacency.
    EXPECT_EQ(failure(between, {edits::Merge{"A", "D"}}).payload(), "merge selection");
    EXPECT_EQ(failure(between, {edits::Merge{"A", "zz"}}).payload(), "clip missing");
    EXPECT_EQ(failure(between, {edits::Merge{"zz", "A"}}).payload(), "clip missing");

    // A grouped first clip and an ungrouped second one lie on different sets of tracks.
    const Project grouped = withClips({{"A", manual("a", "1", {0, 1000}, "g")},
                                       {"A2", manual("b", "1", {0, 1000}, "g")},
                                       {"B", manual("a", "2", {2000, 3000})}});
    // A and B are neighbours on "a", but A's group also covers "b", where B has no partner to
    // merge with A2.
    EXPECT_EQ(failure(grouped, {edits::Merge{"A", "B"}}).payload(), "merge requires matching linked tracks");
}

TEST(Merge, GroupedClipsMergeOnEveryTrackIntoOneNewGroup) {
    Project project = withClips({{"A", manual("a", "1", {0, 1000}, "g")},
                                 {"A2", manual("b", "one", {0, 1000}, "g")},
                                 {"B", manual("a", "2", {2000, 3000}, "h")},
                                 {"B2", manual("b", "two", {2000, 3500}, "h")}});
    // Clips are paired by track, A with B and A2 with B2. Each pair computes its own range, so the
    // ends differ, 3000 and 3500.
    apply(project, {edits::Merge{"A", "B"}});
    EXPECT_EQ(project.clips, (model::OrderedMap<Clip>{{"A", manual("a", "1\n2", {0, 3000}, madeId(0))},
                                                      {"A2", manual("b", "one\ntwo", {0, 3500}, madeId(0))}}));
}

TEST(Merge, SourceBoundClipsAreTombstonedAndDetached) {
    SourcesMap sources = engineSources();
    // The fixture has a single cue, so a second one is added right after the first, which ends at
    // 5000.
    sources.at("r1").cues.emplace("q2", model::SourceCue{{5000, 6000}, {{"a", "World"}}});
    Project project = withClips({{"x", Clip{"a", SourceContent{"r1", 1, "q1", std::nullopt, std::nullopt}, std::nullopt, std::nullopt}},
                                 {"y", Clip{"a", SourceContent{"r1", 1, "q2", std::nullopt, std::nullopt}, std::nullopt, std::nullopt}}});
    // The identities must be read from this copy, because after the merge x is manual and y is
    // gone.
    const Project before = project;
    apply(project, {edits::Merge{"x", "y"}}, sources);
    EXPECT_EQ(project.clips, (model::OrderedMap<Clip>{{"x", manual("a", "Hello\nWorld", {4000, 6000})}}));
    // x is tombstoned too, although its id lives on: the surviving clip is no longer the source's
    // clip.
    EXPECT_EQ(project.sourceTombstones, (model::TextSet{identityOf(before, "x"), identityOf(before, "y")}));
}

// --- style edits --------------------------------------------------------------------------------------------

StylePatch fontSize(double size) {
    StylePatch patch;
    patch.fontSize = size;
    return patch;
}

TEST(PatchStyle, ClipScopeWritesAnOwnStyleOnlyWhenSomethingChanges) {
    Project project = engineProject();
    // Neither patch changes what m2 shows: 52 is the size it already takes from its track, and the
    // second patch sets nothing. No style is written, so m2 goes on following its track.
    apply(project, {edits::PatchStyle{scopes::Clip{"m2"}, fontSize(52.0)}, edits::PatchStyle{scopes::Clip{"m2"}, {}}});
    EXPECT_EQ(project.clips.at("m2").style, std::nullopt);
    apply(project, {edits::PatchStyle{scopes::Clip{"m2"}, fontSize(60.0)}});
    model::Style expected;
    // The style written is a complete one, the track's style with the patch on top, and not just
    // the patched field.
    expected.fontSize = 60.0;
    EXPECT_EQ(project.clips.at("m2").style, expected);
    // A clip with its own style is patched from that style.
    apply(project, {edits::PatchStyle{scopes::Clip{"m1"}, fontSize(31.0)}});
    EXPECT_EQ(project.clips.at("m1").style->fontSize, 31.0);
}

TEST(PatchStyle, AllScopePassesOverLockedTracksAndTheirClips) {
    Project project = engineProject();
    const Project before = project;
    StylePatch bold;
    bold.bold = true;
    apply(project, {edits::PatchStyle{scopes::All{}, bold}});
    EXPECT_TRUE(project.tracks.at("a").style.bold);
    EXPECT_TRUE(project.tracks.at("b").style.bold);
    EXPECT_EQ(project.tracks.at("L"), before.tracks.at("L"));
    // m1 and s2 have styles of their own that hide the track's, so the patch has to reach them one
    // by one.
    EXPECT_TRUE(project.clips.at("m1").style->bold);
    EXPECT_TRUE(project.clips.at("s2").style->bold);
    EXPECT_EQ(project.clips.at("k1"), before.clips.at("k1"));
    EXPECT_EQ(project.clips.at("m2").style, std::nullopt); // shows the patched track style
}

TEST(PatchStyle, FontSelectionAndOutOfRangeValues) {
    model::Style style;
    style.fontFamily = "Old";
    StylePatch patch;
    // The patch has three states for the font: not set leaves the family alone, Named sets it, and
    // System clears it.
    apply_style_patch(patch, style);
    EXPECT_EQ(style.fontFamily, "Old");
    patch.fontFamily = fonts::Named{"New"};
    apply_style_patch(patch, style);
    EXPECT_EQ(style.fontFamily, "New");
    patch.fontFamily = fonts::System{};
    apply_style_patch(patch, style);
    EXPECT_EQ(style.fontFamily, std::nullopt);

    // The edit applies the value; validation after it refuses the document.
    EXPECT_EQ(failure(engineProject(), {edits::PatchStyle{scopes::Track{"a"}, fontSize(200.0)}}).payload(), "font size");
}

TEST(StyleEquality, FollowsTheDoubleAndByteRules) {
    model::Style a;
    model::Style b;
    b.fontFamily = "";
    EXPECT_FALSE(a == b); // absent against present
    // Cleared again so that the signed zeros are the only difference left.
    b.fontFamily.reset();
    // The two zeros differ in their bytes but are equal as doubles, so comparing raw memory would
    // give the wrong answer.
    b.positionX = -0.0;
    a.positionX = 0.0;
    EXPECT_TRUE(a == b);
    a.fontSize = std::numeric_limits<double>::quiet_NaN();
    // NaN is unequal to itself, so the comparison must not take a shortcut when both sides are the
    // same object.
    EXPECT_FALSE(a == a);
}

} // namespace
} // namespace editor_core::command
