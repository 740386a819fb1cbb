#include "app/editor-kit/EditorResults.h"

#include <algorithm>
#include <tuple>

namespace kivo::editor {

using coding::field;
using coding::put;
using coding::requireObject;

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
        if (run == snapshot.sources.end() || !content.generation || *content.generation != run->second.generation)
            unresolvable();
        const auto cue = run->second.cues.find(*content.cueId);
        if (cue == run->second.cues.end())
            unresolvable();
        const auto cueText = cue->second.texts.find(clip.trackId);
        if (cueText == cue->second.texts.end())
            unresolvable();
        text = content.textOverride ? *content.textOverride : cueText->second;
        range = content.timingOverride ? *content.timingOverride : cue->second.range;
    }
    EditorRenderedClip rendered;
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
        return std::tie(a.range.startMs, a.range.endMs, a.id) < std::tie(b.range.startMs, b.range.endMs, b.id);
    });
    return clips;
}

void read(const Json& j, EditorRenderedClip& out) {
    requireObject(j);
    field(j, "styleOverride", out.styleOverride);
    field(j, "id", out.id);
    field(j, "trackId", out.trackId);
    field(j, "text", out.text);
    field(j, "range", out.range);
    field(j, "style", out.style);
    field(j, "hidden", out.hidden);
    field(j, "timingGroup", out.timingGroup);
}

Json write(const EditorRenderedClip& value) {
    Json j = Json::object();
    put(j, "styleOverride", value.styleOverride);
    put(j, "id", value.id);
    put(j, "trackId", value.trackId);
    put(j, "text", value.text);
    put(j, "range", value.range);
    put(j, "style", value.style);
    put(j, "hidden", value.hidden);
    put(j, "timingGroup", value.timingGroup);
    return j;
}

void read(const Json& j, EditorSnapshot& out) {
    requireObject(j);
    field(j, "revision", out.revision);
    field(j, "sequence", out.sequence);
    field(j, "project", out.project);
    field(j, "sources", out.sources);
    field(j, "canUndo", out.canUndo);
    field(j, "canRedo", out.canRedo);
}

Json write(const EditorSnapshot& value) {
    Json j = Json::object();
    put(j, "revision", value.revision);
    put(j, "sequence", value.sequence);
    put(j, "project", value.project);
    put(j, "sources", value.sources);
    put(j, "canUndo", value.canUndo);
    put(j, "canRedo", value.canRedo);
    return j;
}

void read(const Json& j, EditorReceipt& out) {
    requireObject(j);
    field(j, "revision", out.revision);
    field(j, "sequence", out.sequence);
    field(j, "changed", out.changed);
    field(j, "canUndo", out.canUndo);
    field(j, "canRedo", out.canRedo);
}

Json write(const EditorReceipt& value) {
    Json j = Json::object();
    put(j, "revision", value.revision);
    put(j, "sequence", value.sequence);
    put(j, "changed", value.changed);
    put(j, "canUndo", value.canUndo);
    put(j, "canRedo", value.canRedo);
    return j;
}

void read(const Json& j, EditorChanges& out) {
    requireObject(j);
    field(j, "fromRevision", out.fromRevision);
    field(j, "toRevision", out.toRevision);
    field(j, "clips", out.clips);
    field(j, "deletedClipIds", out.deletedClipIds);
    field(j, "tracks", out.tracks);
    field(j, "deletedTrackIds", out.deletedTrackIds);
    field(j, "trackOrder", out.trackOrder);
    field(j, "name", out.name);
    field(j, "linkTiming", out.linkTiming);
}

Json write(const EditorChanges& value) {
    Json j = Json::object();
    put(j, "fromRevision", value.fromRevision);
    put(j, "toRevision", value.toRevision);
    put(j, "clips", value.clips);
    put(j, "deletedClipIds", value.deletedClipIds);
    put(j, "tracks", value.tracks);
    put(j, "deletedTrackIds", value.deletedTrackIds);
    put(j, "trackOrder", value.trackOrder);
    put(j, "name", value.name);
    put(j, "linkTiming", value.linkTiming);
    return j;
}

void read(const Json& j, EditorApplied& out) {
    requireObject(j);
    field(j, "receipt", out.receipt);
    field(j, "changes", out.changes);
}

Json write(const EditorApplied& value) {
    Json j = Json::object();
    put(j, "receipt", value.receipt);
    put(j, "changes", value.changes);
    return j;
}

void read(const Json& j, EditorMetadata& out) {
    requireObject(j);
    field(j, "version", out.version);
    field(j, "json", out.json);
}

Json write(const EditorMetadata& value) {
    Json j = Json::object();
    put(j, "version", value.version);
    put(j, "json", value.json);
    return j;
}

void read(const Json& j, EditorMetadataWrite& out) {
    requireObject(j);
    field(j, "key", out.key);
    field(j, "expectedVersion", out.expectedVersion);
    field(j, "json", out.json);
}

Json write(const EditorMetadataWrite& value) {
    Json j = Json::object();
    put(j, "key", value.key);
    put(j, "expectedVersion", value.expectedVersion);
    put(j, "json", value.json);
    return j;
}

void read(const Json& j, EditorProjectSummary& out) {
    requireObject(j);
    field(j, "projectId", out.projectId);
    field(j, "name", out.name);
    field(j, "media", out.media);
    field(j, "revision", out.revision);
    field(j, "sequence", out.sequence);
    field(j, "clipCount", out.clipCount);
}

void read(const Json& j, EditorCatalogEntry& out) {
    requireObject(j);
    field(j, "summary", out.summary);
    field(j, "metadata", out.metadata);
}

} // namespace kivo::editor
