/*
 * Applies subtitle edits to a project in memory. Engine is the visitor that carries out one edit,
 * and a rule it breaks is reported by throwing. There are two ways in: apply_edits validates the
 * whole project after each edit and keeps nothing for an undo, while InPlaceEdits works on the
 * live project, notes the clips each edit touches, validates by those and can roll back. Rolling
 * back relies on touch being called before a clip changes, because that is when the old value is
 * copied. The helpers at the end hold the shared rules for locked tracks, linked clips, tombstones
 * and style patches.
 */
#include "editor_core/command/EditEngine.h"

#include "editor_core/model/Error.h"

#include <base/Uuid.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

namespace editor_core::command {
namespace {

using model::Clip;
using model::ManualContent;
using model::Project;
using model::SourceContent;
using model::SourcesMap;

// Being noreturn, it lets callers use an iterator or pointer straight after the test that calls
// it.
[[noreturn]] void fail(std::string detail) { throw Error::invalid_project(std::move(detail)); }

// Looks at existence only and accepts a locked track; edits that must respect the lock go through
// unlockedTrack or require_unlocked_track.
model::Track& trackNamed(Project& project, const std::string& trackId) {
    const auto it = project.tracks.find(trackId);
    if (it == project.tracks.end())
        fail("track missing");
    return it->second;
}

model::Track& unlockedTrack(Project& project, const std::string& trackId) {
    require_unlocked_track(project, trackId);
    // The iterator needs no test here, since require_unlocked_track has already thrown for a
    // missing track.
    return project.tracks.find(trackId)->second;
}

// The clips of one track, collected before anything is added or removed.
std::vector<std::string> clipIdsOnTrack(const Project& project, const std::string& trackId) {
    std::vector<std::string> ids;
    for (const auto& [id, clip] : project.clips)
        if (clip.trackId == trackId)
            ids.push_back(id);
    return ids;
}

// A copy of a track for a duplicate: the caller's name, unlocked, a custom track.
model::Track duplicateOf(const model::Track& track, std::string name) {
    model::Track copy = track;
    copy.name = std::move(name);
    copy.locked = false;
    copy.role = model::TrackRole::custom;
    return copy;
}

// Every linked clip exists and lies on an unlocked track; tested for all before any is changed.
std::vector<std::string> unlockedLinkedClips(const Project& project, const std::string& clipId) {
    std::vector<std::string> ids = linked_clip_ids(project, clipId);
    for (const std::string& id : ids)
        require_unlocked_track(project, project_clip(project, id).trackId);
    return ids;
}

// The clip must hold ManualContent, otherwise std::get throws. Split meets this by passing only
// results of detach_clip.
model::TimeRange& manualRange(Clip& clip) { return std::get<ManualContent>(clip.content).range; }

// S + 100 <= at <= E - 100, without overflow whatever the values.
bool leavesTwoPieces(const model::TimeRange& range, std::int64_t at) {
    constexpr std::uint64_t minimumPiece = 100;
    // The two order tests come first, so each unsigned difference is the true distance even where
    // a signed subtraction would overflow. With a range of 1000 to 1500, 1100 passes (100 and
    // 400), while 1099 fails because the left piece would be 99. A range shorter than 200 can
    // never be split.
    return at >= range.startMs && range.endMs >= at &&
           static_cast<std::uint64_t>(at) - static_cast<std::uint64_t>(range.startMs) >= minimumPiece &&
           static_cast<std::uint64_t>(range.endMs) - static_cast<std::uint64_t>(at) >= minimumPiece;
}

// One Engine is built for each edit and holds only references and pointers, so everything it is
// given must outlive the visit. With touched null, as in apply_edit, nothing is recorded and the
// edit cannot be undone.
struct Engine {
    Project& project;
    const SourcesMap& sources;
    const IdentifierSource& newIdentifier;
    TouchedClips* touched;
    // Clips touched by earlier edits of the batch, and, when set, each clip's value at its first touch in
    // the batch (a clip that did not exist then is not listed).
    const TouchedClips* earlier = nullptr;
    model::OrderedMap<Clip>* saved = nullptr;

