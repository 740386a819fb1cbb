/*
 * Checks how the subtitle controller picks a project's next step and how one upload step behaves
 * against a fake cloud. The first tests replace prepare, refresh and retry with stubs that only
 * note the call, so they show which step start chooses and when the controller counts as busy. The
 * later ones run the real advance: it asks the server which parts it has, brings the record in
 * line, then has the uploader send what is missing or completes the upload. Held server answers
 * freeze a step halfway, so a test can cancel, notify or save a part at that moment before letting
 * the answer go.
 */
#include "UploadFixture.h"

#include "app/jobs/SubtitleTasks.h"

#include "kivo/test/MediaFixtures.h"

#include <app/api/KivoFailure.h>

#include <nlohmann/json.hpp>

namespace kivo::jobs::testing {
namespace {

using Json = nlohmann::json;

// The controller with its lifecycle steps observed: each call is noted; failures still go to the real
// handler so the record shows them.
class ObservedTasks : public SubtitleTasks {
public:
    using SubtitleTasks::SubtitleTasks;

    // Names of the stubbed steps in the order they ran. Failures are kept apart, so an expected
    // call list never has to allow for them.
    std::vector<std::string> calls;
    std::vector<std::string> failures;

    // Ends without touching the record or the network, so a test that expects a refresh sees only
    // the choice, not its effects.
    QCoro::Task<void> refresh() override {
        calls.push_back("refresh");
        co_return;
    }
    QCoro::Task<void> retry(base::Uuid) override {
        calls.push_back("retry");
        co_return;
    }
    // The code is noted before the real handler runs, so it is kept whatever the handler does. The
    // handler is awaited, so its changes to the record are in place when the awaiting step goes
    // on.
    QCoro::Task<void> fail(base::Uuid id, std::exception_ptr error) override {
        failures.push_back(codeOf(error));
        auto failing = SubtitleTasks::fail(id, error);
        co_await std::move(failing);
    }

protected:
    QCoro::Task<void> prepare(base::Uuid id) override {
        calls.push_back("prepare");
        operations.erase(id);
        co_return;
    }
};

// Fixture that puts an observed controller on top of the upload fixture's library and uploader. A
// fresh one is built for each test, so notes and guard sets do not carry over between tests.
struct Controller : UploadFixture {
    std::unique_ptr<ObservedTasks> tasks;

    // The base comes first because the controller is built from the library and uploader that must
    // exist by then.
    void SetUp() override {
        UploadFixture::SetUp();
        tasks = std::make_unique<ObservedTasks>(*library, *uploader, jobAPI);
    }
    // Reverse order of SetUp: the controller goes while the library and uploader it was given
    // still exist.
    void TearDown() override {
        tasks.reset();
        UploadFixture::TearDown();
    }

