#pragma once

// What one command changed, for the application to move its views forward without reloading the document.

#include "editor_core/json/Writer.h"
#include "editor_core/model/Project.h"
#include "editor_core/model/Records.h"

#include <optional>
#include <string>
#include <vector>

namespace editor_core::command {

struct Changes {
    std::string fromRevision;
    std::string toRevision;
    model::OrderedMap<model::ResolvedClip> clips; // new clips and clips whose resolved form changed
    model::TextSet deletedClipIds;
    model::OrderedMap<model::Track> tracks; // new tracks and tracks that differ in any member
    model::TextSet deletedTrackIds;
    std::optional<std::vector<std::string>> trackOrder;
    std::optional<std::string> name;
    std::optional<bool> linkTiming;

    // Compares two valid states. A resolution failure of either state is thrown as Error.
    static Changes between(const model::Project& before, const model::SourcesMap& sourcesBefore,
                           const model::Project& after, const model::SourcesMap& sourcesAfter,
                           std::string fromRevision, std::string toRevision);
    // The same, for two states with the same sources whose clips differ only at the ids in `touchedClips`:
    // only those clips are compared, with the clips of tracks whose style or visibility changed. `before`
    // may hold only its touched clips.
    static Changes between_touched(const model::Project& before, const model::Project& after,
                                   const model::SourcesMap& sources, const model::TextSet& touchedClips,
                                   std::string fromRevision, std::string toRevision);

    std::string serialize() const;

    friend bool operator==(const Changes&, const Changes&) = default;
};

void write_changes(json::JsonWriter& writer, const Changes& changes);

} // namespace editor_core::command