    // Called before a clip is changed, added or removed.
    void touch(const std::string& clipId) {
        if (!touched)
            return;
        // Worked out before the insert below, which would make it false every time. If a batch
        // trims the same clip twice, the second edit finds the id in earlier, so the saved value
        // stays the one from before the batch.
        const bool first = !(earlier && earlier->contains(clipId)) && !touched->contains(clipId);
        touched->insert(clipId);
        if (saved && first) {
            // A clip that does not exist yet gets no saved value, and roll_back takes that absence
            // as the sign to erase it.
            if (const auto it = project.clips.find(clipId); it != project.clips.end())
                saved->emplace(clipId, it->second);
        }
    }
    void removeClip(const std::string& clipId) {
        touch(clipId);
        remove_clip(project, clipId);
    }
    // Replaces a clip already stored under this id. A replaced clip leaves no tombstone this way,
    // so edits that retire a source-bound clip call removeClip first.
    void putClip(std::string clipId, Clip clip) {
        touch(clipId);
        project.clips.insert_or_assign(std::move(clipId), std::move(clip));
    }

    // --- Project and track edits ------------------------------------------------------------------

    void operator()(const edits::ReplaceSubtitles& edit) {
        // Tested before the first change, so a refused edit leaves the project as it was.
        for (const auto& [id, clip] : edit.clips)
            if (clip.is_source_bound())
                fail("restored subtitles must be independent");
        // The replaced source-bound clips must not come back when their runs are materialized again.
        for (const auto& [id, clip] : project.clips) {
            touch(id);
            if (auto identity = clip.source_identity())
                project.sourceTombstones.insert(std::move(*identity));
        }
        // Ids that are new here are recorded without a saved value, so that a rollback erases
        // them. Ids that the old clips also had were recorded above with their old value, and this
        // second touch does not alter it.
        for (const auto& [id, clip] : edit.clips)
            touch(id);
        project.tracks = edit.tracks;
        project.trackOrder = edit.order;
        project.clips = edit.clips;
    }

    void operator()(const edits::SetTrackLanguage& edit) { trackNamed(project, edit.id).language = edit.language; }
    void operator()(const edits::Rename& edit) { project.name = edit.name; }

    void operator()(const edits::AddTrack& edit) {
        if (project.tracks.contains(edit.id))
            fail("duplicate track ID");
        project.tracks.emplace(edit.id, edit.track);
        project.trackOrder.push_back(edit.id);
    }

    void operator()(const edits::RenameTrack& edit) { trackNamed(project, edit.id).name = edit.name; }
    void operator()(const edits::SetTrackHidden& edit) { trackNamed(project, edit.id).hidden = edit.hidden; }
    // Works on a locked track too, since this same edit is the one that unlocks it.
    void operator()(const edits::SetTrackLocked& edit) { trackNamed(project, edit.id).locked = edit.locked; }
    void operator()(const edits::ReorderTracks& edit) { project.trackOrder = edit.order; }

    void operator()(const edits::DeleteTrack& edit) {
        require_unlocked_track(project, edit.id);
        // Goes through removeClip rather than a plain erase, so each clip is recorded for rollback
        // and a source-bound one leaves its tombstone. The track goes last.
        for (const std::string& clipId : clipIdsOnTrack(project, edit.id))
            removeClip(clipId);
        project.tracks.erase(edit.id);
        std::erase(project.trackOrder, edit.id);
    }

    void operator()(const edits::DuplicateTrack& edit) {
        model::Track copy = duplicateOf(trackNamed(project, edit.id), edit.name);
        // Identifiers are drawn in a fixed order, first the track and then one per clip in the
        // order of the clip map, so a repeatable identifier source gives a repeatable result.
        const std::string trackId = newIdentifier();
        // Copies are made from the clips as they were; none is stored while the clip map is walked.
        std::vector<std::pair<std::string, Clip>> copies;
        for (const std::string& clipId : clipIdsOnTrack(project, edit.id)) {
            // The copy is detached, so it is independent of the source and belongs to no timing
            // group; trimming the original does not move it.
            Clip clip = detach_clip(project.clips.at(clipId), sources);
            clip.trackId = trackId;
            copies.emplace_back(newIdentifier(), std::move(clip));
        }
        for (auto& [clipId, clip] : copies)
            putClip(std::move(clipId), std::move(clip));
        project.tracks.insert_or_assign(trackId, std::move(copy));
        project.trackOrder.push_back(trackId);
    }

