/*
 * Runs SubtitleTasks against a fake cloud and follows whole flows: refresh, retry, cancel, upload,
 * download and one run from import to cues. A test puts a project into a phase, scripts or holds
 * server answers, drives the coroutines and then reads back the record, the requests and the log.
 * Held answers create the races: a test waits until a request is in flight, changes something, and
 * then releases the answer. Results handed over for saving are collected in appliedSources, so
 * most tests stop short of the library's own source application.
 */
#include "FakeJobLifecycle.h"
#include "JobLog.h"
#include "UploadFixture.h"

#include "app/jobs/SubtitleTaskStatus.h"
#include "app/jobs/SubtitleTasks.h"

#include <app/api/KivoFailure.h>
#include <app/library/ImportCopy.h>
#include <app/library/SubtitleSourceApply.h>
#include <app/library/VideoImport.h>
#include <app/library/VideoLibraryState.h>

#include "kivo/test/MediaFixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivo::jobs::testing {
namespace {

using namespace std::chrono_literals;

// Two segments, which the refresh test expects to arrive as two cues.
constexpr const char* resultText =
    R"({"segments":[{"id":"c1","start_ms":0,"end_ms":1500,"original":"Hallo","translation":"Hello"},
                    {"id":"c2","start_ms":1500,"end_ms":3000,"original":"Welt","translation":"World"}]})";

// Adds the job service fake and the SubtitleTasks under test to the upload fixture. Time and the
// deletion drain are replaced, so expiry and overlapping refreshes can be tested without real
// waiting.
struct Lifecycle : UploadFixture {
    std::unique_ptr<FakeJobLifecycle> fake;
    std::unique_ptr<SubtitleTasks> tasks;
    int drains = 0;
    // Makes the drain wait on drainClock, which keeps a refresh suspended at a known point until
    // the test advances that clock.
    bool holdDrain = false;
    async::FakeClock drainClock;
    kivo::test::TempDir cache{"jobs-cache"};

    // Read when the fixture is constructed, before SetUp changes the variable for the whole
    // process.
    QByteArray savedCache = qgetenv("XDG_CACHE_HOME");

    void SetUp() override {
        // Result files wait in this test's own cache folder.
        qputenv("XDG_CACHE_HOME", QByteArray::fromStdString(cache.path().string()));
        JobLog::instance();
        UploadFixture::SetUp();
        // Built after the base SetUp, since it works on the cloud and job service set up there.
        // The tasks come next because they take the library, the uploader and the API.
        fake = std::make_unique<FakeJobLifecycle>(cloud, jobs);
        tasks = std::make_unique<SubtitleTasks>(*library, *uploader, jobAPI);
        // Fixed time, so "expires exactly now" can be written as a literal in a record.
        tasks->wallClock = [] { return *api::KivoCoding::date("2030-01-01T00:00:00Z"); };
        // Counts the calls in place of real deletions. The closure is kept by tasks, and the
        // coroutine still uses the captured pointer after its sleep, so tasks must not go away
        // while a drain is waiting.
        tasks->drainDeletions = [this]() -> QCoro::Task<void> {
            ++drains;
            if (holdDrain)
                co_await async::sleep(drainClock, 1s);
        };
    }
    void TearDown() override {
        // Torn down in the reverse order of SetUp, so the tasks are gone before the fake and the
        // fixture members they were given.
        tasks.reset();
        fake.reset();
        UploadFixture::TearDown();
        // A null value means the variable was not set at all, which differs from set but empty.
        // Writing an empty value back would leave later tests with a variable that did not exist
        // before.
        if (savedCache.isNull())
            qunsetenv("XDG_CACHE_HOME");
        else
            qputenv("XDG_CACHE_HOME", savedCache);
    }

    api::SubtitleJob job(const std::string& id, const std::string& status, std::int64_t generation = 1) {
        api::SubtitleJob value;
        value.id = id;
        value.status = status;
        value.runGeneration = generation;
        return value;
    }

    // A project holding `current`, known to the fake cloud as the owner's job.
    LocalProject withJob(api::SubtitleJob current, const std::string& phase,
                         std::function<void(LocalProject&)> change = {}) {
        // The change callback runs last and can override the fields set here, including those of
        // the record's job.
        LocalProject project = create("Job", [&](LocalProject& record) {
            record.job = current;
            record.phase = phase;
            record.audioSha256 = std::string(64, 'c');
            if (change)
                change(record);
        });
        // The server gets the job as passed in, without what the change callback did to the
        // record. An expiry or retryable flag set there is known to the local record alone.
        jobs.seedJob(owner, api::KivoCoding::encoder().encode(current));
        return project;
    }

