/*
 * Works through an owner's pending project deletions: each project is removed from disk first,
 * then its cloud jobs, and the row is marked deleted once all its jobs are gone. The library's
 * deleting flag keeps passes from overlapping, and a scope guard clears it. A disk error is shown
 * in the library and ends the pass, while a failed job only leaves its row pending.
 */
#include "app/library/DeletionDrain.h"

#include "MediaLibrarySupport.h"

#include "app/library/LibraryDiskStore.h"
#include "app/library/MediaLibrary.h"

#include "app/api/ApiPath.h"
#include "app/api/KivoAPI.h"
#include "app/api/KivoEnvelope.h"
#include "app/api/KivoFailure.h"

#include <diagnostics/Diagnostics.h>

#include <QPointer>
#include <QString>

namespace kivo::library {

JobDeleter cloudJobDeleter(std::shared_ptr<api::KivoAPI> client) {
    // The coroutine reads `client` from the closure, so the deleter must outlive the task it
    // returns. drainDeletions takes the deleter by value and so keeps it in its own frame.
    return [client](std::string owner, std::string jobID) -> QCoro::Task<void> {
        api::KivoAPI::RequestOptions options;
        options.method = "DELETE";
        options.expectedAccount = std::move(owner);
        const api::ApiPath path = api::ApiPath("kivo/subtitle-jobs") / jobID;
        // Without a client, the shared one is looked up at each call, not when the deleter is
        // made.
        const std::shared_ptr<api::KivoAPI> api = client ? client : api::KivoAPI::shared();
        co_await api->request<api::EmptyResponse>(path, std::move(options));
    };
}

namespace {

// Clears the deleting flag however the drain ends, if the library still exists.
struct DeletingFlag {
    QPointer<MediaLibrary> library;
    ~DeletingFlag() {
        if (library)
            library->setDeleting(false);
    }
};

// Tells whether a job needs no further attempt: no error or a 404 counts as deleted, anything else
// does not.
bool jobDeleted(std::exception_ptr error) {
    if (!error)
        return true;
    try {
        std::rethrow_exception(error);
    } catch (const api::KivoFailure& failure) {
        return failure.status() == 404; // already gone on the server
    } catch (...) {
        return false;
    }
}

} // namespace

QCoro::Task<void> drainDeletions(MediaLibrary& library, LibraryDisk& disk, JobDeleter deleteJob) {
    if (library.isDeleting() || !library.owner())
        co_return;
    // Copied because the library's owner can change while this coroutine is suspended; the loop
    // compares against this copy.
    const std::string owner = *library.owner();
    library.setDeleting(true);
    const DeletingFlag flag{&library};
    const QPointer<MediaLibrary> guard(&library);

    const auto failed = [&](const std::exception& error) {
        // The library may be gone after a suspension, but the failure is recorded either way.
        if (guard)
            guard->setError(storageMessage(error));
        LUMORA_FAILURE(diagnostics::DiagnosticCategory::storage, "library.delete_failed", error, "Kivo/MediaLibrary");
    };

    std::vector<LibraryDeletion> rows;
    try {
        rows = co_await disk.pendingDeletions(owner);
    } catch (const std::exception& error) {
        failed(error);
        co_return;
    }
    for (const LibraryDeletion& row : rows) {
        if (!guard || guard->owner() != owner)
            co_return; // signed out or switched: the rows wait for the owner's next drain
        try {
            co_await disk.removeProject(owner, row.id);
        } catch (const std::exception& error) {
            failed(error);
            co_return;
        }
        bool allDeleted = true;
        for (const std::string& job : row.jobs) {
            std::exception_ptr error;
            try {
                co_await deleteJob(owner, job);
            } catch (...) {
                error = std::current_exception();
            }
            // One failed job does not stop the others from being tried. With jobs A and B, if A
            // fails and B succeeds, the result stays false and the row is kept.
            allDeleted = jobDeleted(error) && allDeleted;
        }
        if (!allDeleted)
            continue; // stays pending for a later pass
        try {
            co_await disk.markDeleted(owner, row.id);
        } catch (const std::exception& error) {
            failed(error);
            co_return;
        }
    }
}

} // namespace kivo::library