    void operator()(const edits::SetLinkTiming& edit) { project.linkTiming = edit.enabled; }

    // --- Clip edits -------------------------------------------------------------------------------------

    void operator()(const edits::AddClip& edit) {
        require_unlocked_track(project, edit.trackId);
        if (project.clips.contains(edit.id))
            fail("duplicate clip ID");
        // Recorded while the clip is still absent, so rolling back erases it.
        touch(edit.id);
        project.clips.emplace(edit.id, Clip{edit.trackId, ManualContent{edit.text, edit.range}, std::nullopt, std::nullopt});
    }

    void operator()(const edits::DeleteClip& edit) {
        require_unlocked_track(project, project_clip(project, edit.id).trackId);
        removeClip(edit.id);
    }

    void operator()(const edits::DuplicateClip& edit) {
        const Clip& clip = project_clip(project, edit.id);
        model::Track track = duplicateOf(trackNamed(project, clip.trackId), edit.trackName);
        // The clip's own style becomes the style of the new track, so the copy can drop its own
        // below and keep its look.
        if (clip.style)
            track.style = *clip.style;
        const std::string trackId = newIdentifier();
        Clip copy = detach_clip(clip, sources);
        copy.trackId = trackId;
        copy.style.reset(); // it shows the new track's style
        project.tracks.insert_or_assign(trackId, std::move(track));
        project.trackOrder.push_back(trackId);
        putClip(newIdentifier(), std::move(copy));
    }

    void operator()(const edits::SetText& edit) {
        // Must come before the assignment, because touch copies the clip as it is now and the old
        // text would otherwise be lost to roll_back. If the id names no clip, it is recorded
        // without a value and project_clip then throws.
        touch(edit.id);
        Clip& clip = project_clip(project, edit.id);
        require_unlocked_track(project, clip.trackId);
        if (auto* manual = std::get_if<ManualContent>(&clip.content))
            manual->text = edit.text;
        else
            std::get<SourceContent>(clip.content).textOverride = edit.text;
    }

    void operator()(const edits::FollowSourceText& edit) {
        touch(edit.id);
        Clip& clip = project_clip(project, edit.id);
        require_unlocked_track(project, clip.trackId);
        auto* source = std::get_if<SourceContent>(&clip.content);
        if (!source)
            fail("clip has no source");
        source->textOverride.reset();
    }

    void operator()(const edits::FollowSourceTiming& edit) {
        for (const std::string& id : unlockedLinkedClips(project, edit.id)) {
            touch(id);
            auto* source = std::get_if<SourceContent>(&project.clips.at(id).content);
            // A linked clip without a source fails the whole edit, even after clips earlier in the
            // list were reset. Those were touched first, so roll_back can restore them.
            if (!source)
                fail("clip has no source");
            source->timingOverride.reset();
        }
    }

    void operator()(const edits::Trim& edit) {
        // Every linked clip gets the same absolute range.
        for (const std::string& id : unlockedLinkedClips(project, edit.id)) {
            touch(id);
            Clip& clip = project.clips.at(id);
            // An independent clip has its range overwritten. A source-bound clip only gets an
            // override, which FollowSourceTiming can later remove.
            if (auto* manual = std::get_if<ManualContent>(&clip.content))
                manual->range = edit.range;
            else
                std::get<SourceContent>(clip.content).timingOverride = edit.range;
        }
    }

