/*
 * Checks video imports end to end: real files are copied into a real library folder, and the
 * results are read back from the library's records, the list state and the disk. Each test gets a
 * fresh temporary folder and a library signed in as one owner. Cases that need a certain moment or
 * amount of free space replace a hook in the process-wide import services, and the free-space hook
 * also serves as the place where a running copy can be cancelled or held. Imports expected to
 * succeed mostly go through `run`, which yields the value, while `settle` and `observe` hand back
 * an outcome whose error code can be compared. Refused imports are also checked for leftover
 * project folders.
 */
#include "app/library/VideoImport.h"

#include "LibraryFixture.h"

#include "app/async/Hops.h"
#include "app/library/ImportCopy.h"
#include "app/library/LibraryDiskStore.h"
#include "app/library/MediaLibrary.h"
#include "app/library/VideoLibraryState.h"
#include "app/library/VideoThumbnailStore.h"

#include <kivo/test/MediaFixtures.h>
#include <kivo/test/Process.h>
#include <kivo/test/TempDir.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using kivo::library::LibraryDiskStore;
using kivo::library::MediaLibrary;
using kivo::library::VideoLibraryState;
using kivo::library::VideoThumbnailStore;
using kivo::library::testing::codeOf;
using kivo::library::testing::run;
using kivo::library::testing::settle;
using kivo::library::testing::spinUntil;

// A library over the real disk store and list state in a private folder, signed in as "owner_1". The
// import's services are restored afterwards.
struct ImportFixture : ::testing::Test {
    // Declared first because `root` is built from it; members are also destroyed in reverse order,
    // so the folder outlives the stores and the library that use it.
    kivo::test::TempDir dir{"import"};
    fs::path root = dir.path() / "EditorProjects";
    std::shared_ptr<LibraryDiskStore> disk = std::make_shared<LibraryDiskStore>(root);
    std::shared_ptr<VideoLibraryState> catalog =
        std::make_shared<VideoLibraryState>(std::make_shared<VideoThumbnailStore>());
    std::unique_ptr<MediaLibrary> library;
    // Copied while the fixture is constructed, before `SetUp` or a test replaces a hook, so
    // `TearDown` can put back the untouched services.
    kivo::library::ImportServices saved = kivo::library::importServices();

    void SetUp() override {
        // The fixture keeps its own pointers to the same disk store and list state, so tests can
        // compare `catalog` with what the library reports.
        library = std::make_unique<MediaLibrary>(root, MediaLibrary::Services{disk, catalog, nullptr});
        run(library->load(std::string("owner_1")));
        kivo::library::importServices().targetLanguage = [] { return std::string("de"); };
    }
    void TearDown() override {
        // Runs while the library and its folder still exist, as both are members and go only after
        // `TearDown`.
        kivo::library::testing::closeStores(*library);
        kivo::library::importServices() = saved;
    }

    // A copy of a fixture under the given name, outside the library.
    fs::path source(const std::string& fixture, const std::string& name) {
        // The "picked" folder lies beside `root`, not in it, so source files never count as
        // project folders. Using the same name twice in a test replaces the earlier copy.
        const fs::path path = dir.path() / "picked" / name;
        fs::create_directories(path.parent_path());
        fs::copy_file(kivo::test::fixture(fixture), path, fs::copy_options::overwrite_existing);
        return path;
    }
    // Names of everything directly under the first owner's folder, in no fixed order. A folder
    // that was never created gives an empty list, so "nothing was written" and "everything was
    // removed" look the same. Folders of other owners are not seen.
    std::vector<std::string> projectFolders() const {
        std::vector<std::string> names;
        if (fs::exists(root / "owner_1"))
            for (const auto& entry : fs::directory_iterator(root / "owner_1"))
                names.push_back(entry.path().filename().string());
        return names;
    }
};

