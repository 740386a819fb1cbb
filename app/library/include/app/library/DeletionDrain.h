#pragma once

// The second stage of a project deletion: for each pending deletion row of the signed-in owner, remove
// whatever is left of the project folder, ask the cloud service to delete each of the row's jobs, and mark
// the row done only when all of that succeeded.

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <string>

namespace kivo::api {
class KivoAPI;
}

namespace kivo::library {

class LibraryDisk;
class MediaLibrary;

// Deletes one cloud job for `owner`; a KivoFailure with status 404 counts as done.
using JobDeleter = std::function<QCoro::Task<void>(std::string owner, std::string jobID)>;

// DELETE "kivo/subtitle-jobs/<job id>" through `client` (null: the shared API client), the job id as one
// percent-encoded path segment, answered for the owner only.
JobDeleter cloudJobDeleter(std::shared_ptr<api::KivoAPI> client = nullptr);

// Never fails. Returns at once while another drain runs or when the library has no owner. Takes at most 20
// rows; stops before a row when the owner changed. A failed disk step sets the library's error, records
// "library.delete_failed" and ends the drain; a failed job leaves its row pending while the row's other
// jobs and the later rows still go out. The library's deleting flag is cleared on every path.
QCoro::Task<void> drainDeletions(MediaLibrary& library, LibraryDisk& disk, JobDeleter deleteJob = cloudJobDeleter());

} // namespace kivo::library