    void operator()(const edits::Split& edit) {
        const std::vector<std::string> ids = linked_clip_ids(project, edit.id);
        std::optional<std::string> leftGroup;
        std::optional<std::string> rightGroup;
        // The left pieces form one new group and the right pieces another, so each side stays
        // linked across tracks without being tied to the other. A single clip gives two pieces
        // with no group.
        if (ids.size() >= 2) {
            leftGroup = newIdentifier();
            rightGroup = newIdentifier();
        }
        // All linked clips are tested before any is cut, so one locked track or one piece that is
        // too short stops the edit with every clip still whole.
        for (const std::string& id : ids) {
            const Clip& clip = project_clip(project, id);
            require_unlocked_track(project, clip.trackId);
            if (!leavesTwoPieces(clip.resolve(sources).range, edit.atMs))
                fail("split boundary");
        }
        for (const std::string& id : ids) {
            Clip left = detach_clip(project.clips.at(id), sources);
            Clip right = left;
            // A clip from 1000 to 5000 cut at 3000 becomes 1000 to 3000 and 3000 to 5000. Both
            // pieces carry the full text and the same style.
            manualRange(left).endMs = edit.atMs;
            manualRange(right).startMs = edit.atMs;
            left.timingGroup = leftGroup;
            right.timingGroup = rightGroup;
            // Storing the left piece over the old clip would not be enough: remove_clip is what
            // records the source identity as a tombstone. The left piece then takes over the old
            // id and the right one gets a new id.
            removeClip(id);
            putClip(id, std::move(left));
            putClip(newIdentifier(), std::move(right));
        }
    }

    // Track id to clip id over the linked clips of one clip.
    std::map<std::string, std::string> linkedByTrack(const std::string& clipId) const {
        std::map<std::string, std::string> byTrack;
        for (const std::string& id : linked_clip_ids(project, clipId))
            byTrack.insert_or_assign(project_clip(project, id).trackId, id);
        return byTrack;
    }

    // The clips of a track by resolved start, then end, then id.
    std::vector<std::string> trackListing(const std::string& trackId) const {
        std::vector<std::pair<model::TimeRange, std::string>> listing;
        for (const auto& [id, clip] : project.clips)
            if (clip.trackId == trackId)
                listing.emplace_back(clip.resolve(sources).range, id);
        // Resolved ranges are needed because a source-bound clip may take its timing from the
        // sources. The id settles ties, so clips with equal ranges have a definite order and Merge
        // gets a definite answer about which are neighbours.
        std::sort(listing.begin(), listing.end(), [](const auto& a, const auto& b) {
            return std::tie(a.first.startMs, a.first.endMs, a.second) < std::tie(b.first.startMs, b.first.endMs, b.second);
        });
        std::vector<std::string> ids;
        ids.reserve(listing.size());
        for (auto& entry : listing)
            ids.push_back(std::move(entry.second));
        return ids;
    }

    void operator()(const edits::Merge& edit) {
        if (edit.firstId == edit.secondId)
            fail("merge selection");
        const Clip& first = project_clip(project, edit.firstId);
        const Clip& second = project_clip(project, edit.secondId);
        if (first.trackId != second.trackId)
            fail("merge selection");
        const auto firstByTrack = linkedByTrack(edit.firstId);
        const auto secondByTrack = linkedByTrack(edit.secondId);
        // The four-iterator form also compares lengths, so links over tracks A and B do not match
        // links over A alone.
        if (!std::equal(firstByTrack.begin(), firstByTrack.end(), secondByTrack.begin(), secondByTrack.end(),
                        [](const auto& a, const auto& b) { return a.first == b.first; }))
            fail("merge requires matching linked tracks");

        // Filled completely before anything changes, so the listings show the tracks as they were
        // and a failure on a later track leaves the earlier ones unmerged.
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const auto& [trackId, firstId] : firstByTrack) {
            const std::string& nextId = secondByTrack.at(trackId);
            require_unlocked_track(project, project_clip(project, firstId).trackId);
            require_unlocked_track(project, project_clip(project, nextId).trackId);
            const std::vector<std::string> listing = trackListing(trackId);
            const auto at = std::find(listing.begin(), listing.end(), firstId);
            if (at == listing.end())
                fail("merge first");
            // Also refuses two clips of the same linked group: both maps are then equal, so nextId
            // is firstId, and a clip never follows itself in the listing.
            if (at + 1 == listing.end() || *(at + 1) != nextId)
                fail("merge requires adjacent clips");
            pairs.emplace_back(firstId, nextId);
        }

