#include "editor_core/store/ProjectStore.h"

#include "editor_core/model/Encode.h"
#include "editor_core/model/Error.h"
#include "editor_core/store/Head.h"
#include "editor_core/store/Metadata.h"
#include "editor_core/store/Schema.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace editor_core::store {
namespace {

bool holds_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// Makes the empty file the store will live in; an existing file or link at the path is never touched.
void create_exclusively(const std::string& path) {
    if (holds_nul(path)) {
        throw Error::storage_failed_io(std::strerror(EINVAL));
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int error = errno;
        if (error == EEXIST) {
            throw Error::already_exists();
        }
        throw Error::storage_failed_io(std::strerror(error));
    }
    ::close(fd);
}

// After a failed create: the file and every companion SQLite may have made beside it, so that no stale
// write-ahead log or journal can ever pair with a later file at the same path.
void remove_store_files(const std::string& path) noexcept {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        ::unlink((path + suffix).c_str());
    }
}

Connection write_new_store(const std::string& path, const model::Project& project,
                           const std::optional<MetadataWrite>& metadata) {
    Connection connection = open_connection(path, false);
    configure_connection(connection);
    WriteTransaction transaction(connection);
    connection.execute_script(schema_script);
    const std::string revision = new_revision();
    const std::string document = model::serialize(project);
    connection.query("INSERT INTO project_head VALUES(1,?1,0,?2,'{}')")
        .bind_text(1, revision)
        .bind_text(2, document)
        .run();
    put_summary(connection, project, revision, 0);
    if (metadata) {
        // The table is empty, so only expectedVersion 0 can succeed.
        put_metadata(connection, *metadata);
    }
    connection.execute("PRAGMA application_id=1263617073");
    connection.execute("PRAGMA user_version=2");
    transaction.commit();
    return connection;
}

} // namespace

ProjectStore ProjectStore::create_with_metadata(const std::string& path, const model::Project& project,
                                                const std::optional<MetadataWrite>& metadata) {
    if (metadata) {
        validate_metadata(*metadata);
    }
    project.validate({});
    create_exclusively(path);
    try {
        // The connection is closed (rolling back) before the files are removed.
        return ProjectStore(write_new_store(path, project, metadata));
    } catch (...) {
        remove_store_files(path);
        throw;
    }
}

ProjectStore ProjectStore::open(const std::string& path) {
    struct stat status {};
    if (holds_nul(path) || ::stat(path.c_str(), &status) != 0) {
        throw Error::missing_project();
    }
    {
        // Nothing is written before the file has proved to be a usable store.
        Connection probe = open_connection(path, true);
        check_identity(probe);
        load_head(probe);
    }
    Connection connection = open_connection(path, false);
    check_identity(connection);
    configure_connection(connection);
    return ProjectStore(std::move(connection));
}

std::optional<MetadataValue> ProjectStore::metadata(std::string_view key) { return select_metadata(connection_, key); }

std::int64_t ProjectStore::write_metadata(const MetadataWrite& write, const std::atomic<bool>& valid) {
    if (!valid.load()) {
        throw Error::cancelled();
    }
    WriteTransaction transaction(connection_);
    const std::int64_t version = put_metadata(connection_, write);
    if (!valid.load()) {
        transaction.rollback();
        throw Error::cancelled();
    }
    transaction.commit();
    return version;
}

std::vector<std::int64_t> ProjectStore::write_metadata_batch(const std::vector<MetadataWrite>& writes,
                                                             const std::atomic<bool>& valid) {
    validate_metadata_batch(writes);
    if (!valid.load()) {
        throw Error::cancelled();
    }
    WriteTransaction transaction(connection_);
    std::vector<std::int64_t> versions;
    versions.reserve(writes.size());
    for (const MetadataWrite& write : writes) {
        // Each write sees the earlier writes of the batch.
        versions.push_back(put_metadata(connection_, write));
    }
    if (!valid.load()) {
        transaction.rollback();
        throw Error::cancelled();
    }
    transaction.commit();
    return versions;
}

Snapshot ProjectStore::snapshot() { return cached_snapshot(connection_, cache_); }

} // namespace editor_core::store
