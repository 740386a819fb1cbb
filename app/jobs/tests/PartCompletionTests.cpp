/*
 * Checks what the end of a part's PUT does to the project: the saved part, the phase and failure
 * text, the part file and the call of the uploader's changed handler. Transfers are started by a
 * pass or made by hand in the uploader's session, the storage's scripted reply decides how they
 * end, and awaitOutcomes() waits until the uploader has dealt with them. Only then are the record
 * and the list of notified projects read. The handler here only takes notes and starts no new
 * pass, so parts that are still missing stay missing.
 */
#include "UploadFixture.h"

#include <app/session/HttpError.h>

namespace kivo::jobs::testing {
namespace {

using Reply = kivo::test::LoopbackHttpsServer::Reply;

struct PartCompletion : UploadFixture {
    std::vector<base::Uuid> notified;

    // The base set-up comes first, because the handler is put on the uploader the fixture
    // provides.
    void SetUp() override {
        UploadFixture::SetUp();
        uploader->changed = [this](base::Uuid id) -> QCoro::Task<void> {
            notified.push_back(id);
            co_return;
        };
    }

    // Sends part 1 of the project's upload through the uploader's session and waits for its outcome.
    bool sendPartOne(const LocalProject& project, int outcomes = 1) {
        // Settling covers the pass only; the PUT it started ends later, hence the separate wait
        // for outcomes. The result is returned so that a caller can stop its test with
        // ASSERT_TRUE.
        auto outcome = settle(uploader->start(*library->project(project.id)));
        EXPECT_FALSE(outcome->error) << codeOf(outcome->error);
        return awaitOutcomes(*uploader, project.id, outcomes);
    }
};

TEST_F(PartCompletion, ASavedPartKeepsItsQuotedETagDeletesItsFileAndTellsTheController) {
    const auto project = uploading("ok", patternBytes(300), 300, 1);
    ASSERT_TRUE(sendPartOne(project));
    const auto& parts = record(project.id).uploadedParts;
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].partNumber, 1);
    EXPECT_EQ(parts[0].etag, jobs.job("ok")->received.at(0).etag);
    EXPECT_EQ(parts[0].etag.front(), '"') << "stored verbatim, quotes included";
    EXPECT_EQ(parts[0].size, 300);
    EXPECT_FALSE(std::filesystem::exists(library->projectDirectory(project) / "upload-1-1.part"));
    EXPECT_EQ(notified, std::vector<base::Uuid>{project.id});
    EXPECT_EQ(record(project.id).phase, "uploading");
}

TEST_F(PartCompletion, ASavedPartBringsADecisionOnlyWhenOneHasSomethingToDo) {
    // A save notifies only if the controller would have something to do. With three parts, 1 and 2
    // are out; the first save frees a place for part 3, which gives one notification, and as
    // nothing starts a pass here part 3 still waits at the second save, which gives two. With two
    // parts the first save leaves nothing to send, and only the second completes the set.
    const struct {
        const char* name;
        std::int64_t partCount;
        // Controller notifications after the first and after the second of the pass's two parts is saved.
        std::size_t afterFirst;
        std::size_t afterSecond;
    } cases[] = {
        // The other part is still on its way: its own save brings the decision that completes the upload.
        {"two parts", 2, 0, 1},
        // A third part waits to be sent: each save brings a pass.
        {"three parts", 3, 1, 2},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The list belongs to the fixture and would carry the counts of the case before.
        notified.clear();
        const std::string jobID = "decide-" + std::to_string(index++);
        const auto project = uploading(jobID, patternBytes(300 * static_cast<std::size_t>(c.partCount)), 300, c.partCount);
        jobs.scriptPut(Reply::with(200, {}, {{"ETag", "\"held\""}}).as(Reply::Mode::hold), 2);
        auto outcome = settle(uploader->start(*library->project(project.id)));
        ASSERT_FALSE(outcome->error) << codeOf(outcome->error);
        ASSERT_TRUE(spinUntil([&] { return cloud.inFlight() == 2; }));
        // The replies are let go one at a time, so that the count can be read between the two
        // saves.
        cloud.releaseHeld(1);
        ASSERT_TRUE(awaitOutcomes(*uploader, project.id, 1));
        EXPECT_EQ(notified.size(), c.afterFirst);
        cloud.releaseHeld(1);
        ASSERT_TRUE(awaitOutcomes(*uploader, project.id, 1));
        EXPECT_EQ(notified.size(), c.afterSecond);
        EXPECT_EQ(record(project.id).uploadedParts.size(), 2u);
        uploader->cancel(project.id);
    }
}

