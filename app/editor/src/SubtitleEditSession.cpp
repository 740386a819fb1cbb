/*
 * Runs the editing session of one project: it opens the project, queues commands and keeps a
 * prepared document in step with the library. A single runner sends the queued commands one at a
 * time and refreshes after each commit; a refresh prepares the library's document and applies it
 * only if the project's revision has not moved meanwhile. Typed text starts as a draft, becomes a
 * queued command, and is laid over the document until that command leaves the queue. Batches hold
 * back publishing so that several changes reach the presentation together. Once invalidated, the
 * session takes no more commands.
 */
#include "app/editor/SubtitleEditSession.h"

#include "app/api/KivoFailure.h"
#include <app/api/UserMessage.h>
#include "app/async/Hops.h"
#include "app/editor-kit/NativeBindings.h"
#include "app/library/KivoEditorBridge.h"

#include "base/Error.h"

#include <diagnostics/Diagnostics.h>

#include <QThreadPool>

#include <algorithm>
#include <chrono>
#include <utility>

namespace kivo::editor {

namespace {

using library::KivoEditorBridge::userFailure;

// The text a user sees for an error; none for a cancellation, which is never shown.
std::optional<QString> describe(const std::exception_ptr& error) {
    if (!error)
        return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const base::Cancelled&) {
        return std::nullopt;
    } catch (const api::KivoFailure& failure) {
        return failure.userMessage();
    } catch (const library::EditorUserFailure& failure) {
        return failure.message();
    } catch (...) {
        return api::userMessage(std::current_exception());
    }
}

// The error must not be null here, unlike in describe(). No value means a failure from outside the
// editor, which the queue treats as a reason to stop rather than to drop the command.
std::optional<std::string> editorCode(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const EditorError& failure) {
        return failure.code();
    } catch (...) {
        return std::nullopt;
    }
}

std::string codeOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const base::Error& failure) {
        return failure.code();
    } catch (...) {
        return "unknown";
    }
}

// Codes with which a command can never succeed: the intent is dropped and the queue goes on. The last two
// would otherwise stop the queue on a failure that repeats on every resend.
bool dropsIntent(const std::string& code) {
    return code == "track_locked" || code == "empty_history" || code == "history_conflict" ||
           code == "invalid_project" || code == "resource_limit" || code == "command_id_conflict";
}

} // namespace

// The prepared state is still empty here. open() has to fill it before any lookup, because clip()
// and its neighbours dereference the maps unchecked.
SubtitleEditSession::SubtitleEditSession(Token, base::Uuid projectID, std::shared_ptr<EditSessionLibrary> library,
                                         async::Clock& clock)
    : presentation_(std::make_shared<SubtitleEditorState>()), projectID_(projectID), library_(std::move(library)),
      clock_(clock), permit_(std::make_shared<EditorPermit>()) {}

// The permit is shared with commands already handed to the library, so it is invalidated before
// the tasks are cancelled, and the lease on the project is given up last.
SubtitleEditSession::~SubtitleEditSession() {
    permit_->invalidate();
    runner_.cancel();
    refresh_.cancel();
    draftPreview_.reset();
    subscription_.cancel();
    projectLease_.reset();
}

// A command keeps this ID while it waits in the queue, so a resend after a failure carries the
// same one.
std::string SubtitleEditSession::newID() {
    return QString::fromStdString(base::Uuid::random().toString()).toUpper().toStdString();
}

