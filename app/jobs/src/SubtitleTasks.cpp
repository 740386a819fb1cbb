#include "app/jobs/SubtitleTasks.h"

#include "LifecycleSteps.h"
#include "app/jobs/MultipartUploader.h"
#include "app/jobs/SubtitleJobUpdates.h"

#include <app/api/KivoFailure.h>
#include <diagnostics/Diagnostics.h>

namespace kivo::jobs {

using diagnostics::DiagnosticCategory;
using diagnostics::DiagnosticLevel;
using library::LocalProject;

namespace {

using Step = std::function<QCoro::Task<void>(SubtitleTasks&)>;

// Runs a step of the controller unless it is gone by the time the task begins.
QCoro::Task<void> guarded(QPointer<SubtitleTasks> self, Step step) {
    if (!self)
        co_return;
    auto running = step(*self);
    co_await std::move(running);
}

} // namespace

SubtitleTasks::SubtitleTasks(library::MediaLibrary& library, MultipartUploader& uploader,
                             std::shared_ptr<SubtitleJobAPI> api, QObject* parent)
    : QObject(parent), library_(library), uploader_(uploader), api_(std::move(api)) {
    uploader_.library = &library_;
    QPointer<SubtitleTasks> weak(this);
    uploader_.changed = [weak](base::Uuid projectID) -> QCoro::Task<void> {
        // Held weakly: a notification after the controller is gone does nothing.
        return guarded(weak, [projectID](SubtitleTasks& tasks) { return tasks.partSaved(projectID); });
    };
    uploader_.session();
}

SubtitleTasks::SubtitleTasks(library::MediaLibrary& library, QObject* parent)
    : SubtitleTasks(library, MultipartUploader::shared(), MultipartUploader::shared().api(), parent) {}

SubtitleTasks::~SubtitleTasks() = default;

bool SubtitleTasks::isBusy() const {
    return !operations.empty() || !advancing.empty() || !cancelling.empty() || !retrying.empty();
}

bool SubtitleTasks::isCancellationPhase(const std::string& phase) {
    return isCancelPhase(phase);
}

bool SubtitleTasks::isCancelling(const base::Uuid& id) const {
    if (cancelling.contains(id))
        return true;
    const LocalProject* record = library_.project(id);
    return record && isCancellationPhase(record->phase);
}

void SubtitleTasks::launch(std::function<QCoro::Task<void>()> body) {
    std::erase_if(launched_, [](const auto& handle) { return handle->isFinished(); });
    launched_.push_back(std::make_shared<async::TaskHandle<void>>(async::TaskHandle<void>::start(std::move(body))));
}

void SubtitleTasks::start(const base::Uuid& id) {
    if (operations.contains(id) || cancelling.contains(id))
        return;
    if (const LocalProject* record = library_.project(id);
        record && (record->phase == "cancelling" || record->phase == "cancel_failed"))
        return;
    const LocalProject* record = library_.project(id);
    QPointer<SubtitleTasks> self(this);
    if (!record || !record->job) {
        LUMORA_RECORD(DiagnosticLevel::info, DiagnosticCategory::subtitles, "job.preparing", "Kivo/SubtitleTasks",
                      {"project", id});
        // Stored before the preparation's first step can run, so a second start sees it.
        operations.insert_or_assign(id, async::TaskHandle<void>::start([self, id]() {
                                        return guarded(self, [id](SubtitleTasks& tasks) { return tasks.prepare(id); });
                                    }));
        return;
    }
    const api::SubtitleJob& job = *record->job;
    Step step;
    if (record->phase == "result_failed")
        step = [id](SubtitleTasks& tasks) { return tasks.retry(id); };
    else if (job.status == "completed" || !job.isTerminal())
        step = [](SubtitleTasks& tasks) { return tasks.refresh(); };
    else if (job.retryable.value_or(false) || job.status == "partially_completed")
        step = [id](SubtitleTasks& tasks) { return tasks.retry(id); };
    else
        return;
    launch([self, step]() { return guarded(self, step); });
}

// --- The upload step

QCoro::Task<void> SubtitleTasks::advance(base::Uuid id) {
    if (isCancelling(id))
        co_return;
    if (!advancing.insert(id).second)
        co_return;
    const LocalProject* admitted = library_.project(id);
    const std::string jobID = admitted && admitted->job ? admitted->job->id : std::string();
    QPointer<SubtitleTasks> self(this);
    std::exception_ptr error;
    try {
        auto stepping = advanceStep(id);
        co_await std::move(stepping);
    } catch (...) {
        error = std::current_exception();
    }
    if (error && self) {
        // The job as the step left it (it may have adopted another upload generation).
        const LocalProject* current = self->library_.project(id);
        const bool sameJob = current && current->job && current->job->id == jobID;
        try {
            if (sameJob && isJobGone(error)) {
                auto losing = self->loseJob(id, *current->job, error);
                co_await std::move(losing);
            } else {
                auto failing = self->fail(id, error);
                co_await std::move(failing);
            }
        } catch (...) {
            // The failure handler reports its own problems.
        }
    }
    if (!self)
        co_return;
    self->advancing.erase(id);
    // A part saved while this step ran gets its own decision now rather than at the next refresh pass:
    // its step may have listed it as still on its way, leaving a connection idle or the upload incomplete.
    // When this step has already filled both connections, that decision would only ask the server again
    // (and hold up the one a completion brings); their completions bring the next ones.
    if (self->savedDuringStep.erase(id) && self->uploader_.hasRoomForDecision(id))
        self->launch([self, id]() { return guarded(self, [id](SubtitleTasks& tasks) { return tasks.advance(id); }); });
}

QCoro::Task<void> SubtitleTasks::partSaved(base::Uuid id) {
    if (advancing.contains(id)) {
        savedDuringStep.insert(id);
        co_return;
    }
    auto stepping = advance(id);
    co_await std::move(stepping);
}

QCoro::Task<void> SubtitleTasks::advanceStep(base::Uuid id) {
    QPointer<SubtitleTasks> self(this);
    const LocalProject* record = library_.project(id);
    if (!record || !record->job || !record->job->upload || record->job->isTerminal())
        co_return;
    if (record->phase != "uploading" && record->phase != "upload_interrupted")
        co_return;
    const api::SubtitleJob began = *record->job;
    const std::string jobID = began.id;
    const std::string owner = record->owner;
    api::UploadDescriptor plan = *began.upload;
    const std::optional<std::string> audioSha256 = record->audioSha256;
    const std::shared_ptr<SubtitleJobAPI> jobAPI = api_;

    auto asking = jobAPI->receivedParts(jobID, owner);
    const api::UploadStatus status = co_await std::move(asking);
    if (!self)
        co_return;
    if (status.generation != plan.generation) {
        // The cloud began the upload anew (its parts expired, say): resuming ours could never succeed.
        auto adopting = adoptGeneration(id, began, owner, status.generation);
        const std::optional<api::UploadDescriptor> adopted = co_await std::move(adopting);
        if (!self || !adopted)
            co_return;
        plan = *adopted;
    }
    if (self->isCancelling(id))
        co_return;

    // Each record change repeats the cancellation test against the record it changes.
    const auto untouchable = [self, id](const LocalProject& current) {
        return !self || self->cancelling.contains(id) || isCancellationPhase(current.phase);
    };
    const std::vector<api::UploadedPart> parts = status.parts;
    // Each record write waits for the disk: one that would change nothing is left out.
    // A part saved after the server made its list stays saved (see adoptedParts).
    if (const LocalProject* now = library_.project(id);
        !now || !MultipartUploader::holdsParts(*now, uploader_.adoptedParts(*now, parts))) {
        auto adopting = library_.update(id, [self, untouchable, parts](LocalProject& current) {
            if (!untouchable(current))
                current.uploadedParts = self ? self->uploader_.adoptedParts(current, parts) : parts;
        });
        co_await std::move(adopting);
        if (!self || self->isCancelling(id))
            co_return;
    }

    if (static_cast<std::int64_t>(parts.size()) != plan.partCount) {
        if (const LocalProject* now = library_.project(id); !now || now->phase != "uploading" || now->failure) {
            auto resuming = library_.update(id, [untouchable](LocalProject& current) {
                if (untouchable(current))
                    return;
                current.phase = "uploading";
                current.failure.reset();
            });
            co_await std::move(resuming);
            if (!self || self->isCancelling(id))
                co_return;
        }
        const LocalProject* current = library_.project(id);
        if (!current)
            co_return;
        auto sending = uploader_.start(*current, status);
        co_await std::move(sending);
        co_return;
    }

    auto completing = jobAPI->completeUpload(jobID, owner, plan.generation, parts, audioSha256);
    const api::SubtitleJob job = co_await std::move(completing);
    if (!self)
        co_return;
    auto applying = library_.update(id, [untouchable, job](LocalProject& current) {
        if (untouchable(current))
            return;
        current.job = job;
        current.phase = job.status;
        current.progress = job.progress.value_or(0);
    });
    co_await std::move(applying);
}

QCoro::Task<std::optional<api::UploadDescriptor>> SubtitleTasks::adoptGeneration(base::Uuid id, api::SubtitleJob began,
                                                                                std::string owner,
                                                                                std::int64_t generation) {
    QPointer<SubtitleTasks> self(this);
    const std::shared_ptr<SubtitleJobAPI> jobAPI = api_;
    auto fetching = jobAPI->status(began.id, owner);
    const api::SubtitleJob fetched = co_await std::move(fetching);
    if (!self)
        co_return std::nullopt;
    if (fetched.id != began.id || fetched.isTerminal() || !fetched.upload || fetched.upload->generation != generation)
        throw api::KivoFailure("upload_expired", 0);
    if (self->isCancelling(id))
        co_return std::nullopt;
    auto adopting = library_.update(id, [self, id, began, fetched](LocalProject& current) {
        if (!self || self->cancelling.contains(id) || isCancellationPhase(current.phase) || !holdsRun(current, began))
            return;
        // Parts of the old generation are no part of the new one.
        current.job = fetched;
        current.uploadedParts.clear();
    });
    co_await std::move(adopting);
    if (!self)
        co_return std::nullopt;
    const LocalProject* now = library_.project(id);
    if (!now || !now->job || now->job->id != began.id || !now->job->upload ||
        now->job->upload->generation != generation)
        co_return std::nullopt; // replaced or cancelled meanwhile
    co_return *now->job->upload;
}

} // namespace kivo::jobs
