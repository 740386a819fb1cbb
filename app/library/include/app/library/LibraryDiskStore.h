#pragma once

// The library's disk side: the scan of an owner's project folders, the small database `library.sqlite`
// under the library root whose one table remembers deleted projects until their cloud jobs are gone, and
// the removal of project and owner folders. Every operation runs on the store's own serial executor; the
// catalog reads of a scan run on workers, one store at a time.

#include "app/async/Actor.h"
#include "app/library/LibraryDisk.h"

#include "base/Error.h"
#include "base/Uuid.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::library {

// The store's own failures: "invalid_file_name" (an owner that breaks the owner rule), "file_write_unknown"
// (the database cannot be opened or written) and "file_read_unknown" (a statement cannot be prepared or
// read). File-system failures come as base::FileError.
class LibraryDiskError : public base::Error {
public:
    using base::Error::Error;
    static LibraryDiskError invalidName();
    static LibraryDiskError writeFailed();
    static LibraryDiskError readFailed();
};

class LibraryDiskStore final : public LibraryDisk {
public:
    // Touches nothing on disk; the database opens with the first operation that needs it. A scan keeps
    // what it read of each store for the next scans, which read a store again only once its files changed
    // (see load()); only stores whose files are older than `settled` are kept, as the file system's clock
    // may give a change made right after a read the same times.
    explicit LibraryDiskStore(std::filesystem::path root,
                              std::chrono::nanoseconds settled = std::chrono::seconds(2));
    ~LibraryDiskStore() override;

    const std::filesystem::path& root() const noexcept { return root_; }

    // Opens the library's database on the store's worker, not waited for, when it exists already: a program
    // that starts opens it while it learns who is signed in, before the first scan needs it. A failure is
    // left for that scan to meet.
    void prepare();
    // The owner whose scans were kept (".<owner>.catalog" under the root, beside its folder), when exactly
    // one was: most likely the one signed in last.
    std::optional<std::string> likelyOwner() const override;

    // The owner's readable projects in listing order. Skipped silently: names that are not UUIDs (hidden
    // ones too), projects with a deletion row, symbolic links, folders without "project.sqlite", stores
    // whose "project.sqlite" is a symbolic link, stores without the record entry. A store that cannot be
    // read gives no row and its failure code (the core's, else "storage_failed"; the later one wins). The
    // owner's first scan sweeps its leftovers (LibraryLeftovers.h), each folder's just before its store is
    // read; a folder that sweep takes away is no failure. What the scan read is kept in the hidden file
    // ".<owner>.catalog" under the root, written after the scan and removed with the owner.
    QCoro::Task<LibraryDiskLoad> load(std::string owner) override;
    // Whether a deletion row exists for the pair, pending or done. Fails when the database cannot answer.
    QCoro::Task<bool> isPendingDeletion(std::string owner, base::Uuid projectID) override;

    // Inserts the row, or replaces its jobs and makes it pending again.
    QCoro::Task<void> recordDeletion(std::string owner, base::Uuid projectID, std::vector<std::string> jobs) override;
    // At most 20 pending rows of the owner. A row whose id is not a UUID, or whose jobs are not a JSON
    // array of texts, is skipped (the latter logged once), so one bad row cannot block every other.
    QCoro::Task<std::vector<LibraryDeletion>> pendingDeletions(std::string owner) override;
    // Marks the row done; an absent row is no error.
    QCoro::Task<void> markDeleted(std::string owner, base::Uuid projectID) override;
    // Removes the project folder when there is one.
    QCoro::Task<void> removeProject(std::string owner, base::Uuid projectID) override;
    // Removes the owner's folder when there is one, then every deletion row of the owner.
    QCoro::Task<void> removeOwner(std::string owner) override;
    // Closes the database; the next operation opens it again. Returns SQLite's result code.
    QCoro::Task<int> close();

    // The owner rule; throws LibraryDiskError::invalidName().
    static void checkOwner(std::string_view owner);

    struct State;

private:
    std::filesystem::path root_;
    std::unique_ptr<async::Actor<State>> actor_;
};

} // namespace kivo::library
