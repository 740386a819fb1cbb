#pragma once

// Source runs entering a project: imports, replacements, and the materialization that turns every cue
// text into a source-bound clip on its track. All three work in place on the caller's working copies and
// throw Error; on failure the copies may be partly changed and the caller discards them.

#include "editor_core/model/Project.h"
#include "editor_core/model/Records.h"

#include <cstdint>
#include <string>

namespace editor_core::command {

void import_source(model::Project& project, model::SourcesMap& sources, const std::string& runId,
                   std::uint32_t generation, std::uint64_t checkpoint, const model::OrderedMap<model::SourceCue>& cues);

void replace_source(model::Project& project, model::SourcesMap& sources, const std::string& runId,
                    std::uint32_t generation, std::uint64_t checkpoint, const model::OrderedMap<model::SourceCue>& cues);

// Creates the source-bound clip of every non-empty cue text on an existing track unless its id is
// tombstoned or already taken. Never changes or removes a clip.
void materialize_sources(model::Project& project, const model::SourcesMap& sources);

} // namespace editor_core::command