// Returns a session that is completely filled and subscribed, or throws. State is written to it
// only after the last suspension, once the account and project have been checked again.
QCoro::Task<std::shared_ptr<SubtitleEditSession>> SubtitleEditSession::open(base::Uuid projectID,
                                                                           std::shared_ptr<EditSessionLibrary> library,
                                                                           async::Clock* clock) {
    auto session = std::make_shared<SubtitleEditSession>(Token{}, projectID, library,
                                                         clock ? *clock : async::Clock::steady());
    // From here on, a failure drops `session`, whose destructor releases the lease and the permit.
    session->projectLease_ = library->lease(projectID);
    // Remembered so that a change of context during the awaits below can be noticed.
    const base::Uuid context = library->contextID();
    co_await library->refreshFromEditor(projectID);
    if (!library->project(projectID))
        throw api::KivoFailure("account_changed");
    const EditorPresentation presentation = co_await library->storeState(projectID);
    auto build = [presentation] {
        auto document = std::make_shared<const media::SubtitleDocument>(
            library::KivoEditorBridge::subtitleDocument(presentation));
        return prepareSubtitleState(std::move(document), nullptr);
    };
    PreparedSubtitleState prepared = co_await async::onPool(build);

    // Looked up again because the library may have changed while this was suspended; a record from
    // before could be gone or belong to another owner.
    const library::LocalProject* record = library->project(projectID);
    const auto owner = library->owner();
    if (library->contextID() != context || !owner || !record || *owner != record->owner)
        throw base::Cancelled();

    auto& s = *session;
    s.durationMs_ = record->durationMs;
    s.owner_ = record->owner;
    s.contextID_ = context;
    s.confirmedRevision_ = presentation.revision;
    s.prepared_ = std::move(prepared);
    s.canUndo_ = presentation.canUndo;
    s.canRedo_ = presentation.canRedo;

    const auto& document = s.document();
    // The first clip on a visible track is selected; clips whose track is hidden or not in the
    // document are passed over. If none is left, the first track is selected without a clip.
    for (const auto& clip : document.clips) {
        auto track = s.trackOfDocument(clip.trackID);
        if (track && !track->hidden) {
            s.selectedID_ = clip.id;
            s.selectedTrackID_ = clip.trackID;
            break;
        }
    }
    if (!s.selectedID_ && !document.tracks.empty())
        s.selectedTrackID_ = document.tracks.front().id;
    s.styleScope_ = s.selectedID_ ? SubtitleStyleScope::clip : SubtitleStyleScope::track;

    s.channel_ = library->channel(projectID);
    // A strong reference held by the subscription, which the session itself owns, would keep the
    // session alive for good.
    std::weak_ptr<SubtitleEditSession> weak = session;
    s.subscription_ = s.channel_->subscribe([weak](const library::ProjectChannel::Value& value) {
        if (auto self = weak.lock())
            self->projectChanged(value);
    });
    s.publish();
    co_return session;
}

// --- Publishing ---

void SubtitleEditSession::publish() {
    presentation_->publish(*this);
}

// Batches nest: from depth 2 the first end only lowers the count to 1, the second reaches 0 and
// publishes. An end without an open batch does nothing.
void SubtitleEditSession::endSelectionBatch() {
    if (selectionBatchDepth_ > 0 && --selectionBatchDepth_ == 0)
        publish();
}

void SubtitleEditSession::publishUnlessBatched() {
    if (selectionBatchDepth_ == 0)
        publish();
}

void SubtitleEditSession::setError(std::optional<QString> error) {
    error_ = std::move(error);
    publishUnlessBatched();
}

void SubtitleEditSession::setNotice(std::optional<QString> notice) {
    notice_ = std::move(notice);
    publishUnlessBatched();
}

void SubtitleEditSession::setStyleScopeValue(SubtitleStyleScope scope) {
    styleScope_ = scope;
    publishUnlessBatched();
}

// The style scope follows the selection only when the clip really changes, so setting the same ID
// again keeps the scope chosen for it.
void SubtitleEditSession::setSelectedID(std::optional<std::string> id) {
    const bool changed = id != selectedID_;
    selectedID_ = std::move(id);
    if (changed)
        setStyleScopeValue(selectedID_ ? SubtitleStyleScope::clip : SubtitleStyleScope::track);
    publishUnlessBatched();
}

// --- Project changes ---

