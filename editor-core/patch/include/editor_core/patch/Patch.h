#pragma once

// Undo and redo history of the editor document as JSON patches. A patch records, for every place it
// touches, the value before and the value after, so one patch plays both ways: forward (redo) expects
// each `before` and writes its `after`; backward (undo) expects each `after` and writes its `before`. Any
// place that no longer holds what the patch expects fails the whole application with history_conflict.
//
// Paths: the first segment is a document member name; "tracks" and "clips" continue with exactly one id;
// further segments name members of JSON objects (arrays are changed as a whole).

#include "editor_core/json/JsonValue.h"
#include "editor_core/model/Project.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace editor_core::patch {

// A place that does not exist (absent), or one that holds a value (which may itself be null).
struct Presence {
    std::optional<json::JsonValue> value;

    static Presence absent() { return {}; }
    static Presence present(json::JsonValue value) { return Presence{std::move(value)}; }
    bool is_present() const noexcept { return value.has_value(); }

    friend bool operator==(const Presence&, const Presence&) = default;
};

struct Change {
    std::vector<std::string> path;
    Presence before;
    Presence after;

    // A stored patch text: a JSON array of changes, each an object or a three-element array. Throws
    // json::DecodingError.
    static std::vector<Change> from_json_list(std::string_view text);

    friend bool operator==(const Change&, const Change&) = default;
};

using Patch = std::vector<Change>;

// The patch that turns `before` into `after`: plain members in their fixed order, then tracks, then clips,
// each by ascending id. Throws Error (invalid_project_json) when a value cannot be converted.
Patch diff(const model::Project& before, const model::Project& after);
// The same patch, for an `after` whose clips differ from those of `before` only at the ids in `clipIds`;
// no other clip is compared, so `before` may hold only those.
Patch diff(const model::Project& before, const model::Project& after, const model::TextSet& clipIds);

// A modified copy of `document`; the document itself is only read. Throws Error: history_conflict when
// the patch does not fit, invalid_project_json when a value cannot become its member, track or clip.
model::Project apply(const model::Project& document, const Patch& patch, bool forward);

// The patch text: compact, changes in order, presences tagged by "presence" with the "value" after it.
std::string serialize(const Patch& patch);

} // namespace editor_core::patch
