// Retry, account switches with their recovery, and the tidying of superseded export files.

#include "app/export/SubtitleExports.h"

#include "app/export/ExportFileLocation.h"
#include "app/export/ExportRecordUpdates.h"

#include "app/api/KivoFailure.h"
#include "app/async/Guards.h"
#include "app/async/Hops.h"

#include "base/Digest.h"
#include "base/Error.h"

#include <QPointer>
#include <QThread>
#include <QThreadPool>

namespace kivo::exports {

using async::guarded;
using library::LocalProject;
using library::LocalSubtitleExport;

namespace {

// Removing stale files is never urgent.
QThreadPool* cleanupPool() {
    // Created on first use and kept for the life of the process. A separate pool keeps the low
    // priority away from the export work.
    static QThreadPool* pool = [] {
        auto* created = new QThreadPool;
        created->setThreadPriority(QThread::LowPriority);
        return created;
    }();
    return pool;
}

// A "running" record is left out: retry handles it separately, and only when its file is already
// there.
bool isRetryable(const std::string& status) {
    return status == "failed" || status == "cancelled" || status == "interrupted";
}

} // namespace

// --- Retry ---

std::optional<base::Uuid> SubtitleExports::retry(const base::Uuid& projectID) {
    if (!work_.empty())
        return std::nullopt;

    // An orphaned export whose file is already in place is completed without rendering.
    if (const LocalProject* found = library_.project(projectID);
        found && found->localExport && found->localExport->status == "running") {
        const auto folder = library_.projectDirectory(*found);
        if (existingExportFile(found->localExport->filename, *found, folder)) {
            const LocalSubtitleExport record = *found->localExport;
            const base::Uuid context = library_.contextID();
            registerTask(projectID, [this, projectID, context, record](base::CancellationToken cancellation) {
                return completionTask(projectID, context, record, std::move(cancellation));
            });
            // Both kinds of retry go on with the existing record, so the caller gets the old
            // export id and not a new one.
            return record.id;
        }
    }

    if (!work_.empty())
        return std::nullopt;
    const LocalProject* found = library_.project(projectID);
    // rerunTask dereferences snapshotKey without another check, so a record without one must be
    // refused here.
    if (!found || !found->localExport || !isRetryable(found->localExport->status) || !found->localExport->snapshotKey)
        return std::nullopt;
    // Copied because the task outlives this call, and the library may replace the project behind
    // the pointer.
    const LocalSubtitleExport record = *found->localExport;
    const LocalProject project = *found;
    const base::Uuid context = library_.contextID();
    registerTask(projectID, [this, projectID, context, record, project](base::CancellationToken cancellation) {
        return rerunTask(projectID, context, record, project, std::move(cancellation));
    });
    return record.id;
}

// Does just the last step of a run, marking the record completed and tidying older files. If a
// newer export has replaced the record, completeLocalExport compares the ids and changes nothing.
QCoro::Task<void> SubtitleExports::completionTask(base::Uuid projectID, base::Uuid context, LocalSubtitleExport record,
                                                  base::CancellationToken cancellation) {
    QPointer<SubtitleExports> self(this);
    const base::Uuid id = projectID;
    const base::Uuid startContext = context;
    const LocalSubtitleExport finishing = record;
    std::exception_ptr error;
    try {
        cancellation.throwIfCancelled();
        if (library_.contextID() != startContext)
            throw base::Cancelled();
        std::function<void(LocalProject&)> complete = [finishing](LocalProject& stored) {
            completeLocalExport(stored, finishing);
        };
        co_await guarded(this, library_.update(id, std::move(complete)));
        co_await guarded(this, checkLastExport(id, startContext));
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    endTask(id, error);
}

// Renders from the snapshot stored with the export and does not prepare a new one. Subtitle edits
// made since the first attempt therefore do not show up in the retried file.
QCoro::Task<void> SubtitleExports::rerunTask(base::Uuid projectID, base::Uuid context, LocalSubtitleExport record,
                                             LocalProject project, base::CancellationToken cancellation) {
    QPointer<SubtitleExports> self(this);
    const base::Uuid id = projectID;
    const base::Uuid startContext = context;
    const LocalSubtitleExport retried = record;
    const LocalProject retriedProject = project;
    const base::CancellationToken token = cancellation;
    std::exception_ptr error;
    try {
        // 1.
        std::string key = *retried.snapshotKey;
        const std::string text = co_await guarded(this, library_.metadata(id, std::move(key)));

        // 2. Hashing and decoding run on a worker; the snapshot must be this export's, unchanged.
        const std::string fingerprint = retriedProject.fingerprint;
        auto verify = [text, retried, id, fingerprint] {
            // The hash covers the raw text, so it is compared before anything is decoded from it.
            if (!retried.snapshotHash || base::sha256Hex(text) != *retried.snapshotHash)
                throw api::KivoFailure("storage_failed", 0);
            ExportSnapshot decoded = decodeSnapshot(text);
            // prepareExport wrote the export id as jobID, together with the project's id,
            // fingerprint and core revision. A snapshot that differs in one of them belongs to
            // another export or another state of the project.
            if (decoded.jobID != retried.id || decoded.projectID != id || decoded.fingerprint != fingerprint ||
                !retried.coreRevision || *retried.coreRevision != decoded.coreRevision)
                throw api::KivoFailure("storage_failed", 0);
            return decoded;
        };
        const ExportSnapshot snapshot = co_await guarded(this, async::onPool(std::move(verify)));

        // 3-4.
        token.throwIfCancelled();
        if (library_.contextID() != startContext)
            throw base::Cancelled();
        // Id, filename and hashes stay the same; only the status and the old failure text change.
        LocalSubtitleExport running = retried;
        running.status = "running";
        running.failure.reset();
        std::function<void(LocalProject&)> store = [running](LocalProject& stored) { storeLocalExport(stored, running); };
        // Has to be stored before the run, because applyExportProgress ignores reports while the
        // stored status is not "running".
        co_await guarded(this, library_.update(id, std::move(store)));

        // 5.
        LocalProject runProject = retriedProject;
        ExportSnapshot runSnapshot = snapshot;
        base::CancellationToken runToken = token;
        co_await guarded(this, runExport(std::move(runProject), std::move(running), std::move(runSnapshot),
                                         std::move(runToken)));
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    endTask(id, error);
}

// --- Account switch and recovery ---

QCoro::Task<void> SubtitleExports::setOwner(std::optional<std::string> owner) {
    QPointer<SubtitleExports> self(this);
    const std::optional<std::string> newOwner = owner;
    if (newOwner == owner_)
        co_return;
    // Requests cancellation without waiting. The entries stay in work_ until their tasks end, and
    // recoverProject leaves those projects' running records alone.
    for (auto& entry : work_)
        entry.second.cancel();
    // Set before the first suspension. If another switch arrives during recovery, the older loop
    // sees a different owner_ below and stops.
    owner_ = newOwner;
    const base::Uuid context = library_.contextID();
    // The identifiers only: each project is looked up again when its turn comes, as it may change meanwhile.
    std::vector<base::Uuid> ids;
    ids.reserve(library_.projects().size());
    for (const LocalProject& project : library_.projects())
        ids.push_back(project.id);
    for (const base::Uuid& id : ids) {
        if (!self || library_.contextID() != context || owner_ != newOwner)
            co_return;
        co_await recoverProject(id, context);
    }
}

QCoro::Task<void> SubtitleExports::recoverProject(base::Uuid projectID, base::Uuid context) {
    QPointer<SubtitleExports> self(this);
    const base::Uuid id = projectID;
    const base::Uuid startContext = context;
    const LocalProject* found = library_.project(id);
    if (!found)
        co_return;
    // Read only before the first suspension below: the library may replace or drop the record after it.
    const LocalProject& project = *found;

    std::function<void(LocalProject&)> change;
    // A "running" record is an orphan only if no task in work_ belongs to it; a live export has
    // the same status.
    if (project.localExport && project.localExport->status == "running" && !work_.contains(id)) {
        // An orphaned run: completed when its file is there, else cancelled. Both apply only while the
        // record is still that same running export, so a newer export is never touched.
        const LocalSubtitleExport orphan = *project.localExport;
        const auto folder = library_.projectDirectory(project);
        if (existingExportFile(orphan.filename, project, folder)) {
            change = [orphan](LocalProject& stored) { completeLocalExport(stored, orphan); };
        } else {
            change = [orphan](LocalProject& stored) {
                if (stored.localExport && stored.localExport->id == orphan.id && stored.localExport->status == "running")
                    cancelRunningLocalExport(stored);
            };
        }
    } else if (!project.lastExport && project.localExport && project.localExport->status == "completed") {
        change = [](LocalProject& stored) { adoptCompletedExport(stored); };
    }
    // Stays empty when the record needs no repair, which avoids a pointless library update.
    if (change) {
        try {
            co_await library_.update(id, std::move(change));
        } catch (...) {
        }
        if (!self)
            co_return;
    }
    // Reached also when the update failed or was not needed, so files left from earlier sessions
    // are still tidied.
    co_await checkLastExport(id, startContext);
}

// --- Superseded files ---

QCoro::Task<void> SubtitleExports::checkLastExport(base::Uuid projectID, base::Uuid context) {
    QPointer<SubtitleExports> self(this);
    const base::Uuid id = projectID;
    const base::Uuid startContext = context;
    const LocalProject* found = library_.project(id);
    if (!found || library_.contextID() != startContext || !found->lastExport)
        co_return;
    const LocalProject project = *found;
    const std::filesystem::path folder = library_.projectDirectory(project);
    // Older files are removed only while the latest finished one is really on disk, so a project
    // whose newest file is missing keeps its earlier exports.
    if (!existingExportFile(project.lastExport->filename, project, folder) || project.exports.empty())
        co_return;

    // Names that must survive even if they are also listed in exports: the video, the latest
    // finished export, the current attempt and the subtitle archives.
    std::set<std::string> keep{project.videoFilename, project.lastExport->filename,
                               project.localExport ? project.localExport->filename : std::string()};
    if (project.subtitleArchives)
        keep.insert(project.subtitleArchives->begin(), project.subtitleArchives->end());
    const std::set<std::string> remove(project.exports.begin(), project.exports.end());
    auto clean = [remove, keep, project, folder] { return removeStaleExportFiles(remove, keep, project, folder); };
    // A fresh token, so cancelling an export does not stop the cleanup.
    base::CancellationToken uncancelled;
    QThreadPool* pool = cleanupPool();
    const std::set<std::string> settled = co_await async::onPool(std::move(clean), std::move(uncancelled), pool);
    if (!self || library_.contextID() != startContext)
        co_return;
    // Erases just the names the cleanup reported as settled. With A and B listed and only A
    // settled, B stays and is tried again next time, as does a name added while the worker ran.
    std::function<void(LocalProject&)> drop = [settled](LocalProject& stored) { dropSettledExportNames(stored, settled); };
    try {
        // If this update fails the names simply stay listed, and a later check goes through them
        // again.
        co_await library_.update(id, std::move(drop));
    } catch (...) {
    }
}

} // namespace kivo::exports
