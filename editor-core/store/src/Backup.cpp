#include "editor_core/store/Backup.h"

#include "editor_core/model/Error.h"
#include "editor_core/store/Head.h"
#include "editor_core/store/Schema.h"

#include <base/SafeFile.h>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

namespace editor_core::store {
namespace {

[[noreturn]] void fail_io(int error) { throw Error::storage_failed_io(std::strerror(error)); }

// The folder part of the destination; "." for a bare file name. The root and the empty path have none.
std::filesystem::path backup_folder(const std::string& destination) {
    const std::filesystem::path path(destination);
    if (destination.empty() || path.relative_path().empty()) {
        throw Error::invalid_project("backup directory");
    }
    const std::filesystem::path parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

// Flushes a file or folder to stable storage; fsync stands in for a full synchronisation here.
void flush_to_disk(const std::filesystem::path& path, int flags) {
    base::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
    if (!fd) {
        fail_io(errno);
    }
    while (::fsync(fd.get()) != 0) {
        if (errno != EINTR) {
            fail_io(errno);
        }
    }
}

void copy_database(Connection& source, Connection& copy) {
    sqlite3_backup* backup = sqlite3_backup_init(copy.handle(), "main", source.handle(), "main");
    if (backup == nullptr) {
        copy.fail(sqlite3_extended_errcode(copy.handle()));
    }
    int rc = SQLITE_OK;
    for (;;) {
        rc = sqlite3_backup_step(backup, backup_step_pages);
        const int primary = rc & 0xff;
        if (rc == SQLITE_DONE) {
            break;
        }
        if (primary != SQLITE_OK && primary != SQLITE_BUSY && primary != SQLITE_LOCKED) {
            break;
        }
        sqlite3_sleep(backup_pause_ms);
    }
    const int finished = sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
        throw Error::storage_failed_sqlite(sqlite3_errstr(rc));
    }
    if (finished != SQLITE_OK) {
        copy.fail(finished);
    }
}

void verify_copy(Connection& copy) {
    check_identity(copy);
    load_head(copy); // decodes and validates document and sources; the result is not needed
    Query query = copy.query("PRAGMA quick_check");
    query.step_row();
    if (query.column_text(0) != "ok") {
        throw Error::invalid_project("backup integrity");
    }
}

void build_copy(Connection& source, const std::string& temporary) {
    Connection copy = open_connection(temporary, false);
    copy_database(source, copy);
    verify_copy(copy);
    // The copy leaves write-ahead logging so that it is one file with nothing beside it.
    copy.execute("PRAGMA journal_mode=DELETE");
    copy.close();
    flush_to_disk(temporary, O_RDONLY);
}

void publish(const std::string& temporary, const std::string& destination, const std::filesystem::path& folder) {
    if (::link(temporary.c_str(), destination.c_str()) != 0) {
        const int error = errno;
        if (error == EEXIST) {
            throw Error::already_exists();
        }
        fail_io(error);
    }
    flush_to_disk(folder, O_RDONLY | O_DIRECTORY);
}

// The temporary name and anything SQLite may have left beside it.
void remove_quietly(const std::string& temporary) noexcept {
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        ::unlink((temporary + suffix).c_str());
    }
}

} // namespace

void backup(ProjectStore& store, const std::string& destination) {
    const std::filesystem::path folder = backup_folder(destination);
    if (destination.find('\0') != std::string::npos) {
        fail_io(EINVAL);
    }
    const std::string temporary = (folder / ("." + new_revision() + ".partial")).string();

    {
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            fail_io(errno);
        }
        ::close(fd);
    }

    try {
        build_copy(store.connection(), temporary);
        publish(temporary, destination, folder);
    } catch (...) {
        ::unlink(temporary.c_str());
        remove_quietly(temporary);
        throw;
    }
    remove_quietly(temporary);
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
        // The destination already holds the complete copy, but the caller learns of the stray link.
        fail_io(errno);
    }
}

} // namespace editor_core::store