    // Returns one entry for each matching log event of the project, so tests can check both that
    // something was logged and that it was not logged twice.
    std::vector<std::string> events(const base::Uuid& id, const std::string& name) {
        std::vector<std::string> found;
        for (const auto& event : JobLog::instance().eventsFor(id.toString(), name))
            found.push_back(event.value("event", ""));
        return found;
    }
};

TEST_F(Lifecycle, SecondRefreshReturnsAtOnceWithoutDraining) {
    holdDrain = true;
    auto first = library::testing::observe(tasks->refresh());
    // From here the first refresh is suspended inside the drain, which makes the overlap certain
    // and not a matter of timing.
    ASSERT_TRUE(spinUntil([&] { return drains == 1; }));
    EXPECT_TRUE(tasks->refreshing);
    // The drain clock has not moved yet, so this call could not finish if it waited for the first
    // refresh or began a drain of its own.
    run(tasks->refresh());
    EXPECT_EQ(drains, 1);
    drainClock.advance(1s);
    ASSERT_TRUE(spinUntil([&] { return first->done; }));
    EXPECT_FALSE(tasks->refreshing);
}

TEST_F(Lifecycle, RefreshDecisionsAndStateApplication) {
    fake->setResult("done", resultText);
    const auto processing = withJob(job("proc", "queued"), "queued");
    // The scripted fields are laid over the seeded job: this one changes status and progress,
    // while "prog" below reports progress and keeps its status. That is why the first logs a state
    // change and the second does not.
    fake->scriptStatuses("proc", {{{"status", "processing"}, {"progress", 0.5}}});
    const auto progressOnly = withJob(job("prog", "processing"), "processing");
    fake->scriptStatuses("prog", {{{"progress", 0.7}}});
    const auto finished = withJob(job("done", "processing"), "processing");
    fake->scriptStatuses("done", {{{"status", "completed"}}});
    // The stored run 2 equals the job's run 2, so nothing is left to ask or download for this
    // project.
    const auto stored = withJob(job("kept", "completed", 2), "completed", [](auto& r) { r.resultRunGeneration = 2; });
    const auto interrupted = withJob(job("int", "uploading"), "upload_interrupted");
    const auto expired = withJob(job("old", "failed"), "failed", [](auto& r) {
        r.job->resultExpiresAt = "2030-01-01T00:00:00Z"; // exactly now
    });
    // Its result is stored, which spares a completed job from expiry but not a partially completed
    // one. The expiry time lies half a second before the fixed clock.
    const auto partial = withJob(job("part", "partially_completed", 3), "partially_completed", [](auto& r) {
        r.resultRunGeneration = 3;
        r.job->resultExpiresAt = "2029-12-31T23:59:59.5Z";
    });
    const auto unparsable = withJob(job("bad", "failed"), "failed", [](auto& r) { r.job->resultExpiresAt = "soon"; });
    // An unknown error code, which must reach the user as the general message.
    fake->scriptStatuses("bad", {{{"error_code", "gpu_on_fire"}}});

    // One pass handles all the projects, so the checks below also show that no project's outcome
    // hinders another's.
    run(tasks->refresh());

    EXPECT_EQ(record(processing.id).phase, "processing");
    EXPECT_EQ(record(processing.id).progress, 0.5);
    EXPECT_EQ(events(processing.id, "job.state_changed").size(), 1u);
    EXPECT_EQ(record(progressOnly.id).progress, 0.7);
    EXPECT_TRUE(events(progressOnly.id, "job.state_changed").empty());
    // Completed in this pass: the download follows in the same pass.
    EXPECT_EQ(record(finished.id).phase, "completed");
    // Exactly one result is handed over: "kept" has its result already, and the other projects
    // have no completed run to fetch.
    ASSERT_EQ(appliedSources.size(), 1u);
    EXPECT_EQ(appliedSources[0].projectID, finished.id);
    EXPECT_EQ(appliedSources[0].cues.size(), 2u);
    EXPECT_EQ(appliedSources[0].runGeneration, 1);
    EXPECT_EQ(appliedSources[0].jobID, "done");
    EXPECT_EQ(events(finished.id, "job.result_downloaded").size(), 1u);
    // Not asked: a stored result of this run, an interrupted upload.
    EXPECT_TRUE(cloud.requestsTo("kivo/subtitle-jobs/kept").empty());
    EXPECT_TRUE(cloud.requestsTo("kivo/subtitle-jobs/int").empty());
    // Expiry: at exactly now; a partially completed job gets no exemption; an unparsable time never expires.
    EXPECT_EQ(record(expired.id).phase, "result_expired");
    EXPECT_EQ(record(expired.id).failure, api::KivoFailure("result_expired").userMessage().toStdString());
    EXPECT_EQ(record(partial.id).phase, "result_expired");
    EXPECT_EQ(record(unparsable.id).phase, "failed");
    EXPECT_EQ(record(unparsable.id).failure, api::KivoFailure("request_failed").userMessage().toStdString());
    // The unreadable expiry time does not count as expired, so this job is still asked about.
    EXPECT_EQ(cloud.requestsTo("kivo/subtitle-jobs/bad").size(), 1u);
    EXPECT_FALSE(tasks->refreshing);
}

