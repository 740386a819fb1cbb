#pragma once

// The records the store hands out and keeps as JSON text: command results, receipts, snapshots, catalog
// entries, metadata entries and writes, project summaries and change sets, with their canonical writers
// (every member every time, in declaration order, an absent optional as null) and the strict readers of
// the texts that come back to the core.

#include "editor_core/command/Changes.h"
#include "editor_core/command/RequestText.h"
#include "editor_core/json/Writer.h"
#include "editor_core/model/Project.h"
#include "editor_core/model/Records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace editor_core::store {

struct Receipt {
    std::string revision;
    std::int64_t sequence = 0;
    bool changed = false;
    bool canUndo = false;
    bool canRedo = false;

    // A stored receipt text, read strictly (object or array form). Throws json::DecodingError.
    static Receipt from_json(std::string_view text);

    friend bool operator==(const Receipt&, const Receipt&) = default;
};

// What one command changed, as the application's presentation needs it: the edit engine's change set.
using Changes = command::Changes;
using command::write_changes;

struct Applied {
    Receipt receipt;
    std::optional<Changes> changes; // none for a replayed command

    friend bool operator==(const Applied&, const Applied&) = default;
};

// The head of a store as the rest of the system sees it.
struct Snapshot {
    std::string revision;
    std::int64_t sequence = 0;
    model::Project project;
    model::SourcesMap sources;
    bool canUndo = false;
    bool canRedo = false;

    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

struct ProjectSummary {
    std::string projectId;
    std::string name;
    model::MediaAsset media;
    std::string revision;
    std::int64_t sequence = 0;
    std::uint64_t clipCount = 0;

    // The summary of a document at a revision.
    static ProjectSummary of(const model::Project& project, std::string revision, std::int64_t sequence);
    // The stored summary text, read strictly: exactly the six members. Throws json::DecodingError.
    static ProjectSummary from_json(std::string_view text);

    friend bool operator==(const ProjectSummary&, const ProjectSummary&) = default;
};

struct MetadataValue {
    std::int64_t version = 0;
    std::string json; // exactly as written, surrounding blanks included

    friend bool operator==(const MetadataValue&, const MetadataValue&) = default;
};

struct CatalogEntry {
    ProjectSummary summary;
    std::optional<MetadataValue> metadata;

    friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

// One requested metadata write (key, expectedVersion, json): the command module's record, which the
// request text of a command carries as well.
using MetadataWrite = command::MetadataWrite;

// One write (object or array form), read strictly from outside text. Throws json::DecodingError.
MetadataWrite metadata_write_from_json(std::string_view text);
// A JSON array of writes, in array order (an empty array gives an empty list). Throws json::DecodingError.
std::vector<MetadataWrite> metadata_write_list_from_json(std::string_view text);

// Member writers: one value at the writer's position.
void write_receipt(json::JsonWriter& writer, const Receipt& receipt);
void write_applied(json::JsonWriter& writer, const Applied& applied);
void write_snapshot(json::JsonWriter& writer, const Snapshot& snapshot);
void write_project_summary(json::JsonWriter& writer, const ProjectSummary& summary);
void write_metadata_value(json::JsonWriter& writer, const MetadataValue& value);
void write_catalog_entry(json::JsonWriter& writer, const CatalogEntry& entry);
// A MetadataWrite is written by command::write_metadata_write.

// Whole texts.
std::string serialize(const Receipt& receipt);
std::string serialize(const Changes& changes);
std::string serialize(const Applied& applied);
std::string serialize(const Snapshot& snapshot);
std::string serialize(const ProjectSummary& summary);
std::string serialize(const MetadataValue& value);
// The four letters null when there is no entry.
std::string serialize(const std::optional<MetadataValue>& value);
std::string serialize(const CatalogEntry& entry);
std::string serialize(const MetadataWrite& write);

} // namespace editor_core::store
