// Saving a finished export to a place the user picks.

#include "WorkspaceFixture.h"

#include "base/SafeFile.h"
#include "kivo/test/SafeWriteRecorder.h"

#include "app/workspace/SavePanel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QSignalSpy>

#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace kivo::workspace::testing {
namespace {

using ::testing::ElementsAre;

// A file that cannot be opened reads as an empty string, so a missing target fails the comparison
// with the export's text and does not throw.
std::string contentOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Serves two purposes: a name in the list shows that a copy is under way, and an empty list after
// a save shows that it cleaned up behind itself.
std::vector<std::string> temporaryFiles(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        if (base::isTemporaryFileName(name))
            names.push_back(name);
    }
    return names;
}

// Gives each test a project with a video and a completed SRT export, a controller opened on it,
// and a destination folder of its own. The tests play the save dialog themselves: `saveExport`
// leaves its callback in `openPanel`, and calling that with a path or nullopt stands for the
// user's confirmation or cancel.
struct ExportSaveTest : WorkspaceFixture {
    kivo::test::TempDir destination{"export-save"};
    library::LocalProject created = create("Interview");
    std::filesystem::path exportFile;
    std::unique_ptr<ProjectController> controller;
    QSignalSpy savingChanges{app.model.get(), &shell::KivoModel::savingFileChanged};

    void SetUp() override {
        const auto folder = library->projectDirectory(created);
        std::ofstream(library->videoURL(created)) << "video";
        completeExport("1\n00:00:01,000 --> 00:00:02,000\nHello\n");
        // The controller opens last, when the project already has its video and its finished
        // export.
        controller = openController(created);
    }

    void TearDown() override {
        // Members are destroyed after TearDown, so without this reset the controller would outlive
        // the base fixture's teardown.
        controller.reset();
        WorkspaceFixture::TearDown();
    }

    // Records a completed SRT export whose file is named unlike the project.
    void completeExport(const std::string& content, const std::string& status = "completed") {
        library::LocalSubtitleExport record;
        // A fresh id gives each call its own folder under Exports, so a second export does not
        // overwrite the file of the first.
        record.id = base::Uuid::random();
        record.kind = library::SubtitleExportKind::srt;
        record.status = status;
        record.filename = "Exports/" + record.id.toString() + "/captions-final.srt";
        exportFile = library->projectDirectory(created) / record.filename;
        std::filesystem::create_directories(exportFile.parent_path());
        std::ofstream(exportFile) << content;
        // Clearing `lastExport` leaves this record as the project's one export, so a test that
        // passes "running" or "failed" has no finished one to fall back on.
        run(library->update(created.id, [record](library::LocalProject& project) {
            project.lastExport.reset();
            project.localExport = record;
        }));
    }

    // Opens the dialog and answers it.
    void saveTo(std::optional<std::filesystem::path> chosen) {
        controller->saveExport();
        ASSERT_TRUE(static_cast<bool>(openPanel));
        // Emptying `openPanel` lets a later check of it tell whether another dialog was opened.
        auto answer = std::exchange(openPanel, {});
        answer(std::move(chosen));
    }

    // Also returns at once when no save is running, so a test has to check the outcome separately.
    void settleSave() { ASSERT_TRUE(spinUntil([&] { return !controller->isSaving(); })); }
};

TEST_F(ExportSaveTest, SuggestsASubtitledCopyOfTheProjectNameAndListsOnlyFilesOfTheKind) {
    controller->saveExport();
    // The extension comes from the exported file, while its stem, captions-final, is dropped in
    // favour of the project's name.
    EXPECT_THAT(suggestedNames, ElementsAre("Interview (subtitled).srt"));
    EXPECT_THAT(nameFilters, ElementsAre("SRT subtitle file (*.srt)"));
    EXPECT_EQ(ProjectController::suggestedSaveName("a/b", "x.mp4"), "a-b (subtitled).mp4");
    // The length 3 is needed: built from the plain literal, the string would end at the NUL and
    // hold just "a". The NUL, like the slash above, becomes a dash.
    EXPECT_EQ(ProjectController::suggestedSaveName(std::string("a\0b", 3), "x.vtt"), "a-b (subtitled).vtt");
}

