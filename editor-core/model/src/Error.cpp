/*
 * Maps each ErrorKind to its name, its code and its message through one constant table, and builds
 * Error objects from that table. The payload appears in the message only for kinds whose row
 * allows it.
 */
#include "editor_core/model/Error.h"

#include <array>

namespace editor_core {
namespace {

// Names are distinct, but a code can be shared: both storage kinds report storage_failed, so only
// the name or the kind tells them apart.
struct KindText {
    std::string_view name;
    std::string_view code;
    std::string_view prefix; // message, or the part before the payload
    bool hasPayload;
};

// Rows must stand in the order of the ErrorKind enumerators, because textOf uses the enumerator's
// value as the index. A missing row would still compile and leave empty texts at the end.
constexpr std::array<KindText, error_kind_count> kinds{{
    {"cancelled", "cancelled", "project session was invalidated before commit", false},
    {"metadata_conflict", "metadata_conflict", "project metadata changed", false},
    {"unsupported_format", "unsupported_format", "unsupported ", true},
    {"invalid_project", "invalid_project", "invalid project or command: ", true},
    {"resource_limit", "resource_limit", "resource limit: ", true},
    {"revision_conflict", "revision_conflict", "revision conflict; current revision is ", true},
    {"command_id_conflict", "command_id_conflict", "command ID was already used for different input", false},
    {"stale_source", "stale_source", "source checkpoint is stale", false},
    {"track_locked", "track_locked", "track is locked: ", true},
    {"empty_history", "empty_history", "nothing to undo or redo", false},
    {"history_conflict", "history_conflict", "history overlaps a later change", false},
    {"already_exists", "already_exists", "project store already exists", false},
    {"missing_project", "missing_project", "project store is missing", false},
    {"storage_failed_sqlite", "storage_failed", "SQLite: ", true},
    {"storage_failed_io", "storage_failed", "I/O: ", true},
    {"invalid_project_json", "invalid_project", "JSON: ", true},
}};

// The index is not checked, so kind must be a declared enumerator.
const KindText& textOf(ErrorKind kind) noexcept { return kinds[static_cast<std::size_t>(kind)]; }

} // namespace

std::string_view error_code(ErrorKind kind) noexcept { return textOf(kind).code; }
std::string_view error_kind_name(ErrorKind kind) noexcept { return textOf(kind).name; }

// For track_locked, payload "t1" gives "track is locked: t1"; for cancelled the payload is
// ignored.
std::string error_message(ErrorKind kind, std::string_view payload) {
    const KindText& text = textOf(kind);
    std::string message(text.prefix);
    if (text.hasPayload)
        message.append(payload);
    return message;
}

// The base is initialised before the members, so error_message reads the payload before it is
// moved into payload_.
Error::Error(ErrorKind kind, std::string payload)
    : base::Error(std::string(error_code(kind)), error_message(kind, payload)),
      kind_(kind),
      payload_(textOf(kind).hasPayload ? std::move(payload) : std::string()) {}

} // namespace editor_core
