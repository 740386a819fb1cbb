// The edit commands and the style gesture of the edit session.

#include "app/editor/SubtitleEditSession.h"

#include <app/api/UserMessage.h>

#include "app/library/KivoEditorBridge.h"

#include "base/Error.h"

#include <algorithm>

namespace kivo::editor {

namespace {

// The caller picks the id, so addClip can name the new track in a second edit of the same action
// and completions can refer to it before anything is committed.
EditorEdit newTrackEdit(const std::string& id, const QString& name) {
    EditorTrack track(name.toStdString(), std::nullopt, "custom", false, false, EditorStyle{});
    return EditorEdit("addTrack", {{"id", EditorJSON::string(id)}, {"track", EditorJSON::value(track)}});
}

EditorJSON rangeJSON(std::int64_t startMs, std::int64_t endMs) {
    return EditorJSON::object({{"startMs", EditorJSON::integer(startMs)}, {"endMs", EditorJSON::integer(endMs)}});
}

// The draft's ids are optional, and an empty one equals no string, so a clip or track draft
// without an id matches nothing.
bool draftMatches(const StyleDraft& draft, const media::SubtitleClip& clip) {
    switch (draft.scope) {
    case SubtitleStyleScope::all:
        return true;
    case SubtitleStyleScope::clip:
        return draft.clipID == clip.id;
    case SubtitleStyleScope::track:
        return draft.trackID == clip.trackID;
    }
    return false;
}

// Returns no text for a cancellation, so callers leave the error line as it is; any other
// exception becomes a message for the user.
std::optional<QString> describeError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const base::Cancelled&) {
        return std::nullopt;
    } catch (...) {
        return api::userMessage(std::current_exception());
    }
}

} // namespace

// Text goes first: if its draft cannot be committed, the result is false, the style draft stays
// open and the caller must drop its command. A style draft is queued here, ahead of the caller's
// own edit. A failure while building the style edit sets the error but does not stop the command.
bool SubtitleEditSession::settleDrafts() {
    if (!commitTextDraft())
        return false;
    commitStyleDraft();
    return true;
}

// Takes functions rather than finished edits, so an exception thrown while building one is caught
// here and shown as the session's error. The edits form a single action in one intent; if one
// fails to build, none is queued and `completed` is never called.
void SubtitleEditSession::queueEdits(const std::vector<std::function<EditorEdit()>>& edits,
                                     std::function<void(const EditorCommit&)> completed) {
    std::optional<EditorAction> action;
    try {
        std::vector<EditorEdit> built;
        built.reserve(edits.size());
        for (const auto& edit : edits)
            built.push_back(edit());
        action.emplace(EditorAction::edits(built));
    } catch (...) {
        if (auto text = describeError(std::current_exception()))
            setError(std::move(text));
        return;
    }
    // The fourth member is the style draft. It is empty here, so effectiveStyle and
    // appearanceStyle skip this intent.
    enqueue(Intent{newID(), std::move(*action), std::nullopt, std::nullopt, std::move(completed)});
}

// Counts tracks still waiting for their commit too, so two quick additions get different numbers:
// two tracks in the document and one pending give number 4.
QString SubtitleEditSession::defaultTrackName() const {
    return tr("Subtitle track %1").arg(static_cast<qlonglong>(document().tracks.size() + pendingTracks_.size() + 1));
}