TEST_F(ExportSaveTest, SavesToANewNameAndOverAnExistingFileThenSaysWhere) {
    kivo::test::SafeWriteRecorder recorder;
    for (const bool existing : {false, true}) {
        const auto target = destination.path() / (existing ? "old.srt" : "new.srt");
        // The old text is longer than the export, so a write over it that did not shorten the file
        // would leave a tail and fail the comparison.
        if (existing)
            std::ofstream(target) << "old content that is longer than the export";
        saveTo(target);
        // The flag is up as soon as the dialog is answered, while the copy itself finishes later,
        // in `settleSave`.
        EXPECT_TRUE(model().savingFile());
        settleSave();
        EXPECT_EQ(contentOf(target), contentOf(exportFile)) << existing;
        EXPECT_TRUE(temporaryFiles(destination.path()).empty()) << existing;
        EXPECT_FALSE(model().savingFile());
        EXPECT_FALSE(controller->error().has_value());
    }
    // Two saves, each turning the flag on and off again, make four changes.
    EXPECT_EQ(savingChanges.count(), 4);
    EXPECT_THAT(savedNotices, ElementsAre(destination.path() / "new.srt", destination.path() / "old.srt"));
    // Both targets, the new name as well as the existing file, must come into place by a rename,
    // so a half-written file is not seen under the chosen name.
    EXPECT_EQ(recorder.renamed(), (std::vector<std::filesystem::path>{destination.path() / "new.srt",
                                                                       destination.path() / "old.srt"}));
    EXPECT_TRUE(base::unsafeWrites(recorder.steps()).empty());
}

TEST_F(ExportSaveTest, RefusesToReplaceTheProjectsVideoOrAnyFileOfTheLibrary) {
    const auto video = library->videoURL(created);
    // The user's own copy of the video, linked to the library's: replacing it would replace the video.
    const auto linked = destination.path() / "Interview.mp4";
    // The link's path lies outside the library, so comparing folders would let it pass; the
    // refusal has to recognise the file itself.
    std::filesystem::create_hard_link(video, linked);
    // Besides the video and its link, the list holds the export being saved, a name in the
    // project's folder that does not exist yet, and a path directly under the library's root.
    const std::vector<std::filesystem::path> refused = {
        video, linked, exportFile, library->projectDirectory(created) / "new.srt", library->root() / "elsewhere.srt"};
    for (const auto& target : refused) {
        saveTo(target);
        // Lets pending events run, so a save that started late would still be noticed.
        spinRounds();
        EXPECT_FALSE(controller->isSaving()) << target;
        ASSERT_TRUE(controller->error().has_value()) << target;
        EXPECT_EQ(*controller->error(),
                  "This file belongs to your video library and cannot be replaced. Choose another name or folder.");
        EXPECT_FALSE(std::filesystem::exists(library->projectDirectory(created) / "new.srt"));
        // Each target has to raise the error itself; a message left from the previous round would
        // hide a missing one.
        controller->setError(std::nullopt);
    }
    EXPECT_EQ(contentOf(video), "video");
    EXPECT_EQ(contentOf(linked), "video");
    // The refusal comes before the saving flag is touched.
    EXPECT_EQ(savingChanges.count(), 0);
    EXPECT_TRUE(savedNotices.empty());
}

