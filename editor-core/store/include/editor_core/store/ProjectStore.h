#pragma once

// One open project store file: its read-write connection and its snapshot cache. A store is used by one
// thread at a time (the project session's lock serialises every call).

#include "editor_core/model/WrittenProject.h"
#include "editor_core/store/Records.h"
#include "editor_core/store/Sqlite.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace editor_core::store {

// The written form of one head, kept so that a command re-writes only what it changed.
struct WrittenHead {
    std::string revision;
    model::WrittenProject document;
    std::string sources;
};

class ProjectStore {
public:
    ProjectStore(ProjectStore&&) noexcept = default;
    ProjectStore& operator=(ProjectStore&&) noexcept = default;
    ProjectStore(const ProjectStore&) = delete;
    ProjectStore& operator=(const ProjectStore&) = delete;

    // Creates the file exclusively and writes schema, first head, summary and the optional first metadata
    // entry in one transaction. On any failure after the file was made, the file and its -wal, -shm and
    // -journal companions are removed again; a create that finds the path taken removes nothing.
    static ProjectStore create_with_metadata(const std::string& path, const model::Project& project,
                                             const std::optional<MetadataWrite>& metadata);

    // Proves identity and head on a read-only connection first (writing nothing), then opens read-write.
    static ProjectStore open(const std::string& path);

    // The entry of a key, or none.
    std::optional<MetadataValue> metadata(std::string_view key);
    // One versioned write in its own transaction; `valid` is tested before it begins and before COMMIT.
    std::int64_t write_metadata(const MetadataWrite& write, const std::atomic<bool>& valid);
    // Up to 16 writes that take effect together or not at all; returns the new versions in write order.
    std::vector<std::int64_t> write_metadata_batch(const std::vector<MetadataWrite>& writes,
                                                   const std::atomic<bool>& valid);

    // A deep copy of the current head.
    Snapshot snapshot();

    // For the command transaction, which runs on the same connection and refreshes the cache after its
    // commit.
    Connection& connection() noexcept { return connection_; }
    std::optional<Snapshot>& snapshot_cache() noexcept { return cache_; }
    // The document text of the last command, kept so the next one writes into the same allocation.
    std::string& document_buffer() noexcept { return documentBuffer_; }
    // The written form of the cached head; the command transaction checks its revision before use.
    std::optional<WrittenHead>& written_cache() noexcept { return written_; }

private:
    explicit ProjectStore(Connection connection) : connection_(std::move(connection)) {}

    Connection connection_;
    std::optional<Snapshot> cache_;
    std::string documentBuffer_;
    std::optional<WrittenHead> written_;
};

} // namespace editor_core::store
