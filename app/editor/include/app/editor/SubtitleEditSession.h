#pragma once

// The object through which the subtitle editor changes one project's subtitles. Every change is an editor
// command queued as an Intent and sent, one at a time, through the library to the project's editor store;
// the confirmed document follows the project record the library publishes afterwards. Main thread only.
// Held by shared_ptr: the queue runner and a running refresh keep it alive until they end, while the
// preview timer, the channel subscription and command completions only refer to it weakly.

#include "app/async/Clock.h"
#include "app/async/TaskHandle.h"
#include "app/editor-kit/EditorPresentation.h"
#include "app/editor-kit/EditorRequest.h"
#include "app/editor-kit/EditorStore.h"
#include "app/editor/EditSessionLibrary.h"
#include "app/editor/PreparedSubtitleState.h"
#include "app/editor/StyleDraft.h"
#include "app/editor/SubtitleEditorState.h"
#include "media/subtitles/SubtitleDocument.h"

#include "base/Uuid.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kivo::editor {

// One queued editor command.
struct Intent {
    std::string id; // upper-case UUID text; the command id the store knows a resend by
    EditorAction action;
    std::optional<std::pair<std::string, std::string>> text; // (clip id, text) shown while queued
    std::optional<StyleDraft> style;                         // overlaid while queued
    std::function<void(const EditorCommit&)> completed;      // after the commit, on the main thread
};

class SubtitleEditSession : public QObject, public std::enable_shared_from_this<SubtitleEditSession> {
    Q_OBJECT

public:
    // Opens a session, or fails; nothing stays acquired after a failure. `clock` (the steady clock when
    // null) times the text draft's preview and must outlive the session.
    static QCoro::Task<std::shared_ptr<SubtitleEditSession>> open(base::Uuid projectID,
                                                                 std::shared_ptr<EditSessionLibrary> library,
                                                                 async::Clock* clock = nullptr);
    ~SubtitleEditSession() override;

    // New command and object ids: random UUIDs in upper-case text.
    static std::string newID();

    // --- State ---
    const media::SubtitleDocument& document() const { return *prepared_.document; }
    const std::optional<std::string>& selectedID() const { return selectedID_; }
    const std::optional<std::string>& selectedTrackID() const { return selectedTrackID_; }
    std::int64_t revision() const { return revision_; }
    std::int64_t previewRevision() const { return previewRevision_; }
    std::int64_t timelineRevision() const { return timelineRevision_; }
    bool canUndo() const { return canUndo_; }
    bool canRedo() const { return canRedo_; }
    bool saving() const { return saving_; }
    const std::optional<QString>& error() const { return error_; }
    void setError(std::optional<QString> error);
    const std::optional<QString>& notice() const { return notice_; }
    void setNotice(std::optional<QString> notice);
    SubtitleStyleScope styleScope() const { return styleScope_; }
    std::int64_t editRequest() const { return editRequest_; }
    const std::optional<std::string>& textFocusID() const { return textFocusID_; }
    SubtitleEditorState& presentation() const { return *presentation_; }
    const base::Uuid& projectID() const { return projectID_; }
    std::int64_t durationMs() const { return durationMs_; }
    const std::string& owner() const { return owner_; }
    const std::optional<std::string>& confirmedRevision() const { return confirmedRevision_; }
    const PreparedSubtitleState& prepared() const { return prepared_; }
    const std::vector<media::SubtitleCue>& timelineCues() const { return *prepared_.cues; }
    const media::SubtitleIntervalIndex& index() const { return *prepared_.index; }
    bool failed() const { return failed_; }
    bool invalidated() const { return invalidated_; }
    bool localMutation() const { return localMutation_; }
    std::int64_t selectionGeneration() const { return selectionGeneration_; }
    const std::vector<Intent>& pending() const { return pending_; }
    const std::map<std::string, media::SubtitleTrack>& pendingTracks() const { return pendingTracks_; }
    const std::map<std::string, std::string>& pendingText() const { return pendingText_; }
    const std::optional<StyleDraft>& gesture() const { return gesture_; }
    const std::optional<media::SubtitleClip>& textDraft() const { return textDraft_; }
    bool isBusy() const { return !pending_.empty() || textDraft_.has_value() || gesture_.has_value(); }

    // --- Queue ---
    void enqueue(Intent intent);
    void undo();
    void redo();
    // Settles the drafts, restarts a stopped queue, waits until it drained and the session caught up with
    // the library; true when everything reached the editor.
    QCoro::Task<bool> flush();

    // --- Selection batches: publishing waits for the outermost end ---
    void beginSelectionBatch() { ++selectionBatchDepth_; }
    void endSelectionBatch();

    // --- Refresh, selection and lookups ---
    QCoro::Task<void> refreshFromLibrary();
    void select(std::optional<std::string> id);
    std::optional<media::SubtitleClip> clip(const std::string& id) const;
    std::optional<media::SubtitleClip> selectedClip() const;
    std::optional<media::SubtitleTrack> selectedTrack() const;
    bool isSelectedTrackLocked() const;
    bool containsClip(const std::string& id) const;
    std::int64_t clipCount(const std::string& trackID) const;
    std::optional<media::SubtitleClip> adjacentClip(int offset) const;