// Both ids are made up front: the clip edit can then name a track that does not exist yet, and the
// completion knows which clip to select.
void SubtitleEditSession::addClip(std::int64_t atMs) {
    if (isSelectedTrackLocked())
        return;
    const bool needsTrack = !selectedTrackID_;
    const std::string trackID = selectedTrackID_.value_or(newID());
    const std::string clipID = newID();
    // Keeps the start at least 100 ms before the end of the video, and never below 0. With a
    // duration of 10000, a click at 9990 gives 9900 to 10000, and one at 3000 gives 3000 to 5000.
    // A video shorter than 100 ms gives start 0.
    const std::int64_t start = std::min(std::max<std::int64_t>(atMs, 0), std::max<std::int64_t>(durationMs_ - 100, 0));
    const std::int64_t end = std::min(start + 2000, durationMs_);
    if (!settleDrafts())
        return;
    std::vector<std::function<EditorEdit()>> edits;
    // Must come before the addClip edit, which refers to this track by id.
    if (needsTrack)
        edits.push_back([trackID, name = defaultTrackName()] { return newTrackEdit(trackID, name); });
    edits.push_back([=, text = tr("New subtitle").toStdString()] {
        return EditorEdit("addClip", {{"id", EditorJSON::string(clipID)},
                                      {"trackId", EditorJSON::string(trackID)},
                                      {"text", EditorJSON::string(text)},
                                      {"range", rangeJSON(start, end)}});
    });
    // The completion waits in the queue with its intent; a weak pointer keeps it from holding the
    // session alive and lets it do nothing once the session is gone.
    std::weak_ptr<SubtitleEditSession> weak = weak_from_this();
    queueEdits(edits, [weak, clipID, trackID](const EditorCommit&) {
        auto self = weak.lock();
        if (!self)
            return;
        self->setSelectedID(clipID);
        self->selectedTrackID_ = trackID;
        self->textFocusID_ = clipID;
        ++self->editRequest_;
        // Comes last so that what is published includes the new track, text focus and request
        // count.
        self->publishUnlessBatched();
    });
}

void SubtitleEditSession::deleteClip() {
    if (!selectedID_)
        return;
    const std::string id = *selectedID_;
    // The typed text is dropped, not committed; otherwise settleDrafts would first queue a text
    // edit for the clip about to be deleted.
    setTextDraft(std::nullopt);
    if (!settleDrafts())
        return;
    queueEdits({[id] { return EditorEdit::id("deleteClip", id); }});
}

// Completion for the duplicate commands, which do not know the new track's id in advance and read
// it from the commit's changes. A commit without changes leaves the selection alone.
std::function<void(const EditorCommit&)> SubtitleEditSession::selectCreatedTrack() {
    std::weak_ptr<SubtitleEditSession> weak = weak_from_this();
    return [weak](const EditorCommit& commit) {
        auto self = weak.lock();
        if (!self || !commit.result.changes)
            return;
        const auto& changes = *commit.result.changes;
        if (!changes.tracks.empty())
            self->selectedTrackID_ = changes.tracks.begin()->first; // the map orders ids ascending
        // Selects the track's first clip. A track that is empty, or not in the prepared lists when
        // this runs, clears the clip selection instead.
        std::optional<std::string> first;
        if (self->selectedTrackID_) {
            const auto list = self->prepared_.trackClips->find(*self->selectedTrackID_);
            if (list != self->prepared_.trackClips->end() && !list->second.empty())
                first = list->second.front();
        }
        self->setSelectedID(first);
    };
}

void SubtitleEditSession::duplicateClip() {
    if (!selectedID_)
        return;
    const std::string id = *selectedID_;
    if (!settleDrafts())
        return;
    const std::string name = defaultTrackName().toStdString();
    queueEdits({[id, name] {
                   return EditorEdit("duplicateClip",
                                     {{"id", EditorJSON::string(id)}, {"trackName", EditorJSON::string(name)}});
               }},
               selectCreatedTrack());
}

// Afterwards the selection moves to the part that begins at the split point: splitting 1000 to
// 5000 at 3000 looks for a changed clip starting at 3000.
void SubtitleEditSession::splitClip(std::int64_t atMs) {
    if (!selectedID_ || !selectedTrackID_)
        return;
    const std::string id = *selectedID_;
    const std::string trackID = *selectedTrackID_;
    if (!settleDrafts())
        return;
    std::weak_ptr<SubtitleEditSession> weak = weak_from_this();
    queueEdits({[id, atMs] {
                   return EditorEdit("split", {{"id", EditorJSON::string(id)}, {"atMs", EditorJSON::integer(atMs)}});
               }},
               [weak, trackID, atMs](const EditorCommit& commit) {
                   auto self = weak.lock();
                   if (!self)
                       return;
                   std::optional<std::string> found;
                   if (commit.result.changes) {
                       for (const auto& [clipID, clip] : commit.result.changes->clips) {
                           // The track is compared as well, so a changed clip on another track
                           // with the same start is not picked. Without a match the selection is
                           // cleared.
                           if (clip.trackId == trackID && clip.range.startMs == atMs) {
                               found = clipID;
                               break;
                           }
                       }
                   }
                   self->setSelectedID(found);
               });
}

