#include "app/editor-kit/EditorDocument.h"

#include "base/Uuid.h"

namespace kivo::editor {

using coding::field;
using coding::put;
using coding::requireObject;

EditorDocument::EditorDocument(std::string projectId_, std::string name_, EditorMedia media_)
    : format("com.halvorine.editor-project"), schemaVersion(1), minimumReaderVersion(1),
      requiredCapabilities{"source-overrides.v1", "subtitles.v1"}, projectId(std::move(projectId_)),
      name(std::move(name_)), media(std::move(media_)), sequenceId(base::Uuid::random().toString()),
      linkTiming(true) {}

void read(const Json& j, EditorRange& out) {
    requireObject(j);
    field(j, "startMs", out.startMs);
    field(j, "endMs", out.endMs);
}

Json write(const EditorRange& value) {
    Json j = Json::object();
    put(j, "startMs", value.startMs);
    put(j, "endMs", value.endMs);
    return j;
}

void read(const Json& j, EditorStyle& out) {
    requireObject(j);
    field(j, "fontSize", out.fontSize);
    field(j, "positionX", out.positionX);
    field(j, "positionY", out.positionY);
    field(j, "textColor", out.textColor);
    field(j, "outlineColor", out.outlineColor);
    field(j, "outlineWidth", out.outlineWidth);
    field(j, "darkBackground", out.darkBackground);
    field(j, "fontFamily", out.fontFamily);
    field(j, "bold", out.bold);
}

Json write(const EditorStyle& value) {
    Json j = Json::object();
    put(j, "fontSize", value.fontSize);
    put(j, "positionX", value.positionX);
    put(j, "positionY", value.positionY);
    put(j, "textColor", value.textColor);
    put(j, "outlineColor", value.outlineColor);
    put(j, "outlineWidth", value.outlineWidth);
    put(j, "darkBackground", value.darkBackground);
    put(j, "fontFamily", value.fontFamily);
    put(j, "bold", value.bold);
    return j;
}

void read(const Json& j, EditorTrack& out) {
    requireObject(j);
    field(j, "name", out.name);
    field(j, "language", out.language);
    field(j, "role", out.role);
    field(j, "hidden", out.hidden);
    field(j, "locked", out.locked);
    field(j, "style", out.style);
}

Json write(const EditorTrack& value) {
    Json j = Json::object();
    put(j, "name", value.name);
    put(j, "language", value.language);
    put(j, "role", value.role);
    put(j, "hidden", value.hidden);
    put(j, "locked", value.locked);
    put(j, "style", value.style);
    return j;
}

void read(const Json& j, EditorMedia& out) {
    requireObject(j);
    field(j, "id", out.id);
    field(j, "relativePath", out.relativePath);
    field(j, "fingerprint", out.fingerprint);
    field(j, "durationMs", out.durationMs);
}

Json write(const EditorMedia& value) {
    Json j = Json::object();
    put(j, "id", value.id);
    put(j, "relativePath", value.relativePath);
    put(j, "fingerprint", value.fingerprint);
    put(j, "durationMs", value.durationMs);
    return j;
}

void read(const Json& j, EditorContent& out) {
    requireObject(j);
    field(j, "kind", out.kind);
    field(j, "text", out.text);
    field(j, "range", out.range);
    field(j, "runId", out.runId);
    field(j, "generation", out.generation);
    field(j, "cueId", out.cueId);
    field(j, "textOverride", out.textOverride);
    field(j, "timingOverride", out.timingOverride);
}

Json write(const EditorContent& value) {
    Json j = Json::object();
    put(j, "kind", value.kind);
    put(j, "text", value.text);
    put(j, "range", value.range);
    put(j, "runId", value.runId);
    put(j, "generation", value.generation);
    put(j, "cueId", value.cueId);
    put(j, "textOverride", value.textOverride);
    put(j, "timingOverride", value.timingOverride);
    return j;
}

void read(const Json& j, EditorClip& out) {
    requireObject(j);
    field(j, "trackId", out.trackId);
    field(j, "content", out.content);
    field(j, "style", out.style);
    field(j, "timingGroup", out.timingGroup);
}

Json write(const EditorClip& value) {
    Json j = Json::object();
    put(j, "trackId", value.trackId);
    put(j, "content", value.content);
    put(j, "style", value.style);
    put(j, "timingGroup", value.timingGroup);
    return j;
}

void read(const Json& j, EditorSourceCue& out) {
    requireObject(j);
    field(j, "range", out.range);
    field(j, "texts", out.texts);
}

Json write(const EditorSourceCue& value) {
    Json j = Json::object();
    put(j, "range", value.range);
    put(j, "texts", value.texts);
    return j;
}

void read(const Json& j, EditorSourceRun& out) {
    requireObject(j);
    field(j, "targetTrackIds", out.targetTrackIds);
    field(j, "generation", out.generation);
    field(j, "checkpoint", out.checkpoint);
    field(j, "cues", out.cues);
}

Json write(const EditorSourceRun& value) {
    Json j = Json::object();
    put(j, "targetTrackIds", value.targetTrackIds);
    put(j, "generation", value.generation);
    put(j, "checkpoint", value.checkpoint);
    put(j, "cues", value.cues);
    return j;
}

void read(const Json& j, EditorDocument& out) {
    requireObject(j);
    field(j, "format", out.format);
    field(j, "schemaVersion", out.schemaVersion);
    field(j, "minimumReaderVersion", out.minimumReaderVersion);
    field(j, "requiredCapabilities", out.requiredCapabilities);
    field(j, "projectId", out.projectId);
    field(j, "name", out.name);
    field(j, "media", out.media);
    field(j, "sequenceId", out.sequenceId);
    field(j, "tracks", out.tracks);
    field(j, "trackOrder", out.trackOrder);
    field(j, "clips", out.clips);
    field(j, "linkTiming", out.linkTiming);
    field(j, "sourceTombstones", out.sourceTombstones);
    field(j, "metadata", out.metadata);
}

Json write(const EditorDocument& value) {
    Json j = Json::object();
    put(j, "format", value.format);
    put(j, "schemaVersion", value.schemaVersion);
    put(j, "minimumReaderVersion", value.minimumReaderVersion);
    put(j, "requiredCapabilities", value.requiredCapabilities);
    put(j, "projectId", value.projectId);
    put(j, "name", value.name);
    put(j, "media", value.media);
    put(j, "sequenceId", value.sequenceId);
    put(j, "tracks", value.tracks);
    put(j, "trackOrder", value.trackOrder);
    put(j, "clips", value.clips);
    put(j, "linkTiming", value.linkTiming);
    put(j, "sourceTombstones", value.sourceTombstones);
    put(j, "metadata", value.metadata);
    return j;
}

} // namespace kivo::editor
