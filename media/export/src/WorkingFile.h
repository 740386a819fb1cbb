#pragma once

#include "media/input/MediaURL.h"

#include <filesystem>
#include <string_view>

namespace media::exporting {

// A fresh name beside the destination: an upper-case random UUID plus `extension` (".mp4", ".ogg", ...).
// Throws MediaOperationError::outputFailed for a destination that is not a local file.
std::filesystem::path workingFileBeside(const MediaURL& destination, std::string_view extension);

// Removes the working file when it goes out of scope, whatever happened; errors are ignored.
class WorkingFile {
public:
    explicit WorkingFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~WorkingFile() { remove(); }
    WorkingFile(const WorkingFile&) = delete;
    WorkingFile& operator=(const WorkingFile&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    void remove() noexcept;

    // Moves the file onto `destination`, never replacing an existing file (base::FileError "file_exists").
    void moveTo(const MediaURL& destination);

private:
    std::filesystem::path path_;
};

} // namespace media::exporting
