#include "app/library/LibraryLeftovers.h"

#include "base/SafeFile.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace kivo::library {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t maxSweepThreads = 8;
constexpr std::size_t foldersPerThread = 16; // fewer are not worth a thread

bool olderThan(const fs::path& path, fs::file_time_type before) {
    std::error_code error;
    const auto changed = fs::last_write_time(path, error);
    return !error && changed < before;
}

// A main file whose header has a schema cookie set holds a committed schema, unless a rollback journal beside
// it may still undo the transaction that wrote it. That is every store closed normally; it is told from the
// first 100 bytes, without opening the store (which, in WAL mode, makes and removes two files each time).
bool headerShowsCommittedSchema(const fs::path& store) {
    struct stat journal {};
    const fs::path journalPath = fs::path(store) += "-journal";
    if (::stat(journalPath.c_str(), &journal) == 0 || errno != ENOENT)
        return false;
    // Plain calls: every store is looked at on every start, and a stream costs more than the read.
    unsigned char header[100] = {};
    const base::UniqueFd file(::open(store.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file)
        return false;
    if (::pread(file.get(), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header))
        return false;
    static constexpr char magic[] = "SQLite format 3";
    if (std::memcmp(header, magic, sizeof magic) != 0) // with its closing NUL
        return false;
    const std::uint32_t schemaCookie = (std::uint32_t{header[40]} << 24) | (std::uint32_t{header[41]} << 16) |
                                       (std::uint32_t{header[42]} << 8) | std::uint32_t{header[43]};
    return schemaCookie != 0;
}

// A store whose creating transaction never committed holds no table at all. A store that cannot be opened
// or read is kept: it may be damaged user data, never a leftover.
bool storeNeverCreated(const fs::path& store) {
    if (headerShowsCommittedSchema(store))
        return false;
    sqlite3* db = nullptr;
    bool empty = false;
    if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            empty = sqlite3_column_int64(statement, 0) == 0;
        sqlite3_finalize(statement);
    }
    sqlite3_close_v2(db);
    return empty;
}

// An encoder's working file: a UUID named file with a media extension, written beside its destination.
bool isWorkingFile(const fs::path& name) {
    const std::string extension = name.extension().string();
    return (extension == ".ogg" || extension == ".mp4" || extension == ".m4a") &&
           base::Uuid::parse(name.stem().string()).has_value();
}

bool removeAll(const fs::path& path) {
    std::error_code error;
    fs::remove_all(path, error);
    return !error;
}

int sweepProjectFolder(const fs::path& folder, fs::file_time_type before) {
    int removed = 0;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const fs::path path = it->path();
        const fs::path name = path.filename();
        const bool leftover = name == ".export-work" ||
                              ((base::isTemporaryFileName(name.string()) || isWorkingFile(name)) &&
                               it->is_regular_file(error));
        if (leftover && olderThan(path, before) && removeAll(path))
            ++removed;
    }
    return removed;
}

// The sweep of one project folder: the whole folder when it never got a committed store, else its leftovers.
LeftoverSweep sweepFolder(const fs::path& folder, fs::file_time_type before) {
    LeftoverSweep sweep;
    std::error_code kind;
    // Aged before the store is opened: rolling back a half-written store changes the folder.
    const bool folderOld = olderThan(folder, before);
    const fs::path store = folder / "project.sqlite";
    const auto storeStatus = fs::symlink_status(store, kind);
    const bool noStore = storeStatus.type() == fs::file_type::not_found;
    const bool uncommitted = folderOld && storeStatus.type() == fs::file_type::regular && olderThan(store, before) &&
                             storeNeverCreated(store);
    if (noStore || uncommitted) {
        if (folderOld && removeAll(folder))
            ++sweep.folders;
        return sweep;
    }
    sweep.files += sweepProjectFolder(folder, before);
    return sweep;
}

} // namespace

LeftoverSweep removeProjectLeftovers(const fs::path& projectFolder, fs::file_time_type before) {
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(projectFolder, error)))
        return {}; // a symbolic link, a file, or gone
    return sweepFolder(projectFolder, before);
}

LeftoverSweep removeLeftovers(const fs::path& ownerFolder, fs::file_time_type before,
                              const std::function<bool(const base::Uuid&)>& isDeleted) {
    // The folders to look into, with `isDeleted` asked on the caller's thread only.
    std::vector<fs::path> folders;
    std::error_code error;
    for (fs::directory_iterator it(ownerFolder, error), end; !error && it != end; it.increment(error)) {
        const fs::path folder = it->path();
        const auto id = base::Uuid::parse(folder.filename().string());
        std::error_code kind;
        if (!id || it->is_symlink(kind) || !it->is_directory(kind) || isDeleted(*id))
            continue;
        folders.push_back(folder);
    }

    // Every project's store is opened once here, at the first listing after a start: folders are independent,
    // so a large library is swept by several threads rather than one store after another.
    std::atomic<std::size_t> next{0};
    std::atomic<int> removedFolders{0};
    std::atomic<int> removedFiles{0};
    const auto work = [&] {
        for (std::size_t i = next++; i < folders.size(); i = next++) {
            const LeftoverSweep one = sweepFolder(folders[i], before);
            removedFolders += one.folders;
            removedFiles += one.files;
        }
    };
    const std::size_t helpers =
        std::min<std::size_t>(std::max(1U, std::thread::hardware_concurrency()), maxSweepThreads) - 1;
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < std::min(helpers, folders.size() / foldersPerThread); ++t) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break; // fewer threads: this one sweeps what is left
        }
    }
    work();
    for (auto& thread : threads)
        thread.join();
    return LeftoverSweep{removedFolders.load(), removedFiles.load()};
}

} // namespace kivo::library
