/*
 * cancel() admits one cancellation per project, runs cancelSteps() and records a failure so the
 * user can try again. The steps mark the record first, stop local work next and only then contact
 * the server, because a preparation still running could change the job to be cancelled. Each wait
 * may outlive the controller, the record or the account, so these are checked again afterwards.
 */
#include "app/jobs/SubtitleTasks.h"

#include "LifecycleSteps.h"
#include "app/jobs/JobEvents.h"
#include "app/jobs/MultipartUploader.h"
#include "app/jobs/SubtitleJobUpdates.h"

#include <QCoreApplication>

// The cancellation: the project's preparation and upload stopped, then its job cancelled in the cloud.

namespace kivo::jobs {

// Counts the cancellations begun for a project, 0 if there were none. A step can compare the value
// from before and after a wait to notice one that has already ended.
std::int64_t SubtitleTasks::epochOf(const base::Uuid& id) const {
    const auto entry = cancellationEpochs.find(id);
    return entry == cancellationEpochs.end() ? 0 : entry->second;
}

QCoro::Task<void> SubtitleTasks::cancel(base::Uuid id) {
    // A second request while the first is running returns here; the entry is removed at the end,
    // so a later retry gets in.
    if (!cancelling.insert(id).second)
        co_return;
    ++cancellationEpochs[id];
    const LocalProject* record = library_.project(id);
    if (!record) {
        cancelling.erase(id);
        co_return;
    }
    // Copied because the record pointer may not stay valid across the waits below.
    const std::string owner = record->owner;
    const base::Uuid context = library_.contextID();
    events::cancel(id);
    QPointer<SubtitleTasks> self(this);
    QPointer<library::MediaLibrary> library(&library_);
    // Kept for later, since a coroutine cannot co_await inside a catch handler.
    std::exception_ptr error;
    try {
        auto stepping = cancelSteps(id, owner, context);
        co_await std::move(stepping);
    } catch (...) {
        error = std::current_exception();
    }
    // The failure is written only if the same account is still open. When the controller is gone,
    // cancelSteps() throws Cancelled and the self test leaves the record alone.
    if (error && self && library && library->contextID() == context) {
        events::cancelFailed(id, error);
        const QString text = QCoreApplication::translate("SubtitleTasks", "Try cancelling again.");
        const Mutation failed = [text](LocalProject& current) { markCancelFailed(current, text); };
        auto marking = library->update(id, failed);
        // A refused write ends here, so the erase below still runs and the project does not stay
        // locked as cancelling.
        try {
            co_await std::move(marking);
        } catch (...) {
        }
    }
    if (self)
        self->cancelling.erase(id);
}

QCoro::Task<void> SubtitleTasks::cancelSteps(base::Uuid id, std::string owner, base::Uuid context) {
    QPointer<SubtitleTasks> self(this);
    const Mutation cancellingStep = markCancelling;
    // Marked before anything is stopped: the upload steps test the phase inside their record
    // changes and leave a cancelling project untouched.
    auto marking = library_.update(id, cancellingStep);
    co_await std::move(marking);
    if (!self)
        throw base::Cancelled();

    // The preparation's end is requested now but awaited after the uploader is told to stop, so
    // the upload does not run on meanwhile.
    std::optional<QCoro::Task<void>> preparationEnd;
    if (const auto entry = operations.find(id); entry != operations.end()) {
        entry->second.cancel();
        preparationEnd.emplace(entry->second.finished());
    }
    uploader_.cancel(id);
    if (preparationEnd) {
        co_await std::move(*preparationEnd);
        if (!self)
            throw base::Cancelled();
    }
    if (library_.contextID() != context)
        co_return; // another account now: its projects are not ours to touch
    // Looked up again, as the record may have changed or gone during the waits.
    const LocalProject* current = library_.project(id);
    if (!current || current->owner != owner)
        co_return;

    std::optional<api::SubtitleJob> job = current->job;
    if (!job) {
        // No job and no creation under way: the server has nothing to cancel, so the local mark
        // completes it.
        if (!current->subtitleCreationPending.value_or(false)) {
            const Mutation cancelled = markCancelled;
            auto finishing = library_.update(id, cancelled);
            co_await std::move(finishing);
            co_return;
        }
        // A creation may have reached the server: the same key gives back the job it made.
        const LocalProject snapshot = *current;
        auto creating = createJob(snapshot);
        const api::SubtitleJob adopted = co_await std::move(creating);
        if (!self)
            throw base::Cancelled();
        const Mutation adopt = [adopted](LocalProject& record) { adoptPendingJob(record, adopted); };
        auto adopting = library_.update(id, adopt);
        co_await std::move(adopting);
        if (!self)
            throw base::Cancelled();
        job = adopted;
    }
    const api::SubtitleJob target = *job;
    const std::shared_ptr<SubtitleJobAPI> jobAPI = api_;
    std::optional<api::SubtitleJob> answer;
    std::exception_ptr refused;
    try {
        auto asking = jobAPI->cancel(target.id, owner);
        answer = co_await std::move(asking);
    } catch (...) {
        refused = std::current_exception();
    }
    if (!self)
        throw base::Cancelled();
    // Only a job the server no longer has passes as success. Any other refusal goes back to
    // cancel(), which marks the cancellation as failed.
    if (refused && !isJobGone(refused))
        std::rethrow_exception(refused);
    Mutation apply;
    if (answer)
        apply = [target, returned = *answer](LocalProject& record) { applyCancelResponse(record, target, returned); };
    else // a job the cloud no longer has is as cancelled as it can be: asking again could never succeed
        apply = [target](LocalProject& record) { markCancelledJobGone(record, target); };
    auto applying = library_.update(id, apply);
    co_await std::move(applying);
}

} // namespace kivo::jobs