// The picked name "clip.MP4" splits into the project name "clip" and a stored file "original.mp4":
// the extension is kept but lowercased.
TEST_F(ImportFixture, ImportsACopyWithItsFingerprintProbeAndInitialRecord) {
    const fs::path picked = source("h264_aac_mp4", "clip.MP4");
    const base::Uuid id = run(kivo::library::importVideo(*library, picked));
    const kivo::library::LocalProject* record = library->project(id);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->name, "clip");
    EXPECT_EQ(record->videoFilename, "original.mp4");
    EXPECT_EQ(record->owner, "owner_1");
    EXPECT_EQ(record->targetLanguage, "de");
    EXPECT_EQ(record->sourceLanguage, "auto");
    EXPECT_EQ(record->phase, "ready");
    EXPECT_TRUE(record->audioStreamIndex.has_value());
    // The field is optional, so this asserts that it is unset, not that it holds false. A video
    // without audio gets true instead, as the next test shows.
    EXPECT_FALSE(record->subtitleDocumentCreated);
    EXPECT_FALSE(record->sharedImportID);
    // Accepts 900 to 1100 ms, since container durations need not be exactly one second.
    EXPECT_NEAR(static_cast<double>(record->durationMs), 1000.0, 100.0);
    // The digest comes from a separate program, so the import's own hashing is not compared with
    // itself. The output starts with 64 hex digits followed by the file name, hence the cut.
    const auto expected = kivo::test::runProgram({"/usr/bin/sha256sum", picked.string()}).output.substr(0, 64);
    EXPECT_EQ(record->fingerprint, expected);
    EXPECT_TRUE(record->coreRevision); // the refresh after the publish went through
    const fs::path folder = root / "owner_1" / id.toString();
    EXPECT_EQ(kivo::library::fileSHA256(folder / "original.mp4"), expected);
    EXPECT_TRUE(fs::exists(folder / "project.sqlite"));
    ASSERT_EQ(catalog->records().size(), 1u);
    EXPECT_EQ(catalog->records()[0].id, id);

    // A second library over the same folder lists it.
    MediaLibrary reread(root, MediaLibrary::Services{std::make_shared<LibraryDiskStore>(root),
                                                     std::make_shared<VideoLibraryState>(std::make_shared<VideoThumbnailStore>()),
                                                     nullptr});
    // The second library has its own disk store and an empty list state, so the record it finds
    // can only have come from the folder.
    run(reread.load(std::string("owner_1")));
    ASSERT_NE(reread.project(id), nullptr);
    EXPECT_EQ(reread.project(id)->fingerprint, expected);
}

// The stored extension follows the picked name, not the content: an MP4 fixture named "a.b.MKV"
// becomes "original.mkv". Only the last extension is dropped from the project name, leaving "a.b",
// and a name without one falls back to "original.mov".
TEST_F(ImportFixture, NamesExtensionsAndVideosWithoutAudio) {
    struct Case {
        const char* fixture;
        const char* name;
        const char* expectedName;
        const char* expectedFile;
        bool audio;
    };
    for (const Case c : {Case{"video_only_mp4", "clip", "clip", "original.mov", false},
                         Case{"h264_aac_mp4", "a.b.MKV", "a.b", "original.mkv", true}}) {
        const base::Uuid id = run(kivo::library::importVideo(*library, source(c.fixture, c.name)));
        const auto* record = library->project(id);
        ASSERT_NE(record, nullptr) << c.name;
        EXPECT_EQ(record->name, c.expectedName);
        EXPECT_EQ(record->videoFilename, c.expectedFile);
        EXPECT_EQ(record->audioStreamIndex.has_value(), c.audio) << c.name;
        EXPECT_EQ(record->subtitleDocumentCreated, c.audio ? std::nullopt : std::optional<bool>(true)) << c.name;
        EXPECT_TRUE(fs::exists(root / "owner_1" / id.toString() / c.expectedFile));
    }
}