TEST_F(Lifecycle, StatusAnswerAfterARetryChangedTheRunIsDropped) {
    const auto project = withJob(job("j1", "failed"), "failed", [](auto& r) { r.job->retryable = true; });
    // The answer belongs to run 1 and is held back until the retry has moved the project on to run
    // 2.
    FakeCloud::Answer held = FakeCloud::Answer::envelope(R"({"id":"j1","status":"processing","run_generation":1})");
    held.delivery = FakeCloud::Delivery::held;
    cloud.script("GET", "kivo/subtitle-jobs/j1", held);
    auto refreshing = library::testing::observe(tasks->refresh());
    // Waiting for the request matters: the refresh must have asked about run 1 before the retry
    // changes the record.
    ASSERT_TRUE(spinUntil([&] { return cloud.inFlight() == 1; }));
    run(tasks->retry(project.id)); // the server runs the job again: run 2
    EXPECT_EQ(record(project.id).job->runGeneration, 2);
    cloud.releaseHeld();
    ASSERT_TRUE(spinUntil([&] { return refreshing->done; }));
    // The late answer says "processing" for run 1. Applying it would undo the retry, so phase and
    // run stay as the retry left them and no state change is logged.
    EXPECT_EQ(record(project.id).phase, "queued");
    EXPECT_EQ(record(project.id).job->runGeneration, 2);
    EXPECT_TRUE(events(project.id, "job.state_changed").empty());
}

TEST_F(Lifecycle, RetryKeyIsReusedAfterAFailureAndNewAfterASuccess) {
    const auto project = withJob(job("j1", "failed"), "failed", [](auto& r) { r.job->retryable = true; });
    // The scripted refusal answers in place of the fake service, so the fake does not record the
    // key of this first attempt.
    cloud.script("POST", "kivo/subtitle-jobs/j1/retry", FakeCloud::Answer::json(503, R"({"error_code":"busy"})"));
    run(tasks->retry(project.id));
    EXPECT_EQ(record(project.id).phase, "retry_failed");
    // The key stays after a failure because the server may have acted on the request all the same.
    // Sending it again lets the server recognise the repeat.
    ASSERT_TRUE(record(project.id).retryRequestID);
    run(tasks->retry(project.id));
    EXPECT_EQ(record(project.id).phase, "queued");
    EXPECT_FALSE(record(project.id).retryRequestID);
    // Puts the project back into a failed phase by hand, so a third retry starts after a
    // successful one.
    run(library->update(project.id, [](LocalProject& r) { r.phase = "failed"; }));
    run(tasks->retry(project.id));
    const auto keys = fake->retryKeys("j1");
    ASSERT_EQ(keys.size(), 2u); // the scripted refusal answered the first one
    // Three requests were sent but the fake saw two. The first key is therefore read from the raw
    // request: attempts one and two share a key, attempt three has a new one.
    const auto first = cloud.requestsTo("kivo/subtitle-jobs/j1/retry").at(0);
    EXPECT_EQ(nlohmann::json::parse(first.body.toStdString())["idempotency_key"], keys[0]);
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_EQ(events(project.id, "job.retry").size(), 3u);
    EXPECT_TRUE(tasks->retrying.empty());
}

TEST_F(Lifecycle, CancelDuringAServerRetryDropsItsAnswer) {
    const auto project = withJob(job("j1", "failed"), "failed", [](auto& r) { r.job->retryable = true; });
    FakeCloud::Answer held = FakeCloud::Answer::envelope(R"({"id":"j1","status":"queued","run_generation":2})");
    // The server accepts the retry as run 2, but its answer reaches the client after the cancel.
    held.delivery = FakeCloud::Delivery::held;
    cloud.script("POST", "kivo/subtitle-jobs/j1/retry", held);
    auto retrying = library::testing::observe(tasks->retry(project.id));
    ASSERT_TRUE(spinUntil([&] { return cloud.inFlight() == 1; }));
    // The cancel runs to its end while the retry still waits, so the retry finds a changed state
    // when its answer comes.
    run(tasks->cancel(project.id));
    EXPECT_EQ(record(project.id).phase, "cancelled");
    cloud.releaseHeld();
    ASSERT_TRUE(spinUntil([&] { return retrying->done; }));
    EXPECT_EQ(record(project.id).phase, "cancelled");
    // Run 1 shows that the retry's answer was dropped as a whole and not merely kept from changing
    // the phase.
    EXPECT_EQ(record(project.id).job->runGeneration, 1);
    EXPECT_TRUE(record(project.id).retryRequestID); // the retry's key stays for a later retry
}

