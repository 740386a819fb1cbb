#pragma once

// Where a stored export name lives on disk. A name is either "Exports/<export id>/<file>" or one file name
// directly in the project folder, with an extension mp4, srt or vtt; anything that could reach outside the
// project folder, through a symbolic link or a relative piece, or touch the source video is refused.

#include "app/library/LocalProject.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kivo::exports {

// The project folder joined with `name`, or nothing when the name is refused. Reads file-system metadata
// only; never creates, changes or removes anything.
std::optional<std::filesystem::path> exportFileURL(std::string_view name, const library::LocalProject& project,
                                                   const std::filesystem::path& projectFolder);

// True for an existing regular file (not a link) of more than 0 bytes; any error counts as no file.
bool isNonEmptyRegularFile(const std::filesystem::path& path);

// The accepted location of `name` when it holds a non-empty regular file.
std::optional<std::filesystem::path> existingExportFile(std::string_view name, const library::LocalProject& project,
                                                        const std::filesystem::path& projectFolder);

// Removes the files of the names in `remove` that are not in `keep`, and an export's own folder once it is
// empty. A link is removed itself, never its target. Returns the names needing no further attempt: kept,
// refused, missing or removed ones; a name whose removal failed is left out.
std::set<std::string> removeStaleExportFiles(const std::set<std::string>& remove, const std::set<std::string>& keep,
                                             const library::LocalProject& project,
                                             const std::filesystem::path& projectFolder);

// Removes a file or folder tree, ignoring every failure; links are removed, not followed.
void removeItemQuietly(const std::filesystem::path& path);

} // namespace kivo::exports
