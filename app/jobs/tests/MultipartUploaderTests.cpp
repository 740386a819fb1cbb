/*
 * Runs upload passes of a MultipartUploader against a fake cloud and storage, and checks which
 * parts it asks URLs for, which bytes it PUTs and how the pass ends. Most tests go one way:
 * uploading() sets up a project with a job, scripts and seeds fix what the servers answer, start()
 * runs on a record read afresh from the library, and then requests, record and part files are
 * compared. Scripts have to be in place before start(), because the pass uses up the answers while
 * it runs. Held replies keep transfers in flight, so that a state can be checked before a
 * completion changes it.
 */
#include "UploadFixture.h"

#include "base/SafeFile.h"
#include "kivo/test/SafeWriteRecorder.h"

#include <app/api/KivoFailure.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <map>

namespace kivo::jobs::testing {
namespace {

using Json = nlohmann::json;
using Reply = kivo::test::LoopbackHttpsServer::Reply;

struct UploaderPass : UploadFixture {
    // The part numbers each "part URLs" call asked for, in order.
    std::vector<std::vector<std::int64_t>> askedParts(const std::string& jobID) {
        std::vector<std::vector<std::int64_t>> asked;
        // The path names the job, so the requests of other cases in the same test are left out. A
        // body without an integer list under part_numbers throws here and fails the test.
        for (const auto& request : cloud.requestsTo(QString::fromStdString("kivo/subtitle-jobs/" + jobID + "/upload/parts")))
            asked.push_back(Json::parse(request.body.toStdString()).at("part_numbers").get<std::vector<std::int64_t>>());
        return asked;
    }