TEST_F(ImportFixture, BadOwnersAreRefusedBeforeAnythingIsWritten) {
    const fs::path picked = source("h264_aac_mp4", "clip.mp4");
    // No owner, one of 129 characters, one with a space and one with a dot. Together with the
    // 128-character owner accepted below, this pins the length limit from both sides.
    for (const std::optional<std::string>& owner :
         {std::optional<std::string>(), std::optional<std::string>(std::string(129, 'a')),
          std::optional<std::string>("with space"), std::optional<std::string>("a.b")}) {
        run(library->load(owner));
        auto outcome = settle(kivo::library::importVideo(*library, picked));
        EXPECT_EQ(codeOf(outcome->error), "sign_in_required") << owner.value_or("<none>");
    }
    EXPECT_FALSE(fs::exists(root / "a.b"));
    EXPECT_FALSE(fs::exists(root / "with space"));
    run(library->load(std::string(128, 'a')));
    EXPECT_TRUE(settle(kivo::library::importVideo(*library, picked))->value.has_value());
}

// The item's id, not the file's content, makes the second import return the first project; plain
// imports of one file can be repeated, as the free-space test does.
TEST_F(ImportFixture, AnInboxItemIsImportedOnce) {
    const fs::path picked = source("h264_aac_mp4", "clip.mp4");
    const base::Uuid item = base::Uuid::random();
    const base::Uuid first = run(kivo::library::importVideo(*library, picked, item));
    EXPECT_EQ(library->project(first)->sharedImportID, std::optional(item));
    const base::Uuid second = run(kivo::library::importVideo(*library, picked, item));
    EXPECT_EQ(second, first);
    EXPECT_EQ(projectFolders().size(), 1u);
}

// The limit is strict. For a 50,000-byte file, 1,098,576 free bytes (the size plus 1,048,576) are
// refused and 1,098,577 are enough.
TEST_F(ImportFixture, FreeSpaceMustExceedTheFileByMoreThanOneMebibyte) {
    const fs::path picked = source("h264_aac_mp4", "clip.mp4");
    const auto size = static_cast<std::int64_t>(fs::file_size(picked));
    kivo::library::importServices().availableCapacity = [size](const fs::path&) {
        return std::optional<std::int64_t>(size + 1024 * 1024);
    };
    auto refused = settle(kivo::library::importVideo(*library, picked));
    EXPECT_EQ(codeOf(refused->error), "file_write_out_of_space");
    EXPECT_TRUE(projectFolders().empty());

    kivo::library::importServices().availableCapacity = [size](const fs::path&) {
        return std::optional<std::int64_t>(size + 1024 * 1024 + 1);
    };
    EXPECT_TRUE(settle(kivo::library::importVideo(*library, picked))->value.has_value());
    kivo::library::importServices().availableCapacity = [](const fs::path&) { return std::optional<std::int64_t>(); };
    EXPECT_TRUE(settle(kivo::library::importVideo(*library, picked))->value.has_value()); // no figure: allowed
}

TEST_F(ImportFixture, NonVideosAreRefusedAndLeaveNoFolder) {
    std::ofstream(dir.path() / "empty.mp4").close();
    std::ofstream(dir.path() / "notes.mp4") << "not a video";
    // Checked after each input, so a folder left by one refusal cannot be blamed on the next. Only
    // the audio file's code is fixed; the others must just give some code.
    for (const fs::path& path : {source("audio_only_m4a", "song.m4a"), source("concat_as_mp4", "list.mp4"),
                                 dir.path() / "empty.mp4", dir.path() / "notes.mp4"}) {
        auto outcome = settle(kivo::library::importVideo(*library, path));
        ASSERT_TRUE(outcome->error) << path;
        const std::string code = codeOf(outcome->error);
        EXPECT_FALSE(code.empty()) << path;
        if (path.filename() == "song.m4a") {
            EXPECT_EQ(code, "invalid_media");
        }
        EXPECT_TRUE(projectFolders().empty()) << path;
        EXPECT_TRUE(library->projects().empty());
    }
    auto missing = settle(kivo::library::importVideo(*library, dir.path() / "absent.mp4"));
    EXPECT_EQ(codeOf(missing->error), "open_failed");
    EXPECT_TRUE(projectFolders().empty());
}