        std::optional<std::string> group;
        if (pairs.size() > 1)
            group = newIdentifier();
        for (const auto& [firstId, nextId] : pairs) {
            Clip merged = detach_clip(project.clips.at(firstId), sources);
            const model::Resolution next = project.clips.at(nextId).resolve(sources);
            auto& content = std::get<ManualContent>(merged.content);
            // Equal texts are kept once and empty ones add nothing: "Hi" and "Hi" give "Hi", an
            // empty text and "B" give "B", and "A" and "B" give the two on separate lines.
            if (!(next.text == content.text || next.text.empty())) {
                if (content.text.empty())
                    content.text = next.text;
                else
                    content.text += "\n" + next.text;
            }
            // The larger end is taken because the first clip may outlast the second: 1000 to 4000
            // with 2000 to 3000 stays 1000 to 4000. The start needs no such test, as the listing
            // is sorted by start. A gap between the clips is covered.
            content.range.endMs = std::max(content.range.endMs, next.range.endMs);
            merged.timingGroup = group;
            // Both clips are removed so that each source identity gets its tombstone. The merged
            // clip then takes the first clip's id, along with its track and style.
            removeClip(firstId);
            removeClip(nextId);
            putClip(firstId, std::move(merged));
        }
    }

    // --- Style edits ------------------------------------------------------------------------------------

    void operator()(const edits::SetClipStyle& edit) {
        touch(edit.id);
        Clip& clip = project_clip(project, edit.id);
        require_unlocked_track(project, clip.trackId);
        clip.style = edit.style;
    }

    // No touch is needed for a track, since InPlaceEdits saves all tracks up front.
    void operator()(const edits::SetTrackStyle& edit) { unlockedTrack(project, edit.id).style = edit.style; }

    void operator()(const edits::PatchStyle& edit) {
        if (const auto* scope = std::get_if<scopes::Clip>(&edit.scope)) {
            touch(scope->id);
            Clip& clip = project_clip(project, scope->id);
            const model::Style& trackStyle = unlockedTrack(project, clip.trackId).style;
            // Without a style of its own, the clip starts from the track's. If the patch changes
            // anything, the clip receives the full resulting style, not just the patched fields,
            // so a later SetTrackStyle leaves it alone.
            const model::Style base = clip.style ? *clip.style : trackStyle;
            model::Style patched = base;
            apply_style_patch(edit.patch, patched);
            // A patch that changes nothing leaves a clip without its own style as it is.
            if (!(patched == base))
                clip.style = std::move(patched);
            return;
        }
        std::vector<std::string> targets;
        if (const auto* scope = std::get_if<scopes::Track>(&edit.scope)) {
            require_unlocked_track(project, scope->id);
            targets.push_back(scope->id);
        } else {
            // Locked tracks and their clips are passed over without an error.
            for (const auto& [id, track] : project.tracks)
                if (!track.locked)
                    targets.push_back(id);
        }
        for (const std::string& id : targets)
            apply_style_patch(edit.patch, project.tracks.at(id).style);
        // Clips with their own style are patched along with their track, while the others simply
        // show the track's and are not touched. The binary search needs targets in ascending
        // order, so the walk over project.tracks above must go by ascending id.
        for (auto& [id, clip] : project.clips)
            if (clip.style && std::binary_search(targets.begin(), targets.end(), clip.trackId)) {
                touch(id);
                apply_style_patch(edit.patch, *clip.style);
            }
    }
};

} // namespace