TEST_F(Lifecycle, CancelWithCreationPendingRecreatesWithTheSameKeyThenCancels) {
    const auto project = create("Pending", [](LocalProject& r) {
        r.phase = "interrupted";
        r.subtitleCreationPending = true;
        r.audioSha256 = std::string(64, 'd');
    });
    // The creation describes the project's audio, so a file has to exist at the place where the
    // library expects it.
    writeFile(library->audioURL(project), patternBytes(3000));
    // The creation reached the server once before (the application ended during the request).
    run(tasks->createJob(project));
    ASSERT_EQ(fake->creations(), 1);
    run(tasks->cancel(project.id));
    // The cancel has no job id to work with, so it sends the creation again. The second request
    // carries the project's unchanged jobRequestID, which leads to the job that is then cancelled.
    EXPECT_EQ(fake->creations(), 2);
    const auto created = fake->jobForKey(project.jobRequestID.toString());
    ASSERT_TRUE(created);
    EXPECT_EQ(fake->cancels(*created), 1);
    EXPECT_EQ(record(project.id).phase, "cancelled");
    EXPECT_EQ(record(project.id).job->id, *created);
    EXPECT_EQ(record(project.id).subtitleCreationPending, false);
}

TEST_F(Lifecycle, CancelFailureEndsInCancelFailedUnlessTheAccountChanged) {
    const auto project = withJob(job("j1", "processing"), "processing");
    cloud.script("POST", "kivo/subtitle-jobs/j1/cancel", FakeCloud::Answer::json(500, R"({"error_code":"boom"})"));
    run(tasks->cancel(project.id));
    EXPECT_EQ(record(project.id).phase, "cancel_failed");
    // The user sees a fixed hint to try again and not the server's error.
    EXPECT_EQ(record(project.id).failure, "Try cancelling again.");
    EXPECT_EQ(events(project.id, "job.cancel_failed").size(), 1u);
    // The entry must be removed on failure as well, otherwise the project would look as if its
    // cancel were still running.
    EXPECT_TRUE(tasks->cancelling.empty());

    // Another account signs in while the cancel waits for the server.
    FakeCloud::Answer held = FakeCloud::Answer::json(500, R"({"error_code":"boom"})");
    held.delivery = FakeCloud::Delivery::held;
    cloud.script("POST", "kivo/subtitle-jobs/j1/cancel", held);
    auto cancelling = library::testing::observe(tasks->cancel(project.id));
    ASSERT_TRUE(spinUntil([&] { return cloud.inFlight() == 1; }));
    // The owner changes between the request and its answer. The failure now concerns an account
    // that is no longer loaded.
    loadOwner(std::string("user-2"));
    cloud.releaseHeld();
    ASSERT_TRUE(spinUntil([&] { return cancelling->done; }));
    // Still one event, the one from the first half of the test: the second failure is not
    // recorded.
    EXPECT_EQ(events(project.id, "job.cancel_failed").size(), 1u);
    EXPECT_TRUE(tasks->cancelling.empty());
}

TEST_F(Lifecycle, CancelRightAfterStartEndsCancelledWithoutARequest) {
    const auto project = create("Fresh", [](LocalProject& r) { r.phase = "ready"; });
    tasks->start(project.id);
    // start() registers the operation before it returns, which is what allows a cancel issued
    // right afterwards to find it.
    ASSERT_TRUE(tasks->operations.contains(project.id));
    run(tasks->cancel(project.id));
    EXPECT_EQ(record(project.id).phase, "cancelled");
    EXPECT_FALSE(record(project.id).job);
    // No creation reached the server, so the cancel is settled locally and the record ends without
    // a job.
    EXPECT_EQ(fake->creations(), 0);
    EXPECT_TRUE(tasks->operations.empty());
    EXPECT_FALSE(tasks->isBusy());
}

