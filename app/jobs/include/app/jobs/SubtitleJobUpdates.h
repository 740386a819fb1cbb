#pragma once

// The changes the job operations make to a project record. Each is a pure function of the record the
// library's update hands it (the record current at that moment, not the one the operation began with);
// a step whose checks fail leaves the record exactly as it was.

#include "app/api/SubtitleJob.h"
#include "app/library/LocalProject.h"

#include "base/Uuid.h"

#include <QString>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace kivo::jobs {

using library::LocalProject;

// "cancelling" or "cancel_failed": a cancellation holds the record.
bool isCancelHeldPhase(std::string_view phase) noexcept;
// The cancel-held phases and "cancelled".
bool isCancelPhase(std::string_view phase) noexcept;

// The user text an error leaves in the record: a KivoFailure's message, another typed error's fixed
// message, else the generic failure message (a foreign error's text may carry paths).
QString failureText(const std::exception& error);
QString failureText(const std::exception_ptr& error);

// --- Steps of the preparation, the cancellation and the job operations ---

void recordAudioFingerprint(LocalProject& record, const std::string& sha256Hex);
void applyCreatedJob(LocalProject& record, const api::SubtitleJob& job);
void markRetryRequested(LocalProject& record, const base::Uuid& key);
// `currentEpoch` is the project's cancellation count when the step runs, `readEpoch` the one the retry
// read when it began.
void applyRetryResponse(LocalProject& record, std::int64_t currentEpoch, std::int64_t readEpoch,
                        const api::SubtitleJob& job);
void adoptPendingJob(LocalProject& record, const api::SubtitleJob& job);
void applyCancelResponse(LocalProject& record, const api::SubtitleJob& cancelled, const api::SubtitleJob& returned);
void markResultWithoutSubtitles(LocalProject& record, const api::SubtitleJob& job);
void applyOperationFailure(LocalProject& record, const std::exception& error);
void applyOperationFailure(LocalProject& record, const std::exception_ptr& error);
// The finished result of `job` could not be fetched or saved into the project: phase "result_failed" with
// the error's text, so no refresh fetches it again until the user asks (left alone when the record moved to
// another job or run, or a cancellation holds it).
void markResultFailed(LocalProject& record, const api::SubtitleJob& job, const std::exception_ptr& error);
// The cloud no longer has `job`: the record lets it go (a later creation starts afresh with a new key) and
// shows the failure in phase "failed", which no refresh asks about (left alone when the record moved to
// another job or run, or a cancellation holds it).
void markJobLost(LocalProject& record, const api::SubtitleJob& job);
// A cancellation of `job` found the cloud without it: "cancelled", no failure, and the job let go as for
// markJobLost (left alone when the record holds another job).
void markCancelledJobGone(LocalProject& record, const api::SubtitleJob& job);
// The user asks again for a result that failed: back to the job's own status, no failure.
void markResultRetry(LocalProject& record);

// Preparation begins: "preparing", no failure, progress 0, unless a cancellation holds the record.
void markPreparing(LocalProject& record);
// Preparation was cancelled before a job existed: "cancelled", no failure (left alone with a job or in a
// cancel-held phase).
void markPreparationCancelled(LocalProject& record);
void markCreationPending(LocalProject& record);
void markCancelling(LocalProject& record);
// A cancellation without a job and without a pending creation: "cancelled", no failure, progress 0.
void markCancelled(LocalProject& record);
void markCancelFailed(LocalProject& record, const QString& text);

// A status answer `fetched` for the job `asked` (the snapshot's job) applied to the record. `cancelling`
// is whether a cancellation of the project runs, `currentPhase` the phase the library holds now.
void applyJobState(LocalProject& record, const api::SubtitleJob& asked, const api::SubtitleJob& fetched,
                   bool cancelling, std::string_view currentPhase);

// The job of `record` is still `job` (same id and run).
bool holdsRun(const LocalProject& record, const api::SubtitleJob& job) noexcept;

} // namespace kivo::jobs