std::string random_identifier() {
    std::string text = base::Uuid::random().toString();
    // The cast to unsigned char keeps tolower within its defined range where char is signed.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The bare step: it neither records touched clips nor validates, so a throw may leave the project
// partly changed. Checking the result is up to the caller.
void apply_edit(Project& project, const SourcesMap& sources, const Edit& edit, const IdentifierSource& newIdentifier) {
    std::visit(Engine{project, sources, newIdentifier, nullptr}, edit);
}

namespace {

// Applies each edit, then brings the written form up to date with the clips it touched and validates.
void applyTracked(Project& project, const SourcesMap& sources, std::size_t sourcesBytes,
                  const std::vector<Edit>& edits, const IdentifierSource& newIdentifier,
                  TouchedClips& touched, model::WrittenProject::Draft& written, Project& before) {
    // Holds the clips of the current edit only, while touched gathers those of the whole batch.
    // Engine gets both, so it can tell a clip's first touch in the batch from a later one.
    TouchedClips latest;
    for (const Edit& edit : edits) {
        latest.clear();
        try {
            std::visit(Engine{project, sources, newIdentifier, &latest, &touched, &before.clips}, edit);
        } catch (...) {
            // A failed edit may have changed some of its clips already.
            touched.merge(latest);
            throw;
        }
        // The written form is updated first because the validation below needs its new size, and
        // because a merge may move ids out of latest.
        written.update(project, latest);
        touched.merge(latest);
        // The document was valid before the batch and has changed only at the touched clips.
        project.validate_touched(before, touched, sources, written.size(), sourcesBytes);
    }
}

} // namespace

// Construct this before the first edit, as the state copied here is what roll_back returns to.
// before_.clips starts empty and fills through touch, which spares a copy of every clip. The
// project is held by reference and must outlive this object. A member added to Project also has to
// be added here, in roll_back and in same_document.
InPlaceEdits::InPlaceEdits(Project& project) : project_(project) {
    // Everything but the clips, which are saved one by one as they are touched.
    before_.format = project.format;
    before_.schemaVersion = project.schemaVersion;
    before_.minimumReaderVersion = project.minimumReaderVersion;
    before_.requiredCapabilities = project.requiredCapabilities;
    before_.projectId = project.projectId;
    before_.name = project.name;
    before_.media = project.media;
    before_.sequenceId = project.sequenceId;
    before_.tracks = project.tracks;
    before_.trackOrder = project.trackOrder;
    before_.linkTiming = project.linkTiming;
    before_.sourceTombstones = project.sourceTombstones;
    before_.metadata = project.metadata;
}

void InPlaceEdits::apply(const SourcesMap& sources, std::size_t sourcesBytes, const std::vector<Edit>& edits,
                         const IdentifierSource& newIdentifier, model::WrittenProject::Draft& written) {
    applyTracked(project_, sources, sourcesBytes, edits, newIdentifier, touched_, written, before_);
}

// Restores the project only; the Draft given to apply is not changed here. After a split of c1
// that created c2, touched_ holds both ids but before_.clips only c1, so c1 gets its old value
// back and c2 is erased.
void InPlaceEdits::roll_back() {
    for (const std::string& id : touched_) {
        const auto saved = before_.clips.find(id);
        if (saved != before_.clips.end())
            project_.clips.insert_or_assign(id, saved->second);
        else
            project_.clips.erase(id);
    }
    project_.format = before_.format;
    project_.schemaVersion = before_.schemaVersion;
    project_.minimumReaderVersion = before_.minimumReaderVersion;
    project_.requiredCapabilities = before_.requiredCapabilities;
    project_.projectId = before_.projectId;
    project_.name = before_.name;
    project_.media = before_.media;
    project_.sequenceId = before_.sequenceId;
    project_.tracks = before_.tracks;
    project_.trackOrder = before_.trackOrder;
    project_.linkTiming = before_.linkTiming;
    project_.sourceTombstones = before_.sourceTombstones;
    project_.metadata = before_.metadata;
}

// The first edit or validation that fails throws and leaves the earlier edits in place, so a
// caller that needs all or nothing must work on a copy.
void apply_edits(Project& project, const SourcesMap& sources, const std::vector<Edit>& edits,
                 const IdentifierSource& newIdentifier) {
    for (const Edit& edit : edits) {
        apply_edit(project, sources, edit, newIdentifier);
        // Every intermediate document must be valid, even when a later edit would repair it.
        project.validate(sources);
    }
}

// Correct only if touched names every clip that may differ between the two; a difference elsewhere
// goes unnoticed. The tie holds references, so comparing the other members copies nothing.
bool same_document(const Project& a, const Project& b, const TouchedClips& touched) {
    const auto members = [](const Project& p) {
        return std::tie(p.format, p.schemaVersion, p.minimumReaderVersion, p.requiredCapabilities, p.projectId, p.name,
                        p.media, p.sequenceId, p.tracks, p.trackOrder, p.linkTiming, p.sourceTombstones, p.metadata);
    };
    // Clip counts need no comparison: outside `touched` both sides hold the same clips.
    if (members(a) != members(b))
        return false;
    for (const std::string& id : touched) {
        const auto left = a.clips.find(id);
        const auto right = b.clips.find(id);
        // A clip present on one side only is a difference; one absent from both, such as a clip
        // added and removed in the same batch, is not.
        if ((left == a.clips.end()) != (right == b.clips.end()))
            return false;
        if (left != a.clips.end() && !(left->second == right->second))
            return false;
    }
    return true;
}

void require_unlocked_track(const Project& project, const std::string& trackId) {
    const auto it = project.tracks.find(trackId);
    if (it == project.tracks.end())
        fail("track missing");
    if (it->second.locked)
        throw Error::track_locked(trackId);
}

void remove_clip(Project& project, const std::string& clipId) {
    const auto it = project.clips.find(clipId);
    if (it == project.clips.end())
        fail("clip missing");
    // Read before the erase, which destroys the clip. The tombstone marks the source text as
    // removed, so it is not materialized again.
    std::optional<std::string> identity = it->second.source_identity();
    project.clips.erase(it);
    if (identity)
        project.sourceTombstones.insert(std::move(*identity));
}

// Freezes the text and range the clip resolves to now into independent content, keeping its track
// and style but no timing group. The project is not changed, so a caller that replaces the
// original must still remove it.
Clip detach_clip(const Clip& clip, const SourcesMap& sources) {
    model::Resolution resolved = clip.resolve(sources);
    return Clip{clip.trackId, ManualContent{std::move(resolved.text), resolved.range}, clip.style, std::nullopt};
}

// The result includes clipId itself and is never empty. With link timing off, or for a clip
// without a group, it is the only entry, so callers can handle linked and single clips with the
// same loop.
std::vector<std::string> linked_clip_ids(const Project& project, const std::string& clipId) {
    const Clip& clip = project_clip(project, clipId);
    if (!project.linkTiming || !clip.timingGroup)
        return {clipId};
    std::vector<std::string> ids;
    for (const auto& [id, other] : project.clips)
        if (other.timingGroup == clip.timingGroup)
            ids.push_back(id);
    return ids;
}

const Clip& project_clip(const Project& project, const std::string& clipId) {
    const auto it = project.clips.find(clipId);
    if (it == project.clips.end())
        fail("clip missing");
    return it->second;
}

Clip& project_clip(Project& project, const std::string& clipId) {
    // Casting const away is sound because the project came in as non-const; this keeps the lookup
    // and its error in one place.
    return const_cast<Clip&>(project_clip(std::as_const(project), clipId));
}

// A field absent from the patch leaves the style's value alone, so a patch with only bold set
// changes nothing else.
void apply_style_patch(const StylePatch& patch, model::Style& style) {
    if (patch.fontSize)
        style.fontSize = *patch.fontSize;
    if (patch.positionX)
        style.positionX = *patch.positionX;
    if (patch.positionY)
        style.positionY = *patch.positionY;
    if (patch.textColor)
        style.textColor = *patch.textColor;
    if (patch.outlineColor)
        style.outlineColor = *patch.outlineColor;
    if (patch.outlineWidth)
        style.outlineWidth = *patch.outlineWidth;
    if (patch.darkBackground)
        style.darkBackground = *patch.darkBackground;
    // Three cases: no value keeps the current font, a named font replaces it, and the other choice
    // clears it.
    if (patch.fontFamily) {
        if (const auto* named = std::get_if<fonts::Named>(&*patch.fontFamily))
            style.fontFamily = named->name;
        else
            style.fontFamily.reset(); // the system font
    }
    if (patch.bold)
        style.bold = *patch.bold;
}

} // namespace editor_core::command
