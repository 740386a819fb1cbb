#include "app/library/LibraryDiskStore.h"

#include "app/async/Hops.h"
#include "app/editor-kit/EditorStore.h"
#include "app/library/LibraryLeftovers.h"
#include "app/library/LocalProject.h"
#include "app/library/OwnerIdentifier.h"

#include "base/SafeFile.h"

#include <diagnostics/Diagnostics.h>

#include <nlohmann/json.hpp>

#include <QThread>
#include <QUrl>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace kivo::library {

namespace fs = std::filesystem;

LibraryDiskError LibraryDiskError::invalidName() {
    return LibraryDiskError("invalid_file_name", "The file name is invalid.");
}
LibraryDiskError LibraryDiskError::writeFailed() {
    return LibraryDiskError("file_write_unknown", "The file couldn't be saved.");
}
LibraryDiskError LibraryDiskError::readFailed() {
    return LibraryDiskError("file_read_unknown", "The file couldn't be opened.");
}

namespace {

constexpr const char* createSchema =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
    "CREATE TABLE IF NOT EXISTS deletions(owner TEXT NOT NULL, project_id TEXT NOT NULL, jobs TEXT NOT NULL, "
    "pending INTEGER NOT NULL DEFAULT 1, PRIMARY KEY(owner,project_id));";

// One prepared statement, finalized on every path out.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK || !statement_) {
            sqlite3_finalize(statement_);
            throw LibraryDiskError::readFailed();
        }
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, const std::string& text) {
        if (sqlite3_bind_text(statement_, index, text.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK)
            throw LibraryDiskError::readFailed();
        return *this;
    }
    int step() { return sqlite3_step(statement_); }
    void stepDone() {
        if (step() != SQLITE_DONE)
            throw LibraryDiskError::writeFailed();
    }
    std::optional<std::string> text(int column) {
        const auto* value = sqlite3_column_text(statement_, column);
        if (!value)
            return std::nullopt;
        return std::string(reinterpret_cast<const char*>(value),
                           static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
    }

private:
    sqlite3_stmt* statement_ = nullptr;
};

// At most this many workers read a scan's stores.
constexpr std::size_t maxReadSlices = 4;
// What the scans kept of an owner is in ".<owner>" followed by this under the root.
constexpr std::string_view memoSuffix = ".catalog";

// A store's files as they stand: the main file and its write-ahead log (device, inode, size and
// modification time to the nanosecond, and for the main file its change time too). Every committed change
// to a store changes one of them; absent while a rollback journal lies beside the store, whose content may
// yet be undone. An empty log holds nothing and stands as a missing one: a reader may create it. The log's
// change time is left out: SQLite, run as root, hands the log to the store's owner at every open, which
// changes it. `settled` tells whether the stamp is older than the file system's clock can blur: only a
// settled stamp vouches for what was read.
std::optional<std::string> storeStamp(const fs::path& store, std::chrono::nanoseconds settle = {},
                                      bool* settled = nullptr) {
    struct stat journal {};
    const fs::path journalPath = fs::path(store) += "-journal";
    if (::lstat(journalPath.c_str(), &journal) == 0 || errno != ENOENT)
        return std::nullopt;
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto nanoseconds = [](const timespec& at) {
        return static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
    };
    const auto settledAt = [&](const timespec& at) { return nanoseconds(at) + settle.count() < nanoseconds(now); };
    bool old = true;
    std::string stamp;
    const auto time = [](const timespec& at) { return std::to_string(at.tv_sec) + '.' + std::to_string(at.tv_nsec); };
    for (const fs::path& file : {store, fs::path(store) += "-wal"}) {
        const bool log = file != store;
        struct stat info {};
        if (::lstat(file.c_str(), &info) != 0) {
            if (errno != ENOENT)
                return std::nullopt;
            stamp += "-;";
            continue;
        }
        if (log && info.st_size == 0) {
            stamp += "-;";
            continue;
        }
        old = old && settledAt(info.st_mtim) && (log || settledAt(info.st_ctim));
        stamp += std::to_string(info.st_dev) + ':' + std::to_string(info.st_ino) + ':' + std::to_string(info.st_size) +
                 ':' + time(info.st_mtim) + (log ? std::string() : ':' + time(info.st_ctim)) + ';';
    }
    if (settled)
        *settled = old;
    return stamp;
}

// One store's catalog entry as the scan keeps it for the next: the stamp it was read under, and the text.
struct CatalogMemo {
    std::string stamp;
    std::string entry;
};

// What the scan needs to know about one folder entry before its catalog is read.
enum class EntryVerdict { skip, read };

} // namespace

