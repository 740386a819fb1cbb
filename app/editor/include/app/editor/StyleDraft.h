#pragma once

// Uncommitted style changes and the "patchStyle" edit a committed one becomes.

#include "app/editor-kit/EditorJSON.h"
#include "media/subtitles/SubtitleStyle.h"

#include <optional>
#include <string>

namespace kivo::editor {

// What a style change applies to, in this order.
enum class SubtitleStyleScope { clip, track, all };

struct StyleDraft {
    SubtitleStyleScope scope = SubtitleStyleScope::clip;
    std::optional<std::string> clipID;
    std::optional<std::string> trackID;
    media::SubtitleStyle before;
    media::SubtitleStyle value;

    friend bool operator==(const StyleDraft&, const StyleDraft&) = default;
};

// Copies onto `style` every member the draft changed (value differs from before); bilingual never.
void applyStyleDraft(const StyleDraft& draft, media::SubtitleStyle& style);

// The editor style members whose converted values differ between `before` and `value`, with the new
// values; "fontFamily" as {"kind": "named", "name": ...} or {"kind": "system"}. Throws the coder's error.
EditorJSON::Object stylePatch(const media::SubtitleStyle& before, const media::SubtitleStyle& value);

} // namespace kivo::editor
