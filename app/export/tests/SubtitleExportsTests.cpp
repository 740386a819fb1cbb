/*
 * Drives the export service through whole runs and checks what they leave behind: the project
 * record, the files, the published states, the log events and the keep-awake activities. Tests
 * that act in mid-run make writerHook wait on a Gate, spin until the writer has entered, change
 * something, and then open the gate or let a cancellation open it. Later tests cover retries from
 * the stored snapshot, recovery of interrupted records at sign-in, and an account switch during
 * preparation. Set writerHook before starting the run that should use it, and check final results
 * only when the service is idle.
 */
#include "ExportProbe.h"
#include "SubtitleExportsFixture.h"

#include "base/SafeFile.h"
#include "kivo/test/SafeWriteRecorder.h"

#include "app/export/ExportFileLocation.h"
#include "app/export/ExportPreparation.h"

#include "app/api/KivoFailure.h"

#include "base/Digest.h"
#include "base/SafeFile.h"

#include "media/subtitles/MediaOperationError.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <QSignalSpy>

namespace kivo::exports {
namespace {

namespace fs = std::filesystem;
using library::LocalProject;
using library::LocalSubtitleExport;
using library::SubtitleExportKind;
using library::testing::run;
using library::testing::spinRounds;
using library::testing::spinUntil;
using testing::Gate;

using SubtitleExportsTest = testing::SubtitleExportsFixture;

// The text expected when an output location is refused or a stored snapshot fails its checks.
const std::string storageMessage = "Your changes could not be saved.";

// Gives an empty string when the file cannot be opened, so a search in the result then finds
// nothing.
std::string readText(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// 0 stands for a failed stat. The caller asserts first that the file exists, so two zeros cannot
// pass as a match.
ino_t inodeOf(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST_F(SubtitleExportsTest, NewServicePublishesNothingRunning) {
    // A second service beside the fixture's own. It has been given no owner, and its states must
    // already be readable for an id it has not met before.
    const auto service = makeService();
    const base::Uuid any = base::Uuid::random();
    EXPECT_FALSE(service->availability().value());
    EXPECT_EQ(service->progressStates().state(any)->value(), 0.0);
    EXPECT_FALSE(service->failureStates().state(any)->value());
    EXPECT_FALSE(service->activeStates().state(any)->value());
    EXPECT_FALSE(service->isExporting());
}

TEST_F(SubtitleExportsTest, EveryKindEndToEnd) {
    // The name holds an accent, a colon, a slash and a question mark. A slash taken over unchanged
    // would add a folder level to the output path, so the making of the file name is covered too.
    const auto id = exportable("Día 1: clip/2?").id;
    kivo::test::SafeWriteRecorder recorder;
    for (const auto kind : library::allSubtitleExportKinds) {
        const auto exportID = exportAndWait(id, kind);
        const LocalProject& record = current(id);
        ASSERT_TRUE(record.localExport) << rawValue(kind);
        EXPECT_EQ(record.localExport->id, exportID);
        EXPECT_EQ(record.localExport->status, "completed") << record.localExport->failure.value_or("");
        // On completion the same record is stored in both places. Failed and cancelled runs leave
        // lastExport alone, as later tests check.
        EXPECT_EQ(record.lastExport, record.localExport);
        const fs::path output = folderOf(id) / record.localExport->filename;
        ASSERT_TRUE(fs::is_regular_file(output)) << output;
        // A rename keeps the inode, while a copy would get a new one. The fixture's writer noted
        // the staged file's inode before the service moved it.
        EXPECT_EQ(inodeOf(output), stagedInode.load()) << "moved into place, not copied";
        const auto renamed = recorder.renamed();
        EXPECT_NE(std::find(renamed.begin(), renamed.end(), output), renamed.end()) << "through the safe-write path";
        EXPECT_TRUE(base::unsafeWrites(recorder.steps()).empty()) << rawValue(kind);
        EXPECT_FALSE(fs::exists(folderOf(id) / ".export-work"));
        expectNothingRegistered(id);
        EXPECT_FALSE(failureText(id));

        const auto streams = testing::probeStreams(output);
        switch (kind) {
        case SubtitleExportKind::srt:
        case SubtitleExportKind::vtt: {
            const std::string text = readText(output);
            // s1 and t1 both run from 100 to 400 ms, so they share one cue, with the source line
            // above the translation.
            EXPECT_NE(text.find("Hello there\nHallo\n"), std::string::npos) << text;
            EXPECT_NE(text.find("Good bye\nTschüss\n"), std::string::npos) << text;
            break;
        }
        case SubtitleExportKind::soft: {
            const auto* subtitle = testing::streamOfType(streams, "subtitle");
            ASSERT_NE(subtitle, nullptr);
            EXPECT_EQ(subtitle->value("codec_name", ""), "mov_text");
            // "mul" is the ISO 639-2 code for multiple languages: the one subtitle stream carries
            // both the English and the German text.
            EXPECT_EQ((*subtitle)["tags"].value("language", ""), "mul");
            EXPECT_EQ((*subtitle)["tags"].value("handler_name", ""), "English + German");
            break;
        }
        case SubtitleExportKind::hard: {
            const auto* video = testing::streamOfType(streams, "video");
            ASSERT_NE(video, nullptr);
            EXPECT_EQ(video->value("codec_name", ""), "h264");
            // The sound has to be kept. The subtitles are part of the picture here, so no separate
            // subtitle stream may remain.
            EXPECT_NE(testing::streamOfType(streams, "audio"), nullptr);
            EXPECT_EQ(testing::streamOfType(streams, "subtitle"), nullptr);
            break;
        }
        }
    }
    // Each later export superseded the one before; the clean-up removed the old files and their folders.
    EXPECT_TRUE(current(id).exports.empty());
    // An export has a folder of its own under Exports, so a single entry means that the folders of
    // the three earlier exports are gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(folderOf(id) / "Exports"), fs::directory_iterator()), 1);

    // started/completed per export, with the burn-in flag only for the video with drawn subtitles.
    std::vector<std::string> burnIn;
    for (const auto& line : events()) {
        if (line.value("event", "") == "export.started") {
            burnIn.push_back(line["fields"].value("burn_in", ""));
            EXPECT_EQ(line["fields"].value("project", ""), id.toString());
            EXPECT_EQ(line.value("source", ""), "Kivo/SubtitleExports");
        }
    }
    // The values follow the order of allSubtitleExportKinds, where the hard kind comes first. A
    // new kind lengthens this list and the one below, and a new order moves the "true".
    EXPECT_EQ(burnIn, (std::vector<std::string>{"true", "false", "false", "false"}));
    EXPECT_EQ(eventNames(), (std::vector<std::string>{"export.started", "export.completed", "export.started",
                                                       "export.completed", "export.started", "export.completed",
                                                       "export.started", "export.completed"}));
}

// A repeat gets a new export id but points at the finished file. The writer calls count the
// renders: 1 after the first export, still 1 after the repeat, 2 once the signature is removed,
// and 3 once the file is deleted.
TEST_F(SubtitleExportsTest, RepeatExportReusesTheFinishedFileUntilItIsDeleted) {
    const auto id = exportable().id;
    const auto first = exportAndWait(id, SubtitleExportKind::srt);
    const std::string filename = current(id).lastExport->filename;
    ASSERT_EQ(writerCalls.load(), 1);

    const auto second = exportAndWait(id, SubtitleExportKind::srt);
    EXPECT_NE(second, first);
    EXPECT_EQ(writerCalls.load(), 1) << "nothing rendered";
    EXPECT_EQ(current(id).localExport->id, second);
    EXPECT_EQ(current(id).localExport->status, "completed");
    EXPECT_EQ(current(id).localExport->filename, filename);
    EXPECT_EQ(current(id).lastExport, current(id).localExport);
    EXPECT_TRUE(current(id).exports.empty());
    expectNothingRegistered(id);

    // A finished export without a render signature is never reused.
    update(id, [](LocalProject& r) { r.lastExport->renderSignature.reset(); });
    exportAndWait(id, SubtitleExportKind::srt);
    EXPECT_EQ(writerCalls.load(), 2);
    const std::string rendered = current(id).lastExport->filename;
    EXPECT_NE(rendered, filename);
    EXPECT_FALSE(fs::exists(folderOf(id) / filename)) << "the superseded file went";

    // Deleted without the service's knowledge. The record still says completed, so reuse has to
    // look at the disk as well as at the record.
    fs::remove(folderOf(id) / rendered);
    const auto third = exportAndWait(id, SubtitleExportKind::srt);
    EXPECT_EQ(writerCalls.load(), 3);
    EXPECT_EQ(current(id).localExport->id, third);
    EXPECT_TRUE(fs::is_regular_file(folderOf(id) / current(id).localExport->filename));

    // The stored snapshot is the latest prepared one, hashed as stored.
    const std::string snapshot = run(library->metadata(id, exportSnapshotKey));
    // The hash covers the stored text byte for byte, so it is compared before decoding.
    EXPECT_EQ(base::sha256Hex(snapshot), current(id).localExport->snapshotHash);
    EXPECT_EQ(decodeSnapshot(snapshot).jobID, third);
}

// Going from srt to vtt rules out reuse, so the second run renders a new file and tidies up the
// first. The parent folder must go too, or empty folders would pile up under Exports.
TEST_F(SubtitleExportsTest, SupersededFileGoesWithItsFolderAndName) {
    const auto id = exportable().id;
    exportAndWait(id, SubtitleExportKind::srt);
    const std::string old = current(id).lastExport->filename;
    exportAndWait(id, SubtitleExportKind::vtt);
    EXPECT_FALSE(fs::exists(folderOf(id) / old));
    EXPECT_FALSE(fs::exists((folderOf(id) / old).parent_path()));
    EXPECT_TRUE(current(id).exports.empty());
    EXPECT_TRUE(fs::exists(folderOf(id) / current(id).lastExport->filename));
}

// A failure is stored in the record with its text, while a cancellation has no text and logs
// nothing after export.started. In neither case is lastExport set or a file left behind.
TEST_F(SubtitleExportsTest, WriterOutcomesSettleRecordDiskAndLog) {
    const struct {
        const char* name;
        std::function<void(const ExportOutputJob&)> writer;
        std::string status;
        std::optional<std::string> failure;
        std::vector<std::string> events;
    } cases[] = {
        {"writer fails",
         [](const ExportOutputJob& job) {
             // A partial file is already in staging when the writer throws, so the clean-up has
             // something to remove.
             base::writeFileAtomically(job.output, "partial", false);
             throw media::MediaOperationError(media::MediaOperationError::outputFailed);
         },
         "failed", media::MediaOperationError::descriptionOf(media::MediaOperationError::outputFailed),
         {"export.started", "export.failed"}},
        {"writer cancels", [](const ExportOutputJob&) { throw base::Cancelled(); }, "cancelled", std::nullopt,
         {"export.started"}},
    };
    for (const auto& c : cases) {
        const auto id = exportable(c.name).id;
        // The log runs on across the cases, so each case compares only its own tail. The first
        // adds two events, so the second starts comparing at index 2.
        const auto before = eventNames().size();
        writerHook = [&](const ExportOutputJob& job, const ExportProgress&, base::CancellationToken) { c.writer(job); };
        exportAndWait(id, SubtitleExportKind::srt);
        const auto& record = *current(id).localExport;
        EXPECT_EQ(record.status, c.status) << c.name;
        EXPECT_EQ(record.failure, c.failure) << c.name;
        EXPECT_FALSE(current(id).lastExport) << c.name;
        EXPECT_FALSE(fs::exists(folderOf(id) / ".export-work")) << c.name;
        EXPECT_FALSE(fs::exists(folderOf(id) / record.filename)) << c.name;
        // A writer's failure is reported through the record. The separate failure text stays
        // unset, unlike for a refused output location.
        EXPECT_FALSE(failureText(id)) << c.name;
        const auto names = eventNames();
        EXPECT_EQ(std::vector<std::string>(names.begin() + static_cast<long>(before), names.end()), c.events) << c.name;
        expectNothingRegistered(id);
    }
    for (const auto& line : events()) {
        if (line.value("event", "") == "export.failed") {
            EXPECT_EQ(line.value("category", ""), "export");
            EXPECT_EQ(line.value("level", ""), "error");
        }
    }
}

// cancel() only asks the run to stop. The service must not turn idle while the writer could still
// touch the staging folder, so the end of the run is tied to the writer's return.
TEST_F(SubtitleExportsTest, CancellingWhileTheWriterRunsWaitsForIt) {
    const auto id = exportable().id;
    Gate gate;
    writerHook = [&](const ExportOutputJob&, const ExportProgress&, base::CancellationToken token) {
        // Cancelling the token opens the gate, and the next line then leaves the writer by an
        // exception instead of producing a file.
        gate.wait(token);
        token.throwIfCancelled();
    };
    // A left-over work folder of an earlier run goes before the new staging file is written.
    fs::create_directories(folderOf(id) / ".export-work" / "stale");
    // Sampled at the moment availability turns false. Reading writerReturned after waitIdle()
    // would not show which of the two came first.
    bool returnedWhenIdle = false;
    QObject::connect(&exports->availability(), &async::ViewStateSignals::changed, [&] {
        if (!exports->availability().value())
            returnedWhenIdle = writerReturned.load();
    });
    ASSERT_TRUE(exports->start(id, SubtitleExportKind::srt));
    // From here the writer is blocked on its own thread, so the states of a running export can be
    // checked without racing its end.
    ASSERT_TRUE(spinUntil([&] { return gate.entered(); }));
    EXPECT_FALSE(fs::exists(folderOf(id) / ".export-work" / "stale"));
    EXPECT_TRUE(exports->activeStates().state(id)->value());
    // The progress entry exists from the start, before the writer has reported anything.
    EXPECT_EQ(exports->progress().at(id), 0.0);
    EXPECT_EQ(awake.activeCount(), 1u);
    exports->cancel(id);
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(returnedWhenIdle) << "the run ended only after its writer had returned";
    EXPECT_EQ(current(id).localExport->status, "cancelled");
    EXPECT_FALSE(current(id).localExport->failure);
    EXPECT_FALSE(fs::exists(folderOf(id) / ".export-work"));
    EXPECT_EQ(eventNames(), std::vector<std::string>{"export.started"});
    expectNothingRegistered(id);
}

// A run can lose its claim to the project in three ways. If the project leaves the owner, the
// writer is cancelled. If the export is replaced, the writer may finish, but its result is dropped
// and the new record is left as it is.
TEST_F(SubtitleExportsTest, ProjectLeavingItsOwnerOrReplacedExportDiscardsTheRun) {
    const struct {
        const char* name;
        std::function<void(SubtitleExportsTest&, const base::Uuid&)> meanwhile;
        // False means the test has to open the gate itself, because no cancellation will do it.
        bool cancelsWriter;
        std::optional<std::string> status; // of the record left in this account
    } cases[] = {
        {"project removed", // what the library's deletion sends on the project's channel
         [](SubtitleExportsTest& t, const base::Uuid& id) { t.library->channel(id)->send(std::nullopt); }, true,
         "cancelled"},
        {"project reassigned",
         [](SubtitleExportsTest& t, const base::Uuid& id) {
             // Works on a copy and publishes it, so the service learns of the new owner in the
             // same way as of other project changes.
             LocalProject moved = *t.library->project(id);
             moved.owner = "user-2";
             t.library->publish(moved);
         },
         true, std::nullopt},
        {"export replaced",
         [](SubtitleExportsTest& t, const base::Uuid& id) {
             // With a new id in the record the running export is no longer the current one,
             // although the status still reads "running".
             t.update(id, [](LocalProject& record) { record.localExport->id = base::Uuid::random(); });
         },
         false, "running"},
    };
    for (const auto& c : cases) {
        const auto id = exportable(c.name).id;
        // The folder, and the file name further down, are taken before the interruption.
        // Afterwards the project may no longer be found in this account, and current() does not
        // check for that.
        const fs::path folder = folderOf(id);
        Gate gate;
        std::atomic<bool> cancelled{false};
        writerHook = [&](const ExportOutputJob& job, const ExportProgress&, base::CancellationToken token) {
            // Written before the wait, so the discarded run has a staged file to clean up.
            base::writeFileAtomically(job.output, "staged", false);
            gate.wait(token);
            cancelled = token.isCancelled();
        };
        const auto before = eventNames().size();
        ASSERT_TRUE(exports->start(id, SubtitleExportKind::srt)) << c.name;
        ASSERT_TRUE(spinUntil([&] { return gate.entered(); })) << c.name;
        const std::string filename = current(id).localExport->filename;
        c.meanwhile(*this, id);
        if (!c.cancelsWriter)
            gate.open();
        ASSERT_TRUE(waitIdle()) << c.name;
        EXPECT_EQ(cancelled.load(), c.cancelsWriter) << c.name;
        EXPECT_FALSE(fs::exists(folder / filename)) << c.name;
        EXPECT_FALSE(fs::exists(folder / ".export-work")) << c.name;
        // Unset for the reassigned project, whose record is then not looked up in this account.
        if (c.status) {
            EXPECT_EQ(current(id).localExport->status, *c.status) << c.name;
        }
        EXPECT_EQ(eventNames().size(), before + 1) << c.name << ": only export.started";
        expectNothingRegistered(id);
    }
}

// Exports is a symbolic link out of the project folder, so following it would put the file
// elsewhere. The location is refused before the writer runs and before export.started is logged,
// which is why the event list is empty.
TEST_F(SubtitleExportsTest, RefusedOutputLocationEndsFailed) {
    const auto id = exportable().id;
    const fs::path outside = folder.path() / "elsewhere";
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, folderOf(id) / "Exports");
    exportAndWait(id, SubtitleExportKind::srt);
    EXPECT_EQ(current(id).localExport->status, "failed");
    EXPECT_EQ(current(id).localExport->failure, storageMessage);
    EXPECT_EQ(failureText(id), storageMessage);
    EXPECT_EQ(writerCalls.load(), 0);
    EXPECT_TRUE(eventNames().empty());
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(folderOf(id) / ".export-work"));
    expectNothingRegistered(id);
}

// The file is moved into place before the record is updated. When that update fails, the finished
// file is kept and the record stays at "running", a state that a retry or the next sign-in can
// complete without rendering again.
TEST_F(SubtitleExportsTest, FailedCompletionUpdateLeavesTheFileForRecovery) {
    const auto id = exportable().id;
    Gate gate;
    writerHook = [&](const ExportOutputJob& job, const ExportProgress& progress, base::CancellationToken token) {
        // Holds the run after its "running" record has been stored, so invalidating the store hits
        // the completion update and not the first one.
        gate.wait(token);
        writeExportOutput(job, progress, token);
    };
    ASSERT_TRUE(exports->start(id, SubtitleExportKind::srt));
    ASSERT_TRUE(spinUntil([&] { return gate.entered(); }));
    storeOf(id)->invalidate(); // the record write after the move fails
    gate.open();
    ASSERT_TRUE(waitIdle());

    // A copy: the library that holds the record is replaced below.
    const auto record = *current(id).localExport;
    EXPECT_EQ(record.status, "running");
    EXPECT_TRUE(isNonEmptyRegularFile(folderOf(id) / record.filename));
    EXPECT_FALSE(fs::exists(folderOf(id) / ".export-work"));
    // The record could not be written, so the failure is shown through the failure text instead.
    ASSERT_TRUE(failureText(id));
    EXPECT_FALSE(failureText(id)->empty());
    bool pending = false;
    for (const auto& line : events()) {
        if (line.value("event", "") == "export.completion_pending") {
            pending = true;
            EXPECT_EQ(line.value("category", ""), "storage");
        }
    }
    EXPECT_TRUE(pending);
    expectNothingRegistered(id);

    // A fresh store; the retry completes the orphaned export without rendering.
    exports.reset();
    // The service was dropped on the line above because it refers to this library.
    library.reset();
    library = makeLibrary();
    loadOwner(owner);
    exports = makeService();
    // setOwner() is not called on the new service, so its recovery has not run and the record is
    // still there for retry() to settle.
    ASSERT_EQ(current(id).localExport->status, "running");
    // Equal counts before and after the retry show that the existing file was taken over and
    // nothing was rendered.
    const int rendered = writerCalls.load();
    EXPECT_EQ(exports->retry(id), record.id);
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(current(id).localExport->status, "completed");
    EXPECT_EQ(current(id).lastExport, current(id).localExport);
    EXPECT_EQ(writerCalls.load(), rendered);
    expectNothingRegistered(id);
}

// The limit is one export for the whole service, not one per project: while A runs, B is refused
// and gets no record.
TEST_F(SubtitleExportsTest, OneExportAtATime) {
    const auto a = exportable("A").id;
    const auto b = exportable("B").id;
    Gate gate;
    writerHook = [&](const ExportOutputJob& job, const ExportProgress& progress, base::CancellationToken token) {
        gate.wait(token);
        writeExportOutput(job, progress, token);
    };
    ASSERT_TRUE(exports->start(a, SubtitleExportKind::srt));
    // Already true when start() returns; the test does not turn the event loop in between.
    EXPECT_TRUE(exports->availability().value());
    EXPECT_TRUE(exports->activeStates().state(a)->value());
    EXPECT_FALSE(exports->start(b, SubtitleExportKind::srt));
    EXPECT_FALSE(exports->retry(b));
    EXPECT_FALSE(exports->activeStates().state(b)->value());
    EXPECT_TRUE(exports->isExporting());
    gate.open();
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(current(a).localExport->status, "completed");
    EXPECT_FALSE(current(b).localExport);
    expectNothingRegistered(a);
}

// start() returns an id in each of these cases, yet the run ends before a record is stored. An id
// is therefore no proof that an export will appear in the project.
TEST_F(SubtitleExportsTest, EndsWithoutARecord) {
    const struct {
        const char* name;
        std::function<void(LocalProject&)> shape;
        // Cancels straight after start(), before waitIdle() gives the run a chance to go on.
        bool cancelAtOnce;
        // A cancelled run and a project in the "uploading" phase end silently, while a document
        // without clips ends with a text.
        std::optional<std::string> failure;
    } cases[] = {
        {"cancelled before the refresh", {}, true, std::nullopt},
        {"a subtitle job in flight", [](LocalProject& r) { r.phase = "uploading"; }, false, std::nullopt},
        {"nothing to export", [](LocalProject& r) { r.subtitleDocument.mutate().clips.clear(); }, false,
         "Add subtitles before exporting."},
    };
    for (const auto& c : cases) {
        const auto id = exportable(c.name, c.shape).id;
        // An old text is planted first, so the check after start() shows that it was cleared and
        // not merely absent.
        exports->failureStates().set(std::string("earlier"), id);
        ASSERT_TRUE(exports->start(id, SubtitleExportKind::srt));
        EXPECT_FALSE(failureText(id)) << c.name << ": a start clears the failure text";
        if (c.cancelAtOnce)
            exports->cancel(id);
        ASSERT_TRUE(waitIdle());
        EXPECT_FALSE(current(id).localExport) << c.name;
        EXPECT_EQ(failureText(id), c.failure) << c.name;
        EXPECT_EQ(writerCalls.load(), 0) << c.name;
        expectNothingRegistered(id);
    }
}

// A report counts only while the export runs, and only if both the owner and the export id match
// it.
TEST_F(SubtitleExportsTest, ProgressOnlyForTheCurrentRunningExport) {
    const auto id = exportable().id;
    Gate gate;
    writerHook = [&](const ExportOutputJob&, const ExportProgress&, base::CancellationToken token) {
        gate.wait(token);
        throw base::Cancelled();
    };
    ASSERT_TRUE(exports->start(id, SubtitleExportKind::srt));
    ASSERT_TRUE(spinUntil([&] { return gate.entered(); }));
    // Copies, because current() refers to the live record and the late report at the end needs the
    // state from while the export was running.
    const LocalProject project = current(id);
    const LocalSubtitleExport record = *project.localExport;
    auto published = exports->progressStates().state(id);
    QSignalSpy changes(published.get(), &async::ViewStateSignals::changed);

    LocalProject foreign = project;
    foreign.owner = "user-2";
    LocalSubtitleExport other = record;
    other.id = base::Uuid::random();
    const struct {
        const char* name;
        const LocalProject& project;
        const LocalSubtitleExport& record;
        double fraction;
        double stored;
    } steps[] = {
        {"forwarded", project, record, 0.4, 0.4},
        {"within 0.005 of the stored value", project, record, 0.404, 0.4},
        {"another owner", foreign, record, 0.8, 0.4},
        {"another export", project, other, 0.8, 0.4},
        {"above 1 is stored as 1", project, record, 1.7, 1.0},
        {"negative is stored as 0", project, record, -3, 0.0},
    };
    // The steps build on one stored value: 0 goes to 0.4, 0.404 is only 0.004 away and is dropped,
    // the two foreign reports are ignored, 1.7 becomes 1.0 and -3 becomes 0.0. Progress may
    // therefore go backwards.
    for (const auto& s : steps) {
        exports->applyExportProgress(s.project, id, s.record, s.fraction);
        EXPECT_EQ(exports->progress().at(id), s.stored) << s.name;
        EXPECT_EQ(published->value(), s.stored) << s.name;
    }
    // One signal each for 0.4, 1.0 and 0.0. The dropped reports must not signal at all.
    EXPECT_EQ(changes.count(), 3);

    gate.open();
    ASSERT_TRUE(waitIdle());
    // No longer running: late reports change nothing.
    exports->applyExportProgress(project, id, record, 0.9);
    EXPECT_FALSE(exports->progress().contains(id));
}

// The writer reports from its own thread, so the value reaches the view later and the test has to
// spin for it. The gate keeps the run alive meanwhile, since the end of a run sets the state back
// to 0.0.
TEST_F(SubtitleExportsTest, ReportedProgressReachesTheView) {
    const auto id = exportable().id;
    Gate gate;
    writerHook = [&](const ExportOutputJob& job, const ExportProgress& progress, base::CancellationToken token) {
        progress(0.25);
        gate.wait(token);
        writeExportOutput(job, progress, token);
    };
    ASSERT_TRUE(exports->start(id, SubtitleExportKind::srt));
    auto published = exports->progressStates().state(id);
    // 0.25 has an exact binary form, so comparing with == is reliable here.
    ASSERT_TRUE(spinUntil([&] { return published->value() == 0.25; }));
    gate.open();
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(published->value(), 0.0);
}

// --- Retry ---

TEST_F(SubtitleExportsTest, RetryReRunsWithTheSameIdAndName) {
    // A failed record keeps its id, its file name and its snapshot, and the retry works from those
    // instead of preparing a new export.
    const auto id = exportable().id;
    writerHook = [](const ExportOutputJob&, const ExportProgress&, base::CancellationToken) {
        throw api::KivoFailure("invalid_media", 0);
    };
    const auto exportID = exportAndWait(id, SubtitleExportKind::vtt);
    ASSERT_EQ(current(id).localExport->status, "failed");
    // The record holds a readable sentence, not the code "invalid_media" that the writer threw.
    EXPECT_EQ(current(id).localExport->failure, "This video could not be read.");
    const std::string filename = current(id).localExport->filename;

    // Edits after the export are not picked up by a retry.
    update(id, [](LocalProject& r) { r.name = "Renamed"; });
    // Back to the real output step, so the retry has to produce a file.
    writerHook = nullptr;
    exports->failureStates().set(std::string("earlier"), id);
    EXPECT_EQ(exports->retry(id), exportID);
    EXPECT_FALSE(failureText(id));
    ASSERT_TRUE(waitIdle());
    // The project is called "Renamed" by now, but the id and the file name still come from the
    // first run.
    EXPECT_EQ(current(id).localExport->id, exportID);
    EXPECT_EQ(current(id).localExport->status, "completed");
    EXPECT_FALSE(current(id).localExport->failure);
    EXPECT_EQ(current(id).localExport->filename, filename);
    EXPECT_TRUE(isNonEmptyRegularFile(folderOf(id) / filename));
    expectNothingRegistered(id);

    EXPECT_FALSE(exports->retry(id)) << "a completed export is not retried";
}

// Two outcomes are told apart. A record that cannot be retried is refused at once, with no id and
// no text. A record whose snapshot fails a check does start, and then ends with the storage
// message. Either way the record stays as it was.
TEST_F(SubtitleExportsTest, RetryRefusesOrFailsOnABadSnapshot) {
    const auto id = exportable().id;
    writerHook = [](const ExportOutputJob&, const ExportProgress&, base::CancellationToken) { throw base::Cancelled(); };
    exportAndWait(id, SubtitleExportKind::srt);
    writerHook = nullptr;
    // The base for the cases below: a cancelled record whose snapshot key and hash belong to the
    // stored text.
    const LocalSubtitleExport cancelled = *current(id).localExport;
    ASSERT_EQ(cancelled.status, "cancelled");
    const std::string stored = run(library->metadata(id, exportSnapshotKey));

    // Stores a record and a snapshot text together, whether or not they match.
    auto withSnapshot = [&](LocalSubtitleExport record, const std::string& text) {
        run(library->saveExport(id, record, text));
    };
    // Makes a readable snapshot with one changed field. The callers put its new hash in the
    // record, so the hash matches and the changed field itself has to be noticed.
    auto rehashed = [&](std::function<void(ExportSnapshot&)> change) {
        ExportSnapshot snapshot = decodeSnapshot(stored);
        change(snapshot);
        return encodeSnapshot(snapshot);
    };
    std::string tampered = stored;
    // Turns the first "Hello" into "Jello". The length stays the same and the record keeps the old
    // hash, so the mismatch between text and hash gives the change away.
    tampered[tampered.find("Hello")] = 'J';

    const struct {
        const char* name;
        std::function<void()> arrange;
        // Whether retry() returns an id, not whether the export succeeds.
        bool started;
        std::optional<std::string> failure;
    } cases[] = {
        {"one tampered byte", [&] { withSnapshot(cancelled, tampered); }, true, storageMessage},
        {"no snapshot hash",
         [&] {
             auto record = cancelled;
             record.snapshotHash.reset();
             withSnapshot(record, stored);
         },
         true, storageMessage},
        {"another fingerprint",
         [&] {
             const std::string text = rehashed([](ExportSnapshot& s) { s.fingerprint = std::string(64, 'b'); });
             auto record = cancelled;
             record.snapshotHash = base::sha256Hex(text);
             withSnapshot(record, text);
         },
         true, storageMessage},
        {"another export's snapshot",
         [&] {
             const std::string text = rehashed([](ExportSnapshot& s) { s.jobID = base::Uuid::random(); });
             auto record = cancelled;
             record.snapshotHash = base::sha256Hex(text);
             withSnapshot(record, text);
         },
         true, storageMessage},
        {"no snapshot key",
         [&] {
             // Without a key the record does not lead to a snapshot, so nothing is started.
             auto record = cancelled;
             record.snapshotKey.reset();
             update(id, [record](LocalProject& r) { r.localExport = record; });
         },
         false, std::nullopt},
        {"a running record without its file",
         [&] {
             // A "running" record can be completed from its output file alone. Here that file is
             // missing, so there is nothing to take over.
             auto record = cancelled;
             record.status = "running";
             withSnapshot(record, stored);
         },
         false, std::nullopt},
        {"a running record with an empty file",
         [&] {
             auto record = cancelled;
             record.status = "running";
             withSnapshot(record, stored);
             // Creates the file with zero bytes: existence alone must not pass for a finished
             // export.
             fs::create_directories((folderOf(id) / record.filename).parent_path());
             std::ofstream(folderOf(id) / record.filename).close();
         },
         false, std::nullopt},
    };
    for (const auto& c : cases) {
        c.arrange();
        // Taken after arrange(), so it is the altered record that must come through unchanged.
        const LocalSubtitleExport before = *current(id).localExport;
        const auto result = exports->retry(id);
        EXPECT_EQ(result.has_value(), c.started) << c.name;
        ASSERT_TRUE(waitIdle());
        EXPECT_EQ(*current(id).localExport, before) << c.name << ": the record is unchanged";
        EXPECT_EQ(failureText(id), c.failure) << c.name;
        // The one call is the cancelled run at the top of the test; none of the cases may reach
        // the writer.
        EXPECT_EQ(writerCalls.load(), 1) << c.name;
        expectNothingRegistered(id);
        // Cleared so that the text of one case cannot affect the check of the next.
        exports->failureStates().set(std::nullopt, id);
    }
}

// --- Account switch and recovery ---

TEST_F(SubtitleExportsTest, AccountSwitchRecoversOrphanedRecords) {
    // Four projects for four states that recovery meets: a "running" record with a usable file,
    // one without a file, one with an empty file, and a completed record that is missing from
    // lastExport.
    const auto withFile = exportable("with file").id;
    const auto withoutFile = exportable("without file").id;
    const auto emptyFile = exportable("empty file").id;
    const auto adopting = exportable("adopting").id;

    // Real exports come first, so each project has a completed lastExport whose fate can be
    // followed.
    for (const auto& id : {withFile, withoutFile, emptyFile, adopting})
        exportAndWait(id, SubtitleExportKind::srt);
    const std::string lastOfWithFile = current(withFile).lastExport->filename;
    // Imitates a run that was cut off: the current record becomes a "running" one with a new id
    // and path, while lastExport is left alone. Without content no file is made; an empty string
    // makes an empty file.
    auto orphan = [&](const base::Uuid& id, std::optional<std::string> content) {
        LocalSubtitleExport record = *current(id).localExport;
        record.id = base::Uuid::random();
        record.status = "running";
        record.filename = "Exports/" + record.id.toString() + "/Orphan.srt";
        if (content) {
            fs::create_directories((folderOf(id) / record.filename).parent_path());
            std::ofstream(folderOf(id) / record.filename) << *content;
        }
        update(id, [record](LocalProject& r) { r.localExport = record; });
    };
    orphan(withFile, "1\n00:00:00,100 --> 00:00:00,400\nHi\n");
    orphan(withoutFile, std::nullopt);
    orphan(emptyFile, "");
    update(adopting, [](LocalProject& r) { r.lastExport.reset(); });

    // The same owner again does nothing.
    run(exports->setOwner(owner));
    // SetUp() already gave this service the same owner, so the repeated call must not start a
    // recovery.
    EXPECT_EQ(current(withFile).localExport->status, "running");
    EXPECT_FALSE(current(adopting).lastExport);

    // The sign-in at application start: a new service meets the account.
    exports = makeService();
    run(exports->setOwner(owner));
    // A non-empty file at the recorded path counts as a finished export. Its record is completed
    // and becomes the last export, which makes the earlier file superseded.
    EXPECT_EQ(current(withFile).localExport->status, "completed");
    EXPECT_EQ(current(withFile).lastExport, current(withFile).localExport);
    EXPECT_FALSE(fs::exists(folderOf(withFile) / lastOfWithFile)) << "the superseded file was tidied";
    EXPECT_TRUE(current(withFile).exports.empty());
    EXPECT_EQ(current(withoutFile).localExport->status, "cancelled");
    // Zero bytes are treated like a missing file.
    EXPECT_EQ(current(emptyFile).localExport->status, "cancelled");
    EXPECT_EQ(current(emptyFile).lastExport->status, "completed") << "the last export is kept";
    // The completed record is adopted as the last export.
    EXPECT_EQ(current(adopting).lastExport, current(adopting).localExport);
}

// The owner changes while a run is still working out the track languages. When the run goes on,
// its project is no longer loaded, so it must end without a record, a file or a failure text.
TEST_F(SubtitleExportsTest, AccountSwitchWhilePreparingWritesIntoNeitherAccount) {
    class BlockingRecognizer final : public LanguageRecognizer {
    public:
        std::optional<RecognizedLanguage> dominantLanguage(std::string_view) const override {
            // The default token is not tied to the export, so cancelling the run does not open
            // this gate. The test opens it once the other account is loaded.
            gate.wait({});
            return std::nullopt;
        }
        // Mutable because dominantLanguage() is const and waiting changes the gate.
        mutable Gate gate;
    };
    auto blocking = std::make_shared<BlockingRecognizer>();
    const auto id = exportable("Clip", [](LocalProject& r) {
                        for (auto& t : r.subtitleDocument.mutate().tracks)
                            t.language.reset(); // recognised while preparing
                    }).id;
    // Filled in by hand to bring in the blocking recogniser. The writer, clock and locale keep
    // their defaults.
    SubtitleExports::Services services;
    services.recognizer = blocking;
    services.diagnostics = log.get();
    services.beginAwake = [this] { return awake.begin(); };
    services.endAwake = [this](const base::Uuid& token) { awake.end(token); };
    exports = std::make_unique<SubtitleExports>(*library, std::move(services));
    run(exports->setOwner(owner));

    ASSERT_TRUE(exports->start(id, SubtitleExportKind::soft));
    ASSERT_TRUE(spinUntil([&] { return blocking->gate.entered(); }));
    // Observed instead of run to its end: it may have to wait for the blocked run, which is
    // released only after the next account is loaded.
    auto cleared = library::testing::observe(exports->setOwner(std::nullopt));
    loadOwner("user-2");
    blocking->gate.open();
    ASSERT_TRUE(waitIdle());
    ASSERT_TRUE(spinUntil([&] { return cleared->done; }));
    EXPECT_FALSE(failureText(id));
    // "user-2" starts with no projects, so one found here would have come from the old run.
    EXPECT_TRUE(library->projects().empty());

    // Back to the first account, to see that its record and project folder were left alone as
    // well.
    loadOwner(owner);
    EXPECT_FALSE(current(id).localExport);
    EXPECT_FALSE(fs::exists(folderOf(id) / "Exports"));
    expectNothingRegistered(id);
}

} // namespace
} // namespace kivo::exports
