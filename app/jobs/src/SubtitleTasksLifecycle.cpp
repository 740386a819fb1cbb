/*
 * Takes a project from encoded audio to stored subtitle cues in coroutines that record their
 * progress in the library. prepare encodes, fingerprints and creates the job; refresh walks the
 * projects and sends them on to cancel, the upload step, fail or statusStep, which leads to
 * downloadResult once a job has finished. The sets cancelling and retrying, the flag refreshing
 * and the cancellation epochs decide which of several overlapping calls may act. Cancellation has
 * precedence, so failure paths test for it before they write. An await can outlast the controller
 * or the project, so steps that still need them check again.
 */
#include "app/jobs/SubtitleTasks.h"

#include "app/jobs/JobEvents.h"
#include "app/jobs/MultipartUploader.h"
#include "app/jobs/ResultDownload.h"
#include "app/jobs/SubtitleJobUpdates.h"

#include <app/api/KivoCoding.h>
#include <app/api/KivoFailure.h>
#include <app/api/ScreenAwake.h>
#include <app/api/ServiceURLPolicy.h>
#include <app/async/Hops.h>
#include <app/library/DeletionDrain.h>
#include <app/library/ImportCopy.h>
#include <app/library/LibraryDiskStore.h>
#include <app/session/HttpError.h>
#include <base/SafeFile.h>
#include <media/export/MediaOperations.h>

#include <QCoreApplication>

#include <cerrno>
#include <filesystem>
#include <system_error>

// The preparation, refresh, retry, cancel, failure and result-download steps of the job lifecycle.

namespace kivo::jobs {

using library::LocalProject;

namespace {

// The task's own cancellation, a refused library write and a cancelled transfer: never a failure.
bool isCancellation(const std::exception_ptr& error) {
    // An exception_ptr shows its type only when rethrown. base::Cancelled is caught first; another
    // std::exception counts only when httpErrorCode finds the cancelled code in it, and everything
    // else falls through to false.
    try {
        std::rethrow_exception(error);
    } catch (const base::Cancelled&) {
        return true;
    } catch (const std::exception& other) {
        return session::httpErrorCode(other) == session::HttpError::Code::cancelled;
    } catch (...) {
    }
    return false;
}

using Mutation = std::function<void(LocalProject&)>;

// The cloud answered that it has no such job (any more).
bool isJobGone(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const api::KivoFailure& failure) {
        // Only status 404 counts. A KivoFailure raised here with status 0, such as result_expired,
        // gives false and is treated as an ordinary failure.
        return failure.status() == 404;
    } catch (...) {
    }
    return false;
}

// What a refresh pass needs of a project as it was when the pass began.
struct SnapshotRecord {
    // The fields are copies, because the library can change during the awaits between two projects
    // and a reference into projects() might no longer be valid.
    base::Uuid id;
    std::string owner;
    std::string phase;
    std::optional<api::SubtitleJob> job;
    std::optional<std::int64_t> resultRunGeneration;
};

} // namespace

// A missing or unreadable date counts as not expired. The limit itself counts as expired: with an
// expiry of 12:00:00 the result is still valid at 11:59:59 and expired at 12:00:00.
bool SubtitleTasks::resultHasExpired(const api::SubtitleJob& job) const {
    if (!job.resultExpiresAt)
        return false;
    const auto expiry = api::KivoCoding::date(*job.resultExpiresAt);
    return expiry && *expiry <= wallClock();
}

// An id that was never cancelled reads as 0, and the lookup adds no entry to the map. cancel
// raises the number, so the first cancellation makes it 1.
std::int64_t SubtitleTasks::epochOf(const base::Uuid& id) const {
    const auto entry = cancellationEpochs.find(id);
    return entry == cancellationEpochs.end() ? 0 : entry->second;
}

