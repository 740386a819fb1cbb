#pragma once

// The head row (revision, sequence, document, sources) read and validated into a Snapshot, the snapshot
// cache that spares re-reading it, the summary row, and the history limits.

#include "editor_core/store/Records.h"
#include "editor_core/store/Sqlite.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace editor_core::store {

// Reads the head row, bounds the sources text, decodes the document and the sources and validates them
// together. Throws the first failure.
Snapshot load_head(Connection& connection);

// The current head: the cached snapshot when its revision equals the stored one byte for byte, else a
// fresh load that replaces the cache. A failed load leaves the cache as it was. Returns a deep copy.
Snapshot cached_snapshot(Connection& connection, std::optional<Snapshot>& cache);

// Inside a write transaction: writes the summary of the project at the revision and sequence.
void put_summary(Connection& connection, const model::Project& project, std::string_view revision,
                 std::int64_t sequence);

// Inside a write transaction: removes the oldest patches of either stack until at most 60 remain and
// their texts total at most 32 MiB.
void trim_history(Connection& connection);

} // namespace editor_core::store