TEST_F(ExportSaveTest, ANewFileTakesTheUmasksModeAndAReplacedFileKeepsItsOwn) {
    struct Case {
        const char* name;
        mode_t umask;
        std::optional<mode_t> existing;
        mode_t expected;
    };
    // A new file gets 0666 without the umask's bits: 022 leaves 0644 and 077 leaves 0600. The last
    // case tells a kept mode from a computed one, as umask 077 would turn 0666 into 0600.
    for (const Case& c : {Case{"new-022.srt", 022, std::nullopt, 0644}, Case{"new-077.srt", 077, std::nullopt, 0600},
                          Case{"old-0640.srt", 022, 0640, 0640}, Case{"old-0666.srt", 077, 0666, 0666}}) {
        const auto target = destination.path() / c.name;
        if (c.existing) {
            std::ofstream(target) << "old";
            // The mode is set explicitly because the stream above creates the file under whatever
            // umask the test run has.
            std::filesystem::permissions(target, static_cast<std::filesystem::perms>(*c.existing));
        }
        // The umask belongs to the whole process and the copy goes on after `saveTo` returns, so
        // it stays in force until the save has settled and is then put back.
        const mode_t before = ::umask(c.umask);
        saveTo(target);
        settleSave();
        ::umask(before);
        EXPECT_EQ(contentOf(target), contentOf(exportFile)) << c.name;
        struct stat saved {};
        ASSERT_EQ(::stat(target.c_str(), &saved), 0) << c.name;
        // The mask drops the file type bits that `st_mode` also carries.
        EXPECT_EQ(saved.st_mode & 0777, c.expected) << c.name;
    }
}

TEST_F(ExportSaveTest, ACancelledDialogWritesNothing) {
    saveTo(std::nullopt);
    spinRounds();
    EXPECT_TRUE(std::filesystem::is_empty(destination.path()));
    // A cancel is not a failed save: the saving flag does not even flicker.
    EXPECT_EQ(savingChanges.count(), 0);
    EXPECT_FALSE(controller->isSaving());
}

TEST_F(ExportSaveTest, OnlyACompletedExportIsOffered) {
    for (const char* status : {"running", "failed"}) {
        completeExport("x", status);
        controller->saveExport();
        EXPECT_FALSE(static_cast<bool>(openPanel)) << status;
    }
    // The export added next is completed, so the model's flag alone has to keep the dialog from
    // opening. It is set here without this controller saving anything, as a save begun elsewhere
    // would do.
    model().setSavingFile(true);
    completeExport("x");
    controller->saveExport();
    EXPECT_FALSE(static_cast<bool>(openPanel)) << "a save already runs";
}

TEST_F(ExportSaveTest, AnAccountSwitchWhileTheDialogIsOpenMakesConfirmingANoOp) {
    controller->saveExport();
    auto answer = std::exchange(openPanel, {});
    // The owner changes and then changes back, so a check that merely compares the current owner
    // with the first one would miss the switch. The answer must stay without effect all the same.
    loadOwner("user-2");
    loadOwner(owner);
    answer(destination.path() / "late.srt");
    spinRounds();
    EXPECT_FALSE(controller->isSaving());
    EXPECT_TRUE(std::filesystem::is_empty(destination.path()));
    EXPECT_EQ(savingChanges.count(), 0);
}

TEST_F(ExportSaveTest, AFailedCopyShowsAnErrorAndLeavesNothing) {
    // The parent folder does not exist, so the copy has nowhere to write.
    saveTo(destination.path() / "missing-folder" / "out.srt");
    settleSave();
    EXPECT_TRUE(controller->error().has_value());
    EXPECT_FALSE(model().savingFile());
    // An empty destination also shows that the missing folder was not created along the way.
    EXPECT_TRUE(std::filesystem::is_empty(destination.path()));
}