TEST_F(Lifecycle, DownloadWithoutSubtitlesMarksTheRunAndAnAccountSwitchDropsTheResult) {
    const auto none = withJob(job("empty", "completed", 4), "completed");
    // The job is completed but offers no JSON artifact, so there are no subtitles to fetch.
    fake->setArtifacts("empty", nlohmann::json::array({{{"kind", "audio"}, {"url", "https://example.invalid/a"}}}));
    run(tasks->downloadResult(none.id, *record(none.id).job));
    // Run 4 is marked as handled although nothing was applied. Without the mark the project would
    // keep looking as if a result were waiting.
    EXPECT_EQ(record(none.id).resultRunGeneration, 4);
    EXPECT_TRUE(appliedSources.empty());

    const auto refused = withJob(job("plain", "completed", 1), "completed");
    // Both addresses must be refused, the one with the upper-case scheme included, and the count
    // below shows that this happens before any download starts.
    for (const char* url : {"http://downloads.example/r.json", "HTTPS://downloads.example/r.json"}) {
        fake->setArtifacts("plain", nlohmann::json::array({{{"kind", "json"}, {"url", url}}}));
        auto outcome = settle(tasks->downloadResult(refused.id, *record(refused.id).job));
        EXPECT_EQ(codeOf(outcome->error), "invalid_media") << url;
    }
    EXPECT_EQ(fake->resultDownloads(), 0);

    const auto switched = withJob(job("sw", "completed", 1), "completed");
    fake->setResult("sw", resultText);
    FakeCloud::Answer held = FakeCloud::Answer::envelope(
        nlohmann::json{{"artifacts", nlohmann::json::array({{{"kind", "json"}, {"url", fake->resultURL("sw")}}})}}.dump());
    // Holding the artifact list leaves the download suspended before it knows the result's
    // address, and the account changes at that point.
    held.delivery = FakeCloud::Delivery::held;
    cloud.script("GET", "kivo/subtitle-jobs/sw/artifacts", held);
    auto downloading = library::testing::observe(tasks->downloadResult(switched.id, *record(switched.id).job));
    ASSERT_TRUE(spinUntil([&] { return cloud.inFlight() == 1; }));
    loadOwner(std::string("user-2"));
    cloud.releaseHeld();
    ASSERT_TRUE(spinUntil([&] { return downloading->done; }));
    // An account switch ends the download quietly: no error, nothing applied, no event and no file
    // left in the results folder.
    EXPECT_FALSE(downloading->error);
    EXPECT_TRUE(appliedSources.empty());
    EXPECT_TRUE(events(switched.id, "job.result_downloaded").empty());
    EXPECT_TRUE(std::filesystem::is_empty(cache.path() / "Kivo" / "Results"));
}

TEST_F(Lifecycle, AResultThatCannotBeSavedFailsOnceAndWaitsForTheUser) {
    fake->setResult("done", resultText);
    const auto project = withJob(job("done", "processing"), "processing");
    fake->scriptStatuses("done", {{{"status", "completed"}}});
    // Saving fails with an internal error whose text holds a path. The record must show the
    // general message in its place.
    refuseApply = std::make_exception_ptr(std::logic_error("internal: no operation at /home/someone"));

    // Three passes show that the failure is final: one status request, one download and one
    // failure event in total. Without the phase "result_failed" the loop could fetch the same
    // result again on each pass.
    for (int pass = 0; pass < 3; ++pass)
        run(tasks->refresh());

    const LocalProject failed = record(project.id);
    EXPECT_EQ(failed.phase, "result_failed");
    EXPECT_EQ(failed.failure, api::KivoFailure("request_failed").userMessage().toStdString());
    EXPECT_EQ(fake->resultDownloads(), 1);
    EXPECT_EQ(cloud.requestsTo("kivo/subtitle-jobs/done").size(), 1u);
    EXPECT_EQ(events(project.id, "job.failed").size(), 1u);
    // The project is free for new work, its status says what happened and offers a retry.
    EXPECT_FALSE(failed.hasPendingSubtitleTask());
    EXPECT_EQ(library::taskStatusPhase(failed), "result_failed");
    const auto status = SubtitleTaskStatus::from(failed);
    EXPECT_TRUE(status.canRetry);
    EXPECT_FALSE(status.canCancel);

    // Starting the project's subtitles again (the user's retry) fetches the result once more.
    refuseApply = nullptr;
    // The cause of the failure is removed, so this start takes the second download through to the
    // end, without a new job.
    tasks->start(project.id);
    ASSERT_TRUE(spinUntil([&] { return appliedSources.size() == 1 && !tasks->isBusy(); }));
    EXPECT_EQ(fake->resultDownloads(), 2);
    EXPECT_EQ(record(project.id).phase, "completed");
    EXPECT_FALSE(record(project.id).failure);
}