    // Phase and job are set independently, so a test can build pairs that disagree, such as phase
    // cancel_failed with a job still processing.
    LocalProject withJob(const std::string& phase, std::optional<api::SubtitleJob> job) {
        return create("Job", [&](LocalProject& r) {
            r.phase = phase;
            r.job = job;
        });
    }
    // retryable stays unset unless given, because absent and false are different inputs to the
    // decision. The id follows the status, for example job-failed.
    static api::SubtitleJob job(const std::string& status, std::optional<bool> retryable = std::nullopt) {
        api::SubtitleJob value;
        value.id = "job-" + status;
        value.status = status;
        value.retryable = retryable;
        return value;
    }
};

// Each row gives a record and the one step start may choose, or none. The phase can outrank the
// job: a processing job leads to a refresh, but not under cancel_failed. A failed job is retried
// only when retryable is true, so an absent value means no retry, while a partially completed job
// is retried even with retryable false.
TEST_F(Controller, StartDispatchesByTheJobsState) {
    const struct {
        const char* name;
        std::string phase;
        std::optional<api::SubtitleJob> job;
        // Puts the id in the controller's cancelling set while the record still says ready.
        // Without it the same record leads to prepare, as in the first row.
        bool cancellingID;
        std::vector<std::string> calls;
    } cases[] = {
        {"no job", "ready", std::nullopt, false, {"prepare"}},
        {"completed", "completed", job("completed"), false, {"refresh"}},
        {"still running on the server", "processing", job("processing"), false, {"refresh"}},
        {"failed, retryable", "failed", job("failed", true), false, {"retry"}},
        {"failed, retryable absent", "failed", job("failed"), false, {}},
        {"partially completed, not retryable", "failed", job("partially_completed", false), false, {"retry"}},
        {"cancelled job, phase cancelled", "cancelled", job("cancelled"), false, {}},
        {"phase cancelling", "cancelling", std::nullopt, false, {}},
        {"phase cancel_failed", "cancel_failed", job("processing"), false, {}},
        {"id being cancelled", "ready", std::nullopt, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One controller serves all rows, so the notes of the row before must go first.
        tasks->calls.clear();
        const auto project = withJob(c.phase, c.job);
        if (c.cancellingID)
            tasks->cancelling.insert(project.id);
        tasks->start(project.id);
        // The chosen step may run only once the event loop turns. Rows that expect no call need
        // these turns too, or a wrong call could come after the check.
        spinRounds();
        EXPECT_EQ(tasks->calls, c.calls);
        tasks->cancelling.clear();
    }
}

// The two starts follow each other with no event loop turn between them, so the second one meets
// the entry the first has just put in operations.
TEST_F(Controller, TwoStartsWithoutAJobPrepareOnceAndAMissingRecordPrepares) {
    const auto project = withJob("ready", std::nullopt);
    tasks->start(project.id);
    tasks->start(project.id);
    EXPECT_EQ(tasks->operations.size(), 1u) << "held before the preparation's first step";
    EXPECT_TRUE(tasks->isBusy());
    ASSERT_TRUE(spinUntil([&] { return tasks->operations.empty(); }));
    EXPECT_EQ(tasks->calls, std::vector<std::string>{"prepare"});
    // No project has this id. The count of 2 below is the earlier prepare plus the one this start
    // brings.
    tasks->start(base::Uuid::random());
    spinRounds();
    EXPECT_EQ(tasks->calls.size(), 2u);
}

TEST_F(Controller, BusyWhileAnyStepRunsButNotForARefreshAlone) {
    const auto id = base::Uuid::random();
    EXPECT_FALSE(tasks->isBusy());
    // Stays true for the rest of the test, so each guard below is seen to turn busy on and off by
    // itself while a refresh is also marked as running.
    tasks->refreshing = true;
    EXPECT_FALSE(tasks->isBusy());
    // One switch for each guard. The casts to void are needed because insert and erase return
    // different types, which the two branches of a conditional expression could not share.
    const std::vector<std::function<void(bool)>> guards{
        [&](bool on) { on ? (void)tasks->advancing.insert(id) : (void)tasks->advancing.erase(id); },
        [&](bool on) { on ? (void)tasks->cancelling.insert(id) : (void)tasks->cancelling.erase(id); },
        [&](bool on) { on ? (void)tasks->retrying.insert(id) : (void)tasks->retrying.erase(id); },
        [&](bool on) {
            // An empty handle is enough: the entry's presence makes the controller busy, not a
            // running task.
            if (on)
                tasks->operations.emplace(id, async::TaskHandle<void>());
            else
                tasks->operations.erase(id);
        },
    };
    for (std::size_t i = 0; i < guards.size(); ++i) {
        guards[i](true);
        EXPECT_TRUE(tasks->isBusy()) << i;
        guards[i](false);
        EXPECT_FALSE(tasks->isBusy()) << i;
    }
}

// Fixture for the tests that run the real advance; only the steps stubbed in ObservedTasks stay
// replaced.
struct Advance : Controller {
    // Gives the completion the fake server holds for a job as JSON text. Tests parse it before
    // comparing, so the order of keys does not matter, but the order of the parts array does.
    std::string completionBody(const std::string& jobID) {
        const auto job = jobs.job(jobID);
        return job && job->completion ? job->completion->dump() : "";
    }
};

// Starts each time from a project that is uploading 600 bytes as two parts of 300, then spoils one
// condition. The step must end before its first request, the one for the received parts.
TEST_F(Advance, EndsWithoutACallWhenTheProjectIsNotAdmitted) {
    const struct {
        const char* name;
        std::function<void(LocalProject&)> change;
    } cases[] = {
        {"cancelling", [](LocalProject& r) { r.phase = "cancelling"; }},
        {"cancelled", [](LocalProject& r) { r.phase = "cancelled"; }},
        {"no upload plan", [](LocalProject& r) { r.job->upload.reset(); }},
        {"terminal job", [](LocalProject& r) { r.job->status = "failed"; }},
        {"phase ready", [](LocalProject& r) { r.phase = "ready"; }},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A job id of its own gives each row its own route, so the request check cannot pick up
        // another row's traffic.
        const std::string jobID = "admit-" + std::to_string(index++);
        const auto project = uploading(jobID, patternBytes(600), 300, 2, 1, c.change);
        run(tasks->advance(project.id));
        EXPECT_TRUE(cloud.requestsTo(QString::fromStdString("kivo/subtitle-jobs/" + jobID + "/upload")).empty());
        // An id left in advancing would make later steps for this project return at once, so the
        // early exits must not leave one behind.
        EXPECT_TRUE(tasks->advancing.empty());
        EXPECT_TRUE(tasks->failures.empty());
    }
}

// The record claims parts 1 to 3, but the server holds only part 2, under another ETag. The
// server's list wins: the record ends with part 2 and the ETag "b2", and parts 1 and 3 are sent
// again.
TEST_F(Advance, AnIncompleteListReplacesThePartsResumesAndStartsTheUploader) {
    const auto project = uploading("resume", patternBytes(900), 300, 3, 1, [](LocalProject& r) {
        r.phase = "upload_interrupted";
        r.failure = "Upload interrupted. Tap to resume.";
        r.uploadedParts = {{1, "\"a\"", 300}, {2, "\"b\"", 300}, {3, "\"c\"", 300}};
    });
    jobs.seedReceived("resume", {2, "\"b2\"", 300});
    // Parts 1 and 3 stay on their way: no ETag save of theirs changes the record before it is checked.
    jobs.scriptPut(kivo::test::LoopbackHttpsServer::Reply::with(200).as(kivo::test::LoopbackHttpsServer::Reply::Mode::hold), 2);
    run(tasks->advance(project.id));
    ASSERT_TRUE(spinUntil([&] { return cloud.inFlight() == 2; })) << "the uploader sends the missing parts";
    const auto& now = record(project.id);
    EXPECT_EQ(now.phase, "uploading");
    EXPECT_FALSE(now.failure);
    ASSERT_EQ(now.uploadedParts.size(), 1u);
    EXPECT_EQ(now.uploadedParts[0].etag, "\"b2\"");
    // A single request to the parts route covers both missing parts.
    EXPECT_EQ(cloud.requestsTo("kivo/subtitle-jobs/resume/upload/parts").size(), 1u) << "the uploader ran";
    EXPECT_EQ(cloud.requestsTo("kivo/subtitle-jobs/resume/upload").size(), 1u) << "one received-parts request a pass";
    EXPECT_TRUE(tasks->advancing.empty());
    EXPECT_TRUE(tasks->failures.empty());
    // The uploads are cancelled before their held replies are let go, and the wait then leaves no
    // request open at the end of the test.
    uploader->cancel(project.id);
    cloud.releaseHeld(2);
    ASSERT_TRUE(spinUntil([&] { return cloud.inFlight() == 0; }));
}

TEST_F(Advance, TheRecordIsWrittenOnlyWhenTheServersListOrThePhaseChangesIt) {
    // Every record write waits for the disk, so a pass that would write what the record already says
    // writes nothing; the parts still go out.
    using Reply = kivo::test::LoopbackHttpsServer::Reply;
    const struct {
        const char* name;
        // What the record holds before the step. The server has parts 1 and 2 with ETags "a" and
        // "b" in every row, so this column and the phase alone decide whether a write is due.
        std::vector<api::UploadedPart> held;
        const char* phase;
        bool written;
    } cases[] = {
        {"same parts, in another order, uploading", {{2, "\"b\"", 300}, {1, "\"a\"", 300}}, "uploading", false},
        {"a part the record lacks", {{1, "\"a\"", 300}}, "uploading", true},
        {"another ETag for a part", {{1, "\"a\"", 300}, {2, "\"old\"", 300}}, "uploading", true},
        {"same parts, interrupted", {{1, "\"a\"", 300}, {2, "\"b\"", 300}}, "upload_interrupted", true},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string jobID = "quiet-" + std::to_string(index++);
        // 1200 bytes in parts of 300 make four parts. With 1 and 2 on the server, 3 and 4 remain
        // to be sent, one for each of the two held replies.
        const auto project = uploading(jobID, patternBytes(1200), 300, 4, 1, [&c](LocalProject& r) {
            r.uploadedParts = c.held;
            r.phase = c.phase;
        });
        jobs.seedReceived(jobID, {1, "\"a\"", 300});
        jobs.seedReceived(jobID, {2, "\"b\"", 300});
        // The parts' PUTs stay unanswered, so no ETag save follows them during the step.
        jobs.scriptPut(Reply::with(200).as(Reply::Mode::hold));
        jobs.scriptPut(Reply::with(200).as(Reply::Mode::hold));
        int sends = -1; // the subscription hands over the current record first
        auto watching = library->channel(project.id)->subscribe([&sends](const auto&) { ++sends; });
        run(tasks->advance(project.id));
        ASSERT_TRUE(spinUntil([&] { return cloud.inFlight() == 2; })) << "parts 3 and 4 are on their way";
        // The replay on subscribing brings the count from -1 to 0, so anything above 0 is a real
        // write. How many writes there were is not checked.
        EXPECT_EQ(sends > 0, c.written);
        EXPECT_EQ(record(project.id).phase, "uploading");
        std::vector<std::int64_t> numbers;
        for (const auto& part : record(project.id).uploadedParts)
            numbers.push_back(part.partNumber);
        // In the first row nothing is written, so the record keeps its order 2, 1. Sorting lets
        // one expected list serve all rows.
        std::sort(numbers.begin(), numbers.end());
        EXPECT_EQ(numbers, (std::vector<std::int64_t>{1, 2}));
        EXPECT_TRUE(tasks->failures.empty());
        uploader->cancel(project.id);
        cloud.releaseHeld(2);
        ASSERT_TRUE(spinUntil([&] { return cloud.inFlight() == 0; }));
    }
}

// The record starts with no parts and no checksum, yet the server's list covers both planned
// parts, so the step completes at once. Part 2 was received first and must come first in the
// completion; part 1 has no size and still counts. Generation 5 has to be carried over from the
// upload plan.
TEST_F(Advance, AFullListCompletesInTheServersOrder) {
    const auto project = uploading("done", patternBytes(600), 300, 2, 5, [](LocalProject& r) { r.audioSha256.reset(); });
    jobs.seedReceived("done", {2, "\"two\"", 300});
    jobs.seedReceived("done", {1, "\"one\"", std::nullopt});
    run(tasks->advance(project.id));
    EXPECT_EQ(Json::parse(completionBody("done")),
              Json::parse(R"({"generation":5,"parts":[{"part_number":2,"etag":"\"two\""},
                              {"part_number":1,"etag":"\"one\""}],"audio_sha256":""})"));
    EXPECT_EQ(record(project.id).phase, "queued");
    EXPECT_EQ(record(project.id).job->status, "queued");
    EXPECT_EQ(record(project.id).uploadedParts.size(), 2u);
    EXPECT_TRUE(tasks->advancing.empty());
}

// Two ways for the step to fail: an answer that does not fit the upload plan, and a request the
// server refuses. Both must reach fail with their code and leave advancing empty.
TEST_F(Advance, FailuresGoToTheFailureHandler) {
    const auto expired = uploading("expired", patternBytes(600), 300, 2, 1, [](LocalProject& r) {
        r.uploadedParts = {{1, "\"kept\"", 300}};
    });
    // The server lists another upload generation than the job it describes plans: nothing to adopt.
    cloud.script("GET", "kivo/subtitle-jobs/expired/upload", FakeCloud::Answer::envelope(R"({"generation":2,"parts":[]})"));
    cloud.script("GET", "kivo/subtitle-jobs/expired",
                 FakeCloud::Answer::envelope(R"({"id":"expired","status":"uploading","run_generation":1,
                                                 "upload":{"generation":1,"part_size":300,"part_count":2}})"));
    run(tasks->advance(expired.id));
    EXPECT_EQ(tasks->failures, std::vector<std::string>{"upload_expired"});
    // The phase comes from the record, so this also shows the error got past the noting override
    // into the real handling.
    EXPECT_EQ(record(expired.id).phase, "upload_interrupted");
    EXPECT_EQ(record(expired.id).uploadedParts.size(), 1u) << "the parts are left as they were";

    const auto refused = uploading("refused", patternBytes(600), 300, 2);
    cloud.script("GET", "kivo/subtitle-jobs/refused/upload", FakeCloud::Answer::json(500, R"({"error_code":"server_down"})"));
    run(tasks->advance(refused.id));
    // The same controller ran both halves, so upload_expired is still the first entry and only the
    // last one belongs to this half.
    EXPECT_EQ(tasks->failures.back(), "server_down");
    EXPECT_TRUE(tasks->advancing.empty());
}

// Cancelling can begin while the step is suspended, so the checks made before the request are not
// enough. The empty list that arrives afterwards would otherwise replace the saved part 1 and send
// both parts.
TEST_F(Advance, ACancellationDuringTheReceivedPartsCallEndsTheStepUnchanged) {
    const auto project = uploading("held", patternBytes(600), 300, 2, 1, [](LocalProject& r) {
        r.uploadedParts = {{1, "\"mine\"", 300}};
    });
    auto answer = FakeCloud::Answer::envelope(R"({"generation":1,"parts":[]})");
    answer.delivery = FakeCloud::Delivery::held;
    cloud.script("GET", "kivo/subtitle-jobs/held/upload", answer);
    // observe starts the step and lets the test go on while it waits; done turns true when it
    // ends.
    auto step = library::testing::observe(tasks->advance(project.id));
    ASSERT_TRUE(spinUntil([&] { return cloud.inFlight() == 1; }));
    // The id is held in advancing across the wait, which is what turns the second step away.
    EXPECT_TRUE(tasks->advancing.contains(project.id));
    auto second = library::testing::observe(tasks->advance(project.id));
    EXPECT_TRUE(spinUntil([&] { return second->done; })) << "a second step returns at once";
    tasks->cancelling.insert(project.id);
    cloud.releaseHeld();
    ASSERT_TRUE(spinUntil([&] { return step->done; }));
    EXPECT_EQ(record(project.id).uploadedParts.size(), 1u);
    EXPECT_TRUE(cloud.requestsTo("kivo/subtitle-jobs/held/upload/parts").empty());
    EXPECT_TRUE(tasks->advancing.empty());
    EXPECT_TRUE(tasks->failures.empty());
}

// A notification that arrives during a step must neither wait for it nor get lost: it is
// remembered, and a step follows if the uploader can send more. Both notifications together bring
// one step, so the list is asked for 1 + 1 = 2 times with a free connection, and once when both
// are taken.
TEST_F(Advance, APartSavedWhileAStepRunsGetsAStepAfterItWhenAConnectionIsFree) {
    const struct {
        const char* name;
        bool serverSignsOnlyPartOne; // the step's pass then sends one part and leaves a connection free
        std::size_t stepsAsked;
    } cases[] = {
        {"a connection left free", true, 2},
        // Then only the completions of the parts on their way bring decisions with something to do.
        {"both connections busy", false, 1},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string jobID = "busy-" + std::to_string(index++);
        const auto project = uploading(jobID, patternBytes(1200), 300, 4);
        const QString route = QStringLiteral("kivo/subtitle-jobs/%1/upload").arg(QString::fromStdString(jobID));
        auto answer = FakeCloud::Answer::envelope(R"({"generation":1,"parts":[]})");
        answer.delivery = FakeCloud::Delivery::held;
        cloud.script("GET", route, answer);
        if (c.serverSignsOnlyPartOne) {
            const Json signedParts{{"parts", Json::array({Json{{"part_number", 1},
                                                               {"url", jobs.partURL(jobID, 1, 1)},
                                                               {"expires_at", "2100-01-01T00:00:00Z"}}})}};
            cloud.script("POST", route + QStringLiteral("/parts"), FakeCloud::Answer::envelope(signedParts.dump()));
        }
        // The pass's parts stay on their way, so no save of theirs brings a decision during the test.
        jobs.scriptPut(kivo::test::LoopbackHttpsServer::Reply::with(200).as(kivo::test::LoopbackHttpsServer::Reply::Mode::hold), 2);
        auto step = library::testing::observe(tasks->advance(project.id));
        // The one open request is the step's held list, so the notifications below surely fall
        // inside the step.
        ASSERT_TRUE(spinUntil([&] { return cloud.inFlight() == 1; }));
        // Two notifications of saved parts while the step waits for the server's list.
        for (int i = 0; i < 2; ++i) {
            auto notification = library::testing::observe(uploader->changed(project.id));
            ASSERT_TRUE(spinUntil([&] { return notification->done; })) << "it does not wait for the running step";
        }
        EXPECT_EQ(cloud.requestsTo(route).size(), 1u);
        cloud.releaseHeld();
        ASSERT_TRUE(spinUntil([&] { return step->done; }));
        // The count alone is not enough, since a following step has already asked for the list
        // while it is still running.
        ASSERT_TRUE(spinUntil([&] { return cloud.requestsTo(route).size() == c.stepsAsked && tasks->advancing.empty(); }));
        // Extra turns give a surplus step the chance to show itself before the count is checked
        // again.
        spinRounds();
        EXPECT_EQ(cloud.requestsTo(route).size(), c.stepsAsked) << "at most one more step, not one per notification";
        EXPECT_TRUE(tasks->failures.empty());
        if (c.serverSignsOnlyPartOne) {
            // The step after it sent part 2 on the free connection.
            ASSERT_TRUE(spinUntil([&] { return cloud.inFlight() == 2; }));
            // One request to the parts route for each of the two steps. With both connections busy
            // there is just the first step's.
            EXPECT_EQ(cloud.requestsTo(route + QStringLiteral("/parts")).size(), 2u);
        } else {
            EXPECT_EQ(cloud.requestsTo(route + QStringLiteral("/parts")).size(), 1u);
        }
        uploader->cancel(project.id);
        cloud.releaseHeld(2);
        ASSERT_TRUE(spinUntil([&] { return cloud.inFlight() == 0; }));
    }
}

TEST_F(Advance, APartSavedWhileTheStepWaitsForTheServersListStaysSavedAndTheLastSaveCompletes) {
    // Part 1 finishes after the server answered the step's list but before the step reads that answer: the
    // list the step adopts lacks a part the record has already saved.
    using Reply = kivo::test::LoopbackHttpsServer::Reply;
    const auto project = uploading("late", patternBytes(600), 300, 2);
    const QString route = QStringLiteral("kivo/subtitle-jobs/late/upload");
    auto answer = FakeCloud::Answer::envelope(R"({"generation":1,"parts":[]})");
    answer.delivery = FakeCloud::Delivery::held;
    cloud.script("GET", route, answer);
    // Replies are used in the order of the PUTs: the hand-made task for part 1 takes the first,
    // and the step's own PUT for part 2 takes the second.
    jobs.scriptPut(Reply::with(200, {}, {{"ETag", "\"one\""}}).as(Reply::Mode::hold));
    jobs.scriptPut(Reply::with(200, {}, {{"ETag", "\"two\""}}).as(Reply::Mode::hold));

    // Part 1 on its way, as an earlier step left it.
    const auto partFile = library->projectDirectory(project) / partFileName(1, 1);
    writeFile(partFile, patternBytes(300));
    auto task = uploader->session().uploadTask(
        session::HttpRequest(QUrl(QString::fromStdString(jobs.partURL("late", 1, 1))), "PUT"), partFile);
    // The description names the owner, project, job and part, so the uploader can tie this
    // hand-made task to the record in which its ETag is saved.
    task->taskDescription = QString::fromStdString(UploadTaskIdentity{owner, project.id, "late", 1, 1, partFileName(1, 1)}.description());
    uploader->session().resume(task);
    ASSERT_TRUE(spinUntil([&] { return cloud.inFlight() == 1; }));

    auto step = library::testing::observe(tasks->advance(project.id));
    ASSERT_TRUE(spinUntil([&] { return cloud.inFlight() == 2; })) << "the step waits for the server's list";
    // The server's own state gains part 1, while the list already scripted and held still says it
    // has none.
    jobs.seedReceived("late", {1, "\"one\"", 300});
    cloud.releaseHeld(1); // part 1's answer, the oldest held
    // The save has to land before the list is released, or the step would read the answer with
    // nothing yet to protect.
    ASSERT_TRUE(awaitOutcomes(*uploader, project.id, 1));
    ASSERT_EQ(record(project.id).uploadedParts.size(), 1u);
    cloud.releaseHeld(1); // the list without part 1
    ASSERT_TRUE(spinUntil([&] { return step->done; }));
    ASSERT_TRUE(spinUntil([&] { return cloud.inFlight() == 1; })) << "the step sent part 2";

    std::vector<std::pair<std::int64_t, std::string>> saved;
    for (const auto& part : record(project.id).uploadedParts)
        saved.emplace_back(part.partNumber, part.etag);
    // The empty list must not wipe part 1, which was saved after the step began. In the earlier
    // test, parts the record held before the step did give way to the server's list.
    EXPECT_EQ(saved, (std::vector<std::pair<std::int64_t, std::string>>{{1, "\"one\""}})) << "part 1 stays saved";

    // The last part's save brings the decision that completes the upload, without a refresh pass.
    jobs.seedReceived("late", {2, "\"two\"", 300});
    // Part 2 is on the server before its reply goes out, because the step that follows the save
    // completes only if the server lists both parts.
    cloud.releaseHeld(1);
    ASSERT_TRUE(awaitOutcomes(*uploader, project.id, 1));
    EXPECT_EQ(record(project.id).phase, "queued");
    ASSERT_TRUE(jobs.job("late")->completion);
    EXPECT_EQ(jobs.job("late")->completion->at("parts").size(), 2u);
    EXPECT_TRUE(tasks->failures.empty());
}

TEST_F(Advance, AChangeNotificationAfterTheControllerIsGoneDoesNothing) {
    const auto project = uploading("gone", patternBytes(600), 300, 2);
    // The copy outlives the controller and stands for a notification already on its way when the
    // controller is destroyed. Calling it must not reach the dead object or send a request.
    auto handler = uploader->changed;
    ASSERT_TRUE(handler);
    tasks.reset();
    run(handler(project.id));
    EXPECT_TRUE(cloud.requestsTo("kivo/subtitle-jobs/gone/upload").empty());
}

// Runs the whole chain with real file contents, no scripted answers and no held replies, and
// compares what the server received with the source byte for byte.
TEST_F(Advance, ARealAudioFileGoesUpInThreePartsOverTls) {
    const std::string audio = readFile(kivo::test::fixture("audio_only_m4a"));
    ASSERT_GT(audio.size(), 3u);
    // Rounds up so three parts cover the whole file. With 10 bytes the size is (10 + 2) / 3 = 4,
    // giving parts of 4, 4 and 2.
    const std::int64_t partSize = static_cast<std::int64_t>((audio.size() + 2) / 3);
    const auto project = uploading("e2e", audio, partSize, 3);
    // One decision starts it; each saved part that leaves something to do brings the next, and one saved
    // while a step runs gets a step of its own after it: no refresh pass is needed to finish.
    library::testing::observe(tasks->advance(project.id));
    // A failure can also end the uploading phase, so the failure list and the final phase are
    // checked right after.
    ASSERT_TRUE(spinUntil([&] { return record(project.id).phase != "uploading"; }));
    EXPECT_TRUE(tasks->failures.empty());
    EXPECT_EQ(record(project.id).phase, "queued");
    // By part: the network layer may send a request again on a connection the server just closed.
    std::map<std::int64_t, std::string> bodies;
    for (const auto& put : jobs.puts()) {
        // A repeated PUT for a part does not replace the first body; it only has to carry the same
        // bytes.
        const auto [at, fresh] = bodies.emplace(put.part, put.body.toStdString());
        EXPECT_TRUE(fresh || at->second == put.body.toStdString()) << put.part;
    }
    ASSERT_EQ(bodies.size(), 3u);
    std::string joined;
    // The map is ordered by part number, so the bodies join in file order even if the PUTs arrived
    // in another.
    for (const auto& [part, body] : bodies)
        joined += body;
    EXPECT_EQ(joined, audio);
    const auto server = jobs.job("e2e");
    Json expected = Json::array();
    // The expected list follows the order in which the server holds the parts, not their numbers,
    // since two connections can finish in either order.
    for (const auto& part : server->received)
        expected.push_back(Json{{"part_number", part.partNumber}, {"etag", part.etag}});
    ASSERT_TRUE(server->completion);
    EXPECT_EQ(server->completion->at("parts"), expected);
    EXPECT_EQ(record(project.id).uploadedParts.size(), 3u);
}

} // namespace
} // namespace kivo::jobs::testing
