#pragma once

// Online backup of an open store into a new, self-contained store file. The copy is built beside the
// destination under a hidden temporary name, verified, switched to a rollback journal, flushed, and only
// then linked into place; an existing file is never replaced.

#include "editor_core/store/ProjectStore.h"

#include <string>

namespace editor_core::store {

// Pages copied per step of the online backup, and the pause between steps that leaves other writers room.
inline constexpr int backup_step_pages = 128;
inline constexpr int backup_pause_ms = 5;

// The store stays open and its snapshot cache untouched whatever the outcome. Throws Error.
void backup(ProjectStore& store, const std::string& destination);

} // namespace editor_core::store