TEST_F(Lifecycle, AJobTheCloudNoLongerHasFailsOnceAndIsNotAskedAgain) {
    // Both codes mean that the job no longer exists and must be treated alike.
    for (const int gone : {404, 410}) {
        SCOPED_TRACE(gone);
        const std::string jobID = "lost-" + std::to_string(gone);
        const QString route = QString::fromStdString("kivo/subtitle-jobs/" + jobID);
        const auto project = withJob(job(jobID, "processing"), "processing");
        cloud.script("GET", route, FakeCloud::Answer::json(gone, R"({"error_code":"job_not_found"})"));

        // The first pass sees the refusal and drops the job. The other two have no job to ask
        // about, so one request is all that may be counted.
        for (int pass = 0; pass < 3; ++pass)
            run(tasks->refresh());

        const LocalProject now = record(project.id);
        EXPECT_EQ(cloud.requestsTo(route).size(), 1u);
        EXPECT_EQ(events(project.id, "job.failed").size(), 1u);
        EXPECT_EQ(now.phase, "failed");
        EXPECT_EQ(now.failure, api::KivoFailure("job_not_found").userMessage().toStdString());
        EXPECT_FALSE(now.job);
        // With the old key, the next creation could be taken for a repeat of the lost job's
        // creation.
        EXPECT_NE(now.jobRequestID, project.jobRequestID) << "a new creation is not mistaken for the lost one";
        EXPECT_FALSE(now.hasPendingSubtitleTask());
    }

    // A server error is not a lost job: the project keeps its job and the next pass asks again.
    const auto busy = withJob(job("busy", "processing"), "processing");
    // The counterpart of the cases above: a 500 may pass, so the job id must be kept and asked
    // about again.
    cloud.script("GET", "kivo/subtitle-jobs/busy", FakeCloud::Answer::json(500, R"({"error_code":"server_down"})"));
    run(tasks->refresh());
    run(tasks->refresh());
    EXPECT_EQ(record(busy.id).job->id, "busy");
    EXPECT_EQ(cloud.requestsTo("kivo/subtitle-jobs/busy").size(), 2u);
}

