/*
 * Brings the stored projects in line with the server, one after another. refresh first drains
 * pending deletions, then copies the project list and lets refreshProject choose an action for
 * each copy. Most of the work is in statusStep, which asks for the job, applies the answer and
 * starts the download of a finished result. State is checked again after awaits because a cancel,
 * a new run or the controller's destruction can come in between.
 */
#include "app/jobs/SubtitleTasks.h"

#include "LifecycleSteps.h"
#include "app/jobs/JobEvents.h"
#include "app/jobs/SubtitleJobUpdates.h"

#include <app/api/KivoCoding.h>
#include <app/api/KivoFailure.h>
#include <app/library/DeletionDrain.h>
#include <app/library/MediaLibrary.h>

// The refresh: one pass over every active job, asking the cloud for each job's state and applying it.

namespace kivo::jobs {

namespace {

// What a refresh pass needs of a project as it was when the pass began.
struct SnapshotRecord {
    // Held by value so that an entry stays usable when its project changes or disappears during
    // the pass.
    base::Uuid id;
    std::string owner;
    std::string phase;
    std::optional<api::SubtitleJob> job;
    std::optional<std::int64_t> resultRunGeneration;
};

} // namespace

// Without a readable date a result never counts as expired; a date equal to the present moment
// does.
bool SubtitleTasks::resultHasExpired(const api::SubtitleJob& job) const {
    if (!job.resultExpiresAt)
        return false;
    const auto expiry = api::KivoCoding::date(*job.resultExpiresAt);
    return expiry && *expiry <= wallClock();
}

QCoro::Task<void> SubtitleTasks::drainDeletionsNow() {
    // A drain function that has been set is used in place of the library's own.
    if (drainDeletions) {
        auto draining = drainDeletions();
        co_await std::move(draining);
        co_return;
    }
    auto draining = library::drainDeletions(library_, library_.disk());
    co_await std::move(draining);
}

QCoro::Task<void> SubtitleTasks::refresh() {
    // A second call during a pass returns immediately, and the flag is cleared only when the loop
    // has finished.
    if (refreshing)
        co_return;
    refreshing = true;
    QPointer<SubtitleTasks> self(this);
    try {
        auto draining = drainDeletionsNow();
        co_await std::move(draining);
    } catch (...) {
        // The drain reports its own problems.
    }
    if (!self)
        co_return;
    std::vector<SnapshotRecord> snapshot;
    for (const LocalProject& project : library_.projects())
        snapshot.push_back({project.id, project.owner, project.phase, project.job, project.resultRunGeneration});
    for (const SnapshotRecord& entry : snapshot) {
        auto deciding = self->refreshProject(entry.id, entry.owner, entry.phase, entry.job, entry.resultRunGeneration);
        co_await std::move(deciding);
        if (!self)
            co_return;
    }
    self->refreshing = false;
}

// Works on the state from the start of the pass, but checks live state for a cancellation that
// began since.
QCoro::Task<void> SubtitleTasks::refreshProject(base::Uuid id, std::string owner, std::string phase,
                                                std::optional<api::SubtitleJob> job,
                                                std::optional<std::int64_t> resultRunGeneration) {
    if (phase == "cancelling") {
        // Inside this block the local task hides the member set of the same name; the test below
        // uses the set again.
        auto cancelling = cancel(id);
        co_await std::move(cancelling);
        co_return;
    }
    if (cancelling.contains(id))
        co_return;
    if (const LocalProject* current = library_.project(id); current && isCancelPhase(current->phase))
        co_return;
    if (!job)
        co_return;
    // Left for retry to resolve, so that a pass does not repeat the failure.
    if (phase == "upload_interrupted" || phase == "result_expired" || phase == "result_failed")
        co_return;
    if (phase == "uploading") {
        auto advancing = advance(id);
        co_await std::move(advancing);
        co_return;
    }
    const bool storedThisRun = resultRunGeneration && *resultRunGeneration == job->runGeneration;
    // Take a completed job at run 2 whose date has passed. With cues stored for run 2 it skips
    // this branch and returns below; with cues from run 1 it fails as result_expired.
    if (job->isTerminal() && resultHasExpired(*job) && !(job->status == "completed" && storedThisRun)) {
        const auto expired = std::make_exception_ptr(api::KivoFailure("result_expired", 0));
        auto failing = fail(id, expired);
        co_await std::move(failing);
        co_return;
    }
    if (job->isTerminal() && storedThisRun)
        co_return;
    const api::SubtitleJob asked = *job;
    auto stepping = statusStep(id, owner, asked);
    co_await std::move(stepping);
}

QCoro::Task<void> SubtitleTasks::statusStep(base::Uuid id, std::string owner, api::SubtitleJob asked) {
    QPointer<SubtitleTasks> self(this);
    std::exception_ptr error;
    std::optional<api::SubtitleJob> answer;
    try {
        const std::shared_ptr<SubtitleJobAPI> jobAPI = api_;
        auto asking = jobAPI->status(asked.id, owner);
        answer = co_await std::move(asking);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    // A 404 is kept apart from other errors, because repeating the request cannot bring the job
    // back.
    if (error && isJobGone(error)) {
        auto losing = loseJob(id, asked, error);
        co_await std::move(losing);
        co_return;
    }
    if (error) {
        auto failing = fail(id, error);
        co_await std::move(failing);
        co_return;
    }
    const api::SubtitleJob fetched = *answer;
    if (isCancelling(id))
        co_return;
    // Guards against a late answer: if the project now holds another job or run, the answer is
    // dropped without an event or a write.
    const LocalProject* current = library_.project(id);
    if (!current || !holdsRun(*current, asked))
        co_return; // replaced or re-run while the request was out
    if (fetched.status != asked.status)
        events::stateChanged(id, fetched);

    // Runs when the library performs the write, so it looks up cancellation and the published
    // phase afresh and does not rely on the checks above.
    const Mutation apply = [self, id, asked, fetched](LocalProject& record) {
        const bool cancellingNow = !self || self->cancelling.contains(id);
        const LocalProject* published = self ? self->library_.project(id) : nullptr;
        applyJobState(record, asked, fetched, cancellingNow, published ? published->phase : std::string());
    };
    try {
        auto applying = library_.update(id, apply);
        co_await std::move(applying);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    if (error) {
        auto failing = fail(id, error);
        co_await std::move(failing);
        co_return;
    }
    const bool finished = fetched.status == "completed" || fetched.status == "partially_completed";
    // Checked after the write, so a cancel that started during it still prevents the download.
    if (!finished || fetched.resultExpired.value_or(false) || isCancelling(id))
        co_return;
    try {
        auto downloading = downloadResult(id, fetched);
        co_await std::move(downloading);
    } catch (...) {
        error = std::current_exception();
    }
    // The new state is already stored, so a download error affects only the result and goes to
    // failResult.
    if (self && error) {
        auto failing = self->failResult(id, fetched, error);
        co_await std::move(failing);
    }
}

} // namespace kivo::jobs
