// The edit session over the real project library and editor core, in a private folder.
#include "TestSupport.h"

#include "app/async/FakeClock.h"
#include "app/editor/SubtitleEditSession.h"
#include "app/library/LibraryDiskStore.h"
#include "app/library/MediaLibrary.h"
#include "app/library/VideoLibraryState.h"
#include "app/library/VideoThumbnailStore.h"

#include <kivo/test/TempDir.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kivo::editor {
namespace {

namespace fs = std::filesystem;
using async::testing::observe;
using async::testing::spinUntil;

// Drives a coroutine to its end from plain test code, waiting up to 30 seconds. An error thrown in
// the task is rethrown here, so it surfaces in the test at the call that caused it.
template <typename T>
T run(QCoro::Task<T> task) {
    auto outcome = observe(std::move(task));
    EXPECT_TRUE(spinUntil([&] { return outcome->done; }, std::chrono::seconds(30)));
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    // A task of void has no value to move out, so this return must not be compiled for it.
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome->value);
}

// Gives each test a private folder, a library loaded for one owner and one stored project of 10
// seconds. Sessions are opened through openSession and must be gone before TearDown, which waits
// for their leases.
class EndToEndTest : public ::testing::Test {
protected:
    // Builds a new library over the same root, so a second call reads what the first one stored.
    // Loading has finished by the time it returns.
    std::unique_ptr<library::MediaLibrary> makeLibrary() {
        auto made = std::make_unique<library::MediaLibrary>(
            root, library::MediaLibrary::Services{std::make_shared<library::LibraryDiskStore>(root),
                                                  std::make_shared<library::VideoLibraryState>(
                                                      std::make_shared<library::VideoThumbnailStore>()),
                                                  nullptr});
        run(made->load(owner));
        return made;
    }
    // Takes the library as a parameter, so a test can open the same project again through a second
    // one.
    std::shared_ptr<SubtitleEditSession> openSession(library::MediaLibrary& over) {
        return run(SubtitleEditSession::open(projectID, mediaLibrarySource(over), &clock));
    }
    bool flush(SubtitleEditSession& session) { return run(session.flush()); }

    // A store left to its destructor closes later on its own worker, maybe after the folder is gone.
    void TearDown() override {
        // A test that has reset the library itself has also closed it, so nothing is left to do.
        if (!library)
            return;
        EXPECT_TRUE(spinUntil([&] { return library->leaseCount() == 0; })) << "a session outlived its test";
        // Loading for no owner closes the stores, and run waits for that, so the closing happens
        // while the folder still exists.
        run(library->load(std::nullopt));
    }

    void SetUp() override {
        library = makeLibrary();
        library::LocalProject record = library::LocalProject::initial("en");
        // The same owner the library was loaded for in makeLibrary.
        record.owner = owner;
        record.name = "Holiday";
        record.videoFilename = "original.mp4";
        record.fingerprint = std::string(64, 'a');
        record.durationMs = 10'000;
        run(library->createStore(record));
        projectID = record.id;
    }

    // Declared before root and library: root is built from it, and members are destroyed in
    // reverse order, so the folder goes last.
    test::TempDir dir{"editor-e2e"};
    fs::path root = dir.path() / "EditorProjects";
    const std::string owner = "owner_1";
    async::FakeClock clock;
    std::unique_ptr<library::MediaLibrary> library;
    base::Uuid projectID;
};

// The clip's text in the library's stored record.
std::optional<std::string> storedText(const library::MediaLibrary& library, const base::Uuid& project,
                                      const std::string& clipID) {
    // Reads the library's record and not the session, so a match shows that the edit was saved. A
    // missing project, document or clip gives nullopt alike.
    const library::LocalProject* record = library.project(project);
    if (!record || !record->subtitleDocument)
        return std::nullopt;
    for (const auto& clip : record->subtitleDocument->clips)
        if (clip.id == clipID)
            return clip.text;
    return std::nullopt;
}

