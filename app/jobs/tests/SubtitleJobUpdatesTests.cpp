/*
 * Checks the functions that change a LocalProject record when a subtitle job is created, retried,
 * cancelled, fetched or fails. Each test builds a record in some phase, applies one or two updates
 * and looks at the fields afterwards. Many cases are about answers that arrive too late: a cancel,
 * another job or a newer run must win over them. Where an update has to be ignored, the record is
 * copied first and compared as a whole, so a change to an unrelated field is caught too.
 */
#include "app/jobs/SubtitleJobUpdates.h"

#include "app/api/KivoFailure.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using kivo::api::KivoFailure;
using kivo::api::SubtitleJob;
using kivo::library::LocalProject;
using namespace kivo::jobs;

// Sets just the id, status and run generation. The remaining fields keep their defaults, so a test
// that needs progress, an error code or expiry adds it through with().
SubtitleJob job(std::string id, std::string status, std::int64_t generation = 1) {
    SubtitleJob value;
    value.id = std::move(id);
    value.status = std::move(status);
    value.runGeneration = generation;
    return value;
}

// Starts with a failure text and a progress of 0.4 on purpose. An update that should clear them
// has something to clear, and one that should leave the record alone can be caught touching them.
LocalProject record(std::string phase, std::optional<SubtitleJob> current = std::nullopt) {
    LocalProject value = LocalProject::initial("de");
    value.owner = "alice";
    value.phase = std::move(phase);
    value.job = std::move(current);
    value.failure = "Earlier failure.";
    value.progress = 0.4;
    return value;
}

// Takes the expected text from KivoFailure itself, so the tests depend on which code is chosen and
// not on the wording.
std::string message(const char* code) {
    return KivoFailure(code).userMessage().toStdString();
}

// The held group contains "cancelling" and "cancel_failed", while the wider cancel group also
// takes in "cancelled". The difference matters below: a finished cancel may be followed by a new
// job, an unfinished one blocks phase changes. A different letter case or a trailing space must
// not match.
TEST(SubtitleJobUpdates, PhaseGroupsCompareExactly) {
    EXPECT_TRUE(isCancelHeldPhase("cancelling"));
    EXPECT_TRUE(isCancelHeldPhase("cancel_failed"));
    EXPECT_FALSE(isCancelHeldPhase("cancelled"));
    EXPECT_FALSE(isCancelHeldPhase("Cancelling"));
    EXPECT_TRUE(isCancelPhase("cancelled"));
    EXPECT_FALSE(isCancelPhase("cancelled "));
    EXPECT_FALSE(isCancelPhase(""));
}

TEST(SubtitleJobUpdates, CreatedJobKeepsACancelHeldPhaseButStoresTheJob) {
    struct Case {
        std::string phase;
        std::string expectedPhase;
    };
    // The first three phases take over the new job's status, "uploading". The two held phases
    // stay, yet the job is stored in all five cases, which leaves the running cancel a job id to
    // work with.
    for (const Case& c : std::vector<Case>{{"preparing", "uploading"},
                                           {"interrupted", "uploading"},
                                           {"cancelled", "uploading"},
                                           {"cancelling", "cancelling"},
                                           {"cancel_failed", "cancel_failed"}}) {
        LocalProject value = record(c.phase);
        // Set beforehand so that the check below proves the update clears it, also when the phase
        // is held.
        value.subtitleCreationPending = true;
        applyCreatedJob(value, job("j1", "uploading"));
        EXPECT_EQ(value.phase, c.expectedPhase) << c.phase;
        ASSERT_TRUE(value.job) << c.phase;
        EXPECT_EQ(value.job->id, "j1");
        EXPECT_EQ(value.subtitleCreationPending, false);
        EXPECT_EQ(value.progress, 0) << c.phase;
    }
}