    // --- Text draft ---
    // Stores the draft and restarts the 100 ms preview timer; publishes only when the timer fires.
    void setTextDraft(std::optional<media::SubtitleClip> draft);
    bool commitTextDraft();

    // --- Edit commands ---
    void addClip(std::int64_t atMs);
    void deleteClip();
    void duplicateClip();
    void splitClip(std::int64_t atMs);
    void mergeWithNext();
    void trimClip(const std::string& id, std::int64_t startMs, std::int64_t endMs);
    void setLinkTiming(bool enabled);
    void addTrack(std::optional<QString> name = std::nullopt);
    void setTrackHidden(const std::string& id, bool hidden);
    void setTrackLocked(const std::string& id, bool locked);
    void moveTrack(const std::string& id, int by);
    void deleteTrack(const std::string& id);
    void duplicateTrack(const std::string& id);
    void replaceSubtitles(const media::SubtitleDocument& document);
    void selectTrack(const std::string& id, std::int64_t atMs);
    QString defaultTrackName() const;

    // --- Style ---
    void setStyleScope(SubtitleStyleScope scope);
    void beginStyleGesture();
    void updateStyle(std::optional<SubtitleStyleScope> scope, const std::function<void(media::SubtitleStyle&)>& change);
    void commitStyleDraft();
    media::SubtitleStyle effectiveStyle(const std::optional<std::string>& clipID) const;
    media::SubtitleStyle appearanceStyle() const;

private:
    struct Token {};

public:
    SubtitleEditSession(Token, base::Uuid projectID, std::shared_ptr<EditSessionLibrary> library, async::Clock& clock);

private:
    // Groups changes into one publication at the outermost end.
    class Batch {
    public:
        explicit Batch(SubtitleEditSession& session) : session_(session) { session_.beginSelectionBatch(); }
        ~Batch() { session_.endSelectionBatch(); }
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        SubtitleEditSession& session_;
    };

    void publish();
    void publishUnlessBatched();
    void setSelectedID(std::optional<std::string> id);
    void setStyleScopeValue(SubtitleStyleScope scope);
    void projectChanged(const library::ProjectChannel::Value& record);
    void invalidate();
    void rebuildPendingText();
    void startRunner();
    void finishRunner();
    static QCoro::Task<void> runLoop(std::shared_ptr<SubtitleEditSession> self);
    static QCoro::Task<void> refreshTask(std::shared_ptr<SubtitleEditSession> self);
    // The three re-checks after an await of a refresh: still valid, same context, record still at `target`.
    enum class RefreshCheck { stop, retarget, go };
    RefreshCheck recheck(const std::optional<std::string>& target) const;
    void applyPrepared(PreparedSubtitleState state, const std::optional<std::string>& target,
                       const std::optional<media::SubtitleClip>& previousSelection, const EditorHistory& history);
    // Builds and queues one command after the common checks; false when a draft refused.
    bool settleDrafts();
    void queueEdits(const std::vector<std::function<EditorEdit()>>& edits,
                    std::function<void(const EditorCommit&)> completed = nullptr);
    void reportFailure(std::exception_ptr error);
    std::optional<media::SubtitleTrack> trackOfDocument(const std::string& id) const;
    std::function<void(const EditorCommit&)> selectCreatedTrack();

    std::shared_ptr<SubtitleEditorState> presentation_;
    base::Uuid projectID_;
    std::shared_ptr<EditSessionLibrary> library_;
    async::Clock& clock_;
    std::int64_t durationMs_ = 0;
    std::string owner_;
    base::Uuid contextID_;
    std::shared_ptr<library::EditorProjectLease> projectLease_;
    std::shared_ptr<EditorPermit> permit_;
    std::optional<std::string> confirmedRevision_;
    PreparedSubtitleState prepared_;
    // The undo and redo flags at the revision of the last command this session ran: a refresh to that
    // revision needs not ask the store for them.
    std::optional<std::pair<std::string, EditorHistory>> committedHistory_;

    std::optional<std::string> selectedID_;
    std::optional<std::string> selectedTrackID_;
    std::int64_t revision_ = 0;
    std::int64_t previewRevision_ = 0;
    std::int64_t timelineRevision_ = 0;
    bool canUndo_ = false;
    bool canRedo_ = false;
    bool saving_ = false;
    std::optional<QString> error_;
    std::optional<QString> notice_;
    SubtitleStyleScope styleScope_ = SubtitleStyleScope::track;
    std::int64_t editRequest_ = 0;
    std::optional<std::string> textFocusID_;

    async::TaskHandle<void> runner_;
    async::TaskHandle<void> refresh_;
    std::unique_ptr<async::Clock::Timer> draftPreview_;
    std::shared_ptr<library::ProjectChannel> channel_;
    library::ProjectChannel::Subscription subscription_;
    bool failed_ = false;
    bool invalidated_ = false;
    bool localMutation_ = false;
    std::int64_t selectionGeneration_ = 0;
    std::int64_t selectionBatchDepth_ = 0;
    std::vector<Intent> pending_;
    std::map<std::string, media::SubtitleTrack> pendingTracks_;
    std::map<std::string, std::string> pendingText_;
    std::optional<StyleDraft> gesture_;
    std::optional<media::SubtitleClip> textDraft_;
};

} // namespace kivo::editor
