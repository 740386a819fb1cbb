#include "app/library/LibraryDiskStore.h"

#include "app/editor-kit/EditorStore.h"
#include "app/library/LibraryLeftovers.h"
#include "app/library/LocalProject.h"
#include "app/library/OwnerIdentifier.h"

#include "base/SafeFile.h"

#include <diagnostics/Diagnostics.h>

#include <nlohmann/json.hpp>

#include <QUrl>

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>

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

    explicit State(fs::path root) : root(std::move(root)) {}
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
        Statement remove(database, "DELETE FROM deletions WHERE owner=?");
        remove.bind(1, owner);
        remove.stepDone();
    }

    // The start of a scan: the owner rule, the database (a broken one fails the scan), then the listing.
    std::optional<std::vector<fs::path>> listOwner(const std::string& owner) {
        checkOwner(owner);
        openDatabase();
        const fs::path folder = root / owner;
        std::error_code error;
        if (!fs::exists(fs::symlink_status(folder, error)))
            return std::nullopt;
        if (swept.insert(owner).second)
            sweepLeftovers(owner, folder);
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

    void sweepLeftovers(const std::string& owner, const fs::path& folder) {
        const auto deleted = [&](const base::Uuid& id) {
            try {
                return isPendingDeletion(owner, id);
            } catch (...) {
                return true; // unknown: leave it to the deletion drain
            }
        };
        const LeftoverSweep sweep = removeLeftovers(folder, startedAt, deleted);
        if (!sweep.empty())
            LUMORA_RECORD(diagnostics::DiagnosticLevel::info, diagnostics::DiagnosticCategory::storage,
                          "library.leftovers_removed", "Kivo/MediaLibrary",
                          {"folders", diagnostics::DiagnosticValue::number(sweep.folders)},
                          {"files", diagnostics::DiagnosticValue::number(sweep.files)});
    }

    // The checks of one entry before its store is read.
    EntryVerdict examine(const std::string& owner, const fs::path& entry, const base::Uuid& id) {
        if (isPendingDeletion(owner, id))
            return EntryVerdict::skip; // a deleted project is never listed again
        struct stat info {};
        if (::lstat(entry.c_str(), &info) != 0)
            throw base::FileError("read_failed", errno, entry);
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

LibraryDiskStore::LibraryDiskStore(fs::path root)
    : root_(root), actor_(std::make_unique<async::Actor<State>>("library-disk", std::move(root))) {}

LibraryDiskStore::~LibraryDiskStore() = default;

void LibraryDiskStore::checkOwner(std::string_view owner) {
    if (!isValidOwnerIdentifier(owner))
        throw LibraryDiskError::invalidName();
}

QCoro::Task<LibraryDiskLoad> LibraryDiskStore::load(std::string owner) {
    // The folders to read, listed and checked in one turn of the actor.
    using Entries = std::vector<std::pair<fs::path, base::Uuid>>;
    auto list = [owner](State& state) -> std::optional<Entries> {
        const auto listed = state.listOwner(owner);
        if (!listed)
            return std::nullopt;
        Entries entries;
        for (const fs::path& entry : *listed) {
            const auto id = base::Uuid::parse(entry.filename().string());
            if (id && state.examine(owner, entry, *id) == EntryVerdict::read)
                entries.emplace_back(entry, *id);
        }
        return entries;
    };
    const auto entries = co_await actor_->call(std::move(list));
    LibraryDiskLoad result;
    if (!entries)
        co_return result;
    // The catalogs are read straight from the stores' files, away from the actor. Every read is started
    // before the first is awaited, so a large library is read by the whole pool, not one store at a time.
    std::vector<QCoro::Task<editor::EditorCatalogEntry>> reads;
    reads.reserve(entries->size());
    for (const auto& [entry, id] : *entries) {
        const QUrl store = QUrl::fromLocalFile(QString::fromStdString((entry / "project.sqlite").string()));
        reads.push_back(editor::EditorStore::readCatalog(store, projectRecordMetadataKey));
    }
    // Every read is awaited, also after a failure, so none is left running; rows keep the listing's order.
    std::exception_ptr cancelled;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        try {
            const editor::EditorCatalogEntry catalog = co_await std::move(reads[i]);
            if (catalog.metadata)
                result.rows.push_back(LibraryDiskRow{(*entries)[i].second, *catalog.metadata, catalog.summary});
        } catch (const base::Cancelled&) {
            cancelled = std::current_exception();
        } catch (...) {
            result.failureCode = editor::EditorStore::failureCode(std::current_exception()).value_or("storage_failed");
        }
    }
    if (cancelled)
        std::rethrow_exception(cancelled);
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
