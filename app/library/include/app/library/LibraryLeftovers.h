#pragma once

// What a process killed in the middle of a write leaves in an owner's folder: project folders whose import
// never got as far as a store, stores whose creation never committed, temporary files of the safe-write
// path, encoders' working files and the export staging folder. Removed at the next start.

#include "base/Uuid.h"

#include <filesystem>
#include <functional>

namespace kivo::library {

struct LeftoverSweep {
    int folders = 0; // project folders removed whole
    int files = 0;   // temporary files and staging folders removed inside kept project folders
    bool empty() const noexcept { return folders == 0 && files == 0; }
};

// Removes the leftovers under `ownerFolder`, touching only entries last changed before `before` (so that
// nothing this process is writing can be taken for one). Projects `isDeleted` names are the deletion
// drain's business and are left alone. Errors are swallowed: a leftover that cannot go is tried next time.
LeftoverSweep removeLeftovers(const std::filesystem::path& ownerFolder, std::filesystem::file_time_type before,
                              const std::function<bool(const base::Uuid&)>& isDeleted);

// The same for one project folder of an owner (not a symbolic link, not one with a deletion row): the
// folder whole when its import never got as far as a committed store, else its leftovers. Whoever reads
// the folder's store reads it after this: opening a store adds and removes files beside it, which makes
// the folder look recent (and so kept) or makes its removal fail.
LeftoverSweep removeProjectLeftovers(const std::filesystem::path& projectFolder,
                                     std::filesystem::file_time_type before);

} // namespace kivo::library