TEST(SubtitleJobUpdates, RetryKeyIsStoredAndClearedOnlyByAnAppliedAnswer) {
    LocalProject value = record("failed", job("j1", "failed"));
    const auto key = base::Uuid::random();
    // The key is stored with the phase change, before any answer exists. A repeated request can
    // then carry the same key.
    markRetryRequested(value, key);
    EXPECT_EQ(value.phase, "retrying");
    EXPECT_FALSE(value.failure);
    EXPECT_EQ(value.retryRequestID, key);

    // A cancel began after the retry read its epoch: the answer is dropped, the key stays.
    LocalProject dropped = value;
    // The two epochs differ, 1 against 0, so the answer for run 2 must have no effect even though
    // it names the right job.
    applyRetryResponse(dropped, 1, 0, job("j1", "queued", 2));
    EXPECT_EQ(dropped, value);

    // A project never cancelled reads 0 and applies with 0.
    applyRetryResponse(value, 0, 0, job("j1", "queued", 2));
    EXPECT_EQ(value.phase, "queued");
    // Run 2 replaces run 1 in the stored job. Later answers are matched against this number.
    EXPECT_EQ(value.job->runGeneration, 2);
    EXPECT_FALSE(value.retryRequestID);
    EXPECT_FALSE(value.failure);
}

// The epochs are equal here, 3 and 3, so the phase alone has to stop the answer. Epoch and phase
// are separate guards and either one is enough to drop it.
TEST(SubtitleJobUpdates, RetryAnswerIsIgnoredInACancelHeldPhaseEvenWithTheSameEpoch) {
    for (const char* phase : {"cancelling", "cancel_failed"}) {
        LocalProject value = record(phase, job("j1", "failed"));
        value.retryRequestID = base::Uuid::random();
        const LocalProject before = value;
        applyRetryResponse(value, 3, 3, job("j1", "queued", 2));
        EXPECT_EQ(value, before) << phase;
    }
}

TEST(SubtitleJobUpdates, CancelAnswerAppliesOnlyToTheCancelledJob) {
    // The record has moved on to j2 while the cancel was sent for j1, so the late answer must not
    // mark the new job as cancelled.
    LocalProject other = record("queued", job("j2", "queued"));
    const LocalProject before = other;
    applyCancelResponse(other, job("j1", "queued"), job("j1", "cancelled"));
    EXPECT_EQ(other, before);

    // A record without a job must not gain one from a cancel answer.
    LocalProject none = record("cancelling");
    applyCancelResponse(none, job("j1", "queued"), job("j1", "cancelled"));
    EXPECT_FALSE(none.job);

    // "processing" is included because the answer decides the phase by itself: with a matching
    // job, the record need not be in a held phase.
    for (const char* phase : {"cancelling", "cancel_failed", "processing"}) {
        LocalProject same = record(phase, job("j1", "processing"));
        applyCancelResponse(same, job("j1", "processing"), job("j1", "cancelled", 1));
        EXPECT_EQ(same.phase, "cancelled") << phase;
        EXPECT_EQ(same.job->status, "cancelled");
        EXPECT_FALSE(same.failure);
    }
}

// Used when a cancel first has to learn the id of a job whose creation was pending. The job is
// stored and the pending flag cleared, but the phase does not follow the job's status "uploading".
TEST(SubtitleJobUpdates, AdoptedJobLeavesThePhaseToTheCancel) {
    LocalProject value = record("cancelling");
    value.subtitleCreationPending = true;
    adoptPendingJob(value, job("j1", "uploading"));
    EXPECT_EQ(value.phase, "cancelling");
    EXPECT_EQ(value.job->id, "j1");
    EXPECT_EQ(value.subtitleCreationPending, false);
}

TEST(SubtitleJobUpdates, ResultWithoutSubtitlesMarksOnlyTheSameRun) {
    struct Case {
        const char* name;
        SubtitleJob stored;
        std::optional<std::int64_t> expected;
    };
    // The answer concerns run 4 of j1. A stored run 5 or a stored j2 must stay unmarked, because
    // marking it would make a result that was not looked at count as fetched.
    for (const Case& c : std::vector<Case>{{"same run", job("j1", "completed", 4), 4},
                                           {"older run", job("j1", "completed", 5), std::nullopt},
                                           {"other job", job("j2", "completed", 4), std::nullopt}}) {
        LocalProject value = record("completed", c.stored);
        markResultWithoutSubtitles(value, job("j1", "completed", 4));
        EXPECT_EQ(value.resultRunGeneration, c.expected) << c.name;
    }
    LocalProject withoutJob = record("completed");
    markResultWithoutSubtitles(withoutJob, job("j1", "completed", 4));
    EXPECT_FALSE(withoutJob.resultRunGeneration);
}

