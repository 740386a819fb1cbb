#pragma once

// Commands the application sends to the core: edits, actions and the request around them. Only written.

#include "app/editor-kit/EditorDocument.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kivo::editor {

// One edit: an object with a `kind` text and the members of that kind.
class EditorEdit {
public:
    // `fields` with `kind` set to the given kind, replacing any `kind` it already holds.
    EditorEdit(const std::string& kind, EditorJSON::Object fields);

    static EditorEdit setText(const std::string& clipId, const std::string& text);
    static EditorEdit trim(const std::string& clipId, const EditorRange& range);
    static EditorEdit id(const std::string& kind, const std::string& id);
    static EditorEdit rename(const std::string& name);

    const EditorJSON& json() const { return json_; }
    friend bool operator==(const EditorEdit&, const EditorEdit&) = default;

private:
    EditorJSON json_;
};

// What one command does. Made only through the builders below.
class EditorAction {
public:
    // Throws the coder's error when an edit holds a non-finite number.
    static EditorAction edits(const std::vector<EditorEdit>& edits);
    static EditorAction undo();
    static EditorAction redo();
    static EditorAction source(const std::string& runID, std::uint32_t generation, std::uint64_t checkpoint,
                               const std::map<std::string, EditorSourceCue>& cues, bool replacing);

    const EditorJSON& json() const { return json_; }
    friend bool operator==(const EditorAction&, const EditorAction&) = default;

private:
    explicit EditorAction(EditorJSON json) : json_(std::move(json)) {}
    EditorJSON json_;
};

struct EditorRequest {
    std::int64_t protocolVersion = 1;
    std::string commandId;
    std::string expectedRevision;
    EditorAction action;
    static constexpr auto members() {
        return std::tuple{Member{"protocolVersion", &EditorRequest::protocolVersion},
                          Member{"commandId", &EditorRequest::commandId},
                          Member{"expectedRevision", &EditorRequest::expectedRevision},
                          Member{"action", &EditorRequest::action}};
    }
};

} // namespace kivo::editor

// Edits and actions are written as the JSON they hold.
template <>
struct kivo::records::Coder<kivo::editor::EditorEdit> {
    static OrderedJson write(const editor::EditorEdit& value) {
        return Coder<editor::EditorJSON>::write(value.json());
    }
};
template <>
struct kivo::records::Coder<kivo::editor::EditorAction> {
    static OrderedJson write(const editor::EditorAction& value) {
        return Coder<editor::EditorJSON>::write(value.json());
    }
};
