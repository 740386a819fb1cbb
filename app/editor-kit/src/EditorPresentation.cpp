#include "app/editor-kit/EditorPresentation.h"

namespace kivo::editor {

EditorPresentation EditorPresentation::fromSnapshot(const EditorSnapshot& snapshot) {
    // Render first, so a clip that cannot be resolved yields no presentation at all.
    auto rendered = snapshot.renderedClips();
    EditorPresentation p;
    p.revision = snapshot.revision;
    p.sequence = snapshot.sequence;
    p.projectId = snapshot.project.projectId;
    p.name = snapshot.project.name;
    p.media = snapshot.project.media;
    p.tracks = snapshot.project.tracks;
    p.trackOrder = snapshot.project.trackOrder;
    p.linkTiming = snapshot.project.linkTiming;
    for (auto& clip : rendered) {
        std::string id = clip.id;
        p.clips.insert_or_assign(std::move(id), std::move(clip));
    }
    p.canUndo = snapshot.canUndo;
    p.canRedo = snapshot.canRedo;
    return p;
}

void EditorPresentation::apply(const EditorApplied& applied) {
    if (!applied.changes || applied.changes->fromRevision != revision)
        throw EditorFailure(EditorFailure::Case::conflict);
    const EditorChanges& changes = *applied.changes;
    // Deletions before insertions, clips before tracks, optional members last: an id both deleted and
    // changed ends up present with its new value.
    for (const auto& id : changes.deletedClipIds)
        clips.erase(id);
    for (const auto& [id, clip] : changes.clips)
        clips.insert_or_assign(id, clip);
    for (const auto& id : changes.deletedTrackIds)
        tracks.erase(id);
    for (const auto& [id, track] : changes.tracks)
        tracks.insert_or_assign(id, track);
    if (changes.trackOrder)
        trackOrder = *changes.trackOrder;
    if (changes.name)
        name = *changes.name;
    if (changes.linkTiming)
        linkTiming = *changes.linkTiming;
    revision = applied.receipt.revision;
    sequence = applied.receipt.sequence;
    canUndo = applied.receipt.canUndo;
    canRedo = applied.receipt.canRedo;
}

} // namespace kivo::editor
