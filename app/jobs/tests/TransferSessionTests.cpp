/*
 * Runs the transfer session, alone and inside an uploader, against loopback HTTPS servers, and
 * compares what the server received, what the delegate or uploader reported and what the journal
 * on disk holds. A test creates a task with uploadTask, fills in its description and checksum
 * where it needs them, then calls resume and turns the event loop until the expected state
 * appears. The restart tests leave an unfinished transfer in the journal, by killing a helper
 * process or destroying a session, and then open a session with the same identifier and folder to
 * see whether the entry is sent again, ended or dropped.
 */
#include "JobLog.h"
#include "UploadFixture.h"

#include "kivo/test/BackgroundProcess.h"
#include "kivo/test/LoopbackHttpsServer.h"

#include <base/Digest.h>
#include <base/SafeFile.h>
#include <diagnostics/Diagnostics.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

namespace kivo::jobs::testing {
namespace {

using Reply = kivo::test::LoopbackHttpsServer::Reply;

// Records what the session reports.
struct Recorder : TransferSession::Delegate {
    // One entry per didComplete call, in the order the calls came; a null exception_ptr means the
    // transfer succeeded.
    std::vector<std::pair<std::uint64_t, std::exception_ptr>> completed;
    // Running byte totals as reported, with the callbacks of different tasks mixed in one list, so
    // only the last value has a clear meaning once all tasks are done.
    std::vector<std::int64_t> progress;
    void didSendBodyData(TransferTask&, std::int64_t sent, std::int64_t) override { progress.push_back(sent); }
    void didComplete(TransferTask& task, std::exception_ptr error) override {
        completed.emplace_back(task.taskIdentifier, error);
    }
};

// Uses lstat, so a symbolic link would be judged by itself and not by its target. The mask drops
// the file type and keeps the permission bits: a regular file's 0100600 becomes 0600. When the
// path is missing the expectation fails and the zeroed struct gives 0.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(TransferSession, NeverHasMoreThanTwoBodiesOnTheWire) {
    kivo::test::LoopbackHttpsServer server;
    // Held replies leave each request open until releaseHeld, so the test alone decides when a
    // place on the wire becomes free.
    server.setHandler([](const auto&) { return Reply::with(200, {}, {{"ETag", "\"e\""}}).as(Reply::Mode::hold); });
    kivo::test::TempDir folder{"transfer"};
    auto configuration = TransferSession::background("test.session", 2);
    configuration.tls = server.clientConfiguration();
    // Nothing in the test creates this folder; the session has to, which is why its mode can be
    // checked at the end.
    configuration.journalFolder = folder.path() / "Transfers";
    Recorder recorder;
    TransferSession session(configuration, &recorder);
    writeFile(folder.path() / "body", patternBytes(70'000));
    // All five are resumed before the loop turns, so three of them have to wait for a place.
    for (int i = 0; i < 5; ++i) {
        auto task = session.uploadTask(session::HttpRequest(server.url("/put"), "PUT"), folder.path() / "body");
        session.resume(task);
    }
    for (int answered = 0; answered < 5; ++answered) {
        // Each answer lets a waiting task move up: the expected number in flight is 2, 2, 2, 2 and
        // then 1, since with four answered min(2, 5 - 4) is 1.
        ASSERT_TRUE(spinUntil([&] { return server.inFlight() == std::min(2, 5 - answered); })) << answered;
        // A third request sent too early may need a few rounds to reach the server; without them
        // the check below could miss it.
        spinRounds();
        EXPECT_LE(server.inFlight(), 2);
        server.releaseHeld(1);
        ASSERT_TRUE(spinUntil([&] { return static_cast<int>(recorder.completed.size()) == answered + 1; }));
    }
    // The server's own peak also covers the moments between the samples above, and being exactly 2
    // it shows that bodies do travel in parallel.
    EXPECT_EQ(server.maxInFlight(), 2);
    for (const auto& [id, error] : recorder.completed)
        EXPECT_FALSE(error);
    EXPECT_FALSE(recorder.progress.empty());
    // The last callback carries the whole body length, so the final progress report is not
    // dropped.
    EXPECT_EQ(recorder.progress.back(), 70'000);
    EXPECT_EQ(modeOf(configuration.journalFolder), 0700u);
    EXPECT_EQ(modeOf(session.journalPath()), 0600u);
    // Delivered entries leave the journal, written off the main thread soon after.
    EXPECT_TRUE(spinUntil([&] { return readFile(session.journalPath()).find("\"id\"") == std::string::npos; }));
}

TEST(TransferSession, ADeliveryIsOffTheJournalEvenWhenTheSessionEndsAtOnce) {
    kivo::test::LoopbackHttpsServer server;
    server.setHandler([](const auto&) { return Reply::with(200, {}, {{"ETag", "\"e\""}}); });
    kivo::test::TempDir folder{"transfer"};
    auto configuration = TransferSession::background("test.session", 2);
    configuration.tls = server.clientConfiguration();
    configuration.journalFolder = folder.path() / "Transfers";
    writeFile(folder.path() / "body", patternBytes(1000));
    std::filesystem::path journal;
    // Rounds share folder and identifier, so each one opens the journal the previous round left,
    // and the race between the last write and the session's end is run five times.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        Recorder recorder;
        {
            TransferSession session(configuration, &recorder);
            journal = session.journalPath();
            auto task = session.uploadTask(session::HttpRequest(server.url("/put"), "PUT"), folder.path() / "body");
            task->taskDescription = QStringLiteral("part");
            session.resume(task);
            // Read without turning the loop after resume, so the entry has to be on disk by the
            // time resume returns. A crash at any later point then still finds it.
            EXPECT_NE(readFile(journal).find("\"part\""), std::string::npos) << "listed before it is sent";
            ASSERT_TRUE(spinUntil([&] { return recorder.completed.size() == 1; }));
        } // at once: the delivery's journal write may still be on its way
        // Nothing spins between the end of the session and this read, so the session's destruction
        // itself has to see the pending write through.
        EXPECT_EQ(readFile(journal).find("\"part\""), std::string::npos);
        // A later session finds nothing to send again.
        Recorder next;
        TransferSession reopened(configuration, &next);
        EXPECT_TRUE(run(reopened.allTasks()).empty());
    }
}

struct UploaderSession : UploadFixture {};

TEST_F(UploaderSession, CancelStopsOnlyTheProjectsTransfers) {
    // Stalled replies keep the transfers from finishing by themselves, so a completed state
    // further down comes from the cancel.
    jobs.scriptPut(Reply::with(200).as(Reply::Mode::stall), 10);
    const auto mine = base::Uuid::random();
    const auto other = base::Uuid::random();
    writeFile(data.path() / "body", "bytes");
    const struct {
        // None stands for a task without a description, which belongs to no project and has to
        // survive the cancel.
        std::optional<UploadTaskIdentity> identity;
        bool cancelled;
    } tasks[] = {
        {UploadTaskIdentity{owner, mine, "job-a", 1, 1, "upload-1-1.part"}, true},
        {UploadTaskIdentity{owner, mine, "job-b", 4, 2, "upload-4-2.part"}, true},
        {UploadTaskIdentity{owner, other, "job-c", 1, 1, "upload-1-1.part"}, false},
        {std::nullopt, false},
    };
    // Keeps the tasks alive so that their state can still be read after the session has dropped
    // them from its list.
    std::vector<std::shared_ptr<TransferTask>> started;
    for (const auto& t : tasks) {
        auto task = uploader->session().uploadTask(session::HttpRequest(QUrl(QString::fromStdString(jobs.partURL("x", 1, 1))), "PUT"),
                                                   data.path() / "body");
        if (t.identity)
            task->taskDescription = QString::fromStdString(t.identity->description());
        uploader->session().resume(task);
        started.push_back(task);
    }
    // Set by hand for one part of each project, to show that cancel clears the byte counts of its
    // own project and leaves the other's.
    uploader->sentBytes[*tasks[0].identity] = 5;
    uploader->sentBytes[*tasks[2].identity] = 5;
    uploader->cancel(mine);
    // Checked with no loop turn after cancel: the counts go at once, while the tasks may take some
    // rounds to leave the session's list.
    EXPECT_FALSE(uploader->sentBytes.contains(*tasks[0].identity));
    EXPECT_TRUE(uploader->sentBytes.contains(*tasks[2].identity));
    ASSERT_TRUE(spinUntil([&] { return run(uploader->session().allTasks()).size() == 2; }));
    // A cancelled task also ends in the completed state, so that state is what tells the first two
    // tasks from the others.
    for (std::size_t i = 0; i < started.size(); ++i)
        EXPECT_EQ(started[i]->state == TransferTask::State::completed, tasks[i].cancelled) << i;
    cloud.server().dropHeld();
}

TEST_F(UploaderSession, ATransferOfAKilledProcessIsSentAgainOnAFreshURLAndLandsOnItsPart) {
    // The executable's one log (the process log is configured once).
    const auto logs = JobLog::instance().root();

    const std::string audio = patternBytes(300);
    // Part size and audio length are both 300, so the job has a single part and the part file can
    // hold the audio unchanged.
    const auto project = uploading("restart", audio, 300, 1);
    const auto partFile = library->projectDirectory(project) / "upload-1-1.part";
    writeFile(partFile, audio);
    // The helper is a separate process and gets the fake cloud's certificate only through this
    // file.
    const auto pem = data.path() / "ca.pem";
    writeFile(pem, cloud.certificate().certificatePem.toStdString());
    // The description made from this is all that ties a journal entry to its project after a
    // restart, so it has to equal what the uploader reads back.
    const UploadTaskIdentity identity{owner, project.id, "restart", 1, 1, "upload-1-1.part"};
    const auto configuration = sessionConfiguration();

    // Scripted for the helper's PUT alone; the one sent after the restart gets the server's normal
    // answer.
    jobs.scriptPut(Reply::with(200).as(Reply::Mode::stall));
    kivo::test::BackgroundProcess::Options options;
    // The helper reads these by position, as argv[1] to argv[6], and exits with 2 when the count
    // differs.
    options.arguments = {KIVO_TRANSFER_HELPER,
                         configuration.journalFolder.string(),
                         configuration.identifier.toStdString(),
                         pem.string(),
                         jobs.partURL("restart", 1, 1),
                         partFile.string(),
                         identity.description()};
    options.captureOutput = true;
    kivo::test::BackgroundProcess helper(options);
    EXPECT_EQ(helper.readLine(), "resumed");
    ASSERT_TRUE(spinUntil([&] { return jobs.puts().size() == 1; })) << "the helper's PUT reached the storage";
    // SIGKILL cannot be caught, so no destructor runs in the helper and the journal stays as it
    // was last written.
    ASSERT_EQ(::kill(helper.pid(), SIGKILL), 0);
    // Reaps the helper, so nothing else is writing to the journal when it is read below.
    helper.wait();
    cloud.server().dropHeld();

    const auto journal = configuration.journalFolder / "com.halvorine.kivomacos.multipart.v1.journal";
    EXPECT_EQ(modeOf(journal), 0600u);
    // At rest: the part and what its body must be, never its presigned address.
    const std::string atRest = readFile(journal);
    EXPECT_EQ(atRest.find(FakeJobService::signature), std::string::npos);
    EXPECT_EQ(atRest.find("/storage/"), std::string::npos);
    // The helper stored this checksum through bodySha256; a later session can compare the part
    // file with it before sending.
    EXPECT_NE(atRest.find(base::sha256Hex(audio)), std::string::npos);

    // The killed process was also writing its journal: that temporary file goes when the session opens
    // (named as this version names it, or as an earlier one did), another journal's stays.
    std::filesystem::path leftover;
    {
        // The writer serves only to learn the temporary name it would use. It is gone before the
        // test writes a file of that name itself.
        const base::SafeFileWriter unfinished(journal);
        leftover = unfinished.temporaryPath();
    }
    const auto earlier = configuration.journalFolder / ("." + journal.filename().string() + ".0A1B.kivo-tmp");
    const auto foreign = configuration.journalFolder / ".other.journal.0A1B.kivo-tmp";
    // JSON cut off in the middle, as a write stopped halfway would leave it.
    writeFile(leftover, "{\"tasks\":[");
    writeFile(earlier, "{\"tasks\":[");
    writeFile(foreign, "x");

    // A new process: a fresh uploader opens the session under the same identifier.
    std::vector<base::Uuid> notified;
    uploader->changed = [&notified](base::Uuid id) -> QCoro::Task<void> {
        notified.push_back(id);
        co_return;
    };
    // The fixture built this uploader before the helper ran, so the helper's entry shows up only
    // if the journal is read after that.
    auto listing = run(uploader->session().allTasks());
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_FALSE(std::filesystem::exists(earlier));
    EXPECT_TRUE(std::filesystem::exists(foreign));
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(MultipartUploader::identity(*listing[0]), identity);
    ASSERT_TRUE(awaitOutcomes(*uploader, project.id, 1));

    ASSERT_EQ(jobs.puts().size(), 2u);
    EXPECT_EQ(jobs.puts()[1].body.toStdString(), audio);
    // The helper was handed its address directly, so this one request comes from the restarted
    // transfer, whose journal entry has no address to reuse.
    EXPECT_EQ(cloud.requestsTo("kivo/subtitle-jobs/restart/upload/parts").size(), 1u) << "a fresh URL for the part";
    const auto& parts = record(project.id).uploadedParts;
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].partNumber, 1);
    // The stored ETag has to be the one the job store gave for the part it received, which ties
    // the project's record to the second PUT.
    EXPECT_EQ(parts[0].etag, jobs.job("restart")->received.at(0).etag);
    EXPECT_EQ(notified, std::vector<base::Uuid>{project.id});
    EXPECT_TRUE(run(uploader->session().allTasks()).empty());
    EXPECT_TRUE(spinUntil([&] { return readFile(journal).find("restart") == std::string::npos; }))
        << "the delivered entry left the journal";