TEST_F(ImportFixture, CancellationAndOwnerSwitchDuringTheCopyLeaveNoFolder) {
    // A large sparse file; the cancellation lands while the copy step runs (from the free-space check), so
    // the copy stops before its first chunk.
    const fs::path large = dir.path() / "large.mp4";
    {
        std::ofstream(large).close();
        // Resizing needs an existing file, hence the empty one first. The wide type matters: 4 <<
        // 30 is 4,294,967,296, which does not fit a 32-bit int.
        fs::resize_file(large, std::uintmax_t{4} << 30);
    }
    base::CancellationSource cancel;
    kivo::library::importServices().availableCapacity = [&](const fs::path& folder) {
        EXPECT_TRUE(fs::exists(folder));
        cancel.cancel();
        // No figure lets the import past the space check, so the cancellation is what ends it.
        return std::optional<std::int64_t>();
    };
    auto cancelled = settle(kivo::library::importVideo(*library, large, std::nullopt, cancel.token()));
    EXPECT_EQ(codeOf(cancelled->error), "cancelled");
    EXPECT_TRUE(projectFolders().empty());

    // The owner switches while the copy runs: the copy step waits at the free-space check until the test has
    // reloaded the library.
    std::promise<void> reloaded;
    // A shared future can be copied into the hook, which a plain future cannot.
    std::shared_future<void> gate = reloaded.get_future().share();
    std::atomic<bool> entered = false;
    kivo::library::importServices().availableCapacity = [&, gate](const fs::path&) {
        entered = true;
        // Blocks the copy step, so that step must run off the test's thread: the test's thread is
        // the one that reloads the library and opens the gate.
        gate.wait();
        return std::optional<std::int64_t>();
    };
    // Observed rather than settled, because the test has to go on while the import is still held.
    auto switched = kivo::library::testing::observe(kivo::library::importVideo(*library, source("h264_aac_mp4", "c.mp4")));
    // The switch must wait until the import is inside its copy; reloading earlier could let it
    // start under the new owner.
    ASSERT_TRUE(spinUntil([&] { return entered.load(); }));
    run(library->load(std::string("owner_2")));
    reloaded.set_value();
    ASSERT_TRUE(spinUntil([&] { return switched->done; }));
    EXPECT_EQ(codeOf(switched->error), "account_changed");
    // Looks under "owner_1", the owner the import started with.
    EXPECT_TRUE(projectFolders().empty());
}

TEST_F(ImportFixture, AFailureAfterThePublishKeepsTheProjectAndItsFolder) {
    // The moment the new project is listed, a write queued on it ahead of the import's refresh changes its
    // record (as another writer's would), so the refresh finds a store that no longer describes the record
    // and fails after the publish.
    std::shared_ptr<kivo::library::testing::Outcome<void>> write;
    // The handler needs its own connection to disconnect itself, but that value exists only once
    // `connect` has returned; the shared holder is filled in afterwards.
    const auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(catalog.get(), &VideoLibraryState::recordsChanged, [this, connection, &write] {
        if (library->projects().empty())
            return;
        // Disconnected before the write is queued, since the write publishes a record itself and
        // must not queue another.
        QObject::disconnect(*connection);
        const base::Uuid id = library->projects().front().id;
        // A coroutine lambda's captures live in the lambda object, not in the coroutine's frame,
        // so the function must outlive the coroutine; it is moved into `enqueueWrite` rather than
        // left to this scope.
        std::function<QCoro::Task<void>()> change = [this, id]() -> QCoro::Task<void> {
            auto nothing = [] {};
            co_await kivo::async::onPool(std::move(nothing)); // out of the publish that listed it
            // Looked up and copied after the hop, so the edit starts from the record as it is
            // then.
            kivo::library::LocalProject changed = *library->project(id);
            changed.fingerprint = std::string(64, 'f');
            library->publish(std::move(changed));
        };
        write = kivo::library::testing::observe(library->enqueueWrite<void>(id, std::move(change)));
    });

    auto outcome = settle(kivo::library::importVideo(*library, source("h264_aac_mp4", "clip.mp4")));
    // Once the project is published, a failed refresh is not reported as a failed import: the
    // caller still gets the id.
    ASSERT_FALSE(outcome->error) << codeOf(outcome->error);
    ASSERT_TRUE(outcome->value);
    // The competing write must have succeeded too, or the checks below would not show what the
    // refresh ran into.
    ASSERT_TRUE(write && write->done && !write->error);
    const base::Uuid id = *outcome->value;
    ASSERT_NE(library->project(id), nullptr);
    EXPECT_EQ(library->project(id)->fingerprint, std::string(64, 'f'));
    EXPECT_FALSE(library->project(id)->coreRevision); // the refresh failed: it never published the store's revision
    EXPECT_EQ(projectFolders(), std::vector<std::string>{id.toString()});
    EXPECT_TRUE(fs::exists(root / "owner_1" / id.toString() / "original.mp4"));
    EXPECT_TRUE(fs::exists(root / "owner_1" / id.toString() / "project.sqlite"));
    ASSERT_EQ(catalog->records().size(), 1u);
    EXPECT_EQ(catalog->records()[0].id, id);
}

