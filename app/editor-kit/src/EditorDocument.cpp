/*
 * Builds a new project document with fixed format and version values, a random sequence id and
 * linked timing; the caller supplies the project id, name and media.
 */
#include "app/editor-kit/EditorDocument.h"

#include "base/Uuid.h"

namespace kivo::editor {

EditorDocument::EditorDocument(std::string projectId_, std::string name_, EditorMedia media_)
    : format("com.halvorine.editor-project"), schemaVersion(1), minimumReaderVersion(1),
      requiredCapabilities{"source-overrides.v1", "subtitles.v1"}, projectId(std::move(projectId_)),
      name(std::move(name_)), media(std::move(media_)), sequenceId(base::Uuid::random().toString()),
      linkTiming(true) {}

} // namespace kivo::editor
