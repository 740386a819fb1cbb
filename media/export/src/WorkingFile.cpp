/*
 * Names, removes and publishes an output in progress, kept in the destination's own folder so that
 * finishing it needs no move to another folder.
 */
#include "WorkingFile.h"

#include "base/SafeFile.h"
#include "base/Uuid.h"
#include "media/subtitles/MediaOperationError.h"

#include <system_error>

namespace media::exporting {

std::filesystem::path workingFileBeside(const MediaURL& destination, std::string_view extension) {
    if (!destination.isFileURL() || destination.path().empty())
        throw MediaOperationError(MediaOperationError::outputFailed);
    return destination.path().parent_path() / (base::Uuid::random().toString() + std::string(extension));
}

void WorkingFile::remove() noexcept {
    // The error_code overload does not throw, and a path that is already gone counts as no error.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

void WorkingFile::moveTo(const MediaURL& destination) { base::publishFile(path_, destination.path(), false); }

} // namespace media::exporting
