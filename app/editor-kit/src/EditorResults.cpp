/*
 * Resolves the clips of a snapshot into self-contained values in a fixed order. A clip holds
 * either its own text and range or a reference into a source run, and it is joined with its track
 * for style and visibility. One clip that does not resolve fails the whole call with
 * invalidProjection, so no partial list is returned.
 */
#include "app/editor-kit/EditorResults.h"

#include <algorithm>
#include <tuple>

namespace kivo::editor {


const char* EditorFailure::what() const noexcept {
    switch (case_) {
    case Case::invalidProjection: return "EditorFailure.invalidProjection";
    case Case::closed: return "EditorFailure.closed";
    case Case::missingMetadata: return "EditorFailure.missingMetadata";
    case Case::conflict: return "EditorFailure.conflict";
    }
    return "EditorFailure";
}

namespace {

[[noreturn]] void unresolvable() { throw EditorFailure(EditorFailure::Case::invalidProjection); }

EditorRenderedClip render(const EditorSnapshot& snapshot, const std::string& id, const EditorClip& clip) {
    const auto track = snapshot.project.tracks.find(clip.trackId);
    if (track == snapshot.project.tracks.end())
        unresolvable();
    const EditorContent& content = clip.content;
    std::string text;
    EditorRange range;
    if (content.kind == "manual" && content.text && content.range) {
        text = *content.text;
        range = *content.range;
    } else {
        // Everything else resolves through its source run, whatever its kind says.
        if (!content.runId || !content.cueId)
            unresolvable();
        const auto run = snapshot.sources.find(*content.runId);
        // The generation must equal the run's: a clip made against generation 2 does not resolve
        // once the run is at 3, even if the cue id still exists.
        if (run == snapshot.sources.end() || !content.generation || *content.generation != run->second.generation)
            unresolvable();
        const auto cue = run->second.cues.find(*content.cueId);
        if (cue == run->second.cues.end())
            unresolvable();
        // Cue texts are keyed by track id, so one cue can give each track a different text.
        const auto cueText = cue->second.texts.find(clip.trackId);
        if (cueText == cue->second.texts.end())
            unresolvable();
        // Text and timing are overridden independently: a clip with only textOverride still
        // follows the cue's range.
        text = content.textOverride ? *content.textOverride : cueText->second;
        range = content.timingOverride ? *content.timingOverride : cue->second.range;
    }
    EditorRenderedClip rendered;
    // Kept apart from the effective style, so a reader can tell an inherited track style from an
    // equal one set on the clip.
    rendered.styleOverride = clip.style;
    rendered.id = id;
    rendered.trackId = clip.trackId;
    rendered.text = std::move(text);
    rendered.range = range;
    rendered.style = clip.style ? *clip.style : track->second.style;
    rendered.hidden = track->second.hidden;
    rendered.timingGroup = clip.timingGroup;
    return rendered;
}

} // namespace

std::vector<EditorRenderedClip> EditorSnapshot::renderedClips() const {
    std::vector<EditorRenderedClip> clips;
    clips.reserve(project.clips.size());
    for (const auto& [id, clip] : project.clips)
        clips.push_back(render(*this, id, clip));
    // Ids compare as UTF-8 bytes.
    std::sort(clips.begin(), clips.end(), [](const EditorRenderedClip& a, const EditorRenderedClip& b) {
        // Start, then end, then id: (0, 400, "c") comes before (0, 500, "a"). Ids are unique map
        // keys, so no two clips tie and the order is fully determined.
        return std::tie(a.range.startMs, a.range.endMs, a.id) < std::tie(b.range.startMs, b.range.endMs, b.id);
    });
    return clips;
}

} // namespace kivo::editor
