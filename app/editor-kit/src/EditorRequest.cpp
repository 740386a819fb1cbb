/*
 * Builds the JSON for edits and actions, with a kind field that tells one sort from another. Edits
 * are made first, each wrapping one object; EditorAction::edits then puts a list of them under a
 * single action. Undo and redo carry nothing but their kind.
 */
#include "app/editor-kit/EditorRequest.h"

namespace kivo::editor {

EditorEdit::EditorEdit(const std::string& kind, EditorJSON::Object fields) {
    // Assignment overwrites, so a kind entry already in fields loses to the argument.
    fields["kind"] = EditorJSON::string(kind);
    json_ = EditorJSON::object(std::move(fields));
}

EditorEdit EditorEdit::setText(const std::string& clipId, const std::string& text) {
    return EditorEdit("setText", {{"id", EditorJSON::string(clipId)}, {"text", EditorJSON::string(text)}});
}

EditorEdit EditorEdit::trim(const std::string& clipId, const EditorRange& range) {
    return EditorEdit("trim", {{"id", EditorJSON::string(clipId)}, {"range", EditorJSON::value(range)}});
}

EditorEdit EditorEdit::id(const std::string& kind, const std::string& id) {
    return EditorEdit(kind, {{"id", EditorJSON::string(id)}});
}

EditorEdit EditorEdit::rename(const std::string& name) {
    return EditorEdit("rename", {{"name", EditorJSON::string(name)}});
}

EditorAction EditorAction::edits(const std::vector<EditorEdit>& edits) {
    EditorJSON list = EditorJSON::value(edits);
    return EditorAction(EditorJSON::object({{"kind", EditorJSON::string("edit")}, {"edits", std::move(list)}}));
}

EditorAction EditorAction::undo() {
    // Built once on first use, which C++ guarantees even when threads race here; callers get a
    // copy.
    static const EditorAction shared(EditorJSON::object({{"kind", EditorJSON::string("undo")}}));
    return shared;
}

EditorAction EditorAction::redo() {
    static const EditorAction shared(EditorJSON::object({{"kind", EditorJSON::string("redo")}}));
    return shared;
}

EditorAction EditorAction::source(const std::string& runID, std::uint32_t generation, std::uint64_t checkpoint,
                                  const std::map<std::string, EditorSourceCue>& cues, bool replacing) {
    EditorJSON converted = EditorJSON::value(cues);
    // Importing and replacing share one payload and differ only in kind.
    return EditorAction(EditorJSON::object({
        {"kind", EditorJSON::string(replacing ? "replaceSource" : "importSource")},
        {"runId", EditorJSON::string(runID)},
        {"generation", EditorJSON::uinteger(generation)},
        {"checkpoint", EditorJSON::uinteger(checkpoint)},
        {"cues", std::move(converted)},
    }));
}

} // namespace kivo::editor
