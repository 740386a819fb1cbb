/*
 * Follows cues from a source run into project clips through import_source, replace_source and
 * materialize_sources. An import adds to or updates the run's cues and creates bound clips for
 * them; a replacement swaps the cues and has to deal with clips whose text is gone. Checkpoints
 * must rise with each accepted call and the generation must match, so the tests pass increasing
 * numbers. Clips hold references to cues rather than copies, so expected clips are built from ids
 * derived from run, generation, cue and track.
 */
#include "EngineFixture.h"

#include "editor_core/command/SourceRuns.h"
#include "editor_core/model/Error.h"
#include "editor_core/model/SourceIdentity.h"

#include <gtest/gtest.h>

#include <string>

namespace editor_core::command {
namespace {

using namespace test_support;
using model::SourceCue;
using Cues = model::OrderedMap<SourceCue>;

// The fixture's tracks "a", "b" and "L" without clips or sources.
Project bare() {
    // Starting from the fixture keeps the three valid tracks, which the imported texts need as
    // targets.
    Project project = engineProject();
    project.clips.clear();
    return project;
}

// Clip ids are computed from their origin, not drawn from a counter, so a test can name a clip
// before it exists and a repeated import finds the same one.
std::string clipId(const std::string& cue, const std::string& track, std::uint32_t generation = 1) {
    return model::source_clip_id("r", generation, cue, track);
}

// The clip a fresh import must create: no text or timing override and no style of its own. Its
// group id puts "timing-group" where the track would stand, so all clips of one cue get the same
// group whatever their track.
Clip bound(const std::string& cue, const std::string& track, std::uint32_t generation = 1) {
    return Clip{track, SourceContent{"r", generation, cue, std::nullopt, std::nullopt}, std::nullopt,
                model::source_clip_id("r", generation, cue, "timing-group")};
}

Error errorOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const Error& error) {
        return error;
    }
    ADD_FAILURE() << "no error";
    return Error::cancelled();
}

TEST(ImportSource, FirstImportMaterializesOneClipPerNonEmptyTextSharingTheCueGroup) {
    Project project = bare();
    SourcesMap sources;
    // q1 has a text for each of the three tracks, but the one for "L" is empty. Two clips come
    // from q1 and one from q2.
    import_source(project, sources, "r", 1, 0, Cues{{"q1", SourceCue{{0, 1000}, {{"a", "Hi"}, {"b", "Hallo"}, {"L", ""}}}},
                                                    {"q2", SourceCue{{1000, 2000}, {{"a", "Two"}}}}});
    EXPECT_EQ(project.clips, (model::OrderedMap<Clip>{{clipId("q1", "a"), bound("q1", "a")},
                                                      {clipId("q1", "b"), bound("q1", "b")},
                                                      {clipId("q2", "a"), bound("q2", "a")}}));
    // "L" counts as a target although its empty text produced no clip.
    EXPECT_EQ(sources.at("r").targetTrackIds, (model::TextSet{"L", "a", "b"}));
    EXPECT_EQ(sources.at("r").checkpoint, 0u);
}

TEST(ImportSource, CheckpointsAndGenerations) {
    Project project = bare();
    SourcesMap sources;
    import_source(project, sources, "r", 1, 5, {});
    // The checkpoint must be strictly greater than the stored one: 5 after 5 is stale, while 6 is
    // accepted further down.
    EXPECT_EQ(errorOf([&] { import_source(project, sources, "r", 1, 5, {}); }).kind(), ErrorKind::stale_source);
    // The higher checkpoint does not help here, because the run is at generation 1. Replacing is
    // bound by the same rule.
    EXPECT_EQ(errorOf([&] { import_source(project, sources, "r", 2, 6, {}); }).kind(), ErrorKind::stale_source);
    EXPECT_EQ(errorOf([&] { replace_source(project, sources, "r", 2, 6, {}); }).kind(), ErrorKind::stale_source);
    import_source(project, sources, "r", 1, 6, {});
    // An empty import only moves the checkpoint.
    EXPECT_EQ(sources.at("r"), (model::SourceRun{{}, 1, 6, {}}));
    EXPECT_TRUE(project.clips.empty());
    EXPECT_EQ(errorOf([&] { import_source(project, sources, "", 1, 0, {}); }).payload(), "identifier");
}

TEST(ImportSource, UpdatesCuesTrackByTrack) {
    Project project = bare();
    SourcesMap sources;
    import_source(project, sources, "r", 1, 1, Cues{{"q1", SourceCue{{0, 1000}, {{"a", "Hi"}, {"b", "Hallo"}}}}});
    // The second import gives q1 a new range and a text for "b" only. The range is replaced, the
    // texts are merged by track, and so "a" keeps "Hi".
    import_source(project, sources, "r", 1, 2, Cues{{"q1", SourceCue{{500, 1500}, {{"b", "Hej"}}}}});
    EXPECT_EQ(sources.at("r").cues.at("q1"), (SourceCue{{500, 1500}, {{"a", "Hi"}, {"b", "Hej"}}}));
    // The clip has no overrides and reads its text from the sources, so the new cue shows without
    // a change to the clip.
    EXPECT_EQ(project.clips.at(clipId("q1", "b")).resolve(sources).text, "Hej");
}

