#include "app/editor-kit/EditorDocument.h"

#include "base/Uuid.h"

namespace kivo::editor {

EditorDocument::EditorDocument(std::string projectId_, std::string name_, EditorMedia media_)
    : format("com.halvorine.editor-project"), schemaVersion(1), minimumReaderVersion(1),
      requiredCapabilities{"source-overrides.v1", "subtitles.v1"}, projectId(std::move(projectId_)),
      name(std::move(name_)), media(std::move(media_)), sequenceId(base::Uuid::random().toString()),
      linkTiming(true) {}

void read(const Json& j, EditorRange& out) { coding::readMembers(j, out); }
Json write(const EditorRange& value) { return coding::writeMembers(value); }

void read(const Json& j, EditorStyle& out) { coding::readMembers(j, out); }
Json write(const EditorStyle& value) { return coding::writeMembers(value); }

void read(const Json& j, EditorTrack& out) { coding::readMembers(j, out); }
Json write(const EditorTrack& value) { return coding::writeMembers(value); }

void read(const Json& j, EditorMedia& out) { coding::readMembers(j, out); }
Json write(const EditorMedia& value) { return coding::writeMembers(value); }

void read(const Json& j, EditorContent& out) { coding::readMembers(j, out); }
Json write(const EditorContent& value) { return coding::writeMembers(value); }

void read(const Json& j, EditorClip& out) { coding::readMembers(j, out); }
Json write(const EditorClip& value) { return coding::writeMembers(value); }

void read(const Json& j, EditorSourceCue& out) { coding::readMembers(j, out); }
Json write(const EditorSourceCue& value) { return coding::writeMembers(value); }

void read(const Json& j, EditorSourceRun& out) { coding::readMembers(j, out); }
Json write(const EditorSourceRun& value) { return coding::writeMembers(value); }

void read(const Json& j, EditorDocument& out) { coding::readMembers(j, out); }
Json write(const EditorDocument& value) { return coding::writeMembers(value); }

} // namespace kivo::editor
