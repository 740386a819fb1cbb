#pragma once

// Archived subtitle documents: a copy of a project's current subtitles kept as a JSON file in its folder
// before languages or the audio track change, listed in the record's subtitleArchives.

#include "base/Uuid.h"

#include <qcoro/qcorotask.h>

#include <filesystem>
#include <optional>
#include <string>

namespace kivo::library {

class MediaLibrary;

// Refreshes the record from its store, writes the resolved document atomically to
// "subtitle-project-<UUID>.json" in the project folder, then records the name (and the current job's id,
// so the job is deleted with the project). Fails with the refresh's, the file's or the record write's
// error, or KivoFailure "account_changed" when the project is gone.
QCoro::Task<void> archiveSubtitles(MediaLibrary& library, base::Uuid projectID);

// The archive file for a stored name, only when the name is exactly "subtitle-project-<UUID>.json" (the
// UUID upper-case, as written); any other name resolves to nothing.
std::optional<std::filesystem::path> subtitleArchiveFile(const std::filesystem::path& projectFolder,
                                                         const std::string& name);

} // namespace kivo::library
