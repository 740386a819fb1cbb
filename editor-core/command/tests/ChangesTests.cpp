/*
 * Checks which clips, tracks and settings Changes::between reports when two states of a project
 * and its sources are compared. Most cases run edits on a copy of the fixture project through
 * afterEdits; the source test imports cues into copies of both project and sources. The last test
 * follows a command from its JSON text through decoding, editing and validation to the serialized
 * changes.
 */
#include "EngineFixture.h"
#include "Support.h"

#include "editor_core/command/Changes.h"
#include "editor_core/command/SourceRuns.h"
#include "editor_core/model/SourceIdentity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace editor_core::command {
namespace {

using namespace test_support;

// Both sides get the same sources, so every reported difference comes from the edits. Each call
// starts from a new fixture project, and nothing carries over between calls.
Changes afterEdits(const std::vector<Edit>& edits) {
    const Project before = engineProject();
    Project after = before;
    CountingIds ids;
    apply_edits(after, engineSources(), edits, std::ref(ids));
    return Changes::between(before, engineSources(), after, engineSources(), "r1", "r2");
}

std::set<std::string> clipIds(const Changes& changes) {
    std::set<std::string> ids;
    for (const auto& [id, clip] : changes.clips)
        ids.insert(id);
    return ids;
}

TEST(Changes, NothingChanged) {
    const Project project = engineProject();
    const Changes changes = Changes::between(project, engineSources(), project, engineSources(), "r1", "r1");
    // Unchanged settings are written as null, while unchanged collections are written empty.
    EXPECT_EQ(changes.serialize(),
              R"({"fromRevision":"r1","toRevision":"r1","clips":{},"deletedClipIds":[],"tracks":{},"deletedTrackIds":[],)"
              R"("trackOrder":null,"name":null,"linkTiming":null})");
    // Renaming to the same name changes nothing either.
    EXPECT_EQ(afterEdits({edits::Rename{"Demo"}}).name, std::nullopt);
}

TEST(Changes, TrackChangesReachTheClipsThatShowThem) {
    // Hiding a track reports it and every clip on it.
    Changes changes = afterEdits({edits::SetTrackHidden{"a", true}});
    EXPECT_EQ(changes.tracks.size(), 1u);
    EXPECT_TRUE(changes.tracks.contains("a"));
    EXPECT_EQ(clipIds(changes), (std::set<std::string>{"k2", "m1", "m2", "s1"}));
    // A track style reaches only the clips without a style of their own.
    model::Style larger;
    larger.fontSize = 60.0;
    changes = afterEdits({edits::SetTrackStyle{"a", larger}});
    // "m1" is on the track, as the hiding above shows, but has its own style and so drops out.
    EXPECT_EQ(clipIds(changes), (std::set<std::string>{"k2", "m2", "s1"}));
    // The reported style is the resolved one: "m2" has none of its own and shows the track's 60.
    EXPECT_EQ(changes.clips.at("m2").style.fontSize, 60.0);
}

TEST(Changes, DeletionsAdditionsOrderAndSettings) {
    // The edits apply in order, so "n" is added to track "b" before the last edit deletes that
    // track.
    const Changes changes = afterEdits({edits::DeleteClip{"m2"}, edits::AddClip{"n", "b", "New", {0, 10}},
                                        edits::ReorderTracks{{"L", "a", "b"}}, edits::SetLinkTiming{false},
                                        edits::Rename{"Other"}, edits::DeleteTrack{"b"}});
    // Only "m2" is deleted by name; "s2" goes with track "b". "n" is in neither state, so it is
    // not reported as deleted.
    EXPECT_EQ(changes.deletedClipIds, (model::TextSet{"m2", "s2"}));
    EXPECT_TRUE(changes.clips.empty()); // "n" went with its track
    EXPECT_EQ(changes.deletedTrackIds, model::TextSet{"b"});
    // The reorder gives L, a, b, and deleting "b" afterwards leaves L, a.
    EXPECT_EQ(changes.trackOrder, (std::vector<std::string>{"L", "a"}));
    EXPECT_EQ(changes.name, "Other");
    EXPECT_EQ(changes.linkTiming, false);
}

TEST(Changes, SourceCueChangesReachOnlyTheClipsWhoseResolvedFormChanged) {
    Project before = engineProject();
    // Leaves only the clips that the import below creates, one on each of the two tracks.
    before.clips.clear();
    SourcesMap sources;
    import_source(before, sources, "r", 1, 1, {{"q", model::SourceCue{{0, 1000}, {{"a", "Hi"}, {"b", "Hallo"}}}}});
    const std::string onA = model::source_clip_id("r", 1, "q", "a");
    const std::string onB = model::source_clip_id("r", 1, "q", "b");

    Project after = before;
    SourcesMap newSources = sources;
    // Checkpoint 2 is needed because a repeated 1 would be refused as stale. The cue mentions only
    // "b", so "Hi" on "a" stays, and with the range unchanged only the clip on "b" differs.
    import_source(after, newSources, "r", 1, 2, {{"q", model::SourceCue{{0, 1000}, {{"b", "Hej"}}}}});
    EXPECT_EQ(clipIds(Changes::between(before, sources, after, newSources, "x", "y")), std::set<std::string>{onB});

    // A moved cue reaches every clip of it that has no timing override of its own.
    after = before;
    // Going back to the first sources also puts the checkpoint back to 1, so 2 is accepted again.
    newSources = sources;
    import_source(after, newSources, "r", 1, 2, {{"q", model::SourceCue{{0, 900}, {{"b", "Hej"}}}}});
    // The end moves from 1000 to 900, which changes the clip on "a" although its text is the same.
    EXPECT_EQ(clipIds(Changes::between(before, sources, after, newSources, "x", "y")), (std::set<std::string>{onA, onB}));
    CountingIds ids;
    // Linking is switched off before the trim, so that the trim gives only the clip on "a" its own
    // timing while the one on "b" still follows the cue.
    apply_edits(before, sources, {edits::SetLinkTiming{false}, edits::Trim{onA, {0, 500}}}, std::ref(ids));
    // The trimmed project becomes the new starting point, so the trim itself is not reported as a
    // change.
    after = before;
    newSources = sources;
    import_source(after, newSources, "r", 1, 2, {{"q", model::SourceCue{{0, 900}, {{"b", "Hej"}}}}});
    // The clip on "a" keeps 0 to 500 and its text, so it resolves to the same form before and
    // after.
    EXPECT_EQ(clipIds(Changes::between(before, sources, after, newSources, "x", "y")), std::set<std::string>{onB});
}

// The road of one command: its text decoded, its edits applied, the document validated, and the change
// set written.
TEST(EditRoad, FromCommandTextToWrittenChanges) {
    const Command command = Command::decode(
        R"({"protocolVersion":1,"commandId":"c","expectedRevision":"r1","action":{"kind":"edit","edits":[)"
        R"({"kind":"setText","id":"m2","text":"Zwei"},["split","m2",2500],{"kind":"setTrackHidden","id":"L","hidden":true}]}})");
    const Project before = engineProject();
    Project after = before;
    CountingIds ids;
    // The text is set before the split, so both halves read "Zwei". Splitting at 2500 turns 2000
    // to 3000 into 2000 to 2500 and 2500 to 3000, and the second half takes a new id from the
    // counter.
    apply_edits(after, engineSources(), std::get<actions::Edit>(command.action).edits, std::ref(ids));
    after.validate(engineSources());
    const Changes changes = Changes::between(before, engineSources(), after, engineSources(), "r1", "r2");
    // "k1" is listed without an edit of its own because hiding track "L" changes its resolved
    // hidden flag.
    EXPECT_EQ(changes.serialize(),
              withDefaultStyle(
                  R"({"fromRevision":"r1","toRevision":"r2","clips":{)"
                  R"("00000000-0000-4000-8000-000000000000":{"id":"00000000-0000-4000-8000-000000000000","trackId":"a","text":"Zwei","range":{"startMs":2500,"endMs":3000},"style":STYLE,"hidden":false,"timingGroup":null,"styleOverride":null},)"
                  R"("k1":{"id":"k1","trackId":"L","text":"Locked","range":{"startMs":6000,"endMs":7000},"style":{"fontSize":30.0,"positionX":0.5,"positionY":0.9,"textColor":"FFFFFF","outlineColor":"000000","outlineWidth":2.0,"darkBackground":false,"fontFamily":null,"bold":false},"hidden":true,"timingGroup":"g2","styleOverride":{"fontSize":30.0,"positionX":0.5,"positionY":0.9,"textColor":"FFFFFF","outlineColor":"000000","outlineWidth":2.0,"darkBackground":false,"fontFamily":null,"bold":false}},)"
                  R"("m2":{"id":"m2","trackId":"a","text":"Zwei","range":{"startMs":2000,"endMs":2500},"style":STYLE,"hidden":false,"timingGroup":null,"styleOverride":null}},)"
                  R"("deletedClipIds":[],"tracks":{"L":{"name":"Fixed","language":null,"role":"translation","hidden":true,"locked":true,"style":STYLE}},)"
                  R"("deletedTrackIds":[],"trackOrder":null,"name":null,"linkTiming":null})"));
}

} // namespace
} // namespace editor_core::command
