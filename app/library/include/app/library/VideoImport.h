#pragma once

// Import of one local video file into a new project of the signed-in owner, and the pass over the shared
// inbox folder that imports each waiting file once.

#include "base/Cancellation.h"
#include "base/Error.h"
#include "base/Uuid.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kivo::library {

class MediaLibrary;

// The import's outside services, process-wide and settable. Defaults: the free space QStorageInfo reports
// for the folder's volume, and "en" as the target language until the job lifecycle installs its choice.
struct ImportServices {
    // Bytes available on the volume of `folder`; none when the volume does not tell.
    std::function<std::optional<std::int64_t>(const std::filesystem::path& folder)> availableCapacity;
    std::function<std::string()> targetLanguage;
};
ImportServices& importServices();

// There is no room for the copy: the file's size plus 1 MiB is not below the volume's free space.
class OutOfSpaceError : public base::Error {
public:
    OutOfSpaceError()
        : base::Error("file_write_out_of_space", "The file couldn't be saved because there isn't enough space.") {}
};

// Copies `source` into a new project folder while fingerprinting it, probes the copy and creates the
// project's store, which publishes it. Returns the project id, or the existing project's id when an inbox
// item was imported already. Fails with KivoFailure "sign_in_required", "account_changed" or
// "invalid_media", OutOfSpaceError, file errors, media errors, store errors or base::Cancelled; a failure
// before the project was published leaves no folder behind. Once published, the project and its folder
// stay: a later failure is only recorded ("import.failed") and the id is returned.
QCoro::Task<base::Uuid> importVideo(MediaLibrary& library, std::filesystem::path source,
                                    std::optional<base::Uuid> sharedImportID = std::nullopt,
                                    base::CancellationToken cancellation = {});

// $XDG_DATA_HOME/Kivo/Inbox.
std::filesystem::path defaultInboxFolder();

// One pass over the inbox: every regular file named "<UUID>.<extension>" (not ending in ".partial") is
// imported with its UUID as the inbox item id and deleted once its project exists. Failures are recorded
// and shown through the library's error; the pass never fails. A pass started while one runs returns at
// once.
QCoro::Task<void> importInbox(MediaLibrary& library, std::filesystem::path inbox = defaultInboxFolder());

} // namespace kivo::library
