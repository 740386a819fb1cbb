/*
 * Validates and stores JSON entries under text keys, each with a version that guards against lost
 * updates. A writer states the version it last saw, and put_metadata refuses the write unless that
 * is still the stored one. It opens no transaction itself, so the caller's must cover both the
 * version check and the write. The functions that take a path open their own connection and check
 * the file's identity before reading.
 */
#include "editor_core/store/Metadata.h"

#include "editor_core/json/UniqueValue.h"
#include "editor_core/model/Error.h"
#include "editor_core/store/Schema.h"

#include <limits>
#include <set>

namespace editor_core::store {

// Keys need a dot somewhere: "view.zoom" with expected version 0 passes these checks, while "zoom"
// fails as a namespace/version error. Sizes are in bytes, and the JSON size is tested before the
// parse so that an oversized text is never decoded.
void validate_metadata(const MetadataWrite& write) {
    if (write.key.empty() || write.key.size() > max_metadata_key_bytes ||
        write.key.find('\0') != std::string::npos) {
        throw Error::invalid_project("identifier");
    }
    if (write.key.find('.') == std::string::npos || write.expectedVersion < 0) {
        throw Error::invalid_project("metadata namespace/version");
    }
    if (write.json.size() > max_metadata_json_bytes) {
        throw Error::resource_limit("metadata bytes");
    }
    try {
        // Only a check: the parsed value is discarded and the text is stored as the caller wrote
        // it.
        json::UniqueValue::from_json(write.json);
    } catch (const json::DecodingError& error) {
        throw Error::invalid_project_json(error.text());
    }
}

// Covers only what concerns the batch as a whole; the key, version and JSON of each entry are
// checked later by put_metadata.
void validate_metadata_batch(const std::vector<MetadataWrite>& writes) {
    if (writes.empty() || writes.size() > max_metadata_batch_writes) {
        throw Error::invalid_project("metadata batch size");
    }
    std::size_t total = 0;
    for (const MetadataWrite& write : writes) {
        total += write.json.size();
    }
    if (total > max_metadata_batch_bytes) {
        throw Error::resource_limit("metadata batch bytes");
    }
    // The views point into writes, which outlives the set. A repeated key is refused because the
    // later write would meet the version left by the earlier one: if both expect 3, the second
    // would find 4.
    std::set<std::string_view> keys;
    for (const MetadataWrite& write : writes) {
        if (!keys.insert(write.key).second) {
            throw Error::invalid_project("duplicate metadata key");
        }
    }
}

// A missing entry counts as version 0, so expecting 0 creates it at version 1, and the next write
// must expect 1. Validation is repeated here because not every caller has done it beforehand.
std::int64_t put_metadata(Connection& connection, const MetadataWrite& write) {
    validate_metadata(write);
    std::int64_t current = 0;
    {
        // The text select_metadata reads with: a command's entry and its reading back share one statement.
        Query query = connection.query("SELECT version,json FROM auxiliary WHERE key=?1");
        query.bind_text(1, write.key);
        if (query.step()) {
            current = query.column_int64(0);
        }
    }
    if (current != write.expectedVersion) {
        throw Error::metadata_conflict();
    }
    // Checked before the addition below, which would overflow a signed integer.
    if (current == std::numeric_limits<std::int64_t>::max()) {
        throw Error::resource_limit("metadata version");
    }
    const std::int64_t next = current + 1;
    connection
        .query("INSERT INTO auxiliary(key,version,json) VALUES(?1,?2,?3) ON CONFLICT(key) DO UPDATE SET "
               "version=excluded.version,json=excluded.json")
        .bind_text(1, write.key)
        .bind_int64(2, next)
        .bind_text(3, write.json)
        .run();
    return next;
}

std::optional<MetadataValue> select_metadata(Connection& connection, std::string_view key) {
    Query query = connection.query("SELECT version,json FROM auxiliary WHERE key=?1");
    query.bind_text(1, key);
    if (!query.step()) {
        return std::nullopt;
    }
    return MetadataValue{query.column_int64(0), query.column_text(1)};
}

std::optional<MetadataValue> read_metadata_file(const std::string& path, std::string_view key) {
    Connection connection = open_connection(path, true);
    check_identity(connection);
    return select_metadata(connection, key);
}

// Decoding waits until the transaction's scope has ended, so the read state is not held while the
// JSON is parsed. A key without an entry gives an empty metadata field, not an error.
CatalogEntry read_catalog_entry(const std::string& path, std::string_view key) {
    Connection connection = open_connection(path, true);
    check_identity(connection);
    std::string summaryText;
    std::optional<MetadataValue> metadata;
    {
        // Both reads see one state of the file.
        ReadTransaction transaction(connection);
        {
            Query query = connection.query("SELECT json FROM project_summary WHERE singleton=1");
            query.step_row();
            summaryText = query.column_text(0);
        }
        metadata = select_metadata(connection, key);
    }
    try {
        return CatalogEntry{ProjectSummary::from_json(summaryText), std::move(metadata)};
    } catch (const json::DecodingError& error) {
        throw Error::invalid_project_json(error.text());
    }
}

} // namespace editor_core::store