TEST_F(ImportFixture, InboxPassImportsNamedFilesOnceAndKeepsFailures) {
    const fs::path inbox = dir.path() / "Inbox";
    fs::create_directories(inbox);
    const base::Uuid good = base::Uuid::random(), partial = base::Uuid::random(), bad = base::Uuid::random(),
                     linked = base::Uuid::random();
    fs::copy_file(kivo::test::fixture("h264_aac_mp4"), inbox / (good.toString() + ".mov"));
    fs::copy_file(kivo::test::fixture("h264_aac_mp4"), inbox / (partial.toString() + ".mp4.partial"));
    std::ofstream(inbox / (bad.toString() + ".mp4")) << "not a video";
    std::ofstream(inbox / "readme.txt") << "x";
    // Named like a valid item and pointing to a valid video, so the single project below shows
    // that links are passed over.
    fs::create_symlink(kivo::test::fixture("h264_aac_mp4"), inbox / (linked.toString() + ".mp4"));

    run(kivo::library::importInbox(*library, inbox));
    ASSERT_EQ(library->projects().size(), 1u);
    EXPECT_EQ(library->projects()[0].sharedImportID, std::optional(good));
    EXPECT_FALSE(fs::exists(inbox / (good.toString() + ".mov")));
    EXPECT_TRUE(fs::exists(inbox / (partial.toString() + ".mp4.partial")));
    EXPECT_TRUE(fs::exists(inbox / (bad.toString() + ".mp4"))); // kept for a later pass
    EXPECT_TRUE(fs::exists(inbox / "readme.txt"));
    // The bad item's failure is left on the library, yet it neither ends the pass with an error
    // nor stops the good item from being imported.
    EXPECT_TRUE(library->error().has_value());
    EXPECT_FALSE(library->importingInbox());

    // An item whose project exists is not imported again; its file goes.
    fs::copy_file(kivo::test::fixture("h264_aac_mp4"), inbox / (good.toString() + ".mov"));
    run(kivo::library::importInbox(*library, inbox));
    EXPECT_EQ(library->projects().size(), 1u);
    EXPECT_FALSE(fs::exists(inbox / (good.toString() + ".mov")));

    // A pass while one runs returns at once; a missing inbox ends quietly.
    library->setImportingInbox(true);
    fs::copy_file(kivo::test::fixture("h264_aac_mp4"), inbox / (base::Uuid::random().toString() + ".mp4"));
    run(kivo::library::importInbox(*library, inbox));
    EXPECT_EQ(library->projects().size(), 1u);
    // Cleared by hand, as the pass that returned early did not own the flag; otherwise the next
    // call would stop at the same guard and never reach the absent folder.
    library->setImportingInbox(false);
    run(kivo::library::importInbox(*library, dir.path() / "no-inbox"));
    EXPECT_FALSE(library->importingInbox());
}

} // namespace
