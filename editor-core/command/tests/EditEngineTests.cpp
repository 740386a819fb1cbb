/*
 * Runs edit batches through apply_edits against one small fixture project and compares the outcome
 * with a hand-made expectation. The success and failure tables each build a fresh project and a
 * fresh id counter per row, so rows do not influence each other and made ids restart at madeId(0).
 * Success rows compare the whole document, which also catches a change that should not have
 * happened; failure rows compare the kind and payload of the thrown Error. The last two tests
 * cover what a single-edit table cannot show: which edits respect a locked track, and how the
 * edits of one batch build on each other.
 */
#include "EngineFixture.h"

#include "editor_core/command/Codec.h"
#include "editor_core/model/Error.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace editor_core::command {
namespace {

using namespace test_support;

// The tables below rest on this: apply_edits validates the document after an edit, so an invalid
// fixture would make unrelated rows fail with a validation error.
TEST(EditEngineFixture, IsValid) { EXPECT_NO_THROW(engineProject().validate(engineSources())); }

// Returns the Error that the batch throws. If nothing is thrown, ADD_FAILURE marks the test as
// failed without leaving the function, so a placeholder error still has to be returned for the
// caller to compare.
Error applyError(Project& project, const std::vector<Edit>& edits) {
    CountingIds ids;
    try {
        // std::ref hands over this counter itself, so the ids drawn during the batch come from one
        // continuous sequence.
        apply_edits(project, engineSources(), edits, std::ref(ids));
    } catch (const Error& error) {
        return error;
    }
    ADD_FAILURE() << "the edits applied";
    return Error::cancelled();
}

// One edit applied to the fixture, and the fixture changed by hand into what it must become.
struct Success {
    // Shown through SCOPED_TRACE when the row fails, since the rows share the same assertions.
    std::string name;
    Edit edit;
    // Edits a fresh fixture in place. Whatever it leaves alone is thereby expected to stay exactly
    // as the fixture has it.
    std::function<void(Project&)> expect;
};

model::Style styleWith(double fontSize) {
    model::Style style;
    style.fontSize = fontSize;
    return style;
}

std::vector<Success> successes() {
    // An untouched fixture from which the rows read source identities. The lambdas capture it by
    // value because they are called after this function has returned.
    const Project before = engineProject();
    return {
        {"replaceSubtitles tombstones every source-bound clip",
         edits::ReplaceSubtitles{{{"n", Track{"New", std::nullopt, TrackRole::custom, false, false, {}}}},
                                 {"n"},
                                 {{"x", Clip{"n", ManualContent{"X", {0, 10}}, std::nullopt, std::nullopt}}}},
         [before](Project& p) {
             // Only s1 and s2 are source-bound, so only they leave tombstones; the manual m1, m2,
             // k1 and k2 vanish without one. identityOf dereferences an optional, so it must be
             // asked about source-bound clips only.
             p.sourceTombstones = {identityOf(before, "s1"), identityOf(before, "s2")};
             // The old tracks go as a whole, including the locked "L": the lock does not stop a
             // full replacement.
             p.tracks = {{"n", Track{"New", std::nullopt, TrackRole::custom, false, false, {}}}};
             p.trackOrder = {"n"};
             p.clips = {{"x", Clip{"n", ManualContent{"X", {0, 10}}, std::nullopt, std::nullopt}}};
         }},
        {"setTrackLanguage on a locked track", edits::SetTrackLanguage{"L", "de"}, [](Project& p) { p.tracks["L"].language = "de"; }},
        {"setTrackLanguage null clears", edits::SetTrackLanguage{"a", std::nullopt},
         [](Project& p) { p.tracks["a"].language.reset(); }},
        {"rename", edits::Rename{"Film"}, [](Project& p) { p.name = "Film"; }},
        {"addTrack appends to the order",
         edits::AddTrack{"0", Track{"Zero", "fr", TrackRole::custom, true, true, styleWith(40)}},
         [](Project& p) {
             p.tracks["0"] = Track{"Zero", "fr", TrackRole::custom, true, true, styleWith(40)};
             // "0" sorts before "L", "a" and "b" as text, yet it goes last. The display order
             // lives in trackOrder and does not follow the ids.
             p.trackOrder.push_back("0");
         }},
        {"renameTrack on a locked track", edits::RenameTrack{"L", "X"}, [](Project& p) { p.tracks["L"].name = "X"; }},
        {"setTrackHidden on a locked track", edits::SetTrackHidden{"L", true}, [](Project& p) { p.tracks["L"].hidden = true; }},
        {"setTrackLocked unlocks", edits::SetTrackLocked{"L", false}, [](Project& p) { p.tracks["L"].locked = false; }},
        {"setTrackLocked again", edits::SetTrackLocked{"L", true}, [](Project&) {}},
        {"reorderTracks", edits::ReorderTracks{{"L", "b", "a"}}, [](Project& p) { p.trackOrder = {"L", "b", "a"}; }},
        {"deleteTrack removes its clips and tombstones the source-bound ones", edits::DeleteTrack{"b"},
         [before](Project& p) {
             // Only the clip on the deleted track is tombstoned. Its partner s1 on "a" stays
             // source-bound and keeps timing group g1, even though it is now alone in it.
             p.sourceTombstones.insert(identityOf(before, "s2"));
             p.clips.erase("s2");
             p.tracks.erase("b");
             p.trackOrder = {"a", "L"};
         }},
        {"duplicateTrack of a locked track", edits::DuplicateTrack{"L", "Copy"},
         [](Project& p) {
             Track copy = p.tracks["L"];
             copy.name = "Copy";
             // The copy starts unlocked although "L" is locked, and its role changes from
             // translation to custom. Language, hidden flag and style are carried over.
             copy.locked = false;
             copy.role = TrackRole::custom;
             // The track takes the first made id and its clip the second, so the order in which
             // the engine asks for ids is part of what this row checks.
             p.tracks[madeId(0)] = copy;
             p.trackOrder.push_back(madeId(0));
             // The copied clip keeps its own style but not group g2; otherwise trimming the copy
             // would also move k1 and k2.
             p.clips[madeId(1)] = Clip{madeId(0), ManualContent{"Locked", {6000, 7000}}, styleWith(30), std::nullopt};
         }},
        {"duplicateTrack detaches resolved clips in id order", edits::DuplicateTrack{"b", "Copy"},
         [](Project& p) {
             Track copy = p.tracks["b"];
             copy.name = "Copy";
             p.tracks[madeId(0)] = copy;
             p.trackOrder.push_back(madeId(0));
             // The copy is manual and holds what s2 resolves to: the overriding text "Hej" and the
             // cue's range 4000-5000, not the 4100-4900 that overrides s1. The original s2 stays
             // bound and gets no tombstone.
             p.clips[madeId(1)] = Clip{madeId(0), ManualContent{"Hej", {4000, 5000}}, styleWith(30), std::nullopt};
         }},
        {"setLinkTiming", edits::SetLinkTiming{false}, [](Project& p) { p.linkTiming = false; }},
        {"addClip", edits::AddClip{"n1", "b", "New", {10, 20}},
         [](Project& p) { p.clips["n1"] = Clip{"b", ManualContent{"New", {10, 20}}, std::nullopt, std::nullopt}; }},
        {"deleteClip removes one group member and tombstones it", edits::DeleteClip{"s1"},
         [before](Project& p) {
             p.clips.erase("s1");
             // The tombstone keeps a later import from bringing the clip back. The other group
             // member, s2, is left as it was.
             p.sourceTombstones.insert(identityOf(before, "s1"));
         }},
        {"duplicateClip takes the clip's own style as the track style", edits::DuplicateClip{"k1", "Only"},
         [](Project& p) {
             // The font size of 30 moves from the clip to the new track, and the clip itself ends
             // up without a style, so it looks the same as before while following its track.
             p.tracks[madeId(0)] = Track{"Only", std::nullopt, TrackRole::custom, false, false, styleWith(30)};
             p.trackOrder.push_back(madeId(0));
             p.clips[madeId(1)] = Clip{madeId(0), ManualContent{"Locked", {6000, 7000}}, std::nullopt, std::nullopt};
         }},
        {"setText on a manual clip", edits::SetText{"m1", "Neu"},
         [](Project& p) { std::get<ManualContent>(p.clips["m1"].content).text = "Neu"; }},
        {"setText on a source-bound clip is an override", edits::SetText{"s1", "Hello"},
         [](Project& p) { std::get<SourceContent>(p.clips["s1"].content).textOverride = "Hello"; }},
        {"followSourceText clears the override", edits::FollowSourceText{"s2"},
         [](Project& p) { std::get<SourceContent>(p.clips["s2"].content).textOverride.reset(); }},
        {"followSourceTiming clears every linked override", edits::FollowSourceTiming{"s2"},
         [](Project& p) { std::get<SourceContent>(p.clips["s1"].content).timingOverride.reset(); }},
        {"trim gives every linked clip the same range", edits::Trim{"s2", {4200, 4800}},
         [](Project& p) {
             // The edit names s2 only, but s1 shares group g1 and linked timing is on. The old
             // 4100-4900 override of s1 is replaced, and s2, which had none, gains one.
             std::get<SourceContent>(p.clips["s1"].content).timingOverride = TimeRange{4200, 4800};
             std::get<SourceContent>(p.clips["s2"].content).timingOverride = TimeRange{4200, 4800};
         }},
        {"trim of an ungrouped manual clip", edits::Trim{"m2", {2100, 2900}},
         [](Project& p) { std::get<ManualContent>(p.clips["m2"].content).range = {2100, 2900}; }},
        {"setClipStyle sets", edits::SetClipStyle{"m2", styleWith(70)}, [](Project& p) { p.clips["m2"].style = styleWith(70); }},
        {"setClipStyle null clears", edits::SetClipStyle{"m1", std::nullopt}, [](Project& p) { p.clips["m1"].style.reset(); }},
        {"setTrackStyle leaves the clips' own styles", edits::SetTrackStyle{"a", styleWith(20)},
         [](Project& p) { p.tracks["a"].style = styleWith(20); }},
    };
}

TEST(EditEngine, EachEditChangesExactlyWhatItShould) {
    for (const Success& c : successes()) {
        SCOPED_TRACE(c.name);
        Project project = engineProject();
        CountingIds ids;
        // A throw here ends the whole test, because comparing a half-edited project would add
        // nothing but noise.
        ASSERT_NO_THROW(apply_edits(project, engineSources(), {c.edit}, std::ref(ids)));
        // Built anew rather than copied from the edited project, so an unwanted change cannot slip
        // into the expectation.
        Project expected = engineProject();
        c.expect(expected);
        EXPECT_EQ(project, expected);
    }
}

struct Failure {
    Edit edit;
    // Built with the same factory the engine is expected to use; its kind and payload are compared
    // separately below.
    Error error;
};

TEST(EditEngine, EachEditFailsWithItsError) {
    // Every row breaks one rule on an otherwise valid fixture; "zz" is an id that does not exist.
    // Some limits are hit exactly: {5, 5} is an empty range, 90'001 is one past the 90'000 given
    // to the media asset, and the order {"a", "b"} leaves out "L". The ReplaceSubtitles row
    // restores s1, which is still bound to its source.
    const std::vector<Failure> failures = {
        {edits::ReplaceSubtitles{{}, {}, {{"x", engineProject().clips.at("s1")}}},
         Error::invalid_project("restored subtitles must be independent")},
        {edits::SetTrackLanguage{"zz", "de"}, Error::invalid_project("track missing")},
        {edits::Rename{" \t"}, Error::invalid_project("project name")},
        {edits::AddTrack{"b", Track{}}, Error::invalid_project("duplicate track ID")},
        {edits::RenameTrack{"zz", "x"}, Error::invalid_project("track missing")},
        {edits::SetTrackHidden{"zz", true}, Error::invalid_project("track missing")},
        {edits::SetTrackLocked{"zz", true}, Error::invalid_project("track missing")},
        {edits::ReorderTracks{{"a", "b"}}, Error::invalid_project("track order")},
        {edits::DeleteTrack{"zz"}, Error::invalid_project("track missing")},
        {edits::DuplicateTrack{"zz", "x"}, Error::invalid_project("track missing")},
        {edits::AddClip{"n", "zz", "x", {0, 1}}, Error::invalid_project("track missing")},
        {edits::AddClip{"m1", "a", "x", {0, 1}}, Error::invalid_project("duplicate clip ID")},
        {edits::AddClip{"n", "a", "x", {5, 5}}, Error::invalid_project("time range")},
        {edits::DeleteClip{"zz"}, Error::invalid_project("clip missing")},
        {edits::DuplicateClip{"zz", "x"}, Error::invalid_project("clip missing")},
        {edits::SetText{"zz", "x"}, Error::invalid_project("clip missing")},
        {edits::FollowSourceText{"m1"}, Error::invalid_project("clip has no source")},
        {edits::FollowSourceTiming{"m1"}, Error::invalid_project("clip has no source")},
        {edits::Trim{"zz", {0, 1}}, Error::invalid_project("clip missing")},
        {edits::Trim{"m1", {0, 90'001}}, Error::invalid_project("time range")},
        {edits::Split{"zz", 1}, Error::invalid_project("clip missing")},
        {edits::Merge{"m1", "m1"}, Error::invalid_project("merge selection")},
        {edits::SetClipStyle{"zz", std::nullopt}, Error::invalid_project("clip missing")},
        {edits::SetTrackStyle{"zz", {}}, Error::invalid_project("track missing")},
        {edits::PatchStyle{scopes::Clip{"zz"}, {}}, Error::invalid_project("clip missing")},
        {edits::PatchStyle{scopes::Track{"zz"}, {}}, Error::invalid_project("track missing")},
    };
    for (const Failure& c : failures) {
        // The rows have no names, so the serialized edit identifies the one that failed.
        SCOPED_TRACE(serialize(c.edit));
        Project project = engineProject();
        const Error error = applyError(project, {c.edit});
        EXPECT_EQ(error.kind(), c.error.kind());
        EXPECT_EQ(error.payload(), c.error.payload());
    }
}

// Which edits must find the locked track "L" unlocked: these fail with track_locked and its id, and the
// others work on it.
TEST(EditEngine, LockedTrackMatrix) {
    // A patch that would really change its targets: k1 has a font size of 30 of its own.
    StylePatch bigger;
    bigger.fontSize = 60.0;
    // The flag says whether the lock must stop the edit. k2 lies on the unlocked "a" but shares
    // group g2 with k1 on "L", so edits that change timing fail for it too. FollowSourceTiming on
    // k2 also fixes the order of checks: k2 is manual, yet the lock is reported rather than the
    // missing source. SetTrackLocked has to work on a locked track, or it could not be unlocked
    // again.
    const std::vector<std::pair<Edit, bool>> matrix = {
        {edits::DeleteTrack{"L"}, true},
        {edits::SetTrackStyle{"L", {}}, true},
        {edits::AddClip{"n", "L", "x", {0, 10}}, true},
        {edits::DeleteClip{"k1"}, true},
        {edits::SetText{"k1", "x"}, true},
        {edits::SetClipStyle{"k1", std::nullopt}, true},
        {edits::Trim{"k1", {6000, 6500}}, true},
        {edits::Trim{"k2", {6000, 6500}}, true}, // a linked clip lies on the locked track
        {edits::Split{"k2", 6500}, true},
        {edits::FollowSourceTiming{"k2"}, true},
        {edits::PatchStyle{scopes::Clip{"k1"}, bigger}, true},
        {edits::PatchStyle{scopes::Track{"L"}, bigger}, true},
        {edits::PatchStyle{scopes::All{}, bigger}, false},
        {edits::SetTrackLanguage{"L", "de"}, false},
        {edits::RenameTrack{"L", "x"}, false},
        {edits::SetTrackHidden{"L", true}, false},
        {edits::SetTrackLocked{"L", true}, false},
        {edits::ReorderTracks{{"L", "a", "b"}}, false},
        {edits::DuplicateTrack{"L", "x"}, false},
        {edits::DuplicateClip{"k1", "x"}, false},
        {edits::SetLinkTiming{false}, false},
        {edits::Rename{"x"}, false},
    };
    for (const auto& [edit, locked] : matrix) {
        SCOPED_TRACE(serialize(edit));
        Project project = engineProject();
        CountingIds ids;
        if (locked) {
            const Error error = applyError(project, {edit});
            EXPECT_EQ(error.kind(), ErrorKind::track_locked);
            // The payload names the locked track even where the edit names k2, whose own track is
            // unlocked.
            EXPECT_EQ(error.payload(), "L");
        } else {
            EXPECT_NO_THROW(apply_edits(project, engineSources(), {edit}, std::ref(ids)));
        }
    }
    // With linked timing off the unlocked member of the group may be trimmed alone.
    Project project = engineProject();
    CountingIds ids;
    // Both edits go in one batch, so the trim already sees linked timing switched off. The same
    // trim of k2 is refused in the matrix above, where linking is on.
    apply_edits(project, engineSources(), {edits::SetLinkTiming{false}, edits::Trim{"k2", {6000, 6500}}}, std::ref(ids));
    EXPECT_EQ(std::get<ManualContent>(project.clips.at("k2").content).range, (TimeRange{6000, 6500}));
    // k1 stays at 6000-7000: the two clips of g2 now have different ranges while the group
    // remains.
    EXPECT_EQ(std::get<ManualContent>(project.clips.at("k1").content).range, (TimeRange{6000, 7000}));
}

TEST(EditEngine, EveryIntermediateDocumentMustBeValid) {
    // The clip's track is only added by the next edit.
    Project project = engineProject();
    // Adding the track first would make both edits valid, so the order inside a batch matters. The
    // third case below uses that order.
    Error error = applyError(project, {edits::AddClip{"n", "t9", "x", {0, 10}}, edits::AddTrack{"t9", Track{"T9", std::nullopt, TrackRole::custom, false, false, {}}}});
    EXPECT_EQ(error.payload(), "track missing");
    // A blank name would be repaired by the next edit, but validation after the first one refuses it.
    project = engineProject();
    error = applyError(project, {edits::Rename{" "}, edits::Rename{"Fine"}});
    EXPECT_EQ(error.payload(), "project name");
    // An empty batch touches and validates nothing, even an invalid document.
    project = engineProject();
    // Set directly on the project, because a Rename to a blank name would be refused.
    project.name = " ";
    const Project invalid = project;
    EXPECT_NO_THROW(apply_edits(project, engineSources(), {}));
    EXPECT_EQ(project, invalid);
    // The edits of one batch see each other's results.
    project = engineProject();
    CountingIds ids;
    // Each edit needs the one before it: the clip needs track "t9", and the text change needs clip
    // "n".
    apply_edits(project, engineSources(),
                {edits::AddTrack{"t9", Track{"T9", std::nullopt, TrackRole::custom, false, false, {}}}, edits::AddClip{"n", "t9", "x", {0, 10}}, edits::SetText{"n", "y"}},
                std::ref(ids));
    EXPECT_EQ(std::get<ManualContent>(project.clips.at("n").content).text, "y");
}

} // namespace
} // namespace editor_core::command