void SubtitleEditSession::projectChanged(const library::ProjectChannel::Value& record) {
    // A missing record, another owner or another context ends the session instead of refreshing
    // it.
    if (!record || record->owner != owner_ || library_->contextID() != contextID_) {
        invalidate();
        return;
    }
    // While a command of this session is running, the runner does the refresh itself after the
    // commit, so a second one here would be wasted.
    if (localMutation_ || record->coreRevision == confirmedRevision_)
        return;
    // Only the refresh for the newest notification is kept.
    refresh_.cancel();
    auto self = shared_from_this();
    refresh_ = async::TaskHandle<void>::start([self] { return refreshTask(self); });
}

// The shared pointer is a parameter, so it lives in the coroutine frame and keeps the session
// alive until the refresh ends.
QCoro::Task<void> SubtitleEditSession::refreshTask(std::shared_ptr<SubtitleEditSession> self) {
    co_await self->refreshFromLibrary();
}

// Queued commands stay in the list but are no longer sent, since enqueue(), startRunner() and the
// run loop all check the flag.
void SubtitleEditSession::invalidate() {
    invalidated_ = true;
    permit_->invalidate();
    refresh_.cancel();
    draftPreview_.reset();
}

// --- Queue ---

void SubtitleEditSession::enqueue(Intent intent) {
    if (invalidated_)
        return;
    pending_.push_back(std::move(intent));
    rebuildPendingText();
    startRunner();
    publishUnlessBatched();
}

// Later commands win: with "a" and then "ab" queued for one clip, "ab" is shown, and it still is
// after the first has left the queue.
void SubtitleEditSession::rebuildPendingText() {
    pendingText_.clear();
    for (const auto& intent : pending_) {
        if (intent.text)
            pendingText_.insert_or_assign(intent.text->first, intent.text->second);
    }
    ++previewRevision_;
}

void SubtitleEditSession::startRunner() {
    // At most one runner exists, which keeps commands in order. After a failure the queue stays
    // stopped, even for new commands, until flush() clears the flag.
    if (runner_.isValid() || pending_.empty() || failed_ || invalidated_)
        return;
    saving_ = true;
    publishUnlessBatched();
    std::weak_ptr<SubtitleEditSession> weak = weak_from_this();
    runner_ = async::TaskHandle<void>::start([weak]() -> QCoro::Task<void> {
        // Weak until the task starts, then strong until the loop ends.
        return runLoop(weak.lock());
    });
}

// Resetting the handle is what lets startRunner() start again, so each exit of the loop with a
// live session goes through here or the session would seem to be saving forever.
void SubtitleEditSession::finishRunner() {
    runner_ = {};
    saving_ = false;
    localMutation_ = false;
    publishUnlessBatched();
}

// A cancellation sets no error text but is still logged. The log entry carries the error's code in
// place of its message.
void SubtitleEditSession::reportFailure(std::exception_ptr error) {
    if (auto text = describe(userFailure(error)))
        setError(std::move(text));
    const base::Error logged(codeOf(error), codeOf(error));
    LUMORA_FAILURE(diagnostics::DiagnosticCategory::storage, "editor.command_failed", logged,
                   "Kivo/SubtitleEditSession");
}

