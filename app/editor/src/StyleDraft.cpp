/*
 * Treats a style edit as the difference between a before and an after style. One function merges
 * that difference into a style in memory, the other writes it as a JSON object of changed names.
 * Both leave alone what the edit did not touch, so changes made to other fields in the meantime
 * survive.
 */
#include "app/editor/StyleDraft.h"

#include "app/library/KivoEditorBridge.h"

#include <set>

namespace kivo::editor {

void applyStyleDraft(const StyleDraft& draft, media::SubtitleStyle& style) {
    const auto& before = draft.before;
    const auto& value = draft.value;
    // The target's own value plays no part in the test. With a font size of 40 before and 52
    // after, a target at 48 becomes 52; if the draft left the size at 40, the target keeps 48.
    auto take = [](const auto& from, const auto& to, auto& target) {
        if (!(from == to))
            target = to;
    };
    take(before.fontSize, value.fontSize, style.fontSize);
    take(before.bottomMargin, value.bottomMargin, style.bottomMargin);
    take(before.darkBackground, value.darkBackground, style.darkBackground);
    take(before.textColor, value.textColor, style.textColor);
    take(before.outlineWidth, value.outlineWidth, style.outlineWidth);
    take(before.outlineColor, value.outlineColor, style.outlineColor);
    take(before.positionX, value.positionX, style.positionX);
    take(before.positionY, value.positionY, style.positionY);
    take(before.fontFamily, value.fontFamily, style.fontFamily);
    take(before.bold, value.bold, style.bold);
}

namespace {

std::optional<long double> numberOf(const EditorJSON& json) {
    if (auto n = json.get<std::int64_t>())
        return static_cast<long double>(*n);
    if (auto n = json.get<std::uint64_t>())
        return static_cast<long double>(*n);
    if (auto n = json.get<double>())
        return static_cast<long double>(*n);
    return std::nullopt;
}

// Numbers by value whatever their case (52 equals 52.0); everything else as the coder compares it.
bool sameValue(const EditorJSON& a, const EditorJSON& b) {
    const auto x = numberOf(a);
    const auto y = numberOf(b);
    // A number never equals a value that is not one.
    if (x || y)
        return x && y && *x == *y;
    return a == b;
}

EditorJSON::Object styleObject(const media::SubtitleStyle& style) {
    const EditorJSON json = EditorJSON::value(library::KivoEditorBridge::editorStyle(style));
    const auto* object = json.get<EditorJSON::Object>();
    return object ? *object : EditorJSON::Object();
}

} // namespace

EditorJSON::Object stylePatch(const media::SubtitleStyle& before, const media::SubtitleStyle& value) {
    const EditorJSON::Object from = styleObject(before);
    const EditorJSON::Object to = styleObject(value);
    std::set<std::string> names;
    for (const auto& [name, _] : from)
        names.insert(name);
    for (const auto& [name, _] : to)
        names.insert(name);
    EditorJSON::Object patch;
    // The union of both name sets also catches names present on one side only; the missing side is
    // compared as a default EditorJSON.
    for (const auto& name : names) {
        const auto a = from.find(name);
        const auto b = to.find(name);
        const EditorJSON absent;
        if (sameValue(a == from.end() ? absent : a->second, b == to.end() ? absent : b->second))
            continue;
        // The font family is written from the style as a tagged object, so going back to no family
        // is sent as kind "system" rather than left out.
        if (name == "fontFamily") {
            if (value.fontFamily)
                patch[name] = EditorJSON::object(
                    {{"kind", EditorJSON::string("named")}, {"name", EditorJSON::string(*value.fontFamily)}});
            else
                patch[name] = EditorJSON::object({{"kind", EditorJSON::string("system")}});
        } else if (b != to.end()) {
            // Other names that only the old style has get no entry, as there is no new value to
            // send.
            patch[name] = b->second;
        }
    }
    return patch;
}

} // namespace kivo::editor
