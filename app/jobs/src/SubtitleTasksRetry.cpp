/*
 * Takes a stalled job up again. One coroutine admits a single retry per project at a time, and a
 * second one picks the way on from the recorded phase: start over, refresh, continue the upload or
 * ask the server for another run. An exception from those steps is handed to fail() while the
 * object still exists, and the project is released for another retry after that.
 */
#include "app/jobs/SubtitleTasks.h"

#include "LifecycleSteps.h"
#include "app/jobs/JobEvents.h"
#include "app/jobs/SubtitleJobUpdates.h"

#include <app/api/KivoFailure.h>

// The retry: a failed or interrupted job taken up again where it stopped, or run again in the cloud.

namespace kivo::jobs {

QCoro::Task<void> SubtitleTasks::retry(base::Uuid id) {
    if (cancelling.contains(id))
        co_return;
    if (const LocalProject* record = library_.project(id); record && isCancelHeldPhase(record->phase))
        co_return;
    // The insertion is also the test: a second call made while the first one is suspended finds
    // the id present and returns.
    if (!retrying.insert(id).second)
        co_return;
    const std::int64_t epoch = epochOf(id);
    events::retry(id);
    QPointer<SubtitleTasks> self(this);
    std::exception_ptr error;
    try {
        auto stepping = retrySteps(id, epoch);
        co_await std::move(stepping);
    } catch (...) {
        // A catch block cannot contain co_await, so the exception is kept and passed to fail()
        // after it.
        error = std::current_exception();
    }
    if (self && error) {
        auto failing = self->fail(id, error);
        co_await std::move(failing);
    }
    if (self)
        self->retrying.erase(id);
}

QCoro::Task<void> SubtitleTasks::retrySteps(base::Uuid id, std::int64_t epoch) {
    QPointer<SubtitleTasks> self(this);
    const LocalProject* record = library_.project(id);
    if (!record || !record->job) {
        start(id);
        co_return;
    }
    // Copied because the record pointer is not used again once a co_await has let the library
    // change.
    const api::SubtitleJob job = *record->job;
    const std::string owner = record->owner;
    if (record->phase == "result_expired" || resultHasExpired(job))
        throw api::KivoFailure("result_expired", 0);
    if (record->phase == "result_failed") {
        const Mutation again = markResultRetry;
        auto marking = library_.update(id, again);
        co_await std::move(marking);
        if (!self)
            throw base::Cancelled();
        auto refreshing = refresh();
        co_await std::move(refreshing);
        co_return;
    }
    if (record->hasUndownloadedResult() || job.status == "completed") {
        auto refreshing = refresh();
        co_await std::move(refreshing);
        co_return;
    }
    if (record->phase == "uploading" || record->phase == "upload_interrupted") {
        auto advancing = advance(id);
        co_await std::move(advancing);
        co_return;
    }
    if (record->phase == "interrupted") {
        // The upload step does not take this phase: the server's state of the job replaces it.
        auto refreshing = refresh();
        co_await std::move(refreshing);
        co_return;
    }
    // A key already on record is used again, so a repeated request carries the same one. The
    // mutation receives it before the server is asked.
    const base::Uuid key = record->retryRequestID.value_or(base::Uuid::random());
    const Mutation requested = [key](LocalProject& current) { markRetryRequested(current, key); };
    auto marking = library_.update(id, requested);
    co_await std::move(marking);
    if (!self)
        throw base::Cancelled();
    const std::shared_ptr<SubtitleJobAPI> jobAPI = api_;
    auto asking = jobAPI->retry(job.id, owner, key);
    const api::SubtitleJob answer = co_await std::move(asking);
    if (!self)
        throw base::Cancelled();
    // If the object is gone, an epoch of 4 is compared with 5, so the answer is presented as
    // outdated.
    const Mutation apply = [self, id, epoch, answer](LocalProject& current) {
        // A cancellation that began meanwhile wins over the retry's answer.
        const std::int64_t now = self ? self->epochOf(id) : epoch + 1;
        applyRetryResponse(current, now, epoch, answer);
    };
    auto applying = library_.update(id, apply);
    co_await std::move(applying);
}

} // namespace kivo::jobs