void SubtitleEditSession::mergeWithNext() {
    if (!selectedID_)
        return;
    // Looked up before the drafts are settled, so with no next clip the command ends without
    // committing anything.
    const auto next = adjacentClip(1);
    if (!next)
        return;
    const std::string first = *selectedID_;
    const std::string second = next->id;
    if (!settleDrafts())
        return;
    queueEdits({[first, second] {
        return EditorEdit("merge", {{"firstId", EditorJSON::string(first)}, {"secondId", EditorJSON::string(second)}});
    }});
}

// Does not check the times itself. The range is built inside queueEdits, so an exception thrown
// there reaches the user as an error.
void SubtitleEditSession::trimClip(const std::string& id, std::int64_t startMs, std::int64_t endMs) {
    if (!settleDrafts())
        return;
    queueEdits({[id, startMs, endMs] { return EditorEdit::trim(id, EditorRange{startMs, endMs}); }});
}

void SubtitleEditSession::setLinkTiming(bool enabled) {
    if (!settleDrafts())
        return;
    queueEdits({[enabled] { return EditorEdit("setLinkTiming", {{"enabled", EditorJSON::boolean(enabled)}}); }});
}

void SubtitleEditSession::addTrack(std::optional<QString> name) {
    // Used in place of settleDrafts to test for invalidation between the two commits: an
    // invalidated session queues no style edit and gets no pending track.
    if (!commitTextDraft() || invalidated_)
        return;
    commitStyleDraft();
    const std::string id = newID();
    const QString trackName = name ? *name : defaultTrackName();
    media::SubtitleTrack track;
    track.id = id;
    track.name = trackName.toStdString();
    track.role = media::SubtitleTrackRole::custom;
    // Holds the track under its final id until the edit commits, so it can be selected at once and
    // counts in defaultTrackName. The completion below removes it.
    pendingTracks_.insert_or_assign(id, std::move(track));
    {
        Batch batch(*this);
        selectedTrackID_ = id;
        setSelectedID(std::nullopt);
    }
    std::weak_ptr<SubtitleEditSession> weak = weak_from_this();
    queueEdits({[id, trackName] { return newTrackEdit(id, trackName); }}, [weak, id](const EditorCommit&) {
        if (auto self = weak.lock())
            self->pendingTracks_.erase(id);
    });
}

void SubtitleEditSession::setTrackHidden(const std::string& id, bool hidden) {
    if (!settleDrafts())
        return;
    queueEdits({[id, hidden] {
        return EditorEdit("setTrackHidden", {{"id", EditorJSON::string(id)}, {"hidden", EditorJSON::boolean(hidden)}});
    }});
}

void SubtitleEditSession::setTrackLocked(const std::string& id, bool locked) {
    if (!settleDrafts())
        return;
    queueEdits({[id, locked] {
        return EditorEdit("setTrackLocked", {{"id", EditorJSON::string(id)}, {"locked", EditorJSON::boolean(locked)}});
    }});
}

// Swaps the track with the one `by` places away; it does not shift those between. For A B C D,
// moving A by 2 gives C B A D. An unknown id or a target outside the list does nothing, and leaves
// the drafts open.
void SubtitleEditSession::moveTrack(const std::string& id, int by) {
    const auto& tracks = document().tracks;
    const auto found = std::find_if(tracks.begin(), tracks.end(), [&](const auto& track) { return track.id == id; });
    if (found == tracks.end())
        return;
    const auto i = static_cast<std::int64_t>(found - tracks.begin());
    // Signed, so moving the first track up gives -1 and is rejected below instead of wrapping to a
    // huge index.
    const std::int64_t j = i + by;
    if (j < 0 || j >= static_cast<std::int64_t>(tracks.size()))
        return;
    if (!settleDrafts())
        return;
    EditorJSON::Array order;
    for (const auto& track : tracks)
        order.push_back(EditorJSON::string(track.id));
    std::swap(order[static_cast<std::size_t>(i)], order[static_cast<std::size_t>(j)]);
    queueEdits({[order] { return EditorEdit("reorderTracks", {{"order", EditorJSON::array(order)}}); }});
}

