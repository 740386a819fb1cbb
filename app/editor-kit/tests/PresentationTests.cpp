/*
 * Checks how an EditorPresentation moves from one revision to the next and how it is built from a
 * snapshot. The apply tests begin with the fixed state from start, at revision R1, and an
 * EditorApplied from appliedFrom that leads to R2. Results are compared as whole objects, so a
 * member that changes without being expected to also fails the test. The build test adds clips to
 * a snapshot step by step until one cannot be resolved.
 */
#include "app/editor-kit/EditorPresentation.h"

#include <gtest/gtest.h>

#include <functional>

namespace kivo::editor {
namespace {

// Only the id and the text vary, so a difference between two of these clips comes from the case at
// hand.
EditorRenderedClip rendered(const std::string& id, const std::string& text) {
    EditorRenderedClip clip;
    clip.id = id;
    clip.trackId = "t1";
    clip.text = text;
    clip.range = {0, 1};
    return clip;
}

EditorTrack track(const std::string& name) { return EditorTrack(name, std::nullopt, "custom", false, false, {}); }

// Holds two clips and two tracks so that removing one leaves a neighbour whose survival is checked
// too. Link timing starts on, so switching it off shows.
EditorPresentation start() {
    EditorPresentation p;
    p.revision = "R1";
    p.sequence = 1;
    p.projectId = "P";
    p.name = "Old";
    p.media = EditorMedia("m", "a.mp4", "f", 10);
    p.tracks = {{"t1", track("one")}, {"t2", track("two")}};
    p.trackOrder = {"t1", "t2"};
    p.clips = {{"c1", rendered("c1", "one")}, {"c2", rendered("c2", "two")}};
    p.linkTiming = true;
    return p;
}

// The changes apply only to a presentation at the revision given here: "R1" fits start, anything
// else is a conflict.
EditorApplied appliedFrom(const std::string& from) {
    EditorApplied applied;
    applied.receipt = {"R2", 2, true, true, true};
    applied.changes = EditorChanges{};
    applied.changes->fromRevision = from;
    applied.changes->toRevision = "R2";
    return applied;
}

TEST(PresentationApply, MovesForwardByTheChanges) {
    struct Case {
        const char* name;
        std::function<void(EditorChanges&)> changes;
        std::function<void(EditorPresentation&)> expected; // on top of the receipt's members
    };
    const Case cases[] = {
        {"empty changes", [](EditorChanges&) {}, [](EditorPresentation&) {}},
        {"delete and replace the same clip",
         [](EditorChanges& c) {
             // The clip is both deleted and supplied anew, and the new one has to survive, so
             // deletions come before replacements; the other order would lose c1. The id "missing"
             // names no clip and is passed over.
             c.deletedClipIds = {"c1", "missing"};
             c.clips["c1"] = rendered("c1", "new");
         },
         [](EditorPresentation& p) { p.clips["c1"] = rendered("c1", "new"); }},
        {"delete a clip", [](EditorChanges& c) { c.deletedClipIds = {"c2"}; },
         [](EditorPresentation& p) { p.clips.erase("c2"); }},
        {"add a clip", [](EditorChanges& c) { c.clips["c3"] = rendered("c3", "three"); },
         [](EditorPresentation& p) { p.clips["c3"] = rendered("c3", "three"); }},
        {"delete and replace the same track",
         [](EditorChanges& c) {
             // Tracks follow the same order as clips. Track t9 does not exist, and the track order
             // stays as it was because the changes give none.
             c.deletedTrackIds = {"t1", "t9"};
             c.tracks["t1"] = track("renamed");
         },
         [](EditorPresentation& p) { p.tracks["t1"] = track("renamed"); }},
        {"delete a track and reorder",
         [](EditorChanges& c) {
             c.deletedTrackIds = {"t2"};
             // The expected order is the list carried by the changes, which replaces the old one
             // whole.
             c.trackOrder = std::vector<std::string>{"t1"};
         },
         [](EditorPresentation& p) {
             p.tracks.erase("t2");
             p.trackOrder = {"t1"};
         }},
        {"rename and switch link timing off",
         [](EditorChanges& c) {
             c.name = "New";
             // An optional that holds false is a real change, so apply has to test whether it is
             // present and not what it holds.
             c.linkTiming = false;
         },
         [](EditorPresentation& p) {
             p.name = "New";
             p.linkTiming = false;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto applied = appliedFrom("R1");
        c.changes(*applied.changes);
        auto p = start();
        p.apply(applied);
        // The expected state is built by hand: first the case's own edits, then the receipt's
        // members, which move forward even when the changes are empty.
        auto expected = start();
        c.expected(expected);
        expected.revision = "R2";
        expected.sequence = 2;
        expected.canUndo = true;
        expected.canRedo = true;
        EXPECT_EQ(p, expected);
    }
}

TEST(PresentationApply, ConflictLeavesEverythingUnchanged) {
    // A receipt without changes cannot be applied, and neither can changes that start from R0
    // while the presentation is at R1.
    auto noChanges = appliedFrom("R1");
    noChanges.changes.reset();
    auto otherRevision = appliedFrom("R0");
    // Gives the rejected changes something visible, so a partial apply would show up in the name.
    otherRevision.changes->name = "New";
    for (const auto& applied : {noChanges, otherRevision}) {
        auto p = start();
        try {
            p.apply(applied);
            ADD_FAILURE() << "applied";
        } catch (const EditorFailure& failure) {
            EXPECT_EQ(failure.value(), EditorFailure::Case::conflict);
        }
        // Compared with a fresh start, so the revision and sequence must be untouched as well.
        EXPECT_EQ(p, start());
    }
}

TEST(PresentationBuild, FromSnapshotRendersEveryClip) {
    EditorSnapshot s;
    s.revision = "R";
    s.sequence = 3;
    s.canUndo = true;
    s.project = EditorDocument("P", "N", EditorMedia("m", "a.mp4", "f", 10));
    s.project.tracks["t1"] = track("one");
    s.project.trackOrder = {"t1"};
    s.project.linkTiming = false;
    auto p = EditorPresentation::fromSnapshot(s);
    EXPECT_TRUE(p.clips.empty());
    EXPECT_EQ(p.revision, "R");
    EXPECT_EQ(p.sequence, 3);
    EXPECT_EQ(p.tracks, s.project.tracks);
    EXPECT_FALSE(p.linkTiming);
    EXPECT_TRUE(p.canUndo);
    EXPECT_FALSE(p.canRedo);

    // Manual content brings its own text and range, so it renders although the snapshot has no
    // source runs.
    s.project.clips["a"] = EditorClip("t1", EditorContent::manual("A", {5, 6}), std::nullopt, "g");
    p = EditorPresentation::fromSnapshot(s);
    ASSERT_EQ(p.clips.size(), 1u);
    EXPECT_EQ(p.clips.at("a").text, "A");
    EXPECT_EQ(p.clips.at("a").timingGroup, "g");

    // Clip a can still be rendered, but one clip on an unknown track makes the whole build throw
    // instead of giving a shorter list.
    s.project.clips["b"] = EditorClip("missing", EditorContent::manual("B", {5, 6}), std::nullopt, std::nullopt);
    EXPECT_THROW(EditorPresentation::fromSnapshot(s), EditorFailure);
}

} // namespace
} // namespace kivo::editor
