/*
 * Splits the editor's display into small value snapshots, each in its own ViewState, so that a
 * reader of one part can follow it apart from the others. Data enters through publish(), which
 * takes the session by const reference. The snapshots own their contents, and their defaulted
 * equality covers every member, so a member added later joins the comparison by itself.
 */
#pragma once

// The editor's display state: nine observable boxes that the edit session alone writes, each announcing a
// change only when its value really changed.

#include "app/async/ViewState.h"
#include "app/editor/StyleDraft.h"
#include "media/subtitles/SubtitleDocument.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::editor {

// Declared only, because the session's header includes this one and including it back would form a
// cycle.
class SubtitleEditSession;

// Copies five fields of a track; a change to anything else in the track leaves two of these equal.
struct EditorTrackInfo {
    std::string id;
    std::string name;
    media::SubtitleTrackRole role = media::SubtitleTrackRole::source;
    bool hidden = false;
    bool locked = false;

    static EditorTrackInfo from(const media::SubtitleTrack& track) {
        // Filled by position, so the order must match the members: swapping hidden and locked
        // would still compile.
        return {track.id, track.name, track.role, track.hidden, track.locked};
    }
    friend bool operator==(const EditorTrackInfo&, const EditorTrackInfo&) = default;
};

class SubtitleEditorState {
public:
    struct Selection {
        std::optional<media::SubtitleClip> clip;
        std::optional<EditorTrackInfo> track;
        std::optional<std::string> previous;
        std::optional<std::string> next;
        std::optional<std::string> focus;
        friend bool operator==(const Selection&, const Selection&) = default;
    };
    struct Appearance {
        media::SubtitleStyle style;
        SubtitleStyleScope scope = SubtitleStyleScope::clip;
        std::optional<std::string> trackID;
        bool locked = false;
        friend bool operator==(const Appearance&, const Appearance&) = default;
    };
    // Carries counters in place of content, so comparing costs the same for a document of any
    // size. A content change that moves neither counter goes unnoticed here.
    struct Preview {
        std::int64_t revision = 0;
        std::int64_t draftRevision = 0;
        std::optional<std::string> selectedID;
        friend bool operator==(const Preview&, const Preview&) = default;
    };
    struct Timeline {
        std::int64_t revision = 0;
        std::vector<EditorTrackInfo> tracks;
        std::optional<std::string> selectedID;
        std::optional<std::string> selectedTrackID;
        friend bool operator==(const Timeline&, const Timeline&) = default;
    };
    struct Tracks {
        std::vector<EditorTrackInfo> tracks;
        std::vector<std::int64_t> counts;
        std::optional<std::string> selectedTrackID;
        bool linked = true;
        friend bool operator==(const Tracks&, const Tracks&) = default;
    };
    // Renaming a track or replacing one clip with another leaves both counts, and so this value,
    // unchanged.
    struct Layout {
        std::int64_t trackCount = 0;
        std::int64_t clipCount = 0;
        bool locked = false;
        friend bool operator==(const Layout&, const Layout&) = default;
    };
    struct History {
        bool canUndo = false;
        bool canRedo = false;
        friend bool operator==(const History&, const History&) = default;
    };
    struct Feedback {
        std::optional<QString> error;
        std::optional<QString> notice;
        // A raised counter makes two values differ even when error and notice are the same, so a
        // repeated request is still noticed.
        std::int64_t editRequest = 0;
        friend bool operator==(const Feedback&, const Feedback&) = default;
    };

    SubtitleEditorState();
    // A copy would share the same boxes through its pointers, not own separate ones.
    SubtitleEditorState(const SubtitleEditorState&) = delete;
    SubtitleEditorState& operator=(const SubtitleEditorState&) = delete;

    // Recomputes all nine values from the session and assigns them in member order, without suspending.
    void publish(const SubtitleEditSession& session);

    // The pointers are const, so a box keeps its identity for the state's lifetime, and a holder
    // of the shared pointer can outlast the state.
    const std::shared_ptr<async::ViewState<Selection>> selection;
    const std::shared_ptr<async::ViewState<Appearance>> appearance;
    const std::shared_ptr<async::ViewState<Preview>> preview;
    const std::shared_ptr<async::ViewState<Timeline>> timeline;
    const std::shared_ptr<async::ViewState<Tracks>> tracks;
    const std::shared_ptr<async::ViewState<Layout>> layout;
    const std::shared_ptr<async::ViewState<History>> history;
    const std::shared_ptr<async::ViewState<Feedback>> feedback;
    const std::shared_ptr<async::ViewState<bool>> saving;
};

} // namespace kivo::editor