void SubtitleEditSession::deleteTrack(const std::string& id) {
    if (!settleDrafts())
        return;
    queueEdits({[id] { return EditorEdit::id("deleteTrack", id); }});
}

void SubtitleEditSession::duplicateTrack(const std::string& id) {
    if (!settleDrafts())
        return;
    const std::string name = defaultTrackName().toStdString();
    queueEdits({[id, name] {
                   return EditorEdit("duplicateTrack", {{"id", EditorJSON::string(id)}, {"name", EditorJSON::string(name)}});
               }},
               selectCreatedTrack());
}

void SubtitleEditSession::replaceSubtitles(const media::SubtitleDocument& document) {
    if (!settleDrafts())
        return;
    // The lambda copies the document, and the conversion runs inside queueEdits, where an
    // exception becomes the session's error.
    queueEdits({[document] { return library::KivoEditorBridge::replaceSubtitles(document); }});
}

// Selects the track and one of its clips active at `atMs`. If the text draft cannot be committed
// or the document has no such track, the selection stays as it was.
void SubtitleEditSession::selectTrack(const std::string& id, std::int64_t atMs) {
    if (!commitTextDraft())
        return;
    if (!trackOfDocument(id))
        return;
    Batch batch(*this);
    commitStyleDraft();
    ++selectionGeneration_;
    textFocusID_.reset();
    selectedTrackID_ = id;
    std::vector<std::string> candidates;
    // The index covers clips of more than one track, so each active cue is looked up and kept only
    // if it belongs to this one.
    for (std::size_t position : index().active(atMs)) {
        const auto& clipID = timelineCues()[position].id;
        if (auto found = clip(clipID); found && found->trackID == id)
            candidates.push_back(clipID);
    }
    std::optional<std::string> chosen;
    // A selected clip that is still a candidate stays selected even if another comes first;
    // otherwise the first candidate is taken, or none.
    if (selectedID_ && std::find(candidates.begin(), candidates.end(), *selectedID_) != candidates.end())
        chosen = selectedID_;
    else if (!candidates.empty())
        chosen = candidates.front();
    setSelectedID(chosen);
    // Reads the selection just set, so the scope is clip only when there is a clip to style.
    styleScope_ = selectedID_ ? SubtitleStyleScope::clip : SubtitleStyleScope::track;
}

// --- Style ---

void SubtitleEditSession::setStyleScope(SubtitleStyleScope scope) {
    // Must precede the change of scope: appearanceStyle applies an open gesture without checking
    // its scope, so the old draft would show under the new one.
    commitStyleDraft();
    if (scope == SubtitleStyleScope::clip && !selectedClip())
        styleScope_ = SubtitleStyleScope::track;
    else
        styleScope_ = scope;
    publishUnlessBatched();
}

void SubtitleEditSession::beginStyleGesture() {
    if (gesture_)
        return;
    if (!commitTextDraft())
        return;
    if (isSelectedTrackLocked())
        return;
    const auto base = appearanceStyle();
    // The scope and ids are fixed here, so the commit reaches the clip or track the gesture began
    // on. Both styles start equal, so a press and release without a change queues nothing.
    gesture_ = StyleDraft{styleScope_, selectedID_, selectedTrackID_, base, base};
}

// Changes the draft and the preview; the edit is queued by commitStyleDraft. Without a
// beginStyleGesture before it, it opens the gesture itself, and the caller still has to commit.
void SubtitleEditSession::updateStyle(std::optional<SubtitleStyleScope> scope,
                                      const std::function<void(media::SubtitleStyle&)>& change) {
    if (isSelectedTrackLocked())
        return;
    const SubtitleStyleScope s = scope.value_or(styleScope_);
    // A draft holds one scope, so a change for another scope first commits the open one and then
    // starts afresh.
    if (gesture_ && gesture_->scope != s)
        commitStyleDraft();
    if (!gesture_) {
        if (!commitTextDraft())
            return;
        const auto base = s == SubtitleStyleScope::clip ? effectiveStyle(selectedID_) : appearanceStyle();
        gesture_ = StyleDraft{s, selectedID_, selectedTrackID_, base, base};
    }
    change(gesture_->value);
    // If the base had this flag set, clearing it alone makes the value differ from `before`, and
    // commitStyleDraft then goes on to its test for an empty patch.
    gesture_->value.bilingual = false;
    ++previewRevision_;
    publishUnlessBatched();
}