TEST_F(ExportSaveTest, ACloseDuringALargeCopyLeavesTheDestinationUntouched) {
    // A sparse file large enough that the copy is still running when the test sees its first bytes.
    {
        const int fd = ::open(exportFile.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        // Extends the emptied file to 512 MiB, 536,870,912 bytes, without writing data, so the
        // setup is quick while the copy has much to read.
        ASSERT_EQ(::ftruncate(fd, 512LL * 1024 * 1024), 0);
        ::close(fd);
    }
    const auto target = destination.path() / "Interview.srt";
    std::ofstream(target) << "keep me";
    saveTo(target);
    // Waits for a temporary file that already has bytes in it, so the close below lands in the
    // middle of the copy and not before its start.
    ASSERT_TRUE(spinUntil([&] {
        const auto names = temporaryFiles(destination.path());
        return !names.empty() && std::filesystem::file_size(destination.path() / names.front()) > 0;
    }));
    controller->close();
    EXPECT_TRUE(controller->isSaving()) << "the save still cleans up after the close";
    settleSave();

    // The old text survives because the copy goes to the temporary file and the target is replaced
    // at the end, which this save does not reach.
    EXPECT_EQ(contentOf(target), "keep me");
    EXPECT_TRUE(temporaryFiles(destination.path()).empty());
    EXPECT_FALSE(model().savingFile());
    // A copy stopped by closing the project is not reported as a failure.
    EXPECT_FALSE(controller->error().has_value());
}

// The dialog was opened for an export whose file a newer export tidied away before the user confirmed.
TEST_F(ExportSaveTest, AnExportWhoseFileWentWhileTheDialogWasOpenSaysSo) {
    const QString missing = QStringLiteral("The exported file is no longer there. Export again, then save it.");
    controller->saveExport();
    auto answer = std::exchange(openPanel, {});
    ASSERT_TRUE(static_cast<bool>(answer));
    // Removed after the dialog opened, so the check made when the user asks to save has already
    // passed and the one made on the answer has to find the loss.
    std::filesystem::remove(exportFile);
    answer(destination.path() / "late.srt");
    spinRounds();
    EXPECT_EQ(controller->error(), std::optional<QString>(missing));
    EXPECT_FALSE(controller->isSaving());
    // The missing file is noticed before a save begins, so the flag does not change.
    EXPECT_EQ(savingChanges.count(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(destination.path()));
}

// The export saved is the one the row shows as ready: the current record, never an earlier finished one
// while another is on its way or failed.
TEST_F(ExportSaveTest, TheCurrentExportIsTheOneSaved) {
    // This record stays completed for the whole test and becomes `lastExport` below, the tempting
    // wrong choice when the current export is running or failed.
    library::LocalSubtitleExport earlier = *record(created.id).localExport;
    completeExport("WEBVTT\n");
    library::LocalSubtitleExport current = *record(created.id).localExport;
    current.kind = library::SubtitleExportKind::vtt;
    // Replaces the last three characters, so captions-final.srt becomes captions-final.vtt; the
    // file is renamed to match, or the save would find it missing.
    current.filename = current.filename.substr(0, current.filename.size() - 3) + "vtt";
    std::filesystem::rename(exportFile, library->projectDirectory(created) / current.filename);
    exportFile = library->projectDirectory(created) / current.filename;
    for (const char* status : {"completed", "running", "failed"}) {
        current.status = status;
        run(library->update(created.id, [&](library::LocalProject& project) {
            project.lastExport = earlier;
            project.localExport = current;
        }));
        spinRounds();
        // Drops the suggestion of the round before, so the check below sees this round's alone.
        suggestedNames.clear();
        controller->saveExport();
        if (current.status == "completed") {
            EXPECT_THAT(suggestedNames, ElementsAre("Interview (subtitled).vtt"));
            auto answer = std::exchange(openPanel, {});
            ASSERT_TRUE(static_cast<bool>(answer));
            answer(destination.path() / "current.vtt");
            settleSave();
            // The text tells the two exports apart: the earlier one holds the "Hello" cue.
            EXPECT_EQ(contentOf(destination.path() / "current.vtt"), "WEBVTT\n");
        } else {
            EXPECT_FALSE(static_cast<bool>(openPanel)) << status;
        }
    }
}

// Any name the folder admits is saved (the temporary file beside it does not lengthen it past the limit);
// a longer one is refused with a sentence before anything is written.
TEST_F(ExportSaveTest, ALongNameIsSavedWhileTheFolderAdmitsIt) {
    // Each character takes three bytes in UTF-8, so the title is 198 bytes and the 16-byte ending
    // makes 214. The limit counts bytes, not characters.
    std::string title;
    for (int i = 0; i < 66; ++i)
        title += "\xE5\xAD\x97"; // 66 CJK characters
    const std::string admitted = title + " (subtitled).srt"; // 214 bytes
    saveTo(destination.path() / admitted);
    settleSave();
    EXPECT_FALSE(controller->error().has_value()) << controller->error().value_or(QString()).toStdString();
    EXPECT_EQ(contentOf(destination.path() / admitted), contentOf(exportFile));
    EXPECT_TRUE(temporaryFiles(destination.path()).empty());

    // 252 letters and the four of ".srt" are one byte over the usual limit of 255.
    const std::string refused = std::string(252, 'a') + ".srt"; // 256 bytes
    saveTo(destination.path() / refused);
    spinRounds();
    EXPECT_FALSE(controller->isSaving());
    EXPECT_EQ(controller->error(), std::optional<QString>(QStringLiteral(
                                       "This file name is too long for the chosen folder. Choose a shorter name.")));
    // The one entry is the file saved first; the refused name left neither a target nor a
    // temporary file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(destination.path()),
                            std::filesystem::directory_iterator()),
              1);
}

