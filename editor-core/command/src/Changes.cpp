/*
 * Works out what differs between two states of a document and writes the result as JSON.
 * Changes::between compares every clip, while between_touched looks only at the clips named as
 * touched and those on tracks that now look different. Both send each clip through compareClip,
 * which tries a cheap comparison of the stored members before it resolves both sides, and both end
 * with compareMembers for everything outside the clips. Clips are reported in resolved form, so a
 * change in a track or a source can put a clip in the set although its own members are the same.
 */
#include "editor_core/command/Changes.h"

#include "editor_core/model/Encode.h"

#include <utility>

namespace editor_core::command {
namespace {

using model::Clip;
using model::Project;
using model::SourceContent;
using model::SourcesMap;

// Null means that either the run or the cue is absent. The pointer leads into `sources` and holds
// only while that map keeps the entry.
const model::SourceCue* cueOf(const SourcesMap& sources, const SourceContent& content) {
    const auto run = sources.find(content.runId);
    if (run == sources.end())
        return nullptr;
    const auto cue = run->second.cues.find(content.cueId);
    return cue == run->second.cues.end() ? nullptr : &cue->second;
}

// True when the clip certainly shows the same as before, judged without resolving it. A false answer only
// means the resolved forms must be compared.
bool surelyUnchanged(const Clip* old, const Clip& clip, const Project& before, const SourcesMap& sourcesBefore,
                     const Project& after, const SourcesMap& sourcesAfter) {
    if (old == nullptr)
        return false;
    const Clip& previous = *old;
    // Same track, content (kind and every member), own style and timing group.
    if (previous.trackId != clip.trackId || !(previous.content == clip.content) || !(previous.style == clip.style) ||
        previous.timingGroup != clip.timingGroup)
        return false;
    // One track id serves both lookups because the check above has already returned for a clip
    // that moved.
    const auto oldTrack = before.tracks.find(clip.trackId);
    const auto newTrack = after.tracks.find(clip.trackId);
    if (oldTrack == before.tracks.end() || newTrack == after.tracks.end())
        return false;
    // A clip with its own style is unaffected by its track's style, so the tracks' styles matter
    // only without one.
    if (!clip.style && !(oldTrack->second.style == newTrack->second.style))
        return false;
    if (oldTrack->second.hidden != newTrack->second.hidden)
        return false;
    if (const auto* source = std::get_if<SourceContent>(&clip.content)) {
        const model::SourceCue* oldCue = cueOf(sourcesBefore, *source);
        const model::SourceCue* newCue = cueOf(sourcesAfter, *source);
        // A cue that appeared or vanished needs the full comparison. If it is absent on both
        // sides, neither check fires and the clip still counts as unchanged.
        if ((oldCue == nullptr) != (newCue == nullptr))
            return false;
        if (oldCue && !(oldCue->range == newCue->range && oldCue->texts == newCue->texts))
            return false;
    }
    return true;
}

// The clip's track must exist in this same project, since at() does not tolerate a missing key.
model::ResolvedClip resolvedIn(const Project& project, const SourcesMap& sources, const std::string& id, const Clip& clip) {
    return model::resolved_clip(id, clip, project.tracks.at(clip.trackId), sources);
}

const Clip* clipIn(const Project& project, const std::string& id) {
    const auto found = project.clips.find(id);
    return found == project.clips.end() ? nullptr : &found->second;
}

// A clip that is new (no `old`) or whose resolved form changed goes into the change set.
void compareClip(Changes& changes, const std::string& id, const Clip* old, const Clip& clip, const Project& before,
                 const SourcesMap& sourcesBefore, const Project& after, const SourcesMap& sourcesAfter) {
    if (surelyUnchanged(old, clip, before, sourcesBefore, after, sourcesAfter))
        return;
    // The new form is resolved first because it is needed both for the comparison and for the
    // change set. The old one is resolved only when there is an old clip.
    model::ResolvedClip resolved = resolvedIn(after, sourcesAfter, id, clip);
    if (old != nullptr && resolvedIn(before, sourcesBefore, id, *old) == resolved)
        return;
    changes.clips.emplace(id, std::move(resolved));
}

void compareMembers(Changes& changes, const Project& before, const Project& after) {
    for (const auto& [id, track] : after.tracks) {
        const auto old = before.tracks.find(id);
        // Compares the whole track, so a difference that no clip shows is still reported, and a
        // new track is reported the same way.
        if (old == before.tracks.end() || !(old->second == track))
            changes.tracks.emplace(id, track);
    }
    for (const auto& [id, track] : before.tracks)
        if (!after.tracks.contains(id))
            changes.deletedTrackIds.insert(id);

    // These three members are assigned only on a difference and otherwise stay as Changes
    // initialises them. A changed order is given in full.
    if (before.trackOrder != after.trackOrder)
        changes.trackOrder = after.trackOrder;
    if (before.name != after.name)
        changes.name = after.name;
    if (before.linkTiming != after.linkTiming)
        changes.linkTiming = after.linkTiming;
}

// Tracks whose clips may show differently without being changed themselves: a clip without its own style
// shows its track's style, and every clip shows its track's visibility.
model::TextSet tracksShownDifferently(const Project& before, const Project& after) {
    model::TextSet ids;
    for (const auto& [id, track] : after.tracks) {
        const auto old = before.tracks.find(id);
        // A track that is new in `after` is skipped: a clip on it must have been added or moved
        // there, so it is already among the touched ones.
        if (old != before.tracks.end() && (!(old->second.style == track.style) || old->second.hidden != track.hidden))
            ids.insert(id);
    }
    return ids;
}

} // namespace

// Takes a single sources map, so it fits only when the sources are the same on both sides.
// `touchedClips` must name every clip that differs; one left out is not reported unless its
// track's look changed.
Changes Changes::between_touched(const Project& before, const Project& after, const SourcesMap& sources,
                                 const model::TextSet& touchedClips, std::string fromRevision,
                                 std::string toRevision) {
    Changes changes;
    changes.fromRevision = std::move(fromRevision);
    changes.toRevision = std::move(toRevision);

    // A set, so a clip that is both touched and on a restyled track is compared once. All clips
    // are scanned only if some track looks different.
    model::TextSet candidates = touchedClips;
    if (const model::TextSet tracks = tracksShownDifferently(before, after); !tracks.empty()) {
        for (const auto& [id, clip] : after.clips)
            if (tracks.contains(clip.trackId))
                candidates.insert(id);
    }
    for (const std::string& id : candidates) {
        // An id may be in neither document, such as a clip added and removed again within one
        // batch; it then passes both branches and leaves no trace.
        const auto clip = after.clips.find(id);
        // An untouched clip is the same on both sides, which lets `before` hold only the touched ones.
        const bool isTouched = touchedClips.contains(id);
        if (clip != after.clips.end())
            compareClip(changes, id, isTouched ? clipIn(before, id) : &clip->second, clip->second, before, sources,
                        after, sources);
        else if (isTouched && before.clips.contains(id))
            changes.deletedClipIds.insert(id);
    }
    compareMembers(changes, before, after);
    return changes;
}

// Takes the sources of each side, so a clip whose cue got a new range or text is found although
// the clip itself is equal. `before` must be complete here, because a clip missing from it counts
// as new.
Changes Changes::between(const Project& before, const SourcesMap& sourcesBefore, const Project& after,
                         const SourcesMap& sourcesAfter, std::string fromRevision, std::string toRevision) {
    Changes changes;
    changes.fromRevision = std::move(fromRevision);
    changes.toRevision = std::move(toRevision);

    for (const auto& [id, clip] : after.clips)
        compareClip(changes, id, clipIn(before, id), clip, before, sourcesBefore, after, sourcesAfter);
    for (const auto& [id, clip] : before.clips)
        if (!after.clips.contains(id))
            changes.deletedClipIds.insert(id);
    compareMembers(changes, before, after);
    return changes;
}

// Writes the members in a fixed order and leaves the writer usable by the caller, so the object
// can be nested in a larger text.
void write_changes(json::JsonWriter& writer, const Changes& changes) {
    writer.begin_object();
    writer.member("fromRevision", changes.fromRevision);
    writer.member("toRevision", changes.toRevision);
    json::write_map_member(writer, "clips", changes.clips, model::write_resolved_clip);
    writer.member("deletedClipIds", changes.deletedClipIds);
    json::write_map_member(writer, "tracks", changes.tracks, model::write_track);
    writer.member("deletedTrackIds", changes.deletedTrackIds);
    writer.member("trackOrder", changes.trackOrder);
    writer.member("name", changes.name);
    writer.member("linkTiming", changes.linkTiming);
    writer.end_object();
}

std::string Changes::serialize() const {
    json::JsonWriter writer;
    write_changes(writer, *this);
    return writer.take();
}

} // namespace editor_core::command