TEST_F(PartCompletion, APartFileStaysWhileAnotherTransferStillSendsIt) {
    const auto project = uploading("again", patternBytes(300), 300, 1);
    const auto partFile = library->projectDirectory(project) / "upload-1-1.part";
    // Written by hand, since both transfers are made directly in the session and no pass cuts the
    // file.
    writeFile(partFile, patternBytes(300));
    // One held reply for two PUTs: the first takes it and stays out, the second gets the storage's
    // usual answer.
    jobs.scriptPut(Reply::with(200, {}, {{"ETag", "\"held\""}}).as(Reply::Mode::hold));
    const auto description = QString::fromStdString(
        UploadTaskIdentity{owner, project.id, "again", 1, 1, "upload-1-1.part"}.description());
    for (int i = 0; i < 2; ++i) {
        auto task = uploader->session().uploadTask(
            session::HttpRequest(QUrl(QString::fromStdString(jobs.partURL("again", 1, 1))), "PUT"), partFile);
        task->taskDescription = description;
        uploader->session().resume(task);
        // The first PUT has to arrive before the second is made, or it would be open which of them
        // is held.
        ASSERT_TRUE(spinUntil([&] { return static_cast<int>(jobs.puts().size()) == i + 1; }));
    }
    ASSERT_TRUE(awaitOutcomes(*uploader, project.id, 1)) << "the second PUT is answered";
    EXPECT_TRUE(std::filesystem::exists(partFile)) << "the held transfer still sends it";
    cloud.releaseHeld();
    // With the last transfer that used the file ended, nothing needs it any more and it goes.
    ASSERT_TRUE(awaitOutcomes(*uploader, project.id, 1));
    EXPECT_FALSE(std::filesystem::exists(partFile));
}

TEST_F(PartCompletion, EveryOtherOutcomeInterruptsTheUploadWithItsText) {
    const struct {
        const char* name;
        Reply reply;
        // How many PUTs in a row get this reply. One is enough for an answer, but a dropped
        // connection is tried again, and a try beyond the script would get a different reply.
        int times;
        std::string failure;
    } cases[] = {
        {"200 without ETag", Reply::with(200), 1, "Upload interrupted. Tap to resume."},
        {"403", Reply::with(403, "AccessDenied"), 1, "Upload interrupted. Tap to resume."},
        // Qt's network layer sends an idempotent request again after a closed connection; every try is dropped.
        {"dropped connection", Reply::with(200).as(Reply::Mode::drop), 10,
         session::HttpError(session::HttpError::Code::networkConnectionLost).what()},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string jobID = "broken-" + std::to_string(index++);
        const auto project = uploading(jobID, patternBytes(300), 300, 1);
        jobs.scriptPut(c.reply, c.times);
        ASSERT_TRUE(sendPartOne(project));
        const auto& now = record(project.id);
        EXPECT_EQ(now.phase, "upload_interrupted");
        EXPECT_EQ(now.failure, c.failure);
        EXPECT_TRUE(now.uploadedParts.empty());
        EXPECT_TRUE(std::filesystem::exists(library->projectDirectory(project) / "upload-1-1.part"))
            << "the part file stays for the next pass";
        // An interruption is written to the record without calling the handler.
        EXPECT_TRUE(notified.empty());
    }
}

