/*
 * Splits one editing session into separate view states, so that a view can follow just the part it
 * draws. The constructor creates each state empty, with saving at false. publish then reads the
 * session and its document and sets the states in turn, from the selection to the saving flag. If
 * a reader runs in between, the later states still hold their old values.
 */
#include "app/editor/SubtitleEditorState.h"

#include "app/editor/SubtitleEditSession.h"

namespace kivo::editor {

SubtitleEditorState::SubtitleEditorState()
    : selection(async::ViewState<Selection>::create({})), appearance(async::ViewState<Appearance>::create({})),
      preview(async::ViewState<Preview>::create({})), timeline(async::ViewState<Timeline>::create({})),
      tracks(async::ViewState<Tracks>::create({})), layout(async::ViewState<Layout>::create({})),
      history(async::ViewState<History>::create({})), feedback(async::ViewState<Feedback>::create({})),
      saving(async::ViewState<bool>::create(false)) {}

void SubtitleEditorState::publish(const SubtitleEditSession& session) {
    const auto& document = session.document();
    std::vector<EditorTrackInfo> rows;
    rows.reserve(document.tracks.size());
    for (const auto& track : document.tracks)
        rows.push_back(EditorTrackInfo::from(track));

    // The clip in Selection travels without its own style; the style to show is published through
    // Appearance.
    auto clip = session.selectedClip();
    if (clip)
        clip->style.reset();
    const auto track = session.selectedTrack();
    const auto previous = session.adjacentClip(-1);
    const auto next = session.adjacentClip(1);
    const bool locked = session.isSelectedTrackLocked();

    selection->setValue(Selection{std::move(clip), track ? std::optional(EditorTrackInfo::from(*track)) : std::nullopt,
                                  previous ? std::optional(previous->id) : std::nullopt,
                                  next ? std::optional(next->id) : std::nullopt, session.textFocusID()});
    appearance->setValue(Appearance{session.appearanceStyle(), session.styleScope(), session.selectedTrackID(), locked});
    preview->setValue(Preview{session.revision(), session.previewRevision(), session.selectedID()});
    timeline->setValue(Timeline{session.timelineRevision(), rows, session.selectedID(), session.selectedTrackID()});
    // counts runs parallel to rows: counts[i] belongs to the track in rows[i], so both must keep
    // the same order.
    std::vector<std::int64_t> counts;
    counts.reserve(rows.size());
    for (const auto& row : rows)
        counts.push_back(session.clipCount(row.id));
    // Taken before rows is moved into Tracks, after which its size can't be relied on for Layout.
    // Timeline above gets a copy for the same reason.
    const auto trackCount = static_cast<std::int64_t>(rows.size());
    tracks->setValue(Tracks{std::move(rows), std::move(counts), session.selectedTrackID(), document.linkTiming});
    layout->setValue(Layout{trackCount, static_cast<std::int64_t>(document.clips.size()), locked});
    history->setValue(History{session.canUndo(), session.canRedo()});
    feedback->setValue(Feedback{session.error(), session.notice(), session.editRequest()});
    saving->setValue(session.saving());
}

} // namespace kivo::editor
