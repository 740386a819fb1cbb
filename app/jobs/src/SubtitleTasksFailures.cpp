#include "app/jobs/SubtitleTasks.h"

#include "LifecycleSteps.h"
#include "app/jobs/JobEvents.h"
#include "app/jobs/MultipartUploader.h"
#include "app/jobs/SubtitleJobUpdates.h"

// The failures of the lifecycle's steps, recorded in the project: a step's, a finished result's, and a job the
// cloud no longer has.

namespace kivo::jobs {

QCoro::Task<void> SubtitleTasks::fail(base::Uuid id, std::exception_ptr error) {
    if (cancelling.contains(id))
        co_return;
    if (const LocalProject* record = library_.project(id); record && isCancelPhase(record->phase))
        co_return;
    if (isCancellation(error))
        co_return;
    events::failed(id, error);
    const Mutation change = [error](LocalProject& current) { applyOperationFailure(current, error); };
    auto failing = library_.update(id, change);
    try {
        co_await std::move(failing);
    } catch (...) {
        // The event is recorded; a refused write of the failure text changes nothing more.
    }
}

QCoro::Task<void> SubtitleTasks::failResult(base::Uuid id, api::SubtitleJob job, std::exception_ptr error) {
    if (isCancelling(id) || isCancellation(error))
        co_return;
    events::failed(id, error);
    const Mutation change = [job, error](LocalProject& current) { markResultFailed(current, job, error); };
    auto failing = library_.update(id, change);
    try {
        co_await std::move(failing);
    } catch (...) {
        // The event is recorded; a refused write of the failure changes nothing more.
    }
}

QCoro::Task<void> SubtitleTasks::loseJob(base::Uuid id, api::SubtitleJob job, std::exception_ptr error) {
    if (isCancelling(id))
        co_return;
    // Shown once; the record lets the job go, so the project can have subtitles created afresh.
    events::failed(id, error);
    if (const LocalProject* record = library_.project(id); record && holdsRun(*record, job))
        uploader_.cancel(id); // what is still on its way has nowhere to go
    const Mutation lost = [job](LocalProject& current) { markJobLost(current, job); };
    auto losing = library_.update(id, lost);
    try {
        co_await std::move(losing);
    } catch (...) {
        // The event is recorded; a refused write changes nothing more.
    }
}

} // namespace kivo::jobs