TEST_F(PartCompletion, ACancelledTransferChangesNothing) {
    const auto project = uploading("cancel", patternBytes(300), 300, 1);
    jobs.scriptPut(Reply::with(200).as(Reply::Mode::stall));
    auto outcome = settle(uploader->start(*library->project(project.id)));
    ASSERT_FALSE(outcome->error);
    // The PUT has to be at the server before it is cancelled, so that a transfer in progress is
    // what gets cut off.
    ASSERT_TRUE(spinUntil([&] { return jobs.puts().size() == 1; }));
    uploader->cancel(project.id);
    ASSERT_TRUE(spinUntil([&] {
        auto tasks = run(uploader->session().allTasks());
        return tasks.empty();
    }));
    // A completion could still be waiting in the event loop after the session's list is empty.
    // These rounds give it time to run, so that a wrong change of the record would be seen.
    spinRounds();
    EXPECT_EQ(record(project.id).phase, "uploading");
    EXPECT_FALSE(record(project.id).failure);
    EXPECT_TRUE(notified.empty());
}

TEST_F(PartCompletion, AStaleCompletionChangesNothingAndASecondSuccessReplacesThePart) {
    const auto project = uploading("stale", patternBytes(600), 300, 2);
    jobs.scriptPut(Reply::with(200, {}, {{"ETag", "\"late\""}}).as(Reply::Mode::hold), 2);
    auto outcome = settle(uploader->start(*library->project(project.id)));
    ASSERT_FALSE(outcome->error);
    ASSERT_TRUE(spinUntil([&] { return cloud.inFlight() == 2; }));
    // The upload moves to another generation while both PUTs are out.
    run(library->update(project.id, [](LocalProject& r) { r.job->upload->generation = 2; }));
    // Both replies are successes with an ETag, so only the generation, 1 in the tasks and 2 in the
    // record, can keep them from being saved.
    cloud.releaseHeld(2);
    ASSERT_TRUE(awaitOutcomes(*uploader, project.id, 2));
    EXPECT_TRUE(record(project.id).uploadedParts.empty());
    EXPECT_EQ(record(project.id).phase, "uploading");
    EXPECT_TRUE(notified.empty());

    // Generation 2: part 1 arrives twice (two transfers with different bytes); one entry is left.
    run(library->update(project.id, [](LocalProject& r) { r.uploadedParts = {{2, "\"two\"", 300}}; }));
    const auto folder = library->projectDirectory(project);
    // The two bodies differ in length, 5 and 6 bytes, so the size in the record tells which
    // transfer was kept.
    for (const char* bytes : {"first", "second"}) {
        const auto file = folder / (std::string("copy-") + bytes);
        writeFile(file, bytes);
        session::HttpRequest request(QUrl(QString::fromStdString(jobs.partURL("stale", 2, 1))), "PUT");
        auto task = uploader->session().uploadTask(request, file);
        task->taskDescription = QString::fromStdString(
            UploadTaskIdentity{owner, project.id, "stale", 2, 1, "upload-2-1.part"}.description());
        uploader->session().resume(task);
        // Waiting inside the loop fixes the order: the first copy is saved before the second is
        // sent.
        ASSERT_TRUE(awaitOutcomes(*uploader, project.id, 1));
    }
    const auto& parts = record(project.id).uploadedParts;
    ASSERT_EQ(parts.size(), 2u);
    // Entries stand in the order they were saved, not by part number: part 2 was already there and
    // part 1 was added behind it.
    EXPECT_EQ(parts[0].partNumber, 2);
    EXPECT_EQ(parts[1].partNumber, 1);
    EXPECT_EQ(parts[1].etag, jobs.job("stale")->received.back().etag) << "the later success replaced the earlier";
    EXPECT_EQ(parts[1].size, 6);
    // One notification for each save in generation 2; the two stale completions added none.
    EXPECT_EQ(notified.size(), 2u);
}

} // namespace
} // namespace kivo::jobs::testing
