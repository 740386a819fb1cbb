#pragma once

// The request text of one command and its hash: the store keeps the hash with the command's receipt, and
// a command sent again under the same id is recognised only when its hash is the same. The bytes below
// are therefore stored state: they must never change.
//
// The text is the JSON array [command, metadataWrite | null], the command in its canonical form, so the
// hash depends on what the command means and not on how the caller spelled it.

#include "editor_core/command/Command.h"
#include "editor_core/json/Writer.h"

#include <cstdint>
#include <optional>
#include <string>

namespace editor_core::command {

// One versioned metadata entry to write together with a command (or on its own).
struct MetadataWrite {
    std::string key;
    std::int64_t expectedVersion = 0;
    std::string json; // the entry's JSON, carried as text

    friend bool operator==(const MetadataWrite&, const MetadataWrite&) = default;
};

// {"key":...,"expectedVersion":...,"json":"..."} with the JSON as an escaped string.
void write_metadata_write(json::JsonWriter& writer, const MetadataWrite& write);

std::string request_text(const Command& command, const std::optional<MetadataWrite>& metadata);
// SHA-256 of request_text, lower-case hexadecimal.
std::string request_hash(const Command& command, const std::optional<MetadataWrite>& metadata);

} // namespace editor_core::command