QCoro::Task<void> SubtitleTasks::drainDeletionsNow() {
    // A drain function that has been set replaces the library's own drain entirely.
    if (drainDeletions) {
        auto draining = drainDeletions();
        co_await std::move(draining);
        co_return;
    }
    // The library's drain needs a LibraryDiskStore. With another kind of disk the cast gives null
    // and nothing is drained.
    auto* store = dynamic_cast<library::LibraryDiskStore*>(&library_.disk());
    if (!store)
        co_return;
    auto draining = library::drainDeletions(library_, *store);
    co_await std::move(draining);
}

// --- Preparation and creation

QCoro::Task<void> SubtitleTasks::prepare(base::Uuid id) {
    // Holds the screen awake until the matching end call at the bottom, which comes after the
    // error handling so that the failure or cancellation is recorded first.
    const base::Uuid awake = api::ScreenAwake::begin();
    // Both pointers turn null when their object is destroyed during an await. They are tested
    // separately because the library is used directly in the cancellation branch.
    QPointer<SubtitleTasks> self(this);
    QPointer<library::MediaLibrary> library(&library_);
    // Without an entry in operations the token stays default-constructed; otherwise it is the one
    // that cancelSteps triggers through the same entry.
    base::CancellationToken token;
    if (const auto entry = operations.find(id); entry != operations.end())
        token = entry->second.token();
    // The error is carried out of the handler because C++ does not allow co_await inside a catch
    // block, and both reactions to it have to await a library write.
    std::exception_ptr error;
    try {
        auto preparing = prepareSteps(id, token);
        co_await std::move(preparing);
    } catch (...) {
        error = std::current_exception();
    }
    if (error && self && isCancellation(error)) {
        // C: a record without a job that no cancellation holds becomes "cancelled".
        if (library) {
            const Mutation change = markPreparationCancelled;
            auto marking = library->update(id, change);
            try {
                co_await std::move(marking);
            } catch (...) {
            }
        }
    } else if (error && self) {
        auto failing = self->fail(id, error);
        co_await std::move(failing);
    }
    if (self)
        self->operations.erase(id);
    api::ScreenAwake::end(awake);
}

// Runs the steps in a fixed order: mark, encode, fingerprint, mark the creation pending, create,
// store the job, upload. Leaving by base::Cancelled tells prepare that the work was stopped, while
// any other exception becomes a failure.
QCoro::Task<void> SubtitleTasks::prepareSteps(base::Uuid id, base::CancellationToken token) {
    QPointer<SubtitleTasks> self(this);
    // Has to run after an await and before the next use of a member, since the controller may have
    // been destroyed in between. Throwing Cancelled ends the coroutine without touching it.
    const auto stillHere = [&self] {
        if (!self)
            throw base::Cancelled();
    };
    token.throwIfCancelled();
    // A project that is already gone ends the preparation quietly, with no failure to record.
    if (!library_.project(id))
        co_return;
    const Mutation preparing = markPreparing;
    auto marking = library_.update(id, preparing);
    co_await std::move(marking);
    stillHere();
    token.throwIfCancelled();

    // Looked up only after the write above, as a pointer taken before an await may no longer be
    // valid. The paths and the stream index are copied out for the same reason.
    const LocalProject* record = library_.project(id);
    if (!record)
        throw base::Cancelled();
    const std::filesystem::path audio = library_.audioURL(*record);
    const std::filesystem::path video = library_.videoURL(*record);
    const std::optional<int> stream =
        record->audioStreamIndex ? std::optional<int>(static_cast<int>(*record->audioStreamIndex)) : std::nullopt;
    std::error_code missing;
    // Audio left by an earlier attempt is reused, so a repeated preparation goes straight to the
    // hash. If the check itself fails, exists returns false and the audio is encoded.
    if (!std::filesystem::exists(audio, missing)) {
        // Progress arrives on the encoder's threads; it reaches the library on this thread, and only while
        // the controller exists.
        const media::ProgressHandler progress = [self, id](double fraction) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, id, fraction] {
                    if (self)
                        self->library_.reportProgress(id, "preparing", fraction);
                },
                Qt::QueuedConnection);
        };
        auto encode = [video, audio, stream, progress](const base::CancellationToken& stop) {
            media::MediaOperations::oggOpus(video, audio, stream, progress, stop);
        };
        // Encoding runs on the pool to keep this thread free. The token goes along and reaches the
        // encoder as stop, so a cancellation can interrupt a long encode.
        auto encoding = async::onPool(std::move(encode), token);
        co_await std::move(encoding);
        stillHere();
    }
    token.throwIfCancelled();

    auto hash = [audio] { return library::fileSHA256(audio); };
    auto hashing = async::onPool(std::move(hash), token);
    const std::string digest = co_await std::move(hashing);
    stillHere();
    // The digest has to be in the record before the job is created, because createJob refuses a
    // record without audioSha256.
    const Mutation fingerprint = [digest](LocalProject& current) { recordAudioFingerprint(current, digest); };
    auto storingHash = library_.update(id, fingerprint);
    co_await std::move(storingHash);
    stillHere();

    token.throwIfCancelled();
    // Written before the request leaves. If the answer never arrives, cancelSteps relies on the
    // pending flag to know that the server may already hold a job.
    const Mutation pending = markCreationPending;
    auto markingPending = library_.update(id, pending);
    co_await std::move(markingPending);
    stillHere();
    // Read again so that the snapshot holds the fingerprint and pending mark written above; the
    // earlier pointer is stale after the awaits.
    record = library_.project(id);
    if (!record)
        throw base::Cancelled();
    // Not bound to the token: a creation under way is not abandoned, its job is stored for the cancel.
    const LocalProject snapshot = *record;
    auto creating = createJob(snapshot);
    const api::SubtitleJob job = co_await std::move(creating);
    stillHere();
    const Mutation created = [job](LocalProject& current) { applyCreatedJob(current, job); };
    auto storingJob = library_.update(id, created);
    co_await std::move(storingJob);
    stillHere();
    events::created(id, job);
    // Checked only now that the job is stored: a cancellation during the creation stops the upload
    // here, and cancelSteps finds the job in the record and cancels it on the server.
    token.throwIfCancelled();
    // Without upload details in the answer there is nothing to send, and the preparation ends
    // here.
    if (job.upload) {
        auto advancing = advance(id);
        co_await std::move(advancing);
    }
}

