#pragma once

// Versioned metadata entries: named JSON values of the store's callers, each with a version that grows by
// one on every write. A writer names the version it expects to replace (0 for a new entry).

#include "editor_core/store/Records.h"
#include "editor_core/store/Sqlite.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace editor_core::store {

inline constexpr std::size_t max_metadata_key_bytes = 128;
inline constexpr std::size_t max_metadata_json_bytes = 33'554'432;
inline constexpr std::size_t max_metadata_batch_writes = 16;
inline constexpr std::size_t max_metadata_batch_bytes = 67'108'864;

// The entry rules, in their fixed order; throws the first broken one.
void validate_metadata(const MetadataWrite& write);

// The batch rules (count, total size, distinct keys), in their fixed order; throws the first broken one.
void validate_metadata_batch(const std::vector<MetadataWrite>& writes);

// Inside the caller's write transaction: checks the write, compares the stored version with the expected
// one and upserts the entry with the next version, which it returns.
std::int64_t put_metadata(Connection& connection, const MetadataWrite& write);

// The entry of a key on a connection (no rule check: a key that breaks them simply finds nothing).
std::optional<MetadataValue> select_metadata(Connection& connection, std::string_view key);

// Reads from a store file on a short-lived read-only connection, without opening a store.
std::optional<MetadataValue> read_metadata_file(const std::string& path, std::string_view key);
CatalogEntry read_catalog_entry(const std::string& path, std::string_view key);

} // namespace editor_core::store
