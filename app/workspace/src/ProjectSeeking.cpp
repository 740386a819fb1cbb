/*
 * Moves the playhead and keeps the stored viewport in step with it. A seek pauses playback and
 * live translation, waits for the previous seek to end and for a short delay, moves the player,
 * then resumes what ran before. seekGeneration_ marks the newest request, and only its task
 * resumes playback and clears the shared seek state. Position reports flow the other way, through
 * positionReported() into saveViewport(), which writes to the library without waiting.
 */
#include "app/workspace/ProjectController.h"

#include "ControllerSupport.h"

#include "app/async/Awaits.h"
#include "app/editor/SubtitleEditSession.h"
#include "app/library/MediaLibrary.h"

#include <QPointer>

#include <algorithm>
#include <cmath>

namespace kivo::workspace {

namespace {

// The write is the library's to validate, drop or log; nobody waits for it.
QCoro::Task<void> writeViewport(QPointer<library::MediaLibrary> library, base::Uuid id,
                                library::EditorViewportState state) {
    if (!library)
        co_return;
    try {
        auto saving = library->saveViewport(id, state);
        co_await std::move(saving);
    } catch (...) {
    }
}

} // namespace

void ProjectController::seek(double to) {
    if (!canBeginWork())
        return;
    // Captured once for a run of seeks. The first seek pauses the player, so a second one reading
    // the state again would record "not playing" and playback would never resume.
    if (!seekIntent_)
        seekIntent_ = SeekIntent{player_->isPlaying(), liveActive()};
    // The predecessor stays referenced so the new task can wait for its end.
    auto previous = std::make_shared<async::TaskHandle<void>>(std::move(seeking_));
    previous->cancel();
    // Read before seeking_ is replaced, so seekingChanged(true) is emitted once for overlapping
    // seeks.
    const bool wasSeeking = previous->isValid();
    seekGeneration_ = base::Uuid::random();
    const base::Uuid generation = seekGeneration_;
    const base::Uuid contextID = library().contextID();

    stopLive();
    player_->pause();

    QPointer<ProjectController> self(this);
    seeking_ = async::TaskHandle<void>::start([self, to, previous, generation, contextID](base::CancellationToken token) {
        return seekTask(self, to, previous, generation, contextID, token);
    });
    if (!wasSeeking)
        emit seekingChanged(true);
}

QCoro::Task<void> ProjectController::seekTask(QPointer<ProjectController> self, double to,
                                              std::shared_ptr<async::TaskHandle<void>> previous, base::Uuid generation,
                                              base::Uuid contextID, base::CancellationToken token) {
    std::exception_ptr failure;
    try {
        // Not cancellable: a predecessor inside the player's seek must finish before this one seeks.
        if (previous->isValid()) {
            auto ending = previous->finished();
            co_await std::move(ending);
        }
        previous.reset();
        if (!self)
            throw base::Cancelled();
        async::Clock& clock = *self->services_.clock;
        // A newer seek cancels this token during the delay, so a quick drag through 10, 11 and 12
        // seconds moves the player only to 12.
        co_await async::sleep(clock, seekDelay, token);
        if (!self)
            throw base::Cancelled();
        // Awaited to its end even when this task is cancelled meanwhile (see above).
        auto seeking = self->player_->seek(to);
        co_await std::move(seeking);
        token.throwIfCancelled();
        if (!self)
            throw base::Cancelled();
        ProjectController& controller = *self;
        // If the project can no longer work or the account context changed, playback stays paused,
        // but the cleanup below still runs.
        if (controller.seekGeneration_ == generation && controller.canBeginWork() &&
            controller.library().contextID() == contextID && controller.seekIntent_) {
            const SeekIntent intent = *controller.seekIntent_;
            if (intent.playing)
                controller.player_->play();
            if (intent.translating)
                controller.startLive();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    ProjectController& controller = *self;
    if (failure)
        controller.failWith(failure);
    // A superseded task must leave this state alone: the intent and the handle now belong to the
    // newer seek.
    if (controller.seekGeneration_ == generation) {
        controller.seekIntent_.reset();
        const bool wasSeeking = controller.seeking_.isValid();
        controller.seeking_ = {};
        if (wasSeeking)
            emit controller.seekingChanged(false);
    }
}

void ProjectController::positionReported(double position) {
    // A non-finite report must never become the reference every later report is measured against.
    if (!std::isfinite(position))
        return;
    // Measured from the last saved position, not the last report, so small steps add up. If the
    // distance were 1, reports of 0.4, 0.8 and 1.2 after a save at 0 would save only at 1.2. Jumps
    // backwards count too.
    if (std::abs(position - lastSavedPosition_) < positionSaveDistance)
        return;
    lastSavedPosition_ = position;
    saveViewport(position, std::nullopt);
}

// Fills in what the caller leaves out: the position from the player, the scale from the stored
// viewport or else the default.
void ProjectController::saveViewport(std::optional<double> position, std::optional<double> pointsPerSecond) {
    const double seconds = position ? *position : player_->position();
    // Checked before any conversion: a non-finite double has no int64 value.
    if (!std::isfinite(seconds) || seconds < 0)
        return;
    if (!project_)
        return;
    // Nothing is written when nobody is signed in or the project belongs to another owner.
    const auto& owner = library().owner();
    if (!owner || *owner != project_->owner)
        return;
    // Capped at the duration while still a double, so a huge position cannot overflow the cast.
    // The cast drops fractions: 12.3456 seconds becomes 12345 ms.
    const double milliseconds = std::min(seconds * 1000.0, static_cast<double>(project_->durationMs));
    library::EditorViewportState state;
    state.version = 1;
    state.playheadMs = static_cast<std::int64_t>(milliseconds);
    if (pointsPerSecond)
        state.pointsPerSecond = *pointsPerSecond;
    else if (project_->editorViewport)
        state.pointsPerSecond = project_->editorViewport->pointsPerSecond;
    else
        state.pointsPerSecond = defaultPointsPerSecond;
    if (editor_) {
        state.selectedTrackID = editor_->selectedTrackID();
        state.selectedClipID = editor_->selectedID();
    }
    // The returned task is dropped on purpose; a QCoro coroutine runs on without it, and its
    // arguments are its own copies.
    writeViewport(QPointer<library::MediaLibrary>(&library()), id_, state);
}

void ProjectController::togglePlayback() {
    if (!canBeginWork())
        return;
    if (player_->isPlaying())
        player_->pause();
    else
        player_->play();
}

} // namespace kivo::workspace
