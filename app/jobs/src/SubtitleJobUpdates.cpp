/*
 * Holds the rules by which a LocalProject record moves between phases as answers, failures and
 * user actions arrive. The functions change only the record passed in. Two guards recur: the
 * cancel phases stop late results from undoing a cancel, and holdsRun drops answers about a job or
 * run the record no longer holds. Where a guard fails, the function returns with the record
 * untouched.
 */
#include "app/jobs/SubtitleJobUpdates.h"

#include "app/api/KivoFailure.h"
#include "app/api/UserMessage.h"

namespace kivo::jobs {

// Phases in which a cancel is still unsettled. "cancelled" is left out on purpose of the test:
// markPreparing may start again from there, but not from "cancelling".
bool isCancelHeldPhase(std::string_view phase) noexcept {
    return phase == "cancelling" || phase == "cancel_failed";
}

bool isCancelPhase(std::string_view phase) noexcept {
    return isCancelHeldPhase(phase) || phase == "cancelled";
}

QString failureText(const std::exception& error) { return api::userMessage(error); }

QString failureText(const std::exception_ptr& error) { return api::userMessage(error); }

// Both id and generation must match, since a retry can keep the id. A record at generation 2
// rejects an answer for generation 1, and a record without a job matches nothing.
bool holdsRun(const LocalProject& record, const api::SubtitleJob& job) noexcept {
    return record.job && record.job->id == job.id && record.job->runGeneration == job.runGeneration;
}

void recordAudioFingerprint(LocalProject& record, const std::string& sha256Hex) {
    record.audioSha256 = sha256Hex;
}

void applyCreatedJob(LocalProject& record, const api::SubtitleJob& job) {
    record.job = job;
    record.subtitleCreationPending = false;
    // The job is stored even during a cancel, but the phase stays, so a late creation answer does
    // not hide the cancel.
    if (!isCancelHeldPhase(record.phase))
        record.phase = job.status;
    record.progress = 0;
}

void markRetryRequested(LocalProject& record, const base::Uuid& key) {
    record.retryRequestID = key;
    record.phase = "retrying";
    record.failure.reset();
}

// The epochs tell whether things moved on while the request ran: read at 4 and now 5 means the
// answer is dropped. The stored retry key then stays in place.
void applyRetryResponse(LocalProject& record, std::int64_t currentEpoch, std::int64_t readEpoch,
                        const api::SubtitleJob& job) {
    if (currentEpoch != readEpoch || isCancelHeldPhase(record.phase))
        return;
    record.job = job;
    record.phase = job.status;
    record.failure.reset();
    record.retryRequestID.reset();
}

// Unlike applyCreatedJob, leaves phase and progress alone.
void adoptPendingJob(LocalProject& record, const api::SubtitleJob& job) {
    record.job = job;
    record.subtitleCreationPending = false;
}

// Matches by id only, so a changed run generation does not block it. The phase becomes whatever
// status came back, which need not be "cancelled".
void applyCancelResponse(LocalProject& record, const api::SubtitleJob& cancelled, const api::SubtitleJob& returned) {
    if (!record.job || record.job->id != cancelled.id)
        return;
    record.job = returned;
    record.phase = returned.status;
    record.failure.reset();
}

// Marks this run's result as dealt with, so applyJobState will not report it as expired once the
// job is completed.
void markResultWithoutSubtitles(LocalProject& record, const api::SubtitleJob& job) {
    if (!holdsRun(record, job))
        return;
    record.resultRunGeneration = job.runGeneration;
}

void applyOperationFailure(LocalProject& record, const std::exception& error) {
    if (isCancelPhase(record.phase))
        return;
    record.failure = failureText(error).toStdString();
    const auto* failure = dynamic_cast<const api::KivoFailure*>(&error);
    // An expired result overrides the phase, whichever step was running.
    if (failure && failure->code() == "result_expired") {
        record.phase = "result_expired";
        return;
    }
    // Only these three phases get a failed counterpart. Another, such as "completed", keeps its
    // name and gains just the failure text.
    if (record.phase == "retrying")
        record.phase = "retry_failed";
    else if (record.phase == "preparing")
        record.phase = "interrupted";
    else if (record.phase == "uploading")
        record.phase = "upload_interrupted";
}

void applyOperationFailure(LocalProject& record, const std::exception_ptr& error) {
    try {
        // Rethrowing recovers the real type, which the overload above needs to find a KivoFailure
        // code. The pointer must not be null, as std::rethrow_exception requires.
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        applyOperationFailure(record, caught);
    } catch (...) {
        applyOperationFailure(record, api::KivoFailure("request_failed"));
    }
}

void markResultFailed(LocalProject& record, const api::SubtitleJob& job, const std::exception_ptr& error) {
    if (isCancelPhase(record.phase) || !holdsRun(record, job))
        return;
    record.failure = failureText(error).toStdString();
    record.phase = "result_failed";
}

namespace {

// The record forgets a job the cloud no longer has; a new key, so the next creation is not taken for it.
void releaseJob(LocalProject& record) {
    // Phase and failure are left to the callers, which end in "failed" or "cancelled".
    record.job.reset();
    record.jobRequestID = base::Uuid::random();
    record.retryRequestID.reset();
    record.subtitleCreationPending = false;
    record.uploadedParts.clear();
    record.progress = 0;
}

} // namespace

void markJobLost(LocalProject& record, const api::SubtitleJob& job) {
    if (isCancelPhase(record.phase) || !holdsRun(record, job))
        return;
    releaseJob(record);
    record.phase = "failed";
    record.failure = api::KivoFailure("job_not_found").userMessage().toStdString();
}

// No phase guard here, unlike markJobLost: a missing job completes a cancel instead of being an
// error.
void markCancelledJobGone(LocalProject& record, const api::SubtitleJob& job) {
    if (!record.job || record.job->id != job.id)
        return;
    releaseJob(record);
    record.phase = "cancelled";
    record.failure.reset();
}

void markResultRetry(LocalProject& record) {
    if (record.phase != "result_failed")
        return;
    // Returns to the job's last known status, or to "ready" if the record has no job.
    record.phase = record.job ? record.job->status : std::string("ready");
    record.failure.reset();
}

void markPreparing(LocalProject& record) {
    if (isCancelHeldPhase(record.phase))
        return;
    record.phase = "preparing";
    record.failure.reset();
    record.progress = 0;
}

// Applies only before a job exists; with one, the record is left as it is.
void markPreparationCancelled(LocalProject& record) {
    if (record.job || isCancelHeldPhase(record.phase))
        return;
    record.phase = "cancelled";
    record.failure.reset();
}

void markCreationPending(LocalProject& record) {
    record.subtitleCreationPending = true;
}

void markCancelling(LocalProject& record) {
    record.phase = "cancelling";
    record.failure.reset();
}

void markCancelled(LocalProject& record) {
    record.phase = "cancelled";
    record.failure.reset();
    record.progress = 0;
}

// This phase still counts as held, so fetched job states stay ignored after the failed cancel.
void markCancelFailed(LocalProject& record, const QString& text) {
    record.phase = "cancel_failed";
    record.failure = text.toStdString();
}

void applyJobState(LocalProject& record, const api::SubtitleJob& asked, const api::SubtitleJob& fetched,
                   bool cancelling, std::string_view currentPhase) {
    if (cancelling || isCancelPhase(currentPhase))
        return;
    // Tests the job as it was when asked about, not the fetched one, whose generation may be
    // newer.
    if (!holdsRun(record, asked))
        return;
    record.job = fetched;
    bool expired = false;
    if (fetched.resultExpired.value_or(false)) {
        // Expiry matters only if this run's result was not stored: with run 3 completed and
        // stored, the phase stays "completed"; with only run 2 stored, it becomes
        // "result_expired". A status other than "completed" counts as expired either way.
        const bool storedThisRun = record.resultRunGeneration && *record.resultRunGeneration == fetched.runGeneration;
        expired = fetched.status != "completed" || !storedThisRun;
    }
    record.phase = expired ? std::string("result_expired") : fetched.status;
    record.progress = fetched.progress.value_or(0);
    // Expiry takes precedence over an error code, and an answer with neither clears an earlier
    // failure.
    if (expired)
        record.failure = api::KivoFailure("result_expired").userMessage().toStdString();
    else if (fetched.errorCode)
        record.failure = api::KivoFailure(*fetched.errorCode).userMessage().toStdString();
    else
        record.failure.reset();
}

} // namespace kivo::jobs
