#pragma once

#include "editor_core/command/EditEngine.h"
#include "editor_core/model/Project.h"

#include <cstdio>
#include <string>

namespace editor_core::command::test_support {

using model::Clip;
using model::ManualContent;
using model::Project;
using model::SourceContent;
using model::SourcesMap;
using model::TimeRange;
using model::Track;
using model::TrackRole;

// Identifiers in the order they are made: 00000000-0000-4000-8000-000000000000, ...0001, ...
struct CountingIds {
    int next = 0;
    std::string operator()() {
        char text[37];
        std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", next++);
        return text;
    }
};

inline std::string madeId(int n) { return CountingIds{n}(); }

// Tracks "a" (source), "b" and the locked "L". On "a": manual m1 (0-1000) and m2 (2000-3000), the
// source-bound s1 (its timing overridden to 4100-4900) and k2 (6000-7000); on "b" the source-bound s2
// with a text override; on "L" the manual k1. s1 and s2 form timing group g1, k1 and k2 group g2.
inline Project engineProject() {
    Project project = Project::create("p1", "Demo", model::MediaAsset{"m1", "media/a.mp4", "fp", 90'000});
    project.sequenceId = "s1";
    project.tracks.emplace("a", Track{"Source", "en", TrackRole::source, false, false, model::Style{}});
    project.tracks.emplace("b", Track{"Mine", std::nullopt, TrackRole::custom, true, false, model::Style{}});
    project.tracks.emplace("L", Track{"Fixed", std::nullopt, TrackRole::translation, false, true, model::Style{}});
    project.trackOrder = {"a", "b", "L"};
    model::Style own;
    own.fontSize = 30.0;
    project.clips.emplace("m1", Clip{"a", ManualContent{"One", {0, 1000}}, own, std::nullopt});
    project.clips.emplace("m2", Clip{"a", ManualContent{"Two", {2000, 3000}}, std::nullopt, std::nullopt});
    project.clips.emplace("s1", Clip{"a", SourceContent{"r1", 1, "q1", std::nullopt, TimeRange{4100, 4900}}, std::nullopt, "g1"});
    project.clips.emplace("s2", Clip{"b", SourceContent{"r1", 1, "q1", "Hej", std::nullopt}, own, "g1"});
    project.clips.emplace("k1", Clip{"L", ManualContent{"Locked", {6000, 7000}}, own, "g2"});
    project.clips.emplace("k2", Clip{"a", ManualContent{"Linked", {6000, 7000}}, std::nullopt, "g2"});
    return project;
}

inline SourcesMap engineSources() {
    SourcesMap sources;
    model::SourceRun run;
    run.targetTrackIds = {"a", "b"};
    run.generation = 1;
    run.checkpoint = 1;
    run.cues.emplace("q1", model::SourceCue{{4000, 5000}, {{"a", "Hello"}, {"b", "Hallo"}}});
    sources.emplace("r1", std::move(run));
    return sources;
}

inline std::string identityOf(const Project& project, const std::string& clipId) {
    return *project.clips.at(clipId).source_identity();
}

} // namespace editor_core::command::test_support