    // Log entries may still be queued; the files are complete for reading only after the flush.
    diagnostics::Diagnostics::shared().flush().wait();
    std::string logged;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(logs))
        if (entry.is_regular_file())
            logged += readFile(entry.path());
    EXPECT_NE(logged.find("part.finished"), std::string::npos);
    // Two temporary files were removed but one entry is expected. If the first search finds
    // nothing, npos + 1 wraps to 0 and the second search finds nothing either. The log is shared
    // by the whole executable, so another test that causes a sweep would break the count.
    const auto sweep = logged.find("upload.leftovers_removed");
    EXPECT_NE(sweep, std::string::npos);
    EXPECT_EQ(logged.find("upload.leftovers_removed", sweep + 1), std::string::npos) << "logged once";
    EXPECT_EQ(logged.find(FakeJobService::signature), std::string::npos);
    EXPECT_EQ(logged.find("/storage/"), std::string::npos);
}

TEST_F(UploaderSession, ATransferLeftByAnEarlierSessionIsNotSentWhenItsBodyChanged) {
    const std::string audio = patternBytes(300);
    const auto project = uploading("changed", audio, 300, 1);
    const auto partFile = library->projectDirectory(project) / "upload-1-1.part";
    writeFile(partFile, audio);
    const UploadTaskIdentity identity{owner, project.id, "changed", 1, 1, "upload-1-1.part"};
    jobs.scriptPut(Reply::with(200).as(Reply::Mode::stall));
    {
        // The earlier session: its transfer is under way when it goes, and stays in the journal.
        TransferSession earlier(sessionConfiguration(), nullptr);
        session::HttpRequest request(QUrl(QString::fromStdString(jobs.partURL("changed", 1, 1))), "PUT");
        auto task = earlier.uploadTask(request, partFile);
        task->taskDescription = QString::fromStdString(identity.description());
        // Taken while the file still holds the original bytes; this is the value the changed file
        // will be measured against.
        task->bodySha256 = base::sha256FileHex(partFile);
        earlier.resume(task);
        ASSERT_TRUE(spinUntil([&] { return jobs.puts().size() == 1; }));
    }
    cloud.server().dropHeld();
    // Still 300 bytes, with only the last one different, so a check of the length would not notice
    // the change.
    writeFile(partFile, patternBytes(299) + "x");

    // The earlier session left its transfer in the journal, with the checksum its body must have.
    const auto journal = sessionConfiguration().journalFolder / "com.halvorine.kivomacos.multipart.v1.journal";
    EXPECT_NE(readFile(journal).find(base::sha256Hex(audio)), std::string::npos);

    // The next start's uploader: one made before the earlier session wrote its journal has already read it.
    // The restored transfer is listed until its body check ends it, which may come before the listing does.
    uploader = makeUploader();
    // A new uploader starts without the fixture's wiring. The outcomeApplied connection made in
    // SetUp is not repeated either, so awaitOutcomes would count nothing for this one.
    uploader->library = library.get();
    auto listing = run(uploader->session().allTasks());
    ASSERT_LE(listing.size(), 1u);
    if (!listing.empty()) {
        // The listing's shared pointer keeps the task readable after the session has let it go.
        ASSERT_TRUE(spinUntil([&] { return listing[0]->state == TransferTask::State::completed; }));
    }
    spinRounds();
    // The earlier session's own request may go out once more while its connection drops; the changed bytes
    // never do.
    const QByteArray changed = QByteArray::fromStdString(patternBytes(299) + "x");
    for (const auto& put : jobs.puts())
        EXPECT_NE(put.body, changed) << "the changed bytes were not sent";
    // No address was asked for, so the transfer ended at its body check, before any request for
    // the part.
    EXPECT_TRUE(cloud.requestsTo("kivo/subtitle-jobs/changed/upload/parts").empty());
    EXPECT_EQ(record(project.id).phase, "uploading") << "left to the next pass, which writes the part again";
    EXPECT_TRUE(run(uploader->session().allTasks()).empty());
}

