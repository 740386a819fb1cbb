#include "app/jobs/SubtitleTasks.h"

#include "LifecycleSteps.h"
#include "app/jobs/JobEvents.h"
#include "app/jobs/SubtitleJobUpdates.h"

// The failures of the lifecycle's steps, recorded in the project: a step's, and a finished result's.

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

} // namespace kivo::jobs