// The dialog suggests a name its folder admits: a long project name is cut, the extension kept.
TEST(SaveDialog, SuggestsANameTheFolderAdmits) {
    QWidget parent;
    // 100 characters of three bytes are 300 bytes, 316 with the ending, well past what a folder
    // usually admits.
    std::string title;
    for (int i = 0; i < 100; ++i)
        title += "\xE5\xAD\x97";
    const QString suggested = QString::fromStdString(title) + QStringLiteral(" (subtitled).mp4");
    bool answered = false;
    fileDialogSavePanel(&parent)(SaveRequest{suggested, QStringLiteral("Video (*.mp4)")},
                                 [&](std::optional<std::filesystem::path>) { answered = true; });
    // The dialog deletes itself once closed, so it is held through a QPointer.
    QPointer<QFileDialog> dialog = parent.findChild<QFileDialog*>(QStringLiteral("exportSaveDialog"));
    ASSERT_TRUE(dialog);
    // This is the object name Qt gives the name field in its own widget dialog, so the test
    // depends on that dialog being used.
    auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(field, nullptr);
    const QByteArray shown = field->text().toUtf8();
    EXPECT_LE(shown.size(), 255);
    // The lower bound catches a cut that takes away more than it must.
    EXPECT_GT(shown.size(), 240);
    EXPECT_TRUE(shown.endsWith(".mp4")) << shown.toStdString();
    // 240 bytes are 80 whole characters. With the 16-byte ending they would make 256, one too
    // many, so part of " (subtitled)" has to give way while the extension stays.
    EXPECT_TRUE(shown.startsWith(QByteArray::fromStdString(title.substr(0, 240))));
    dialog->reject();
    QApplication::processEvents();
    EXPECT_TRUE(answered);
}

// The notice of a saved export: the file's name and no path, no title the window manager would lengthen
// with the program's name (it cut the pair short), and the two answers.
TEST(SavedNoticeBox, NamesTheFileWithoutItsFolderAndHasNoTitle) {
    QWidget parent;
    // The path need not exist: building the notice only takes the name from it.
    messageBoxSavedNotice(&parent)(std::filesystem::path("/home/ann/Videos/Interview (subtitled).srt"));
    QPointer<QMessageBox> box = parent.findChild<QMessageBox*>(QStringLiteral("exportSavedNotice"));
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->windowTitle().isEmpty()) << box->windowTitle().toStdString();
    EXPECT_EQ(box->text(), QStringLiteral("Your export was saved."));
    EXPECT_EQ(box->informativeText(), QStringLiteral("Interview (subtitled).srt"));
    QStringList answers;
    // Qt may mark a shortcut letter with an ampersand, and the order of the buttons is not what is
    // tested, so the marks are removed and the texts sorted.
    for (QAbstractButton* button : box->buttons())
        answers << button->text().remove(QLatin1Char('&'));
    answers.sort();
    EXPECT_EQ(answers, (QStringList{QStringLiteral("OK"), QStringLiteral("Show in File Manager")}));
    // Closes the box without a button click, so no file manager is started.
    box->accept();
    QApplication::processEvents();
}

} // namespace
} // namespace kivo::workspace::testing