TEST_F(UploaderSession, AnOlderJournalsAddressesAreGoneOnceTheSessionOpens) {
    const auto configuration = sessionConfiguration();
    const auto journal = configuration.journalFolder / "com.halvorine.kivomacos.multipart.v1.journal";
    const UploadTaskIdentity identity{owner, base::Uuid::random(), "old", 1, 1, "upload-1-1.part"};
    // The older layout keeps the address and headers in the entry and has no body checksum.
    const nlohmann::json older{
        {"identifier", configuration.identifier.toStdString()},
        {"tasks",
         nlohmann::json::array({{{"id", 7},
                                 {"description", identity.description()},
                                 {"method", "PUT"},
                                 {"url", jobs.partURL("old", 1, 1)},
                                 {"headers", nlohmann::json::array()},
                                 {"body", (data.path() / "body").string()},
                                 {"expected", 5}}})}};
    writeFile(journal, older.dump());
    EXPECT_TRUE(run(uploader->session().allTasks()).empty());
    // Read with no further waiting, so the journal has to be rewritten by the time the listing is
    // answered. The entry itself is dropped: it is neither listed nor sent.
    EXPECT_EQ(readFile(journal).find(FakeJobService::signature), std::string::npos);
    EXPECT_TRUE(jobs.puts().empty());
}

} // namespace
} // namespace kivo::jobs::testing