// The phase at the moment of failure selects the new one, so the user gets the fitting way to
// continue. Jobs that run on the server stay "queued" or "processing", since a failed request says
// nothing about the job itself. An expired result overrides that mapping, but not a cancel phase.
TEST(SubtitleJobUpdates, OperationFailureMapsThePhaseItFailedIn) {
    struct Case {
        std::string phase;
        const char* code;
        std::string expectedPhase;
        // False means the record must be left exactly as it was, the old failure text included.
        bool changed;
    };
    const std::vector<Case> cases{
        {"retrying", "request_failed", "retry_failed", true},
        {"preparing", "invalid_media", "interrupted", true},
        {"uploading", "upload_expired", "upload_interrupted", true},
        {"queued", "request_failed", "queued", true},
        {"processing", "storage_failed", "processing", true},
        {"queued", "result_expired", "result_expired", true},
        {"retrying", "result_expired", "result_expired", true},
        {"cancelling", "result_expired", "cancelling", false},
        {"cancel_failed", "request_failed", "cancel_failed", false},
        {"cancelled", "request_failed", "cancelled", false},
    };
    for (const Case& c : cases) {
        LocalProject value = record(c.phase);
        const LocalProject before = value;
        applyOperationFailure(value, KivoFailure(c.code));
        EXPECT_EQ(value.phase, c.expectedPhase) << c.phase << " " << c.code;
        if (c.changed)
            EXPECT_EQ(value.failure, message(c.code)) << c.phase << " " << c.code;
        else
            EXPECT_EQ(value, before) << c.phase << " " << c.code;
    }
}

TEST(SubtitleJobUpdates, FailureTextOfAForeignErrorNeverCarriesItsText) {
    LocalProject value = record("preparing");
    // The exception text holds a path. The record must show the general message instead, because
    // this field is meant for the user.
    applyOperationFailure(value, std::runtime_error("open /home/alice/secret/path failed"));
    EXPECT_EQ(value.failure, message("request_failed"));
    EXPECT_EQ(value.phase, "interrupted");
}

TEST(SubtitleJobUpdates, PreparationAndCancellationSteps) {
    LocalProject preparing = record("failed");
    markPreparing(preparing);
    EXPECT_EQ(preparing.phase, "preparing");
    EXPECT_FALSE(preparing.failure);
    EXPECT_EQ(preparing.progress, 0);

    // Both steps run on the same record, one after the other, and neither may disturb an
    // unfinished cancel.
    for (const char* phase : {"cancelling", "cancel_failed"}) {
        LocalProject held = record(phase);
        const LocalProject before = held;
        markPreparing(held);
        markPreparationCancelled(held);
        EXPECT_EQ(held, before) << phase;
    }

    LocalProject cancelled = record("preparing");
    markPreparationCancelled(cancelled);
    EXPECT_EQ(cancelled.phase, "cancelled");
    EXPECT_FALSE(cancelled.failure);

    // With a job present, ending the local preparation is not enough to call the project
    // cancelled, so the record stays as it is.
    LocalProject withJob = record("preparing", job("j1", "uploading"));
    const LocalProject before = withJob;
    markPreparationCancelled(withJob);
    EXPECT_EQ(withJob, before);

    LocalProject failedCancel = record("cancelling");
    markCancelFailed(failedCancel, QStringLiteral("Try cancelling again."));
    EXPECT_EQ(failedCancel.phase, "cancel_failed");
    EXPECT_EQ(failedCancel.failure, "Try cancelling again.");
}

// One row for applyJobState: the stored record, the answer, and the cancel state at the time the
// answer is applied. A row without an expected phase stands for an answer that must be dropped.
struct StateCase {
    const char* name;
    std::string phase;
    std::optional<SubtitleJob> stored;
    // The run whose result is already stored. It is compared with the run of the fetched job to
    // decide whether expiry still matters.
    std::optional<std::int64_t> resultRun;
    SubtitleJob fetched;
    bool cancelling = false;
    // Passed separately from the record's own phase, so a row can let a cancel finish in between:
    // stored "queued", current "cancelled".
    std::string currentPhase;
    // expectations; no phase: the record is unchanged
    std::optional<std::string> expectedPhase = std::nullopt;
    std::optional<std::string> expectedFailure = std::nullopt;
    // Zero also covers answers without progress: the record's earlier 0.4 must not survive them.
    double expectedProgress = 0;
};

