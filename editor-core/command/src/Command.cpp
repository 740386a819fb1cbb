#include "editor_core/command/Command.h"
#include "editor_core/json/DecodingError.h"
#include "editor_core/json/UniqueValue.h"
#include "editor_core/model/Error.h"
#include "editor_core/model/Validate.h"

#include <string>

namespace editor_core::command {

Command Command::decode(std::string_view bytes) {
    // Refused before anything is read, so an oversized text costs nothing.
    if (bytes.size() > max_command_bytes)
        throw Error::resource_limit("command bytes");
    Command command;
    try {
        // Every syntax fault, repeated member name and non-finite number is reported by the pre-pass.
        json::UniqueValue::from_json(bytes);
        command = from_json(bytes);
    } catch (const json::DecodingError& error) {
        throw Error::invalid_project_json(error.text());
    }
    command.validate();
    return command;
}

void Command::validate() const {
    if (protocolVersion != command_protocol_version)
        throw Error::unsupported_format("command protocol");
    model::validate_identifier(commandId);
    model::validate_identifier(expectedRevision);
    if (const auto* batch = std::get_if<actions::Edit>(&action)) {
        if (batch->edits.empty() || batch->edits.size() > max_batch_edits)
            throw Error::invalid_project("batch size");
    }
    // The written form holds every optional member and the writer's own number forms, so it can be
    // longer than the text the command came in.
    if (serialized_size() > max_command_bytes)
        throw Error::resource_limit("command bytes");
}

} // namespace editor_core::command