// Builds the request from the given record alone, so two calls with the same record send the same
// idempotency key. prepareSteps and cancelSteps both depend on this. The record is taken by value
// and so stays valid across the await.
QCoro::Task<api::SubtitleJob> SubtitleTasks::createJob(LocalProject record) {
    if (!record.audioSha256)
        throw api::KivoFailure("invalid_media", 0);
    const std::filesystem::path audio = library_.audioURL(record);
    std::error_code sizeError;
    const auto size = std::filesystem::file_size(audio, sizeError);
    // The size is part of the request, so audio that is missing or unreadable stops the creation
    // before anything is sent.
    if (sizeError)
        throw base::FileError("file_read_unknown", sizeError.value(), audio);
    JobCreation creation;
    creation.idempotencyKey = record.jobRequestID;
    creation.clientProjectID = record.id;
    creation.sourceLanguage = record.sourceLanguage;
    creation.targetLanguage = record.effectiveTargetLanguage();
    creation.estimatedDurationMs = record.durationMs;
    creation.audioBytes = static_cast<std::int64_t>(size);
    creation.audioSha256 = *record.audioSha256;
    // The local shared_ptr keeps the API object alive until the answer arrives, even if the
    // controller is destroyed meanwhile.
    const std::shared_ptr<SubtitleJobAPI> jobAPI = api_;
    auto creating = jobAPI->create(creation, record.owner);
    api::SubtitleJob job = co_await std::move(creating);
    co_return job;
}

// Reports an error as an event and writes it to the project, unless a cancellation is involved.
// The set covers a cancel running now, the phase covers one recorded in the project, and the last
// test covers errors that are themselves cancellations.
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

// --- Refresh