struct LibraryDiskStore::State {
    fs::path root;
    sqlite3* database = nullptr;
    std::set<std::pair<std::string, std::string>> undecodableLogged; // (owner, project) rows logged once
    // Leftovers of a killed process are swept at an owner's first scan, and only those older than this
    // store: anything newer may belong to an import or export of this process. File times come from the
    // kernel's coarse clock, which can lag the precise one by a tick: the margin keeps a file made just
    // after this store from looking older.
    const fs::file_time_type startedAt = fs::file_time_type::clock::now() - std::chrono::milliseconds(15);
    std::set<std::string> swept;
    const std::chrono::nanoseconds settle; // how old a store's files must be for what was read to be kept

    State(fs::path root, std::chrono::nanoseconds settle) : root(std::move(root)), settle(settle) {}
    ~State() { closeDatabase(); }

    int closeDatabase() {
        const int result = sqlite3_close_v2(database); // a null handle is harmless
        database = nullptr;
        return result;
    }

    void openDatabase() {
        if (database)
            return;
        base::createDirectories(root, 0700);
        const fs::path file = root / "library.sqlite";
        sqlite3* opened = nullptr;
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX; // 0x10006
        if (sqlite3_open_v2(file.c_str(), &opened, flags, nullptr) != SQLITE_OK) {
            sqlite3_close_v2(opened); // a failed open is closed at once, so the next call tries again
            throw LibraryDiskError::writeFailed();
        }
        if (sqlite3_exec(opened, createSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
            sqlite3_close_v2(opened);
            throw LibraryDiskError::writeFailed();
        }
        database = opened;
    }

    bool isPendingDeletion(const std::string& owner, const base::Uuid& project) {
        openDatabase();
        Statement select(database, "SELECT 1 FROM deletions WHERE owner=? AND project_id=?");
        select.bind(1, owner).bind(2, project.toString());
        const int result = select.step();
        if (result == SQLITE_ROW)
            return true;
        if (result == SQLITE_DONE)
            return false;
        // A busy or broken database must not make a deleted project look alive.
        throw LibraryDiskError::readFailed();
    }

    void recordDeletion(const std::string& owner, const base::Uuid& project, const std::vector<std::string>& jobs) {
        checkOwner(owner);
        openDatabase();
        const std::string encoded = nlohmann::json(jobs).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        Statement insert(database, "INSERT INTO deletions(owner,project_id,jobs,pending) VALUES(?,?,?,1) "
                                   "ON CONFLICT(owner,project_id) DO UPDATE SET jobs=excluded.jobs,pending=1");
        insert.bind(1, owner).bind(2, project.toString()).bind(3, encoded);
        insert.stepDone();
    }

    std::vector<LibraryDeletion> pendingDeletions(const std::string& owner) {
        openDatabase();
        Statement select(database, "SELECT project_id,jobs FROM deletions WHERE owner=? AND pending=1 LIMIT 20");
        select.bind(1, owner);
        std::vector<LibraryDeletion> rows;
        while (select.step() == SQLITE_ROW) {
            const auto idText = select.text(0);
            if (!idText)
                continue;
            const auto id = base::Uuid::parse(*idText);
            if (!id)
                continue;
            const auto jobsText = select.text(1);
            if (!jobsText)
                continue;
            std::optional<std::vector<std::string>> jobs;
            try {
                const auto parsed = nlohmann::json::parse(*jobsText);
                if (parsed.is_array() && std::all_of(parsed.begin(), parsed.end(), [](const auto& j) { return j.is_string(); }))
                    jobs = parsed.get<std::vector<std::string>>();
            } catch (const nlohmann::json::exception&) {
            }
            if (!jobs) {
                if (undecodableLogged.emplace(owner, *idText).second)
                    LUMORA_RECORD(diagnostics::DiagnosticLevel::error, diagnostics::DiagnosticCategory::storage,
                                  "library.deletion_row_unreadable", "Kivo/MediaLibrary");
                continue;
            }
            rows.push_back(LibraryDeletion{*id, std::move(*jobs)});
        }
        return rows;
    }

    void markDeleted(const std::string& owner, const base::Uuid& project) {
        openDatabase();
        Statement update(database, "UPDATE deletions SET pending=0 WHERE owner=? AND project_id=?");
        update.bind(1, owner).bind(2, project.toString());
        update.stepDone();
    }

    static void removeTree(const fs::path& path) {
        std::error_code error;
        if (!fs::exists(fs::symlink_status(path, error)))
            return;
        // A worker may remove files of the tree at the same moment (a store closing drops its journal): an
        // entry gone before the walk reaches it is what was wanted, so the walk runs again.
        for (int attempt = 0; attempt < 3; ++attempt) {
            error.clear();
            fs::remove_all(path, error);
            if (error != std::errc::no_such_file_or_directory)
                break;
        }
        if (error)
            throw base::FileError("remove_failed", error.value(), path);
    }

    void removeProject(const std::string& owner, const base::Uuid& project) {
        checkOwner(owner);
        removeTree(root / owner / project.toString());
    }

    void removeOwner(const std::string& owner) {
        checkOwner(owner);
        openDatabase();
        removeTree(root / owner);
        removeTree(memoFile(owner)); // the account's project names go with it
        Statement remove(database, "DELETE FROM deletions WHERE owner=?");
        remove.bind(1, owner);
        remove.stepDone();
    }

    // The catalog entries the owner's last scans kept, by project id as stored. A cache only: when it
    // cannot be read the scan reads every store. A hidden file beside the owners' folders, which the
    // account's removal takes away.
    fs::path memoFile(const std::string& owner) const { return root / ("." + owner + std::string(memoSuffix)); }
    static constexpr std::string_view memoHeader = "kivo catalog 1\n";

    std::map<std::string, CatalogMemo> memos(const std::string& owner) const {
        std::map<std::string, CatalogMemo> kept;
        std::string text;
        try {
            const base::UniqueFd file = base::openReadNoFollow(memoFile(owner));
            struct stat info {};
            if (::fstat(file.get(), &info) == 0 && info.st_size > 0)
                text.reserve(static_cast<std::size_t>(info.st_size));
            char buffer[65536];
            for (ssize_t got; (got = ::read(file.get(), buffer, sizeof buffer)) != 0;) {
                if (got < 0) {
                    if (errno == EINTR)
                        continue;
                    return {};
                }
                text.append(buffer, static_cast<std::size_t>(got));
            }
        } catch (const std::exception&) {
            return {};
        }
        // The header, then for each project: "<id>\t<stamp>\t<length>\n<entry>\n".
        if (!text.starts_with(memoHeader))
            return {};
        std::size_t at = memoHeader.size();
        while (at < text.size()) {
            const std::size_t idEnd = text.find('\t', at);
            const std::size_t stampEnd = idEnd == std::string::npos ? idEnd : text.find('\t', idEnd + 1);
            const std::size_t lineEnd = stampEnd == std::string::npos ? stampEnd : text.find('\n', stampEnd + 1);
            if (lineEnd == std::string::npos)
                return {};
            std::size_t length = 0;
            const char* first = text.data() + stampEnd + 1;
            const char* last = text.data() + lineEnd;
            const auto [end, error] = std::from_chars(first, last, length);
            if (error != std::errc() || end != last || length > text.size() - lineEnd - 1 ||
                text.size() - lineEnd - 1 - length < 1 || text[lineEnd + 1 + length] != '\n')
                return {};
            kept.insert_or_assign(text.substr(at, idEnd - at),
                                  CatalogMemo{text.substr(idEnd + 1, stampEnd - idEnd - 1), text.substr(lineEnd + 1, length)});
            at = lineEnd + 1 + length + 1;
        }
        return kept;
    }

    // Keeps what a scan read, and forgets the entries of projects it no longer listed. A failure changes
    // nothing but the next scan's speed.
    void keepMemos(const std::string& owner, const std::map<std::string, CatalogMemo>& fresh,
                   const std::set<std::string>& stale) const {
        if (fresh.empty() && stale.empty())
            return;
        std::error_code error;
        if (!fs::exists(fs::symlink_status(root / owner, error)))
            return; // the account went meanwhile
        std::map<std::string, CatalogMemo> kept = memos(owner);
        for (const std::string& id : stale)
            kept.erase(id);
        for (const auto& [id, memo] : fresh)
            kept.insert_or_assign(id, memo);
        std::string text(memoHeader);
        for (const auto& [id, memo] : kept) {
            if (id.find_first_of("\t\n") != std::string::npos || memo.stamp.find_first_of("\t\n") != std::string::npos)
                continue;
            text += id + '\t' + memo.stamp + '\t' + std::to_string(memo.entry.size()) + '\n' + memo.entry + '\n';
        }
        try {
            base::writeFileAtomically(memoFile(owner), text, true);
        } catch (const std::exception&) {
        }
    }

    // The projects of the owner with a deletion row, pending or done, by their ids as stored.
    std::set<std::string> deletedProjects(const std::string& owner) {
        openDatabase();
        Statement select(database, "SELECT project_id FROM deletions WHERE owner=?");
        select.bind(1, owner);
        std::set<std::string> ids;
        int result = SQLITE_ROW;
        while ((result = select.step()) == SQLITE_ROW) {
            if (auto id = select.text(0))
                ids.insert(std::move(*id));
        }
        // A busy or broken database must not make a deleted project look alive.
        if (result != SQLITE_DONE)
            throw LibraryDiskError::readFailed();
        return ids;
    }

    // The start of a scan: the owner rule, the database (a broken one fails the scan), then the listing.
    std::optional<std::vector<fs::path>> listOwner(const std::string& owner) {
        checkOwner(owner);
        openDatabase();
        const fs::path folder = root / owner;
        std::error_code error;
        if (!fs::exists(fs::symlink_status(folder, error)))
            return std::nullopt;
        std::vector<fs::path> entries;
        fs::directory_iterator it(folder, error);
        if (error)
            throw base::FileError("list_failed", error.value(), folder);
        for (; it != fs::directory_iterator(); it.increment(error)) {
            if (error)
                throw base::FileError("list_failed", error.value(), folder);
            entries.push_back(it->path());
        }
        if (error)
            throw base::FileError("list_failed", error.value(), folder);
        return entries;
    }

    // Whether this is the owner's first scan in this process, which sweeps its leftovers (LibraryLeftovers.h).
    bool startsSweep(const std::string& owner) { return swept.insert(owner).second; }

    static void recordSweep(const LeftoverSweep& sweep) {
        if (!sweep.empty())
            LUMORA_RECORD(diagnostics::DiagnosticLevel::info, diagnostics::DiagnosticCategory::storage,
                          "library.leftovers_removed", "Kivo/MediaLibrary",
                          {"folders", diagnostics::DiagnosticValue::number(sweep.folders)},
                          {"files", diagnostics::DiagnosticValue::number(sweep.files)});
    }

    // The checks of one entry before its store is read. (The deletion rows are checked on the actor, the
    // files by the workers that read the stores.)
    static EntryVerdict examine(const fs::path& entry) {
        struct stat info {};
        if (::lstat(entry.c_str(), &info) != 0) {
            if (errno == ENOENT)
                return EntryVerdict::skip; // gone since the listing (a leftover the sweep took)
            throw base::FileError("read_failed", errno, entry);
        }
        if (S_ISLNK(info.st_mode))
            return EntryVerdict::skip;
        const fs::path store = entry / "project.sqlite";
        struct stat storeInfo {};
        if (::lstat(store.c_str(), &storeInfo) != 0)
            return EntryVerdict::skip; // no store (or none readable): not a project folder
        if (S_ISLNK(storeInfo.st_mode))
            return EntryVerdict::skip;
        return EntryVerdict::read;
    }
};

LibraryDiskStore::LibraryDiskStore(fs::path root, std::chrono::nanoseconds settled)
    : root_(root), actor_(std::make_unique<async::Actor<State>>("library-disk", std::move(root), settled)) {}

LibraryDiskStore::~LibraryDiskStore() = default;

void LibraryDiskStore::prepare() {
    actor_->post([](State& state) {
        std::error_code error;
        if (state.database || !fs::is_regular_file(fs::symlink_status(state.root / "library.sqlite", error)))
            return;
        try {
            state.openDatabase();
        } catch (...) {
        }
    });
}

std::optional<std::string> LibraryDiskStore::likelyOwner() const {
    std::optional<std::string> found;
    std::error_code error;
    for (fs::directory_iterator it(root_, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= 1 + memoSuffix.size() || name.front() != '.' || !name.ends_with(memoSuffix))
            continue;
        std::string owner = name.substr(1, name.size() - 1 - memoSuffix.size());
        if (!isValidOwnerIdentifier(owner))
            continue;
        if (found)
            return std::nullopt; // several accounts: no guess
        found = std::move(owner);
    }
    std::error_code kind;
    if (error || !found || !fs::is_directory(fs::symlink_status(root_ / *found, kind)))
        return std::nullopt;
    return found;
}

void LibraryDiskStore::checkOwner(std::string_view owner) {
    if (!isValidOwnerIdentifier(owner))
        throw LibraryDiskError::invalidName();
}

QCoro::Task<LibraryDiskLoad> LibraryDiskStore::load(std::string owner) {
    // One project folder to read: its folder, its id, and what the last scans kept of its store.
    struct Entry {
        fs::path folder;
        base::Uuid id;
        std::optional<CatalogMemo> kept;
    };
    struct Listing {
        std::vector<Entry> entries;
        std::set<std::string> stale; // kept entries of projects no longer listed
        bool firstScan = false;
        fs::file_time_type startedAt;
        std::chrono::nanoseconds settle;
    };
    // The folders to read, listed and checked in one turn of the actor.
    auto list = [owner](State& state) -> std::optional<Listing> {
        const auto listed = state.listOwner(owner);
        if (!listed)
            return std::nullopt;
        Listing listing{{}, {}, state.startsSweep(owner), state.startedAt, state.settle};
        std::optional<std::set<std::string>> deleted; // read once, when the first project folder needs it
        std::map<std::string, CatalogMemo> memos = state.memos(owner);
        for (const fs::path& entry : *listed) {
            const auto id = base::Uuid::parse(entry.filename().string());
            if (!id)
                continue;
            if (!deleted)
                deleted = state.deletedProjects(owner);
            if (deleted->contains(id->toString()))
                continue; // a deleted project is never listed again
            std::optional<CatalogMemo> kept;
            if (const auto memo = memos.find(id->toString()); memo != memos.end()) {
                kept = std::move(memo->second);
                memos.erase(memo);
            }
            listing.entries.push_back(Entry{entry, *id, std::move(kept)});
        }
        for (auto& [id, memo] : memos)
            listing.stale.insert(id);
        return listing;
    };
    auto listing = co_await actor_->call(std::move(list));
    LibraryDiskLoad result;
    if (!listing)
        co_return result;
    // Each folder's files are checked and its catalog read straight from the store's file, away from the
    // actor, by a few workers that each take one slice of the listing: a large library is read in parallel,
    // yet without a wake of this thread for every store, and without more workers than open and map stores
    // at once without waiting for each other in the kernel. A store whose files are as they were when an
    // earlier scan read it is not opened: what that scan read is decoded instead. At the owner's first scan
    // each worker sweeps a folder's leftovers just before it reads that folder's store, never while it does
    // (LibraryLeftovers.h): the sweep sees the folder as the killed process left it.
    struct Outcome {
        // Skipped (no project folder), the catalog, the store's failure code, or an error that fails the scan.
        std::variant<std::monostate, editor::EditorCatalogEntry, std::string, std::exception_ptr> read;
        std::optional<CatalogMemo> keep; // what the next scans may take instead of reading the store
    };
    struct SliceRead {
        std::vector<Outcome> outcomes; // one for each folder of the slice, in its order
        LeftoverSweep swept;
    };
    std::vector<Entry>& entries = listing->entries;
    const std::size_t count = entries.size();
    const std::size_t slices = std::min<std::size_t>(
        {maxReadSlices, count, static_cast<std::size_t>(std::max(1, QThread::idealThreadCount()))});
    std::vector<QCoro::Task<SliceRead>> reads;
    reads.reserve(slices);
    for (std::size_t slice = 0; slice < slices; ++slice) {
        std::vector<std::pair<fs::path, std::optional<CatalogMemo>>> folders;
        for (std::size_t i = slice * count / slices; i < (slice + 1) * count / slices; ++i)
            folders.emplace_back(entries[i].folder, std::move(entries[i].kept)); // stays engaged, as read below
        auto work = [folders = std::move(folders), settle = listing->settle, sweep = listing->firstScan,
                     before = listing->startedAt] {
            SliceRead slice;
            std::vector<Outcome>& outcomes = slice.outcomes;
            outcomes.reserve(folders.size());
            for (const auto& [folder, kept] : folders) {
                if (sweep) {
                    try {
                        const LeftoverSweep one = removeProjectLeftovers(folder, before);
                        slice.swept.folders += one.folders;
                        slice.swept.files += one.files;
                    } catch (...) {
                        // tried again at the next start
                    }
                }
                try {
                    if (State::examine(folder) != EntryVerdict::read) {
                        outcomes.push_back(Outcome{std::monostate(), std::nullopt});
                        continue;
                    }
                } catch (...) {
                    outcomes.push_back(Outcome{std::current_exception(), std::nullopt});
                    continue;
                }
                const fs::path store = folder / "project.sqlite";
                if (kept && storeStamp(store) == kept->stamp) {
                    try {
                        outcomes.push_back(Outcome{editor::EditorStore::decodeCatalog(kept->entry), std::nullopt});
                        continue;
                    } catch (...) {
                        // not what a scan kept: read the store
                    }
                }
                try {
                    bool settled = false;
                    const auto before = storeStamp(store, settle, &settled);
                    const QUrl at = QUrl::fromLocalFile(QString::fromStdString(store.string()));
                    std::string text = editor::EditorStore::readCatalogText(at, projectRecordMetadataKey);
                    Outcome outcome{editor::EditorStore::decodeCatalog(text), std::nullopt};
                    // Kept only when the files did not change during the read, and so long ago that a later
                    // change cannot leave them with the same times.
                    if (before && settled && storeStamp(store) == before)
                        outcome.keep = CatalogMemo{*before, std::move(text)};
                    outcomes.push_back(std::move(outcome));
                } catch (...) {
                    outcomes.push_back(Outcome{
                        editor::EditorStore::failureCode(std::current_exception()).value_or("storage_failed"),
                        std::nullopt});
                }
            }
            return slice;
        };
        reads.push_back(async::onPool(std::move(work)));
    }
    // Every slice is awaited, also after a failure, so none is left running; rows keep the listing's order.
    std::exception_ptr cancelled;
    std::map<std::string, CatalogMemo> fresh;
    std::set<std::string> stale = listing->stale;
    std::exception_ptr scanError; // the first in listing order
    LeftoverSweep swept;
    for (std::size_t slice = 0; slice < reads.size(); ++slice) {
        std::vector<Outcome> outcomes;
        try {
            SliceRead read = co_await std::move(reads[slice]);
            outcomes = std::move(read.outcomes);
            swept.folders += read.swept.folders;
            swept.files += read.swept.files;
        } catch (const base::Cancelled&) {
            cancelled = std::current_exception();
            continue;
        }
        const std::size_t first = slice * count / slices;
        for (std::size_t k = 0; k < outcomes.size(); ++k) {
            const Entry& entry = entries[first + k];
            if (const auto* catalog = std::get_if<editor::EditorCatalogEntry>(&outcomes[k].read)) {
                if (catalog->metadata)
                    result.rows.push_back(LibraryDiskRow{entry.id, *catalog->metadata, catalog->summary});
            } else if (const auto* code = std::get_if<std::string>(&outcomes[k].read)) {
                result.failureCode = *code; // the later one wins
                if (entry.kept)
                    stale.insert(entry.id.toString());
            } else if (const auto* error = std::get_if<std::exception_ptr>(&outcomes[k].read)) {
                if (!scanError)
                    scanError = *error;
            } else if (entry.kept) {
                stale.insert(entry.id.toString());
            }
            if (outcomes[k].keep)
                fresh.insert_or_assign(entry.id.toString(), std::move(*outcomes[k].keep));
        }
    }
    State::recordSweep(swept);
    // After the scan, and not waited for: what it read is kept for the next.
    actor_->post([owner, fresh = std::move(fresh), stale = std::move(stale)](State& state) {
        state.keepMemos(owner, fresh, stale);
    });
    if (cancelled)
        std::rethrow_exception(cancelled);
    if (scanError)
        std::rethrow_exception(scanError); // a folder whose kind cannot be told fails the scan
    co_return result;
}

QCoro::Task<bool> LibraryDiskStore::isPendingDeletion(std::string owner, base::Uuid projectID) {
    auto work = [owner = std::move(owner), projectID](State& state) { return state.isPendingDeletion(owner, projectID); };
    co_return co_await actor_->call(std::move(work));
}

QCoro::Task<void> LibraryDiskStore::recordDeletion(std::string owner, base::Uuid projectID,
                                                   std::vector<std::string> jobs) {
    auto work = [owner = std::move(owner), projectID, jobs = std::move(jobs)](State& state) {
        state.recordDeletion(owner, projectID, jobs);
    };
    co_await actor_->call(std::move(work));
}

QCoro::Task<std::vector<LibraryDeletion>> LibraryDiskStore::pendingDeletions(std::string owner) {
    auto work = [owner = std::move(owner)](State& state) { return state.pendingDeletions(owner); };
    co_return co_await actor_->call(std::move(work));
}

QCoro::Task<void> LibraryDiskStore::markDeleted(std::string owner, base::Uuid projectID) {
    auto work = [owner = std::move(owner), projectID](State& state) { state.markDeleted(owner, projectID); };
    co_await actor_->call(std::move(work));
}

QCoro::Task<void> LibraryDiskStore::removeProject(std::string owner, base::Uuid projectID) {
    auto work = [owner = std::move(owner), projectID](State& state) { state.removeProject(owner, projectID); };
    co_await actor_->call(std::move(work));
}

QCoro::Task<void> LibraryDiskStore::removeOwner(std::string owner) {
    auto work = [owner = std::move(owner)](State& state) { state.removeOwner(owner); };
    co_await actor_->call(std::move(work));
}

QCoro::Task<int> LibraryDiskStore::close() {
    auto work = [](State& state) { return state.closeDatabase(); };
    co_return co_await actor_->call(std::move(work));
}

} // namespace kivo::library