void SubtitleEditSession::commitStyleDraft() {
    if (!gesture_)
        return;
    const StyleDraft draft = *gesture_;
    // Reset before the intent is queued, so the same draft is not applied twice, once as the
    // gesture and once as a pending intent.
    gesture_.reset();
    // For a gesture that ends without an intent: views that showed the draft still need a new
    // revision to return to the style without it.
    auto settleWithoutEdit = [this] {
        ++previewRevision_;
        publishUnlessBatched();
    };
    if (draft.before == draft.value) {
        settleWithoutEdit();
        return;
    }
    std::optional<EditorAction> action;
    try {
        EditorJSON::Object patch = stylePatch(draft.before, draft.value);
        // Nothing the editor carries changed: a patch without members would only add an empty command.
        if (patch.empty()) {
            settleWithoutEdit();
            return;
        }
        EditorJSON::Object scope;
        switch (draft.scope) {
        case SubtitleStyleScope::clip:
            if (!draft.clipID)
                return;
            scope = {{"kind", EditorJSON::string("clip")}, {"id", EditorJSON::string(*draft.clipID)}};
            break;
        case SubtitleStyleScope::track:
            if (!draft.trackID)
                return;
            scope = {{"kind", EditorJSON::string("track")}, {"id", EditorJSON::string(*draft.trackID)}};
            break;
        case SubtitleStyleScope::all:
            scope = {{"kind", EditorJSON::string("all")}};
            break;
        }
        action.emplace(EditorAction::edits(
            {EditorEdit("patchStyle", {{"scope", EditorJSON::object(scope)}, {"patch", EditorJSON::object(patch)}})}));
    } catch (...) {
        if (auto text = describeError(std::current_exception()))
            setError(std::move(text));
        return;
    }
    // The draft travels with the intent, so effectiveStyle and appearanceStyle keep showing the
    // change while the edit is pending.
    enqueue(Intent{newID(), std::move(*action), std::nullopt, draft, nullptr});
}

// Layers the style: the document's, then matching pending drafts in queue order, then the open
// gesture, so the latest change wins. With size 20 stored, 24 pending and 28 being dragged, the
// result is 28. Clips on a locked track show the stored style alone.
media::SubtitleStyle SubtitleEditSession::effectiveStyle(const std::optional<std::string>& clipID) const {
    if (clipID) {
        if (const auto found = clip(*clipID)) {
            media::SubtitleStyle style = document().style(*found);
            if (const auto track = trackOfDocument(found->trackID); track && track->locked)
                return style;
            for (const auto& intent : pending_) {
                if (intent.style && draftMatches(*intent.style, *found))
                    applyStyleDraft(*intent.style, style);
            }
            if (gesture_ && draftMatches(*gesture_, *found))
                applyStyleDraft(*gesture_, style);
            return style;
        }
    }
    // Reached with no clip id or one that is not found; drafts are not applied to this fallback.
    const auto track = selectedTrack();
    return track ? track->style : media::SubtitleStyle();
}

// The style for the current scope, used as the starting point of a gesture. Clip scope defers to
// effectiveStyle; the other scopes start from the selected track's style, or a default one without
// a track.
media::SubtitleStyle SubtitleEditSession::appearanceStyle() const {
    const auto track = selectedTrack();
    if (track && track->locked)
        return track->style;
    if (styleScope_ == SubtitleStyleScope::clip)
        return effectiveStyle(selectedID_);
    media::SubtitleStyle style = track ? track->style : media::SubtitleStyle();
    for (const auto& intent : pending_) {
        if (!intent.style)
            continue;
        const auto& draft = *intent.style;
        // Pending clip drafts are left out, since a change to one clip does not alter the style of
        // its track.
        if (draft.scope == SubtitleStyleScope::all ||
            (draft.scope == SubtitleStyleScope::track && draft.trackID == selectedTrackID_))
            applyStyleDraft(draft, style);
    }
    // Applied without comparing scope or ids, which is why setStyleScope and selectTrack commit
    // the open gesture as they switch.
    if (gesture_)
        applyStyleDraft(*gesture_, style);
    return style;
}

} // namespace kivo::editor