TEST(ImportSource, RefusesTextsForUnknownTracks) {
    Project project = bare();
    SourcesMap sources;
    const Error error = errorOf(
        [&] { import_source(project, sources, "r", 1, 1, Cues{{"q1", SourceCue{{0, 1000}, {{"zz", "?"}}}}}); });
    EXPECT_EQ(error.payload(), "source track missing");
}

TEST(ImportSource, TombstonedClipsAreNotCreatedAgain) {
    Project project = bare();
    SourcesMap sources;
    const Cues cues{{"q1", SourceCue{{0, 1000}, {{"a", "Hi"}, {"b", "Hallo"}}}}};
    import_source(project, sources, "r", 1, 1, cues);
    CountingIds ids;
    // Deleting through an edit, rather than erasing from the map, is what leaves the tombstone.
    apply_edits(project, sources, {edits::DeleteClip{clipId("q1", "a")}}, std::ref(ids));
    // The same cues again, under checkpoint 2 because a repeated 1 would be stale.
    import_source(project, sources, "r", 1, 2, cues);
    EXPECT_FALSE(project.clips.contains(clipId("q1", "a")));
    EXPECT_TRUE(project.clips.contains(clipId("q1", "b")));
}

TEST(MaterializeSources, StopsAtTheClipBound) {
    SourcesMap sources;
    sources.emplace("r", model::SourceRun{{"a"}, 1, 1, {{"q1", SourceCue{{0, 1000}, {{"a", "Hi"}}}}}});
    Project project = bare();
    // Together with the one clip q1 needs, these 99,999 reach exactly 100,000, the largest count
    // allowed.
    for (int i = 0; i < 99'999; ++i)
        project.clips.emplace(std::to_string(i), Clip{"b", ManualContent{"x", {0, 10}}, std::nullopt, std::nullopt});

    materialize_sources(project, sources);
    EXPECT_EQ(project.clips.size(), 100'000u);
    // With 100,000 clips one more is refused.
    sources.at("r").cues.emplace("q2", SourceCue{{0, 1000}, {{"a", "More"}}});
    // The clip for q1 already exists and is not made again, so q2 alone pushes the count over the
    // bound.
    const Error error = errorOf([&] { materialize_sources(project, sources); });
    EXPECT_EQ(error.kind(), ErrorKind::resource_limit);
    EXPECT_EQ(error.payload(), "project clips");
}

TEST(ReplaceSource, OrphansAreDeletedOrDetached) {
    Project project = bare();
    SourcesMap sources;
    import_source(project, sources, "r", 1, 1,
                  Cues{{"q1", SourceCue{{0, 1000}, {{"a", "Hi"}, {"b", "Hallo"}}}},
                       {"q2", SourceCue{{1000, 2000}, {{"a", "Two"}}}}});
    CountingIds ids;
    // The override marks this clip as changed by hand, which decides its fate when its source text
    // disappears.
    apply_edits(project, sources, {edits::SetText{clipId("q1", "b"), "Mine"}}, std::ref(ids));

    // q1 keeps its text for "a" only; q2 disappears.
    replace_source(project, sources, "r", 1, 2, Cues{{"q1", SourceCue{{0, 900}, {{"a", "Hi again"}}}}});
    // The clip for q1 on "a" stays bound under its old id. The one on "b" lost its text but has an
    // override, so it becomes manual with "Mine", the old range 0-1000 instead of the new 0-900,
    // and no group. The clip for q2 had no override and is deleted.
    EXPECT_EQ(project.clips, (model::OrderedMap<Clip>{
                                 {clipId("q1", "a"), bound("q1", "a")},
                                 {clipId("q1", "b"), Clip{"b", ManualContent{"Mine", {0, 1000}}, std::nullopt, std::nullopt}}}));
    EXPECT_EQ(sources.at("r").targetTrackIds, (model::TextSet{"a"}));
    // Clips dropped by a replacement leave no tombstone, which would block a later import from
    // creating them again.
    EXPECT_TRUE(project.sourceTombstones.empty());

    // An empty replacement leaves a run with nothing in it.
    replace_source(project, sources, "r", 1, 3, {});
    EXPECT_EQ(sources.at("r"), (model::SourceRun{{}, 1, 3, {}}));
    EXPECT_FALSE(project.clips.contains(clipId("q1", "a")));
    // Once detached, the clip no longer depends on the run and outlives its last cue.
    EXPECT_TRUE(project.clips.contains(clipId("q1", "b")));
}

} // namespace
} // namespace editor_core::command