// The head stays in the queue while it is being sent, so its text remains visible through
// pendingText_. It is removed on a commit or on a code that can never succeed; any other failure
// leaves it there and ends the loop. The session is null if it was destroyed before the task
// started.
QCoro::Task<void> SubtitleEditSession::runLoop(std::shared_ptr<SubtitleEditSession> self) {
    if (!self)
        co_return;
    while (true) {
        if (self->pending_.empty() || self->invalidated_) {
            self->finishRunner();
            co_return;
        }
        // Copied, because commands added during the await may move the queue's elements.
        const Intent intent = self->pending_.front();
        self->localMutation_ = true;
        // Lets the code after the await see whether the user has selected something else.
        const std::int64_t generation = self->selectionGeneration_;
        std::optional<EditorCommit> commit;
        // A coroutine cannot await inside a catch block, so the exception is carried out and
        // handled below.
        std::exception_ptr failure;
        try {
            commit.emplace(co_await self->library_->performEdit(self->projectID_, intent.id, intent.action,
                                                                self->permit_));
        } catch (...) {
            failure = std::current_exception();
        }
        auto removeHead = [&] {
            if (!self->pending_.empty() && self->pending_.front().id == intent.id)
                self->pending_.erase(self->pending_.begin());
            self->rebuildPendingText();
        };
        if (commit) {
            removeHead();
            // A command that ran (rather than being answered from an earlier receipt) tells the history at
            // its revision.
            if (commit->result.changes) {
                const auto& receipt = commit->result.receipt;
                self->committedHistory_.emplace(receipt.revision,
                                                EditorHistory{receipt.canUndo, receipt.canRedo});
            }
            // Refreshed before the completion runs, so that the completion finds the committed
            // document. If the selection generation went from 4 to 5 meanwhile, the completion is
            // skipped and does not override the user's newer choice.
            co_await self->refreshFromLibrary();
            if (generation == self->selectionGeneration_ && intent.completed) {
                Batch batch(*self);
                intent.completed(*commit);
            }
            // The commit shares the store's presentation, which holds every clip: should the store have let
            // go of it, it is freed on a worker, like a replaced state.
            if (commit->presentation.use_count() == 1)
                QThreadPool::globalInstance()->start(
                    [retired = std::move(*commit)]() mutable { retired = EditorCommit(); });
            commit.reset();
            continue;
        }
        self->reportFailure(failure);
        const auto code = editorCode(failure);
        if (code && dropsIntent(*code)) {
            removeHead();
            if (self->pending_.empty())
                self->pendingTracks_.clear();
            // The editing limit refuses a text the user typed: it goes back into the clip editor as the draft
            // (unless newer typing is there already), beside the error that says why it was not applied.
            if (*code == "resource_limit" && intent.text && !self->textDraft_) {
                // By now the refused command is out of the queue, so the clip comes back without
                // its text, which is put in by hand. If the clip no longer exists there is nothing
                // to attach the draft to.
                if (auto clip = self->clip(intent.text->first)) {
                    clip->text = intent.text->second;
                    self->setTextDraft(std::move(clip));
                }
            }
            if (*code == "command_id_conflict")
                co_await self->refreshFromLibrary();
            continue;
        }
        // The command stays at the head with its ID, ready for flush() to send it again.
        self->failed_ = true;
        self->finishRunner();
        co_return;
    }
}

// Sends everything outstanding and tells whether all of it arrived. Drafts are turned into
// commands first, a stopped queue is started again, and the answer is read only after the runner
// has ended and the document is refreshed. A draft that cannot be committed gives false at once,
// with nothing sent.
QCoro::Task<bool> SubtitleEditSession::flush() {
    auto self = shared_from_this();
    const auto owner = library_->owner();
    if (invalidated_ || library_->contextID() != contextID_ || !owner || *owner != owner_)
        co_return false;
    if (!commitTextDraft())
        co_return false;
    commitStyleDraft();
    failed_ = false;
    startRunner();
    if (runner_.isValid()) {
        // The awaitable is taken out first, because finishRunner() replaces runner_ while this
        // waits on it.
        auto finished = runner_.finished();
        co_await std::move(finished);
    }
    co_await refreshFromLibrary();
    // A draft left now (a text the editing limit refused) did not reach the editor.
    co_return pending_.empty() && !textDraft_ && !failed_ && library_->contextID() == contextID_ && !invalidated_;
}

// Drafts go into the queue ahead of the undo, so typing not yet sent is what gets undone. If the
// text draft cannot be committed, no undo is queued and the draft stays.
void SubtitleEditSession::undo() {
    if (!commitTextDraft())
        return;
    commitStyleDraft();
    enqueue(Intent{newID(), EditorAction::undo(), std::nullopt, std::nullopt, nullptr});
}

