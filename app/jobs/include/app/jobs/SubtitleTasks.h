#pragma once

// The one controller of every project's cloud subtitle job. It keeps no durable state of its own (the job,
// phase, parts and failure live in the project record, changed only through the library); it owns the
// decision which step a job needs next, the tasks running those steps and the per-project guards that
// keep one project's steps from overlapping. Main thread only.

#include "app/jobs/SubtitleJobAPI.h"

#include <app/async/TaskHandle.h>
#include <app/library/MediaLibrary.h>
#include <base/Uuid.h>

#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kivo::jobs {

class MultipartUploader;

class SubtitleTasks : public QObject {
    Q_OBJECT

public:
    // Hands the library to the uploader (held weakly there), installs the uploader's change handler
    // (holding this controller weakly) and opens the uploader's transfer session, so transfers of an
    // earlier process are re-attached now.
    SubtitleTasks(library::MediaLibrary& library, MultipartUploader& uploader, std::shared_ptr<SubtitleJobAPI> api,
                  QObject* parent = nullptr);
    // The application's controller: the shared uploader and the shared API client.
    explicit SubtitleTasks(library::MediaLibrary& library, QObject* parent = nullptr);
    ~SubtitleTasks() override;

    // A preparation, upload step, cancellation or retry runs (tested in that order). A refresh pass
    // alone never makes the controller busy.
    bool isBusy() const;

    // Starts or continues the project's job: a preparation when it has no job, else a refresh, a retry
    // or nothing after the job's state. Never fails; the steps it starts report through fail().
    void start(const base::Uuid& id);

    // One decision of the project's upload: adopt the server's received parts, then send what is missing
    // or complete the upload. Never fails: every failure goes to fail().
    QCoro::Task<void> advance(base::Uuid id);
    // The uploader's notification of a saved part: advance(), or, while a step of the project runs, one
    // more step once it has ended.
    QCoro::Task<void> partSaved(base::Uuid id);

    // --- Steps of the job lifecycle (virtual so tests can watch which step a decision runs) ---

    // One pass over every active job; at most one pass at a time.
    virtual QCoro::Task<void> refresh();
    virtual QCoro::Task<void> retry(base::Uuid id);
    virtual QCoro::Task<void> cancel(base::Uuid id);
    // The one failure handler of every step: ignores cancellations, else stores the failure's user message
    // and moves the phase to its interrupted form.
    virtual QCoro::Task<void> fail(base::Uuid id, std::exception_ptr error);
    // Fetches a finished job's result into the project (or marks a run without subtitles); returns
    // quietly when the project moved on meanwhile. Throws; the refresh hands its errors to fail().
    virtual QCoro::Task<void> downloadResult(base::Uuid id, api::SubtitleJob job);
    // The creation request for the record: the same key on every attempt, so a repeat finds the same job.
    QCoro::Task<api::SubtitleJob> createJob(library::LocalProject record);

    // Wall time against which result expiry is judged; tests fix it.
    std::function<std::chrono::system_clock::time_point()> wallClock = [] { return std::chrono::system_clock::now(); };
    // Lets pending project deletions finish before a refresh pass; none: the library's own drain.
    std::function<QCoro::Task<void>()> drainDeletions;

    library::MediaLibrary& library() const { return library_; }
    MultipartUploader& uploader() const { return uploader_; }
    const std::shared_ptr<SubtitleJobAPI>& api() const { return api_; }

    // --- Guards (main thread), in declaration order ---
    std::unordered_set<base::Uuid> advancing;
    // Projects with a part saved while their step ran: each gets one more step when that one ends.
    std::unordered_set<base::Uuid> savedDuringStep;
    std::unordered_set<base::Uuid> cancelling;
    bool refreshing = false;
    std::unordered_set<base::Uuid> retrying;
    std::unordered_map<base::Uuid, std::int64_t> cancellationEpochs;
    // The running preparation of each project; the preparation removes its own entry when it ends.
    std::unordered_map<base::Uuid, async::TaskHandle<void>> operations;

    // A project that is being cancelled, or whose current record is in a cancellation phase, is left
    // alone (a missing record is not cancelled).
    bool isCancelling(const base::Uuid& id) const;
    static bool isCancellationPhase(const std::string& phase);

protected:
    // A finished result that could not be fetched or saved: recorded once as "result_failed", which no
    // refresh fetches again until the user retries.
    QCoro::Task<void> failResult(base::Uuid id, api::SubtitleJob job, std::exception_ptr error);
    // The cloud answered that it no longer has `job`: the failure is shown once and the record lets the job
    // go (its transfers stopped), so subtitles can be created again.
    QCoro::Task<void> loseJob(base::Uuid id, api::SubtitleJob job, std::exception_ptr error);
    // Prepares the project's audio and creates its job; started by start() and held in `operations`.
    virtual QCoro::Task<void> prepare(base::Uuid id);

private:
    bool resultHasExpired(const api::SubtitleJob& job) const;
    std::int64_t epochOf(const base::Uuid& id) const;
    QCoro::Task<void> drainDeletionsNow();
    QCoro::Task<void> prepareSteps(base::Uuid id, base::CancellationToken token);
    QCoro::Task<void> refreshProject(base::Uuid id, std::string owner, std::string phase,
                                     std::optional<api::SubtitleJob> job,
                                     std::optional<std::int64_t> resultRunGeneration);
    QCoro::Task<void> statusStep(base::Uuid id, std::string owner, api::SubtitleJob asked);
    QCoro::Task<void> retrySteps(base::Uuid id, std::int64_t epoch);
    QCoro::Task<void> cancelSteps(base::Uuid id, std::string owner, base::Uuid context);

    // Starts a refresh or retry that start() does not track; the controller keeps it until it ends.
    void launch(std::function<QCoro::Task<void>()> body);
    // advance() between its admission and its end.
    QCoro::Task<void> advanceStep(base::Uuid id);
    // The cloud lists the parts of another upload generation than the record's job: the job is fetched
    // and, when it plans that generation, adopted with no parts received. Returns the new plan; none when
    // the project moved on meanwhile. Fails with "upload_expired" when the job plans no such upload.
    QCoro::Task<std::optional<api::UploadDescriptor>> adoptGeneration(base::Uuid id, api::SubtitleJob began,
                                                                     std::string owner, std::int64_t generation);

    library::MediaLibrary& library_;
    MultipartUploader& uploader_;
    std::shared_ptr<SubtitleJobAPI> api_;
    std::vector<std::shared_ptr<async::TaskHandle<void>>> launched_;
};

} // namespace kivo::jobs