TEST_F(Lifecycle, AJobGoneFromAnyStepOfItsUploadLeavesTheProjectFreeForANewJob) {
    // Whichever upload call finds the job gone, and whether the upload ran or waited for the user's
    // Continue: the project shows the lost job once and a new creation (with a new key) may begin.
    fake->createdStatus = "queued"; // the new job is not uploaded here
    // The number of parts already received selects the call that meets the refusal. With 0 the
    // refused call is the question about received parts, with 1 of 2 an URL for the second part is
    // needed, and with 2 of 2 the upload goes straight to completion.
    const struct {
        const char* name;
        QByteArray method;
        const char* route; // after the job's path
        int status;
        std::int64_t receivedParts; // of two
        const char* phase;
    } cases[] = {
        {"received parts, uploading", "GET", "/upload", 404, 0, "uploading"},
        {"received parts, continued after an interruption", "GET", "/upload", 410, 0, "upload_interrupted"},
        {"part URLs", "POST", "/upload/parts", 404, 1, "uploading"},
        {"completion", "POST", "/upload/complete", 410, 2, "uploading"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string jobID = "gone-" + std::to_string(index++);
        // 600 bytes in two parts of 300, matching the sizes seeded as received below.
        const auto project = uploading(jobID, patternBytes(600), 300, 2, 1, [&c](LocalProject& r) {
            r.phase = c.phase;
            // An interrupted upload carries its failure text, as it would when it waits for the
            // user.
            if (std::string(c.phase) == "upload_interrupted")
                r.failure = MultipartUploader::interruptedText().toStdString();
        });
        for (std::int64_t n = 1; n <= c.receivedParts; ++n)
            jobs.seedReceived(jobID, {n, "\"p" + std::to_string(n) + "\"", 300});
        const QString route = QString::fromStdString("kivo/subtitle-jobs/" + jobID) + QString::fromLatin1(c.route);
        cloud.script(c.method, route, FakeCloud::Answer::json(c.status, R"({"error_code":"JOB_NOT_FOUND"})"), 5);

        // Continue is the user's retry; a running upload is advanced by the refresh loop.
        if (std::string(c.phase) == "upload_interrupted")
            run(tasks->retry(project.id));
        else
            run(tasks->advance(project.id));
        // An extra pass after the failure, so a project still treated as uploading would show up
        // as a second request or a second event.
        run(tasks->refresh());

        const LocalProject now = record(project.id);
        EXPECT_EQ(now.phase, "failed");
        EXPECT_EQ(now.failure, api::KivoFailure("job_not_found").userMessage().toStdString());
        EXPECT_FALSE(now.job);
        // Parts belong to the lost job. If they stayed, a new upload could skip parts that its own
        // job never received.
        EXPECT_TRUE(now.uploadedParts.empty());
        EXPECT_NE(now.jobRequestID, project.jobRequestID);
        EXPECT_FALSE(now.hasPendingSubtitleTask()) << "Create subtitles is usable again";
        EXPECT_EQ(events(project.id, "job.failed").size(), 1u);
        EXPECT_EQ(cloud.requestsTo(route).size(), 1u) << "asked once, not again on every pass";
        EXPECT_TRUE(tasks->advancing.empty());

        // Creating subtitles again makes a new job for the same audio.
        const int creations = fake->creations();
        tasks->start(project.id);
        ASSERT_TRUE(spinUntil([&] { return record(project.id).job.has_value(); }, 30s)) << record(project.id).phase;
        // One more creation than before, and a different job id, proves that the old job was not
        // picked up again.
        EXPECT_EQ(fake->creations(), creations + 1);
        EXPECT_NE(record(project.id).job->id, jobID);
        ASSERT_TRUE(spinUntil([&] { return !tasks->isBusy(); }, 30s));
    }
}

TEST_F(Lifecycle, AChangedUploadGenerationIsFetchedAndTheUploadGoesOn) {
    const auto project = uploading("renewed", patternBytes(600), 300, 2, 1, [](LocalProject& r) {
        r.phase = "upload_interrupted";
        r.failure = api::KivoFailure("upload_expired").userMessage().toStdString();
        // A part of generation 1 with an old ETag. It must not be counted towards the new upload,
        // whose parts have another size.
        r.uploadedParts = {{1, "\"old\"", 300}};
    });
    // The cloud began the upload anew, in parts of another size.
    jobs.updateRecord("renewed", [](nlohmann::json& job) {
        // Three parts of 200 bytes cover the same 600 bytes that were split into two parts of 300.
        // The local plan has to be replaced and not merely renumbered.
        job["upload"] = {{"generation", 2}, {"part_size", 200}, {"part_count", 3}};
    });

    run(tasks->retry(project.id)); // the user's Continue
    ASSERT_TRUE(spinUntil([&] { return record(project.id).phase != "uploading"; }, 30s));

    const LocalProject now = record(project.id);
    EXPECT_EQ(now.phase, "queued") << now.failure.value_or("");
    ASSERT_TRUE(now.job && now.job->upload);
    // The new upload description has been stored in the project's job, so later steps use
    // generation 2 as well.
    EXPECT_EQ(now.job->upload->generation, 2);
    const auto server = jobs.job("renewed");
    ASSERT_TRUE(server && server->completion);
    EXPECT_EQ(server->completion->at("generation"), 2);
    EXPECT_EQ(server->completion->at("parts").size(), 3u);
    std::map<std::int64_t, std::string> bodies;
    for (const auto& put : jobs.puts()) {
        // Not a single part may be sent under the old generation.
        EXPECT_EQ(put.generation, 2);
        // The map orders the bodies by part number, whatever order they were sent in, and emplace
        // keeps the first body if a part was sent twice.
        bodies.emplace(put.part, put.body.toStdString());
    }
    std::string joined;
    for (const auto& [part, body] : bodies)
        joined += body;
    // Joined in part order, the bodies must give back the whole file, which shows that the offsets
    // were worked out from the new part size.
    EXPECT_EQ(joined, patternBytes(600));
    EXPECT_TRUE(events(project.id, "job.failed").empty());
}

TEST_F(Lifecycle, ACancelTheCloudAnswersWithoutTheJobEndsCancelledAndFreeForANewJob) {
    fake->createdStatus = "queued"; // the new job is not uploaded here
    for (const int gone : {404, 410}) {
        SCOPED_TRACE(gone);
        const std::string jobID = "cancel-" + std::to_string(gone);
        const auto project = withJob(job(jobID, "processing"), "processing");
        // Not needed for the cancel itself; the new job started further down has to have audio for
        // this project.
        writeFile(library->audioURL(project), patternBytes(900));
        const QString route = QString::fromStdString("kivo/subtitle-jobs/" + jobID + "/cancel");
        cloud.script("POST", route, FakeCloud::Answer::json(gone, R"({"error_code":"JOB_NOT_FOUND"})"));

        run(tasks->cancel(project.id));

        const LocalProject now = record(project.id);
        // A job that no longer exists needs no cancelling, so the refusal counts as success and
        // not as "cancel_failed".
        EXPECT_EQ(now.phase, "cancelled");
        EXPECT_FALSE(now.failure);
        EXPECT_FALSE(now.job);
        EXPECT_NE(now.jobRequestID, project.jobRequestID);
        EXPECT_FALSE(now.hasPendingSubtitleTask()) << "Create subtitles is usable again";
        EXPECT_TRUE(events(project.id, "job.cancel_failed").empty());
        EXPECT_TRUE(tasks->cancelling.empty());
        // A further pass must neither repeat the cancel nor ask for the status, as both would
        // concern a job the cloud does not have.
        run(tasks->refresh());
        EXPECT_EQ(cloud.requestsTo(route).size(), 1u);
        EXPECT_TRUE(cloud.requestsTo(QString::fromStdString("kivo/subtitle-jobs/" + jobID)).empty());

        const int creations = fake->creations();
        tasks->start(project.id);
        ASSERT_TRUE(spinUntil([&] { return record(project.id).job.has_value(); }, 30s)) << record(project.id).phase;
        EXPECT_EQ(fake->creations(), creations + 1);
        ASSERT_TRUE(spinUntil([&] { return !tasks->isBusy(); }, 30s));
    }
}

TEST_F(Lifecycle, EndToEndFromImportToCuesOverTls) {
    const base::Uuid id = run(library::importVideo(*library, kivo::test::fixture("h264_aac_mp4")));
    tasks->start(id);
    // A decision missed while another step ran is what the refresh loop makes up for: play that loop
    // whenever nothing runs.
    const auto idle = [&] { return !tasks->isBusy() && cloud.inFlight() == 0 && uploader->pumping.empty(); };
    // Polls until the project leaves the local phases. An extra advance is started just when the
    // upload is idle, so the test does not compete with a step that is still running.
    ASSERT_TRUE(spinUntil([&] {
        const std::string& phase = record(id).phase;
        if (phase != "preparing" && phase != "uploading" && phase != "ready")
            return true;
        if (phase == "uploading" && idle())
            library::testing::observe(tasks->advance(id));
        return false;
    }, 60s));
    // The loop also ends on failure phases, so the exact phase is checked here and the failure
    // text is printed.
    ASSERT_EQ(record(id).phase, "queued") << record(id).failure.value_or("");
    const std::string jobID = record(id).job->id;
    const auto server = jobs.job(jobID);
    ASSERT_TRUE(server && server->completion);
    EXPECT_EQ(server->received.size(), 3u);
    // The uploaded parts are the Ogg Opus file the preparation made, in order.
    std::map<std::int64_t, std::string> bodies;
    // Parts may arrive in any order; the map sorts them by number before they are joined and
    // compared with the file.
    for (const auto& put : jobs.puts())
        bodies.emplace(put.part, put.body.toStdString());
    std::string joined;
    for (const auto& entry : bodies)
        joined += entry.second;
    const std::string audio = readFile(library->audioURL(record(id)));
    EXPECT_EQ(audio.substr(0, 4), "OggS");
    EXPECT_EQ(joined, audio);
    // The stored hash must describe the same file that was uploaded, since the job's creation
    // sends it to the service.
    EXPECT_EQ(record(id).audioSha256, library::fileSHA256(library->audioURL(record(id))));

    // Cues inside the one-second video.
    fake->setResult(jobID, R"({"segments":[{"id":"c1","start_ms":0,"end_ms":400,"original":"Hallo","translation":"Hello"},
                                           {"id":"c2","start_ms":400,"end_ms":900,"original":"Welt","translation":"World"}]})");
    // One scripted status for each of the three refresh passes below. The first repeats "queued",
    // so a pass without a change is covered too.
    fake->scriptStatuses(jobID, {{{"status", "queued"}}, {{"status", "processing"}, {"progress", 0.4}},
                                 {{"status", "completed"}, {"progress", 1.0}}});
    const std::vector<std::string> phases{"queued", "processing", "completed"};
    for (const std::string& expected : phases) {
        run(tasks->refresh());
        EXPECT_EQ(record(id).phase, expected);
    }
    ASSERT_EQ(appliedSources.size(), 1u);
    // The library's own source application of what the download handed over, on the project's queue.
    const library::SubtitleSourceRequest request = appliedSources[0];
    // The request is captured by value and the function is a named variable, so both stay alive
    // until the queued write has finished.
    std::function<QCoro::Task<void>()> apply = [this, request] { return library::applySubtitleSource(*library, request); };
    run(library->enqueueWrite<void>(id, apply));
    EXPECT_EQ(record(id).resultRunGeneration, 1);
    // Applying the source stores run 1 as the result's run. This equals the job's run, so nothing
    // is left to download.
    EXPECT_FALSE(record(id).hasUndownloadedResult());
    // Brings the record's clip count up to date after the cues were added. The status below needs
    // it: with no clips, a stored result would read as "no_speech".
    run(library->refreshFromEditor(id));
    EXPECT_EQ(record(id).coreClipCount, 4); // each cue: a clip on the source and one on the translation track
    EXPECT_EQ(SubtitleTaskStatus::from(record(id)).phase, "completed");

    // The log is searched as one text after the whole flow, first for the expected events and then
    // for values that must not appear in it.
    const std::string logged = JobLog::instance().text();
    for (const char* event : {"job.preparing", "job.created", "job.state_changed", "job.result_downloaded"})
        EXPECT_NE(logged.find(event), std::string::npos) << event;
    for (const QByteArray& secret : cloud.secrets()) {
        // Shorter values are skipped, because a short string could turn up in the log by chance
        // and fail the test for no reason.
        if (secret.size() >= 16) {
            EXPECT_EQ(logged.find(secret.toStdString()), std::string::npos);
        }
    }
    EXPECT_EQ(logged.find(FakeJobService::signature), std::string::npos);
    EXPECT_EQ(logged.find("/storage/"), std::string::npos);
    EXPECT_EQ(logged.find("/results/"), std::string::npos);
}

} // namespace
} // namespace kivo::jobs::testing
