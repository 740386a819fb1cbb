/*
 * Merges incoming cues into stored source runs and keeps the project's clips in step with them.
 * import_source adds to a run, while replace_source first settles the clips that lose their cue,
 * drops the run and then imports it anew. Both end in materialize_sources, which only creates
 * clips that are absent and never alters existing ones.
 */
#include "editor_core/command/SourceRuns.h"

#include "editor_core/command/EditEngine.h"
#include "editor_core/model/Error.h"
#include "editor_core/model/SourceIdentity.h"
#include "editor_core/model/Validate.h"

#include <utility>
#include <vector>

namespace editor_core::command {
namespace {

using model::Clip;
using model::Project;
using model::SourceContent;
using model::SourcesMap;

// An existing run keeps its generation, and its checkpoint only moves forward.
void requireFresh(const SourcesMap& sources, const std::string& runId, std::uint32_t generation, std::uint64_t checkpoint) {
    const auto it = sources.find(runId);
    // A run at generation 1, checkpoint 5 accepts 1 and 6 but refuses 1 and 5 as well as 2 and 6.
    // An unknown run accepts any pair.
    if (it != sources.end() && (it->second.generation != generation || it->second.checkpoint >= checkpoint))
        throw Error::stale_source();
}

} // namespace

// Changes both arguments as it goes, so a throw can leave them half updated; a caller that needs
// all or nothing must pass copies.
void import_source(Project& project, SourcesMap& sources, const std::string& runId, std::uint32_t generation,
                   std::uint64_t checkpoint, const model::OrderedMap<model::SourceCue>& cues) {
    model::validate_identifier(runId);
    requireFresh(sources, runId, generation, checkpoint);
    auto [it, created] = sources.try_emplace(runId);
    model::SourceRun& run = it->second;
    if (created)
        run.generation = generation;
    for (const auto& [cueId, cue] : cues) {
        for (const auto& [trackId, text] : cue.texts) {
            // A track that is gone from the project still passes if the run has targeted it
            // before; materialize_sources then makes no clip for it.
            if (!project.tracks.contains(trackId) && !run.targetTrackIds.contains(trackId))
                throw Error::invalid_project("source track missing");
            run.targetTrackIds.insert(trackId);
        }
        auto [stored, isNew] = run.cues.try_emplace(cueId, cue);
        if (!isNew) {
            // Texts of tracks the incoming cue does not mention stay.
            stored->second.range = cue.range;
            for (const auto& [trackId, text] : cue.texts)
                stored->second.texts.insert_or_assign(trackId, text);
        }
    }
    run.checkpoint = checkpoint;
    // The sources are checked before clips are made from them, and the project afterwards against
    // both.
    model::validate_sources(sources, project.media.durationMs);
    materialize_sources(project, sources);
    project.validate(sources);
}

void replace_source(Project& project, SourcesMap& sources, const std::string& runId, std::uint32_t generation,
                    std::uint64_t checkpoint, const model::OrderedMap<model::SourceCue>& cues) {
    // Must come before the erase below: once the run is gone, the same check inside import_source
    // finds nothing to compare with.
    requireFresh(sources, runId, generation, checkpoint);
    // Every orphan is judged against the run as it stood before, then all are applied.
    std::vector<std::string> deleted;
    std::vector<std::pair<std::string, Clip>> detached;
    for (const auto& [clipId, clip] : project.clips) {
        const auto* source = std::get_if<SourceContent>(&clip.content);
        if (!source || source->runId != runId)
            continue;
        const auto cue = cues.find(source->cueId);
        if (cue != cues.end() && cue->second.texts.contains(clip.trackId))
            continue;
        // A clip without overrides or style can be dropped; one that carries any of them is kept
        // as a detached clip.
        if (!source->textOverride && !source->timingOverride && !clip.style)
            deleted.push_back(clipId);
        else
            detached.emplace_back(clipId, detach_clip(clip, sources));
    }
    // No tombstones: a later import that brings the cue back brings the clip back.
    for (const std::string& clipId : deleted)
        project.clips.erase(clipId);
    for (auto& [clipId, clip] : detached)
        project.clips.insert_or_assign(clipId, std::move(clip));
    // Only after detach_clip has read the old run. Erasing also forgets its target tracks, so a
    // track missing from the project is refused again.
    sources.erase(runId);
    import_source(project, sources, runId, generation, checkpoint, cues);
}

void materialize_sources(Project& project, const SourcesMap& sources) {
    for (const auto& [runId, run] : sources) {
        for (const auto& [cueId, cue] : run.cues) {
            // One group per cue, shared by its clips on all tracks.
            const std::string group = model::source_clip_id(runId, run.generation, cueId, model::timing_group_suffix);
            for (const auto& [trackId, text] : cue.texts) {
                if (text.empty() || !project.tracks.contains(trackId))
                    continue;
                std::string clipId = model::source_clip_id(runId, run.generation, cueId, trackId);
                // Deleted clips stay deleted, and existing ones keep their edits, so repeated
                // calls add nothing twice.
                if (project.sourceTombstones.contains(clipId) || project.clips.contains(clipId))
                    continue;
                // Tested before adding, so the last clip allowed brings the count to exactly
                // max_clips.
                if (project.clips.size() > model::max_clips - 1)
                    throw Error::resource_limit("project clips");
                project.clips.emplace(std::move(clipId),
                                      Clip{trackId, SourceContent{runId, run.generation, cueId, std::nullopt, std::nullopt},
                                           std::nullopt, group});
            }
        }
    }
}

} // namespace editor_core::command
