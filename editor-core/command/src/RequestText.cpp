/*
 * Joins a command and its optional metadata write into one JSON text and hashes that text with
 * SHA-256, so any difference in the written form gives a different request hash.
 */
#include "editor_core/command/RequestText.h"

#include "editor_core/command/Codec.h"

#include <base/Digest.h>

namespace editor_core::command {

void write_metadata_write(json::JsonWriter& writer, const MetadataWrite& write) {
    writer.begin_object();
    writer.member("key", write.key);
    writer.member("expectedVersion", write.expectedVersion);
    writer.member("json", write.json);
    writer.end_object();
}

std::string request_text(const Command& command, const std::optional<MetadataWrite>& metadata) {
    json::JsonWriter writer;
    writer.begin_array();
    write_command(writer, command);
    // The array has two elements either way; null holds the second place when there is no
    // metadata.
    if (metadata)
        write_metadata_write(writer, *metadata);
    else
        writer.write(nullptr);
    writer.end_array();
    return writer.take();
}

std::string request_hash(const Command& command, const std::optional<MetadataWrite>& metadata) {
    return base::sha256Hex(request_text(command, metadata));
}

} // namespace editor_core::command
