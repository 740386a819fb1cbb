#pragma once

// The library's disk side as the media library sees it: the scan of an owner's project folders and the
// question whether a project's deletion is on record. The real one keeps `library.sqlite` under the
// library root; tests put an in-memory fake in its place.

#include "app/editor-kit/EditorResults.h"
#include "base/Error.h"
#include "base/Uuid.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>
#include <vector>

namespace kivo::library {

// One readable project folder: the folder's project id, the record's metadata entry and the store's summary.
struct LibraryDiskRow {
    base::Uuid id;
    editor::EditorMetadata metadata;
    editor::EditorProjectSummary summary;
    friend bool operator==(const LibraryDiskRow&, const LibraryDiskRow&) = default;
};

// One pending deletion: the project and the cloud jobs still to delete.
struct LibraryDeletion {
    base::Uuid id;
    std::vector<std::string> jobs;
    friend bool operator==(const LibraryDeletion&, const LibraryDeletion&) = default;
};

// The result of one scan: the readable projects in folder order, and the code of the last store that
// could not be read (absent when every store was read).
struct LibraryDiskLoad {
    std::vector<LibraryDiskRow> rows;
    std::optional<std::string> failureCode;
};

class LibraryDisk {
public:
    virtual ~LibraryDisk() = default;

    // Reads every project folder of the owner. Fails when the owner's folder cannot be read at all.
    virtual QCoro::Task<LibraryDiskLoad> load(std::string owner) = 0;
    // The owner a program that starts should read ahead, while it learns who is signed in; none by default.
    virtual std::optional<std::string> likelyOwner() const { return std::nullopt; }

    // Whether a deletion row exists for the owner and the project, pending or done. Fails when the
    // library database cannot be opened or queried.
    virtual QCoro::Task<bool> isPendingDeletion(std::string owner, base::Uuid projectID) = 0;

    // Deletion rows and folders, for deleting a project or an account. The library's own disk store does
    // them; a disk that cannot fails ("storage_failed").
    virtual QCoro::Task<void> recordDeletion(std::string owner, base::Uuid projectID, std::vector<std::string> jobs);
    virtual QCoro::Task<void> removeProject(std::string owner, base::Uuid projectID);
    virtual QCoro::Task<void> removeOwner(std::string owner);

    // The owner's pending deletion rows, and marking one done: what the deletion drain works through. A
    // disk that records no deletions has none pending.
    virtual QCoro::Task<std::vector<LibraryDeletion>> pendingDeletions(std::string owner);
    virtual QCoro::Task<void> markDeleted(std::string owner, base::Uuid projectID);
};

inline QCoro::Task<void> LibraryDisk::recordDeletion(std::string, base::Uuid, std::vector<std::string>) {
    throw base::Error("storage_failed", "This library cannot record deletions.");
    co_return;
}
inline QCoro::Task<void> LibraryDisk::removeProject(std::string, base::Uuid) {
    throw base::Error("storage_failed", "This library cannot remove project folders.");
    co_return;
}
inline QCoro::Task<void> LibraryDisk::removeOwner(std::string) {
    throw base::Error("storage_failed", "This library cannot remove account folders.");
    co_return;
}
inline QCoro::Task<std::vector<LibraryDeletion>> LibraryDisk::pendingDeletions(std::string) { co_return {}; }
inline QCoro::Task<void> LibraryDisk::markDeleted(std::string, base::Uuid) {
    throw base::Error("storage_failed", "This library cannot record deletions.");
    co_return;
}

} // namespace kivo::library
