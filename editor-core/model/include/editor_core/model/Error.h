#pragma once

#include <base/Error.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace editor_core {

// The sixteen kinds of the editor core's error, in their fixed order; the call surface reports a kind by
// its position, so the order must never change.
enum class ErrorKind : std::uint8_t {
    cancelled,
    metadata_conflict,
    unsupported_format,
    invalid_project,
    resource_limit,
    revision_conflict,
    command_id_conflict,
    stale_source,
    track_locked,
    empty_history,
    history_conflict,
    already_exists,
    missing_project,
    storage_failed_sqlite,
    storage_failed_io,
    invalid_project_json,
};

inline constexpr int error_kind_count = 16;

// The code the call surface attaches to a kind ("storage_failed" and "invalid_project" are shared).
std::string_view error_code(ErrorKind kind) noexcept;
// The kind's own name as the core's Parts spell it ("storage_failed_sqlite", "invalid_project_json").
std::string_view error_kind_name(ErrorKind kind) noexcept;

// The one error every operation of the editor core fails with: a kind plus, for eight kinds, a payload
// (a detail text, an identifier or the message of the underlying SQLite, file or JSON failure).
// The payload is never parsed again; the message is the kind's fixed text with the payload in place.
class Error : public base::Error {
public:
    Error(ErrorKind kind, std::string payload = {});

    ErrorKind kind() const noexcept { return kind_; }
    // The detail, identifier or underlying message; empty for the kinds without a payload.
    const std::string& payload() const noexcept { return payload_; }
    std::string message() const { return what(); }

    static Error cancelled() { return Error(ErrorKind::cancelled); }
    static Error metadata_conflict() { return Error(ErrorKind::metadata_conflict); }
    static Error unsupported_format(std::string detail) { return Error(ErrorKind::unsupported_format, std::move(detail)); }
    static Error invalid_project(std::string detail) { return Error(ErrorKind::invalid_project, std::move(detail)); }
    static Error resource_limit(std::string detail) { return Error(ErrorKind::resource_limit, std::move(detail)); }
    static Error revision_conflict(std::string revision) { return Error(ErrorKind::revision_conflict, std::move(revision)); }
    static Error command_id_conflict() { return Error(ErrorKind::command_id_conflict); }
    static Error stale_source() { return Error(ErrorKind::stale_source); }
    static Error track_locked(std::string trackId) { return Error(ErrorKind::track_locked, std::move(trackId)); }
    static Error empty_history() { return Error(ErrorKind::empty_history); }
    static Error history_conflict() { return Error(ErrorKind::history_conflict); }
    static Error already_exists() { return Error(ErrorKind::already_exists); }
    static Error missing_project() { return Error(ErrorKind::missing_project); }
    static Error storage_failed_sqlite(std::string message) { return Error(ErrorKind::storage_failed_sqlite, std::move(message)); }
    static Error storage_failed_io(std::string message) { return Error(ErrorKind::storage_failed_io, std::move(message)); }
    // `message` is the full text of the reader's or writer's failure, position included.
    static Error invalid_project_json(std::string message) { return Error(ErrorKind::invalid_project_json, std::move(message)); }

    friend bool operator==(const Error& a, const Error& b) noexcept {
        return a.kind_ == b.kind_ && a.payload_ == b.payload_;
    }

private:
    ErrorKind kind_;
    std::string payload_;
};

// The message of a kind with its payload put in place of "{}".
std::string error_message(ErrorKind kind, std::string_view payload);

} // namespace editor_core
