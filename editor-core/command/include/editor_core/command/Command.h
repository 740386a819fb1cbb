#pragma once

// An editor command: one request to change one project, as the application sends it and as the store
// runs it. A command owns all its parts by value.

#include "editor_core/command/Edit.h"
#include "editor_core/command/Fields.h"
#include "editor_core/model/Records.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

namespace editor_core::command {

using model::SourceCue;

inline constexpr std::uint32_t command_protocol_version = 1;
// Both the text handed in and the text the command is written back as are bounded by this.
inline constexpr std::size_t max_command_bytes = 8'388'608;
inline constexpr std::size_t max_batch_edits = 1'024;

// --- Action: what a command does, in the kinds' fixed order --------------------------------------------

namespace actions {

struct Edit {
    std::vector<command::Edit> edits;
    static constexpr std::string_view kind = "edit";
    static constexpr auto fields() { return std::tuple{Field{"edits", &Edit::edits}}; }
    friend bool operator==(const Edit&, const Edit&) = default;
};

struct ImportSource {
    std::string runId;
    std::uint32_t generation = 0;
    std::uint64_t checkpoint = 0;
    OrderedMap<SourceCue> cues;
    static constexpr std::string_view kind = "importSource";
    static constexpr auto fields() {
        return std::tuple{Field{"runId", &ImportSource::runId}, Field{"generation", &ImportSource::generation},
                          Field{"checkpoint", &ImportSource::checkpoint}, Field{"cues", &ImportSource::cues}};
    }
    friend bool operator==(const ImportSource&, const ImportSource&) = default;
};

struct ReplaceSource {
    std::string runId;
    std::uint32_t generation = 0;
    std::uint64_t checkpoint = 0;
    OrderedMap<SourceCue> cues;
    static constexpr std::string_view kind = "replaceSource";
    static constexpr auto fields() {
        return std::tuple{Field{"runId", &ReplaceSource::runId}, Field{"generation", &ReplaceSource::generation},
                          Field{"checkpoint", &ReplaceSource::checkpoint}, Field{"cues", &ReplaceSource::cues}};
    }
    friend bool operator==(const ReplaceSource&, const ReplaceSource&) = default;
};

struct Undo {
    static constexpr std::string_view kind = "undo";
    static constexpr auto fields() { return std::tuple{}; }
    friend bool operator==(const Undo&, const Undo&) = default;
};

struct Redo {
    static constexpr std::string_view kind = "redo";
    static constexpr auto fields() { return std::tuple{}; }
    friend bool operator==(const Redo&, const Redo&) = default;
};

} // namespace actions

using Action = std::variant<actions::Edit, actions::ImportSource, actions::ReplaceSource, actions::Undo, actions::Redo>;
template <>
struct UnionName<Action> {
    static constexpr std::string_view value = "Action";
};

// --- Command ----------------------------------------------------------------------------------------

struct Command {
    std::uint32_t protocolVersion = command_protocol_version;
    std::string commandId;
    std::string expectedRevision;
    Action action;

    // The single entry for command text from outside: the size bound, the strict pre-pass, the record and
    // validate(). Throws Error (resource_limit, invalid_project_json, or validate()'s errors).
    static Command decode(std::string_view bytes);

    // The record alone from a whole text (object or array form, then only blanks). Throws
    // json::DecodingError.
    static Command from_json(std::string_view bytes);

    // The checks every command passes before it runs, in their fixed order; the first failure is thrown
    // as Error. Also run by the store on commands built in memory.
    void validate() const;

    // The canonical text: compact, members in declaration order, every member every time.
    std::string serialize() const;
    // Byte length of serialize()'s text, counted while writing without holding the whole text.
    std::size_t serialized_size() const;

    friend bool operator==(const Command&, const Command&) = default;
};

} // namespace editor_core::command