// Takes the job by value and returns the changed copy, which lets a table row describe an unusual
// job in one expression.
SubtitleJob with(SubtitleJob value, std::function<void(SubtitleJob&)> change) {
    change(value);
    return value;
}

TEST(SubtitleJobUpdates, StateApplicationTable) {
    // The job as it was when the server was asked. A stored j9 or a stored run 3 no longer matches
    // it, so the answer for j1, run 2, is dropped.
    const SubtitleJob asked = job("j1", "queued", 2);
    // The two expired completed rows differ in the stored run alone. With run 1 stored, the result
    // of run 2 is lost and the phase becomes "result_expired". With run 2 stored, nothing is
    // missing and the job simply counts as completed.
    const std::vector<StateCase> cases{
        {"status becomes the phase", "queued", asked, {}, with(job("j1", "processing", 2), [](auto& j) { j.progress = 0.5; }),
         false, "queued", "processing", std::nullopt, 0.5},
        {"unknown status unchanged", "queued", asked, {}, job("j1", "warming_up", 2), false, "queued", "warming_up",
         std::nullopt, 0},
        {"error code gives its message", "queued", asked, {},
         with(job("j1", "failed", 2), [](auto& j) { j.errorCode = "invalid_media"; }), false, "queued", "failed",
         message("invalid_media"), 0},
        {"unknown error code gives the generic message", "queued", asked, {},
         with(job("j1", "failed", 2), [](auto& j) { j.errorCode = "gpu_on_fire"; }), false, "queued", "failed",
         message("request_failed"), 0},
        {"expired failed job", "queued", asked, {},
         with(job("j1", "failed", 2), [](auto& j) { j.resultExpired = true; }), false, "queued", "result_expired",
         message("result_expired"), 0},
        {"expired completed, not stored", "queued", asked, 1,
         with(job("j1", "completed", 2), [](auto& j) { j.resultExpired = true; }), false, "queued", "result_expired",
         message("result_expired"), 0},
        {"expired completed, this run stored", "queued", asked, 2,
         with(job("j1", "completed", 2), [](auto& j) { j.resultExpired = true; }), false, "queued", "completed",
         std::nullopt, 0},
        {"cancellation running", "queued", asked, {}, job("j1", "processing", 2), true, "queued", std::nullopt},
        {"current phase cancelled", "queued", asked, {}, job("j1", "processing", 2), false, "cancelled", std::nullopt},
        {"job replaced", "queued", job("j9", "queued", 2), {}, job("j1", "processing", 2), false, "queued",
         std::nullopt},
        {"job re-run", "retrying", job("j1", "queued", 3), {}, job("j1", "processing", 2), false, "retrying",
         std::nullopt},
        {"no job", "queued", std::nullopt, {}, job("j1", "processing", 2), false, "queued", std::nullopt},
    };
    for (const StateCase& c : cases) {
        LocalProject value = record(c.phase, c.stored);
        value.resultRunGeneration = c.resultRun;
        const LocalProject before = value;
        applyJobState(value, asked, c.fetched, c.cancelling, c.currentPhase);
        if (!c.expectedPhase) {
            EXPECT_EQ(value, before) << c.name;
            continue;
        }
        EXPECT_EQ(value.phase, *c.expectedPhase) << c.name;
        EXPECT_EQ(value.job, c.fetched) << c.name;
        EXPECT_EQ(value.failure, c.expectedFailure) << c.name;
        EXPECT_EQ(value.progress, c.expectedProgress) << c.name;
        // Applying a state must not claim that a result was stored; the download does that later.
        EXPECT_EQ(value.resultRunGeneration, before.resultRunGeneration) << c.name;
        EXPECT_EQ(value.retryRequestID, before.retryRequestID) << c.name;
    }
}

} // namespace