void SubtitleEditSession::redo() {
    if (!commitTextDraft())
        return;
    commitStyleDraft();
    enqueue(Intent{newID(), EditorAction::redo(), std::nullopt, std::nullopt, nullptr});
}

// --- Refresh ---

SubtitleEditSession::RefreshCheck SubtitleEditSession::recheck(const std::optional<std::string>& target) const {
    // Asked after each suspension of a refresh: stop when the session no longer applies, retarget
    // when the project has moved to another revision, go when the prepared work still fits.
    if (invalidated_ || library_->contextID() != contextID_)
        return RefreshCheck::stop;
    const auto* record = library_->project(projectID_);
    const std::optional<std::string> now = record ? record->coreRevision : std::nullopt;
    return now == target ? RefreshCheck::go : RefreshCheck::retarget;
}

// Loops until the confirmed revision matches the library's. If the record moves from r5 to r6
// while r5 is being prepared, that work is thrown away and r6 is prepared; after an apply, another
// round looks for anything newer.
QCoro::Task<void> SubtitleEditSession::refreshFromLibrary() {
    auto self = shared_from_this();
    while (true) {
        if (invalidated_ || library_->contextID() != contextID_)
            co_return;
        const auto* record = library_->project(projectID_);
        if (!record || record->owner != owner_ || !record->subtitleDocument ||
            record->coreRevision == confirmedRevision_)
            co_return;
        const std::optional<std::string> target = record->coreRevision;
        // Taken before the document is replaced, since applyPrepared() needs the old clip's time
        // to find a successor.
        const std::optional<media::SubtitleClip> remembered = selectedClip();

        // The record's own document, shared rather than copied. The preparation's hold on the current state
        // ends with it (the work is destroyed before this resumes), so that new texts can go into its cues.
        std::shared_ptr<const media::SubtitleDocument> document = record->subtitleDocument.shared();
        std::optional<PreparedSubtitleState> state;
        std::exception_ptr failure;
        // A document the library made from the current one at a few known clips is prepared here at once;
        // any other is compared clip by clip on a worker.
        if (prepared_.document && document != prepared_.document) {
            // With more clips than this, or when the short preparation declines, state stays empty
            // and the worker does the full comparison.
            constexpr std::size_t few = 1000;
            const auto changed = library_->changedClips(projectID_, *prepared_.document, *document);
            if (changed && changed->size() <= few)
                state = prepareChangedClips(document, prepared_, *changed);
        }
        if (!state) {
            // The copy shares the current parts, so the worker reads an unchanging state even if
            // prepared_ is replaced meanwhile. Texts are deferred and patched in applyPrepared().
            auto build = [document, previous = prepared_] {
                return prepareSubtitleState(document, &previous, true);
            };
            try {
                state.emplace(co_await async::onPool(std::move(build)));
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (failure) {
            if (auto text = describe(failure))
                setError(std::move(text));
            co_return;
        }
        if (auto check = recheck(target); check != RefreshCheck::go) {
            if (check == RefreshCheck::stop)
                co_return;
            continue;
        }
        std::optional<EditorHistory> history;
        // The receipt of the last command that ran already holds the undo and redo flags for its
        // own revision; for any other revision the store has to be asked.
        if (committedHistory_ && target == committedHistory_->first) {
            history = committedHistory_->second;
        } else {
            try {
                history.emplace(co_await library_->storeHistory(projectID_));
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (failure) {
            if (auto text = describe(failure))
                setError(std::move(text));
            co_return;
        }
        // Asking for the history may have suspended again. No await lies between this check and
        // the apply, so what is applied belongs to the target revision.
        if (auto check = recheck(target); check != RefreshCheck::go) {
            if (check == RefreshCheck::stop)
                co_return;
            continue;
        }
        applyPrepared(std::move(*state), target, remembered, *history);
    }
}

// Swaps in the new state and then repairs what referred to the old one: track, clip, style scope
// and text draft. The batch makes all of it appear as one change.
void SubtitleEditSession::applyPrepared(PreparedSubtitleState state, const std::optional<std::string>& target,
                                        const std::optional<media::SubtitleClip>& previousSelection,
                                        const EditorHistory& history) {
    Batch batch(*this);
    const bool contentChanged = state.contentChanged;
    PreparedSubtitleState retired = std::exchange(prepared_, std::move(state));
    // Cues kept from the state replaced take the changed texts, in place once that state lets go of them.
    if (retired.cues == prepared_.cues)
        retired.cues.reset();
    settleCueTexts(prepared_);
    // The state replaced may hold the last references to a large document and its cues: they are freed on
    // a worker, so the main thread does not spend milliseconds releasing memory.
    QThreadPool::globalInstance()->start(
        [retired = std::move(retired)]() mutable { retired = PreparedSubtitleState(); });
    // The timeline revision moves only when clips changed in id, time, track or text, while
    // revision_ counts every applied document.
    if (contentChanged)
        ++timelineRevision_;
    confirmedRevision_ = target;
    ++revision_;

    const auto& document = this->document();
    // A selected track missing from the document falls back to the first one, unless it is still
    // waiting in pendingTracks_.
    if (selectedTrackID_ && !pendingTracks_.contains(*selectedTrackID_) && !trackOfDocument(*selectedTrackID_))
        selectedTrackID_ = document.tracks.empty() ? std::nullopt : std::optional(document.tracks.front().id);

    if (!(selectedID_ && containsClip(*selectedID_))) {
        std::optional<std::string> replacement;
        if (previousSelection && selectedTrackID_) {
            // Looks for a clip on the selected track that covers the old clip's start. If a clip
            // starting at 2000 ms vanished and one from 1000 to 5000 ms is there now, that one is
            // selected; if none covers it, the selection is cleared.
            for (std::size_t position : index().active(previousSelection->startMs)) {
                const auto candidate = clip(timelineCues()[position].id);
                if (candidate && candidate->trackID == *selectedTrackID_) {
                    replacement = candidate->id;
                    break;
                }
            }
        }
        setSelectedID(replacement);
    }
    // Needed even if the selection did not change just now, because setSelectedID() adjusts the
    // scope only on a change.
    if (!selectedID_ && styleScope_ == SubtitleStyleScope::clip)
        setStyleScopeValue(SubtitleStyleScope::track);
    canUndo_ = history.canUndo;
    canRedo_ = history.canRedo;

    // A draft whose clip is gone could never be committed, and would block every command and selection.
    if (textDraft_ && !containsClip(textDraft_->id))
        setTextDraft(std::nullopt);
}

// --- Selection and lookups ---

void SubtitleEditSession::select(std::optional<std::string> id) {
    // An unknown clip or the current one changes nothing. The text draft is committed while the
    // old selection still stands, because its lock check looks at the selected track; if that
    // fails, the selection stays put.
    if (id && !containsClip(*id))
        return;
    if (id == selectedID_)
        return;
    if (!commitTextDraft())
        return;
    Batch batch(*this);
    commitStyleDraft();
    // Completions of commands sent before this point will see a different generation and be
    // skipped.
    ++selectionGeneration_;
    textFocusID_.reset();
    setSelectedID(id);
    if (id) {
        if (auto found = clip(*id)) {
            selectedTrackID_ = found->trackID;
            styleScope_ = SubtitleStyleScope::clip;
        }
    }
}

// Returns a copy with any queued text laid over the document's, so text already sent does not flip
// back while it is being saved. A draft not yet committed is not included.
std::optional<media::SubtitleClip> SubtitleEditSession::clip(const std::string& id) const {
    const auto entry = prepared_.offsets->find(id);
    if (entry == prepared_.offsets->end())
        return std::nullopt;
    media::SubtitleClip found = document().clips[entry->second];
    if (auto text = pendingText_.find(id); text != pendingText_.end())
        found.text = text->second;
    return found;
}

std::optional<media::SubtitleClip> SubtitleEditSession::selectedClip() const {
    return selectedID_ ? clip(*selectedID_) : std::nullopt;
}

std::optional<media::SubtitleTrack> SubtitleEditSession::trackOfDocument(const std::string& id) const {
    for (const auto& track : document().tracks) {
        if (track.id == id)
            return track;
    }
    return std::nullopt;
}

std::optional<media::SubtitleTrack> SubtitleEditSession::selectedTrack() const {
    if (!selectedTrackID_)
        return std::nullopt;
    if (auto track = trackOfDocument(*selectedTrackID_))
        return track;
    // A track that is not in the document yet can still be selected while it is pending.
    if (auto pending = pendingTracks_.find(*selectedTrackID_); pending != pendingTracks_.end())
        return pending->second;
    return std::nullopt;
}

bool SubtitleEditSession::isSelectedTrackLocked() const {
    const auto track = selectedTrack();
    return track && track->locked;
}

bool SubtitleEditSession::containsClip(const std::string& id) const {
    return prepared_.offsets->contains(id);
}

std::int64_t SubtitleEditSession::clipCount(const std::string& trackID) const {
    const auto entry = prepared_.trackClips->find(trackID);
    return entry == prepared_.trackClips->end() ? 0 : static_cast<std::int64_t>(entry->second.size());
}

// Steps through the clips of one track in document order. In a track of three, offset 1 from
// position 1 gives the clip at 2, while -1 from position 0 gives none; the sum is signed so that
// it can fall below zero.
std::optional<media::SubtitleClip> SubtitleEditSession::adjacentClip(int offset) const {
    if (!selectedID_ || !selectedTrackID_)
        return std::nullopt;
    const auto position = prepared_.positions->find(*selectedID_);
    const auto list = prepared_.trackClips->find(*selectedTrackID_);
    if (position == prepared_.positions->end() || list == prepared_.trackClips->end())
        return std::nullopt;
    const auto at = static_cast<std::int64_t>(position->second) + offset;
    if (at < 0 || at >= static_cast<std::int64_t>(list->second.size()))
        return std::nullopt;
    return clip(list->second[static_cast<std::size_t>(at)]);
}

// --- Text draft ---

void SubtitleEditSession::setTextDraft(std::optional<media::SubtitleClip> draft) {
    textDraft_ = std::move(draft);
    draftPreview_.reset();
    std::weak_ptr<SubtitleEditSession> weak = weak_from_this();
    // Each change replaces the timer, so edits at 0, 40 and 80 ms cause one preview update at
    // about 180 ms. Inside a batch only the counter moves, and the end of the batch publishes.
    draftPreview_ = clock_.schedule(std::chrono::milliseconds(100), [weak] {
        if (auto self = weak.lock()) {
            ++self->previewRevision_;
            if (self->selectionBatchDepth_ == 0)
                self->publish();
        }
    });
}

// True means no draft is left in the way: there was none, or it is now queued. False leaves the
// draft as it was, and callers must then give up their own action.
bool SubtitleEditSession::commitTextDraft() {
    if (!textDraft_)
        return true;
    if (!containsClip(textDraft_->id) || isSelectedTrackLocked())
        return false;
    std::optional<EditorAction> action;
    try {
        // Building the action may throw; the error is shown and the draft kept, so the typed text
        // is not lost.
        action.emplace(EditorAction::edits({EditorEdit::setText(textDraft_->id, textDraft_->text)}));
    } catch (...) {
        setError(describe(std::current_exception()));
        return false;
    }
    // Built before the draft is cleared, since it reads the draft. The text is stored beside the
    // action so that clip() can show it while the command waits.
    Intent intent{newID(), std::move(*action), std::pair(textDraft_->id, textDraft_->text), std::nullopt, nullptr};
    setTextDraft(std::nullopt);
    enqueue(std::move(intent));
    return true;
}

} // namespace kivo::editor
