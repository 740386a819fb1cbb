#pragma once

// The library's orderings and the record mutations of its viewport and archive operations. All sorts are
// in place and stable.

#include "app/library/LocalProject.h"

#include "base/Uuid.h"

#include <string>
#include <vector>

namespace kivo::library {

// A record's place in the library: its last opening, else its creation.
Date libraryDate(const LocalProject& project);

// Newest first by libraryDate; records with equal dates keep their order.
void sortLibraryOrder(std::vector<LocalProject>& projects);
// The comparison sortLibraryOrder sorts by: `a` is newer than `b`. For stable sorts of what leads to records.
bool newerInLibrary(const LocalProject& a, const LocalProject& b);

// By start, then end, then id in Unicode scalar order of the canonical composed form.
void sortCues(std::vector<media::SubtitleCue>& cues);

// By start only.
void sortCoverage(std::vector<api::MediaRange>& ranges);

// Sets the record's saved viewport.
struct ViewportMutation {
    EditorViewportState state;
    void operator()(LocalProject& project) const { project.editorViewport = state; }
};

// "subtitle-project-" + the UUID's canonical text + ".json": the only names an archive file may have.
std::string subtitleArchiveFilename(const base::Uuid& archive);

// Records an archive written from `captured` (the record as it was when archiving started): the file
// name goes onto subtitleArchives, and the captured record's job id, when it had a job, onto
// archivedJobIDs, so the job is deleted on the server with the project.
struct ArchiveMutation {
    std::string filename;
    LocalProject captured;
    void operator()(LocalProject& project) const;
};

} // namespace kivo::library