QCoro::Task<void> SubtitleTasks::refresh() {
    // One pass at a time: a call during a running pass returns at once and does not wait for that
    // pass to end.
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
    // After destruction the flag no longer exists, so this path must return without resetting it.
    if (!self)
        co_return;
    // The loop runs over copies because refreshProject awaits, and projects() may change while it
    // is suspended.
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

// Chooses one action for a project, and the order of the tests matters. The arguments are the
// state from the start of the pass; the cancellation tests also look at the live state, since a
// cancel may have begun while earlier projects were handled.
QCoro::Task<void> SubtitleTasks::refreshProject(base::Uuid id, std::string owner, std::string phase,
                                                std::optional<api::SubtitleJob> job,
                                                std::optional<std::int64_t> resultRunGeneration) {
    // Takes up a cancellation that was left unfinished. If one is still running, cancel finds the
    // id in its set and returns at once.
    if (phase == "cancelling") {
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
    // These phases wait for retry. Without this exit each pass would ask for the same job again.
    if (phase == "upload_interrupted" || phase == "result_expired" || phase == "result_failed")
        co_return;
    if (phase == "uploading") {
        auto advancing = advance(id);
        co_await std::move(advancing);
        co_return;
    }
    // Tells whether the stored cues belong to the job's current run. With cues from run 1 and a
    // job now at run 2 this is false, and the new result is still fetched.
    const bool storedThisRun = resultRunGeneration && *resultRunGeneration == job->runGeneration;
    // A completed job whose cues are stored loses nothing when the server's copy expires, so it
    // skips this branch and returns at the next test. Other finished jobs past their date are
    // reported as expired, without asking the server.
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

// Asks the server for the job, applies the answer and downloads a finished result. asked is the
// job as known before the request; comparing with it shows whether the project moved on while the
// answer was under way.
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
    // During a cancellation the job must stay in the record for cancelSteps, so this branch is
    // skipped. The error then goes to fail, which does nothing for an id in the cancelling set.
    if (error && isJobGone(error) && !isCancelling(id)) {
        // Asking again can never help: the failure is shown once and the record lets the job go.
        events::failed(id, error);
        const Mutation lost = [asked](LocalProject& record) { markJobLost(record, asked); };
        auto losing = library_.update(id, lost);
        try {
            co_await std::move(losing);
        } catch (...) {
        }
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
    const LocalProject* current = library_.project(id);
    if (!current || !holdsRun(*current, asked))
        co_return; // replaced or re-run while the request was out
    if (fetched.status != asked.status)
        events::stateChanged(id, fetched);

    // Cancellation is tested again inside the mutation, because one can begin between the check
    // above and the moment the library runs this. A destroyed controller counts as cancelling. The
    // published phase is read at that same moment.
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
    // An absent resultExpired counts as false. An answer that reports the result as expired is
    // stored above, but no download is tried.
    if (!finished || fetched.resultExpired.value_or(false) || isCancelling(id))
        co_return;
    // Has its own handler because the job itself succeeded: an error here goes to failResult,
    // which marks the result as failed for this job, and not to fail.
    try {
        auto downloading = downloadResult(id, fetched);
        co_await std::move(downloading);
    } catch (...) {
        error = std::current_exception();
    }
    if (self && error) {
        auto failing = self->failResult(id, fetched, error);
        co_await std::move(failing);
    }
}

// Counterpart of fail for the download step. It passes the job to the mutation as well, so the
// failure is tied to the job whose result was being fetched.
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

// --- Result download

QCoro::Task<void> SubtitleTasks::downloadResult(base::Uuid id, api::SubtitleJob job) {
    QPointer<SubtitleTasks> self(this);
    const LocalProject* record = library_.project(id);
    if (!record)
        co_return;
    const std::string owner = record->owner;
    const std::shared_ptr<SubtitleJobAPI> jobAPI = api_;
    auto listing = jobAPI->artifacts(job.id, owner);
    const api::Artifacts artifacts = co_await std::move(listing);
    if (!self)
        throw base::Cancelled();
    const std::optional<api::Artifact> artifact = subtitleArtifact(artifacts);
    // A result without subtitles is no error: it is marked in the project and the method returns
    // normally, so failResult is not reached.
    if (!artifact) {
        const Mutation handled = [job](LocalProject& current) { markResultWithoutSubtitles(current, job); };
        auto marking = library_.update(id, handled);
        co_await std::move(marking);
        co_return;
    }
    // Exactly "https" as sent (plain http only between loopback hosts, for a test's fake cloud).
    const QUrl apiBase = jobAPI->client()->resolve(SubtitleJobAPI::jobPath(job.id));
    // Tested before the transfer starts, so a refused address is never requested. The exception
    // marks the result as failed.
    if (!api::isServiceURLAllowed(artifact->url, api::ServiceURLUse::artifact, apiBase))
        throw api::KivoFailure("invalid_media", 0);
    auto fetching = fetchSubtitleResult(*artifact, jobAPI->client()->transport(), resultCacheFolder());
    const api::SubtitleJobResult result = co_await std::move(fetching);
    if (!self)
        throw base::Cancelled();
    // The project must still be the one the download was for: same account, job and run.
    const std::optional<std::string>& signedIn = library_.owner();
    if (!signedIn || *signedIn != owner)
        co_return;
    const LocalProject* current = library_.project(id);
    if (!current || !holdsRun(*current, job))
        co_return;
    events::resultDownloaded(id, static_cast<std::int64_t>(result.segments.size()));
    library::SubtitleSourceRequest request;
    // Job id and run travel with the cues. The stored run generation is what refreshProject later
    // compares with the job's to avoid a second download.
    request.projectID = id;
    request.cues = result.segments;
    request.runGeneration = job.runGeneration;
    request.jobID = job.id;
    auto applying = library_.applySource(std::move(request));
    co_await std::move(applying);
}

// --- Retry

QCoro::Task<void> SubtitleTasks::retry(base::Uuid id) {
    // A retry must not compete with a cancellation, whether it is running now or recorded in the
    // phase.
    if (cancelling.contains(id))
        co_return;
    if (const LocalProject* record = library_.project(id); record && isCancelHeldPhase(record->phase))
        co_return;
    // The insert is test and lock in one: a second retry for the same project fails to insert and
    // returns. The id is released at the end, after a failure has been written.
    if (!retrying.insert(id).second)
        co_return;
    // Taken before the first await, so that a cancel starting at any later point gives a different
    // number.
    const std::int64_t epoch = epochOf(id);
    events::retry(id);
    QPointer<SubtitleTasks> self(this);
    std::exception_ptr error;
    try {
        auto stepping = retrySteps(id, epoch);
        co_await std::move(stepping);
    } catch (...) {
        error = std::current_exception();
    }
    if (self && error) {
        auto failing = self->fail(id, error);
        co_await std::move(failing);
    }
    if (self)
        self->retrying.erase(id);
}

// Picks the cheapest way forward from the phase: start over, fetch the result again, continue the
// upload, ask for the state, or request a new run on the server.
QCoro::Task<void> SubtitleTasks::retrySteps(base::Uuid id, std::int64_t epoch) {
    QPointer<SubtitleTasks> self(this);
    const LocalProject* record = library_.project(id);
    // Without a job there is nothing on the server to retry, so the whole preparation starts
    // again.
    if (!record || !record->job) {
        start(id);
        co_return;
    }
    const api::SubtitleJob job = *record->job;
    const std::string owner = record->owner;
    if (record->phase == "result_expired" || resultHasExpired(job))
        throw api::KivoFailure("result_expired", 0);
    if (record->phase == "result_failed") {
        // refresh skips projects in the phase result_failed, so the mark has to be changed before
        // the pass takes its snapshot.
        const Mutation again = markResultRetry;
        auto marking = library_.update(id, again);
        co_await std::move(marking);
        if (!self)
            throw base::Cancelled();
        auto refreshing = refresh();
        co_await std::move(refreshing);
        co_return;
    }
    // The server's work is done and only the result is needed, so a refresh pass fetches it and no
    // new run is requested.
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
    // A key kept from an earlier attempt is used again, so repeating a retry whose answer was lost
    // sends the same key. It is stored before the request for that reason.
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
    const Mutation apply = [self, id, epoch, answer](LocalProject& current) {
        // A cancellation that began meanwhile wins over the retry's answer.
        const std::int64_t now = self ? self->epochOf(id) : epoch + 1;
        applyRetryResponse(current, now, epoch, answer);
    };
    auto applying = library_.update(id, apply);
    co_await std::move(applying);
}

// --- Cancel

QCoro::Task<void> SubtitleTasks::cancel(base::Uuid id) {
    // Entering the id blocks fail, retry and a second cancel for this project until it is erased
    // at the end.
    if (!cancelling.insert(id).second)
        co_return;
    // Raised before any await, so a retry already waiting for its answer sees the change.
    ++cancellationEpochs[id];
    const LocalProject* record = library_.project(id);
    if (!record) {
        cancelling.erase(id);
        co_return;
    }
    const std::string owner = record->owner;
    // Remembered to notice a change of account during the awaits; a failed cancel is then not
    // written into the other account's library.
    const base::Uuid context = library_.contextID();
    events::cancel(id);
    QPointer<SubtitleTasks> self(this);
    QPointer<library::MediaLibrary> library(&library_);
    std::exception_ptr error;
    try {
        auto stepping = cancelSteps(id, owner, context);
        co_await std::move(stepping);
    } catch (...) {
        error = std::current_exception();
    }
    if (error && self && library && library->contextID() == context) {
        events::cancelFailed(id, error);
        const QString text = QCoreApplication::translate("SubtitleTasks", "Try cancelling again.");
        const Mutation failed = [text](LocalProject& current) { markCancelFailed(current, text); };
        auto marking = library->update(id, failed);
        try {
            co_await std::move(marking);
        } catch (...) {
        }
    }
    if (self)
        self->cancelling.erase(id);
}

// Stops the local work first, then cancels on the server whatever job exists. The cancelling mark
// is written before anything else, so that a later refresh can resume if this is cut short.
QCoro::Task<void> SubtitleTasks::cancelSteps(base::Uuid id, std::string owner, base::Uuid context) {
    QPointer<SubtitleTasks> self(this);
    const Mutation cancellingStep = markCancelling;
    auto marking = library_.update(id, cancellingStep);
    co_await std::move(marking);
    if (!self)
        throw base::Cancelled();

    // The wait is obtained while the entry exists, because prepare erases it when it ends.
    // Preparation and upload are both told to stop before either is waited for.
    std::optional<QCoro::Task<void>> preparationEnd;
    if (const auto entry = operations.find(id); entry != operations.end()) {
        entry->second.cancel();
        preparationEnd.emplace(entry->second.finished());
    }
    uploader_.cancel(id);
    // Creating a job is not interrupted by the token, so waiting here lets prepareSteps store that
    // job. The record read below then contains it.
    if (preparationEnd) {
        co_await std::move(*preparationEnd);
        if (!self)
            throw base::Cancelled();
    }
    if (library_.contextID() != context)
        co_return; // another account now: its projects are not ours to touch
    const LocalProject* current = library_.project(id);
    if (!current || current->owner != owner)
        co_return;

    std::optional<api::SubtitleJob> job = current->job;
    if (!job) {
        // No job and no pending creation means that the server was never asked, so the
        // cancellation can finish locally.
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
        // The job is stored before its cancel request goes out. If that request fails, the next
        // attempt finds the job in the record and need not create it again.
        const Mutation adopt = [adopted](LocalProject& record) { adoptPendingJob(record, adopted); };
        auto adopting = library_.update(id, adopt);
        co_await std::move(adopting);
        if (!self)
            throw base::Cancelled();
        job = adopted;
    }
    const api::SubtitleJob target = *job;
    const std::shared_ptr<SubtitleJobAPI> jobAPI = api_;
    auto asking = jobAPI->cancel(target.id, owner);
    const api::SubtitleJob answer = co_await std::move(asking);
    if (!self)
        throw base::Cancelled();
    const Mutation apply = [target, answer](LocalProject& record) { applyCancelResponse(record, target, answer); };
    auto applying = library_.update(id, apply);
    co_await std::move(applying);
}

} // namespace kivo::jobs