TEST_F(EndToEndTest, EditsUndoAndRedoReachTheStoreAndAReopenedSessionShowsThem) {
    auto session = openSession(*library);
    // A new project already has a selected track but no clips, so addClip below has a track to
    // use.
    ASSERT_TRUE(session->selectedTrackID());
    EXPECT_TRUE(session->document().clips.empty());

    session->addClip(1500);
    ASSERT_TRUE(flush(*session));
    ASSERT_EQ(session->document().clips.size(), 1u);
    const media::SubtitleClip added = session->document().clips[0];
    EXPECT_EQ(session->selectedID(), added.id);
    EXPECT_EQ(added.startMs, 1500);
    // The default length of 2000 ms added to the start at 1500.
    EXPECT_EQ(added.endMs, 3500);
    const std::string firstText = added.text;

    media::SubtitleClip typed = added;
    typed.text = "Hallo Welt";
    // The draft is the whole clip with only its text changed. It reaches the store in two steps:
    // commitTextDraft queues the edit, and flush waits until it is saved.
    session->setTextDraft(typed);
    ASSERT_TRUE(session->commitTextDraft());
    ASSERT_TRUE(flush(*session));
    EXPECT_EQ(session->clip(added.id)->text, "Hallo Welt");
    EXPECT_EQ(storedText(*library, projectID, added.id), "Hallo Welt");
    EXPECT_TRUE(session->canUndo());

    // Undo and redo are saved like edits, so each is flushed and then checked twice, in the
    // session's document and in the stored record.
    session->undo();
    ASSERT_TRUE(flush(*session));
    EXPECT_EQ(session->clip(added.id)->text, firstText);
    EXPECT_EQ(storedText(*library, projectID, added.id), firstText);
    EXPECT_TRUE(session->canRedo());

    session->redo();
    ASSERT_TRUE(flush(*session));
    EXPECT_EQ(session->clip(added.id)->text, "Hallo Welt");
    EXPECT_EQ(storedText(*library, projectID, added.id), "Hallo Welt");
    // With everything flushed, the session's confirmed revision must equal the stored one.
    EXPECT_EQ(session->confirmedRevision(), library->project(projectID)->coreRevision);

    // Closing lets go of the project; a session over a library that reads the folder afresh shows the
    // stored document.
    std::weak_ptr<SubtitleEditSession> closed = session;
    // The test held the last owner: if a save or callback still kept the session alive, expired()
    // would be false.
    session.reset();
    EXPECT_TRUE(closed.expired());
    // Closing the library has an order: wait for the lease, close the stores, then destroy it, all
    // before a second library opens the same folder.
    ASSERT_TRUE(spinUntil([&] { return library->leaseCount() == 0; }));
    run(library->load(std::nullopt));
    library.reset();

    // This library shares no memory with the first, so what the reopened session shows was read
    // from disk.
    auto reread = makeLibrary();
    auto reopened = openSession(*reread);
    ASSERT_EQ(reopened->document().clips.size(), 1u);
    EXPECT_EQ(reopened->document().clips[0].id, added.id);
    EXPECT_EQ(reopened->document().clips[0].text, "Hallo Welt");
    EXPECT_EQ(reopened->document().clips[0].startMs, 1500);
    EXPECT_EQ(reopened->selectedID(), added.id);
    // The undo history lives in the store and outlasts the session.
    EXPECT_TRUE(reopened->canUndo());

    // TearDown skips its work because library is null by now, so the second library is closed here
    // in the same order.
    reopened.reset();
    ASSERT_TRUE(spinUntil([&] { return reread->leaseCount() == 0; }));
    run(reread->load(std::nullopt));
}

TEST_F(EndToEndTest, AnotherWritersChangeRefreshesAnOpenSession) {
    auto session = openSession(*library);
    session->addClip(0);
    ASSERT_TRUE(flush(*session));
    ASSERT_EQ(session->document().clips.size(), 1u);
    const std::string clipID = session->document().clips[0].id;
    const auto revision = session->revision();

    // A write that does not come from the session, straight through the library.
    const EditorAction action = EditorAction::edits({EditorEdit::setText(clipID, "written elsewhere")});
    // Called on the library with a command id of its own, so the session did not queue this write
    // and has to learn of it from the library.
    run(library->performEdit(projectID, action, SubtitleEditSession::newID()));
    // The refresh arrives later, so the test spins; the first half of the condition guards against
    // a clip that is not there.
    ASSERT_TRUE(spinUntil([&] { return session->clip(clipID) && session->clip(clipID)->text == "written elsewhere"; }));
    // The session's own revision must grow as well, and the slice the views read must carry the
    // new text, not only the document.
    EXPECT_GT(session->revision(), revision);
    EXPECT_EQ(session->confirmedRevision(), library->project(projectID)->coreRevision);
    EXPECT_EQ(session->presentation().selection->value().clip->text, "written elsewhere");
    // A write from elsewhere must not leave the session waiting for a save of its own.
    EXPECT_FALSE(session->isBusy());
}

} // namespace
} // namespace kivo::editor