    // A PUT of `part` that the storage holds unanswered, standing for a transfer still in flight.
    void holdInFlight(const LocalProject& project, std::int64_t part) {
        // Scripted before the task is resumed, so that this PUT is the one that takes the held
        // reply.
        jobs.scriptPut(Reply::with(200).as(Reply::Mode::hold));
        const auto file = library->projectDirectory(project) / partFileName(1, part);
        // One byte is enough: the transfer only has to exist, and its body is never compared.
        writeFile(file, "x");
        session::HttpRequest request(QUrl(QString::fromStdString(jobs.partURL(project.job->id, 1, part))), "PUT");
        auto task = uploader->session().uploadTask(request, file);
        // The description ties the task to owner, project, job, generation 1 and part. It has to
        // be set for the transfer to count: a task without an identity stands for no part, as the
        // livePart test shows.
        task->taskDescription = QString::fromStdString(
            UploadTaskIdentity{project.owner, project.id, project.job->id, 1, part, file.filename().string()}.description());
        uploader->session().resume(task);
    }
};

TEST_F(UploaderPass, ChoosesTheLowestMissingPartsUpToTwoInFlight) {
    // At most two parts are in flight, so a pass asks for two minus those already out, lowest
    // missing numbers first. With 1 and 2 received and 3 in flight one place is free, and 4 is the
    // lowest part left. With 3 and 4 in flight no place is free and no request goes out at all, so
    // the expected list is empty rather than a list holding an empty list.
    const struct {
        const char* name;
        std::vector<std::int64_t> received;
        std::vector<std::int64_t> inFlight;
        std::int64_t partCount;
        std::vector<std::vector<std::int64_t>> asked;
    } cases[] = {
        {"nothing yet", {}, {}, 5, {{1, 2}}},
        {"two received, one in flight", {1, 2}, {3}, 5, {{4}}},
        {"two in flight", {1, 2}, {3, 4}, 5, {}},
        {"all received", {1, 2}, {}, 2, {}},
        {"a plan of zero parts is one part", {}, {}, 0, {{1}}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string jobID = "choice-" + std::to_string(index++);
        // The number of parts comes from the plan, not from the size: 1000 bytes would fill five
        // parts of 200, yet with a count of 2 and both received nothing more is asked for. The job
        // ID differs in each case, so askedParts() sees only the requests of this one.
        const auto project = uploading(jobID, patternBytes(1000), 200, c.partCount);
        for (const auto n : c.received)
            jobs.seedReceived(jobID, {n, "\"e" + std::to_string(n) + "\"", 200});
        for (const auto n : c.inFlight)
            holdInFlight(project, n);
        // The PUTs should have reached the server before the pass starts, as the pass has to find
        // them in flight when it chooses. With none in flight the condition holds at once.
        spinUntil([&] { return cloud.inFlight() >= static_cast<int>(c.inFlight.size()); });
        // The pass's parts stay on their way: no save of theirs changes the record before it is checked.
        int sending = 0;
        // Counts the PUTs this pass will send: {{1, 2}} gives 2, {{4}} gives 1 and an empty list
        // 0.
        for (const auto& asked : c.asked)
            sending += static_cast<int>(asked.size());
        if (sending > 0)
            jobs.scriptPut(Reply::with(200).as(Reply::Mode::hold), sending);
        auto outcome = settle(uploader->start(*library->project(project.id)));
        EXPECT_FALSE(outcome->error) << codeOf(outcome->error);
        EXPECT_EQ(askedParts(jobID), c.asked);
        // The pass has ended, so the project must have left pumping, also when there was nothing
        // to send.
        EXPECT_FALSE(uploader->pumping.contains(project.id));
        // Only the seeded parts count here; parts in flight are not in the record yet.
        EXPECT_EQ(record(project.id).uploadedParts.size(), c.received.size()) << "the server's list is adopted";
        // Every transfer of this case ends before the next case scripts its held PUTs.
        ASSERT_TRUE(spinUntil([&] { return cloud.inFlight() == static_cast<int>(c.inFlight.size()) + sending; }));
        cloud.server().dropHeld();
        ASSERT_TRUE(spinUntil([&] { return run(uploader->session().allTasks()).empty(); }));
    }
}

// Builds tasks by hand, with no session behind them, and asks livePart which part each one stands
// for. After the first row each row changes one thing: the state, the presence of an identity, the
// generation, the job or the owner. A suspended task counts like a running one, since it will
// still send its part; a canceling or completed one does not, so its part can be chosen again.
TEST(UploaderLivePart, CountsOnlyRunningTransfersOfThisUpload) {
    LocalProject project;
    project.id = base::Uuid::random();
    project.owner = "user-1";
    const UploadTaskIdentity identity{"user-1", project.id, "job", 2, 3, "upload-2-3.part"};
    const struct {
        const char* name;
        std::optional<UploadTaskIdentity> identity;
        TransferTask::State state;
        std::optional<std::int64_t> part;
    } cases[] = {
        {"running", identity, TransferTask::State::running, 3},
        {"waiting its turn", identity, TransferTask::State::suspended, 3},
        {"canceling", identity, TransferTask::State::canceling, std::nullopt},
        {"completed", identity, TransferTask::State::completed, std::nullopt},
        {"no identity", std::nullopt, TransferTask::State::running, std::nullopt},
        {"another generation", UploadTaskIdentity{"user-1", project.id, "job", 1, 3, "upload-1-3.part"},
         TransferTask::State::running, std::nullopt},
        {"another job", UploadTaskIdentity{"user-1", project.id, "old", 2, 3, "upload-2-3.part"},
         TransferTask::State::running, std::nullopt},
        {"another owner", UploadTaskIdentity{"user-2", project.id, "job", 2, 3, "upload-2-3.part"},
         TransferTask::State::running, std::nullopt},
    };
    for (const auto& c : cases) {
        TransferTask task;
        task.state = c.state;
        // Without an identity the task keeps the description it was created with.
        if (c.identity)
            task.taskDescription = QString::fromStdString(c.identity->description());
        EXPECT_EQ(MultipartUploader::livePart(task, project, "job", 2), c.part) << c.name;
    }
}

TEST_F(UploaderPass, RefusesBadAnswersWithTheirTypedFailure) {
    // Another generation: nothing is asked for or sent, the record keeps its parts.
    {
        const auto project = uploading("gen", patternBytes(600), 300, 2, 2, [](LocalProject& r) {
            r.uploadedParts = {{1, "\"kept\"", 300}};
        });
        // The list is empty as well as of another generation. Adopting it would wipe the kept
        // part, so the one part left in the record below shows that the generation is checked
        // before the list is taken over.
        cloud.script("GET", "kivo/subtitle-jobs/gen/upload", FakeCloud::Answer::envelope(R"({"generation":3,"parts":[]})"));
        auto outcome = settle(uploader->start(*library->project(project.id)));
        EXPECT_EQ(codeOf(outcome->error), "upload_expired");
        EXPECT_TRUE(askedParts("gen").empty());
        EXPECT_EQ(record(project.id).uploadedParts.size(), 1u);
        EXPECT_FALSE(uploader->pumping.contains(project.id));
    }
    // A part that was not asked for, or a URL that is not https: the earlier part has already started.
    const struct {
        // An empty secondURL stands for a proper storage URL of secondPart, so in the first row
        // only the number is wrong. The other rows have the right number and a wrong URL. The
        // scheme is compared as written: capitals are refused although URL schemes ignore case.
        const char* name;
        std::string secondURL;
        std::int64_t secondPart;
    } cases[] = {
        {"unrequested part", "", 7},
        {"plain http", "http://storage.example.com/part?sig=1", 2},
        {"HTTPS in capitals", "HTTPS://storage.example.com/part?sig=1", 2},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string jobID = "bad-" + std::to_string(index++);
        const auto project = uploading(jobID, patternBytes(600), 300, 2);
        const std::string second = c.secondURL.empty() ? jobs.partURL(jobID, 1, c.secondPart) : c.secondURL;
        // Part 1 comes first and is in order, so it is started before the faulty second entry is
        // met. Both entries carry the same "x" as expiry, and part 1 is sent all the same, so that
        // value is not what gets the answer refused.
        const Json answer{{"parts", Json::array({Json{{"part_number", 1}, {"url", jobs.partURL(jobID, 1, 1)}, {"expires_at", "x"}},
                                                 Json{{"part_number", c.secondPart}, {"url", second}, {"expires_at", "x"}}})}};
        cloud.script("POST", QString::fromStdString("kivo/subtitle-jobs/" + jobID + "/upload/parts"),
                     FakeCloud::Answer::envelope(answer.dump()));
        auto outcome = settle(uploader->start(*library->project(project.id)));
        EXPECT_EQ(codeOf(outcome->error), "upload_expired");
        // The PUT of part 1 goes on after start() has failed, so its arrival is awaited rather
        // than expected at once.
        EXPECT_TRUE(spinUntil([&] {
            const auto puts = jobs.puts();
            return std::any_of(puts.begin(), puts.end(), [&](const auto& put) { return put.job == jobID; });
        }));
        // The list of PUTs grows over all cases, hence the filter by job.
        for (const auto& put : jobs.puts()) {
            if (put.job == jobID) {
                EXPECT_EQ(put.part, 1);
            }
        }
        // A refused answer fails the pass but does not mark the upload as interrupted.
        EXPECT_EQ(record(project.id).phase, "uploading");
    }
}

TEST_F(UploaderPass, CutsPartsFromTheAudioAndSendsOnlyContentType) {
    const std::string audio = patternBytes(901);
    // 901 bytes in parts of 300 make 300, 300, 300 and 1. Parts 1 and 2 are seeded as received, so
    // the pass sends part 3 from offset 600 and part 4 from offset 900.
    const auto project = uploading("cut", audio, 300, 4, 1, {});
    jobs.seedReceived("cut", {1, "\"a\"", 300});
    jobs.seedReceived("cut", {2, "\"b\"", 300});
    // Created after the project is set up, so that the writes of the set-up are not among the
    // recorded steps.
    kivo::test::SafeWriteRecorder recorder;
    auto outcome = settle(uploader->start(*library->project(project.id)));
    ASSERT_FALSE(outcome->error) << codeOf(outcome->error);
    ASSERT_TRUE(spinUntil([&] { return jobs.puts().size() == 2; }));
    // The part files were put in place under their names; the journal that lists their transfers was synced
    // before each rename (delivered transfers leave it in a write of a worker: every write is whole once it
    // has ended). The part files are not synced: what is found under their names is checked before use.
    const auto renamed = recorder.renamed();
    for (const char* part : {"upload-1-3.part", "upload-1-4.part"})
        EXPECT_NE(std::find(renamed.begin(), renamed.end(), library->projectDirectory(project) / part), renamed.end())
            << part;
    // The journal's writes: those outside the project's folder.
    const auto journalSteps = [&] {
        // Part files lie directly in the project's folder, so comparing the parent path is enough
        // to leave them out.
        std::vector<base::SafeWriteStep> steps;
        for (const auto& step : recorder.steps())
            if (step.path.parent_path() != library->projectDirectory(project))
                steps.push_back(step);
        return steps;
    };
    // Asked again until it holds, because a worker may be in the middle of a write when the steps
    // are read. At least one rename is required, since an empty list of steps would contain no
    // unsafe write either.
    EXPECT_TRUE(spinUntil([&] {
        const auto steps = journalSteps();
        const bool renamed = std::any_of(steps.begin(), steps.end(),
                                         [](const auto& step) { return step.kind == base::SafeWriteStep::Kind::rename; });
        return renamed && base::unsafeWrites(steps).empty();
    }));
    // Keyed by part number, as the two PUTs can arrive in either order.
    std::map<std::int64_t, kivo::test::FakeJobService::Put> puts;
    for (const auto& put : jobs.puts())
        puts[put.part] = put;
    EXPECT_EQ(puts[3].body.toStdString(), audio.substr(600, 300));
    EXPECT_EQ(puts[4].body.toStdString(), audio.substr(900, 1)) << "the last part is the single byte left";
    for (const auto& [part, put] : puts) {
        // Names are lowered before comparing because HTTP header names ignore case. The headers of
        // API calls must not travel to the storage host.
        for (const auto& [name, value] : put.headers) {
            const auto lower = name.toLower();
            EXPECT_NE(lower, "authorization");
            EXPECT_FALSE(lower.startsWith("x-client"));
        }
        const auto type = std::find_if(put.headers.begin(), put.headers.end(),
                                       [](const auto& h) { return h.first.toLower() == "content-type"; });
        ASSERT_NE(type, put.headers.end());
        EXPECT_EQ(type->second, "application/octet-stream");
    }
}

TEST_F(UploaderPass, AnEmptyByteRangeIsInvalidMedia) {
    const auto project = uploading("empty", patternBytes(600), 300, 3); // part 3 starts at the end
    // With parts 1 and 2 received only part 3 is left to choose. Its range starts at 2 * 300 =
    // 600, which is the length of the audio, so no byte remains for it.
    jobs.seedReceived("empty", {1, "\"a\"", 300});
    jobs.seedReceived("empty", {2, "\"b\"", 300});
    auto outcome = settle(uploader->start(*library->project(project.id)));
    EXPECT_EQ(codeOf(outcome->error), "invalid_media");
    // Gives the event loop time to run, so that a PUT sent late would show up before the list is
    // checked.
    spinRounds();
    EXPECT_TRUE(jobs.puts().empty());
    EXPECT_FALSE(std::filesystem::exists(library->projectDirectory(project) / "upload-1-3.part"));
}

// Name and length do not make a part file usable: both leftovers have the right name and 300
// bytes, yet the one full of Z has to be cut again.
TEST_F(UploaderPass, APartFileIsSentOnlyWhenItHoldsThisAudiosRange) {
    const std::string audio = patternBytes(600);
    const auto project = uploading("reuse", audio, 300, 2);
    const auto folder = library->projectDirectory(project);
    // Part 1 left by another job with the same generation; part 2 left by an interrupted transfer of this one.
    writeFile(folder / "upload-1-1.part", std::string(300, 'Z'));
    writeFile(folder / "upload-1-2.part", audio.substr(300, 300));
    // A file cut again would hold the same bytes, so only its write time can tell reuse from
    // rewriting. It is read before the pass for that reason.
    const auto before = std::filesystem::last_write_time(folder / "upload-1-2.part");
    auto outcome = settle(uploader->start(*library->project(project.id)));
    ASSERT_FALSE(outcome->error) << codeOf(outcome->error);
    ASSERT_TRUE(spinUntil([&] { return jobs.puts().size() == 2; }));
    // Part n starts at (n - 1) * 300, so part 2 covers bytes 300 to 599.
    for (const auto& put : jobs.puts())
        EXPECT_EQ(put.body.toStdString(), audio.substr((put.part - 1) * 300, 300)) << put.part;
    EXPECT_EQ(std::filesystem::last_write_time(folder / "upload-1-2.part"), before) << "a matching file is reused";
}

// The first pass sends parts 1 and 2 and already cuts part 3 without sending it; the second pass
// sends 3 and 4. The file cut ahead is used as it stands only if it still holds the right bytes.
TEST_F(UploaderPass, TheNextPartIsCutWhileThePartsBeforeItAreOnTheirWay) {
    const std::string audio = patternBytes(1000); // parts of 300, 300, 300 and 100 bytes
    const struct {
        const char* name;
        // Done to part 3's file between its cut and the pass that sends it.
        std::function<void(const std::filesystem::path&)> meddle;
        // Whether the second pass has to put part 3's file in place once more.
        bool writtenAgain;
    } cases[] = {
        {"left as cut", [](const std::filesystem::path&) {}, false},
        {"replaced by other bytes",
         [](const std::filesystem::path& file) {
             // The other file has the same 300 bytes in length and arrives by a rename, so the
             // swap shows only in the content, not in name or size.
             const auto other = file.parent_path() / "other";
             writeFile(other, std::string(300, 'Z'));
             std::filesystem::rename(other, file);
         },
         true},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string jobID = "ahead-" + std::to_string(index++);
        const auto project = uploading(jobID, audio, 300, 4);
        const auto third = library->projectDirectory(project) / "upload-1-3.part";
        // The ETag matters: a 200 without one interrupts the upload, and the second pass would
        // then not find two saved parts.
        jobs.scriptPut(Reply::with(200, {}, {{"ETag", "\"e\""}}).as(Reply::Mode::hold), 2);
        auto first = settle(uploader->start(*library->project(project.id)));
        ASSERT_FALSE(first->error) << codeOf(first->error);
        ASSERT_TRUE(spinUntil([&] { return cloud.inFlight() == 2; }));
        // Waits for the full content, not just for the file to exist, so that meddle acts on a
        // finished cut.
        ASSERT_TRUE(spinUntil([&] { return readFile(third) == audio.substr(600, 300); })) << "cut ahead";
        c.meddle(third);
        cloud.releaseHeld(2);
        // Both places have to be free and both parts done before the second pass; otherwise it
        // could not send 3 and 4 together.
        ASSERT_TRUE(awaitOutcomes(*uploader, project.id, 2));

        // Created only now, so that the rename of the first cut of part 3 is not counted as
        // writing it again.
        kivo::test::SafeWriteRecorder recorder;
        auto second = settle(uploader->start(*library->project(project.id)));
        ASSERT_FALSE(second->error) << codeOf(second->error);
        ASSERT_TRUE(awaitOutcomes(*uploader, project.id, 2));
        const auto renamed = recorder.renamed();
        EXPECT_EQ(std::find(renamed.begin(), renamed.end(), third) != renamed.end(), c.writtenAgain);
        std::map<std::int64_t, std::string> bodies;
        // Earlier cases left their PUTs in the same list, so only this job's bodies are taken.
        for (const auto& put : jobs.puts()) {
            if (put.job == jobID)
                bodies[put.part] = put.body.toStdString();
        }
        ASSERT_EQ(bodies.size(), 4u);
        for (const auto& [part, body] : bodies)
            EXPECT_EQ(body, audio.substr(static_cast<std::size_t>((part - 1) * 300), 300)) << part;
    }
}

TEST_F(UploaderPass, ASecondStartWhileOneRunsReturnsAtOnce) {
    const auto project = uploading("twice", patternBytes(600), 300, 2);
    cloud.script("GET", "kivo/subtitle-jobs/twice/upload",
                 [] {
                     // The held answer stops the first pass at its first request, which leaves it
                     // running for as long as the test needs.
                     auto answer = FakeCloud::Answer::envelope(R"({"generation":1,"parts":[]})");
                     answer.delivery = FakeCloud::Delivery::held;
                     return answer;
                 }());
    // Observed rather than settled: settling would wait for an end that cannot come before the
    // answer is released.
    auto first = library::testing::observe(uploader->start(*library->project(project.id)));
    // The second start has to meet a pass that is really under way, so the first request must be
    // at the server.
    ASSERT_TRUE(spinUntil([&] { return cloud.inFlight() == 1; }));
    auto second = library::testing::observe(uploader->start(*library->project(project.id)));
    EXPECT_TRUE(spinUntil([&] { return second->done; }));
    EXPECT_FALSE(second->error);
    EXPECT_FALSE(first->done);
    // A single request for the list shows that the second start returned without doing the work
    // again.
    EXPECT_EQ(cloud.requestsTo("kivo/subtitle-jobs/twice/upload").size(), 1u);
    cloud.releaseHeld();
    EXPECT_TRUE(spinUntil([&] { return first->done; }));
    EXPECT_FALSE(uploader->pumping.contains(project.id));
}

TEST_F(UploaderPass, APartThatSucceededIsNotSentAgainFromAnOlderServerList) {
    const auto project = uploading("dup", patternBytes(600), 300, 2);
    ASSERT_FALSE(settle(uploader->start(*library->project(project.id)))->error);
    ASSERT_TRUE(awaitOutcomes(*uploader, project.id, 2));
    // The server's answer was read before both parts arrived there.
    cloud.script("GET", "kivo/subtitle-jobs/dup/upload", FakeCloud::Answer::envelope(R"({"generation":1,"parts":[]})"));
    auto again = settle(uploader->start(*library->project(project.id)));
    EXPECT_FALSE(again->error) << codeOf(again->error);
    // Only the first pass's request is there. The empty server list does not undo the two known
    // successes, so the second pass finds nothing missing and sends nothing.
    EXPECT_EQ(askedParts("dup"), (std::vector<std::vector<std::int64_t>>{{1, 2}}));
    EXPECT_EQ(jobs.puts().size(), 2u);
}

TEST_F(UploaderPass, ANotCurrentOrForeignProjectIsAccountChanged) {
    const auto project = uploading("stale", patternBytes(600), 300, 2);
    // Both candidates are copies of the stored record with one field changed, the owner or the
    // generation, so each refusal has a single cause. They keep the project's ID, which is why
    // pumping is checked with that one.
    LocalProject foreign = *library->project(project.id);
    foreign.owner = "user-2";
    LocalProject otherGeneration = *library->project(project.id);
    otherGeneration.job->upload->generation = 9;
    for (const auto& candidate : {foreign, otherGeneration}) {
        auto outcome = settle(uploader->start(candidate));
        EXPECT_EQ(codeOf(outcome->error), "account_changed");
        EXPECT_FALSE(uploader->pumping.contains(project.id));
    }
    // The refusal comes before any request, so the server never hears of a project that is not
    // current.
    EXPECT_TRUE(cloud.requestsTo("kivo/subtitle-jobs/stale/upload").empty());
}

} // namespace
} // namespace kivo::jobs::testing
