/*
 * Exercises deleting one project and removing a whole account in a MediaLibrary that works on a
 * real disk store in a temporary directory. A forwarding disk and two replaced hooks, upload
 * cancellation and drain start, write to one shared log, so a single list shows the order of steps
 * across all of them. The disk also asks the library whether it still holds the project, which
 * ties each disk step to the state in memory. Tests clear the log just before the call they
 * measure and then compare entries, memory, subscriptions and folders.
 */
#include "app/library/DeletionHooks.h"

#include "LibraryFixture.h"

#include "app/library/LibraryDiskStore.h"
#include "app/library/MediaLibrary.h"
#include "app/library/VideoLibraryState.h"
#include "app/library/VideoThumbnailStore.h"
#include "base/SafeFile.h"

#include <kivo/test/TempDir.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kivo::library::LibraryDiskStore;
using kivo::library::LocalProject;
using kivo::library::MediaLibrary;
using kivo::library::testing::codeOf;
using kivo::library::testing::run;
using kivo::library::testing::settle;

// The real disk store behind a recorder: every deletion step lands in `log`, with whether the library
// still held the project at that moment.
class RecordingDisk : public kivo::library::LibraryDisk {
public:
    // The log is held by reference, so it must outlive this object; the fixture declares it before
    // the disk for that reason.
    RecordingDisk(fs::path root, std::vector<std::string>& log) : real_(std::move(root)), log_(log) {}

    QCoro::Task<kivo::library::LibraryDiskLoad> load(std::string owner) override { return real_.load(std::move(owner)); }
    QCoro::Task<bool> isPendingDeletion(std::string owner, base::Uuid id) override {
        return real_.isPendingDeletion(std::move(owner), id);
    }
    QCoro::Task<void> recordDeletion(std::string owner, base::Uuid id, std::vector<std::string> jobs) override {
        // The entry is built before the jobs are moved on. With jobs a1 and a2 and the project
        // still in memory it reads "row (listed) a1 a2".
        std::string entry = "row" + std::string(held(id) ? " (listed)" : " (gone)");
        for (const auto& job : jobs)
            entry += " " + job;
        log_.push_back(entry);
        return real_.recordDeletion(std::move(owner), id, std::move(jobs));
    }
    QCoro::Task<void> removeProject(std::string owner, base::Uuid id) override {
        // Logged before the simulated failure, so a failed attempt leaves its entry too. This is
        // no coroutine, so the throw happens at the call itself, not when the task is awaited.
        log_.push_back(std::string("folder") + (held(id) ? " (listed)" : " (gone)"));
        if (failFolder)
            throw base::FileError("remove_failed", EBUSY, "x");
        return real_.removeProject(std::move(owner), id);
    }
    QCoro::Task<void> removeOwner(std::string owner) override {
        log_.push_back("owner");
        return real_.removeOwner(std::move(owner));
    }

    // Public so that a test can query pending rows directly on the store.
    LibraryDiskStore real_;
    // Set after construction, because the library needs the disk first. While it is null, held()
    // answers false.
    MediaLibrary* library = nullptr;
    bool failFolder = false;

private:
    bool held(const base::Uuid& id) const { return library && library->project(id); }
    std::vector<std::string>& log_;
};

struct DeletionFixture : ::testing::Test {
    kivo::test::TempDir dir{"delete"};
    fs::path root = dir.path() / "EditorProjects";
    std::vector<std::string> log;
    std::shared_ptr<RecordingDisk> disk = std::make_shared<RecordingDisk>(root, log);
    std::shared_ptr<kivo::library::VideoLibraryState> catalog =
        std::make_shared<kivo::library::VideoLibraryState>(std::make_shared<kivo::library::VideoThumbnailStore>());
    std::unique_ptr<MediaLibrary> library;
    const std::string owner = "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B";
    // Member initializers run before SetUp, so these two copies hold the hooks as they were before
    // the test replaced them.
    std::function<void(const base::Uuid&)> savedUploads = kivo::library::uploadCancellation();
    std::function<void(MediaLibrary&)> savedDrain = kivo::library::deletionDrainStarter();

    void SetUp() override {
        library = std::make_unique<MediaLibrary>(root, MediaLibrary::Services{disk, catalog, nullptr});
        disk->library = library.get();
        run(library->load(owner));
        // Installed after the load, so the log starts with the test's own work. Both lambdas
        // capture the fixture, so TearDown has to put the saved hooks back before it is destroyed.
        kivo::library::uploadCancellation() = [this](const base::Uuid& id) { log.push_back("uploads " + id.toString()); };
        kivo::library::deletionDrainStarter() = [this](MediaLibrary&) { log.push_back("drain"); };
    }
    void TearDown() override {
        kivo::library::testing::closeStores(*library);
        kivo::library::uploadCancellation() = savedUploads;
        kivo::library::deletionDrainStarter() = savedDrain;
    }

    base::Uuid create(std::function<void(LocalProject&)> shape = {}) {
        LocalProject record = LocalProject::initial("en");
        record.owner = owner;
        record.name = "p";
        record.videoFilename = "original.mp4";
        record.fingerprint = std::string(64, 'c');
        record.durationMs = 1000;
        // Runs after the defaults, so a test can override any of them or add jobs.
        if (shape)
            shape(record);
        run(library->createStore(record));
        return record.id;
    }
};

TEST_F(DeletionFixture, StepsRunInOrderRowBeforeMemoryAndMemoryBeforeFolder) {
    const base::Uuid id = create([](LocalProject& r) {
        // Two archived jobs and a current one: the deletion must record them in that order,
        // archived first.
        r.archivedJobIDs = std::vector<std::string>{"a1", "a2"};
        r.job = kivo::api::SubtitleJob{};
        r.job->id = "current";
    });
    ASSERT_TRUE(library->hasStore(id)); // created stores stay open
    const auto channel = library->channel(id);
    std::vector<bool> received;
    const auto subscription = channel->subscribe([&](const std::optional<LocalProject>& value) {
        received.push_back(value.has_value());
    });
    log.clear();
    // A copy, because the deletion drops the library's own entry for this id.
    const LocalProject record = *library->project(id);
    run(library->deleteProject(record));

    // "listed" at the row and "gone" at the folder prove that the project leaves memory between
    // the two. With the row written first, an interrupted removal still has a record to resume
    // from.
    EXPECT_EQ(log, (std::vector<std::string>{"uploads " + id.toString(), "row (listed) a1 a2 current", "folder (gone)",
                                             "drain"}));
    EXPECT_FALSE(library->project(id));
    EXPECT_FALSE(library->hasStore(id));
    EXPECT_TRUE(catalog->records().empty());
    EXPECT_FALSE(library->deletingIDs().contains(id));
    EXPECT_FALSE(fs::exists(root / owner / id.toString()));
    ASSERT_FALSE(received.empty());
    EXPECT_FALSE(received.back()); // subscribers saw the project go
    // The row outlives a successful deletion here, since the replaced drain hook just logs and
    // clears nothing.
    const auto rows = run(disk->real_.pendingDeletions(owner));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].jobs, (std::vector<std::string>{"a1", "a2", "current"}));

    // A project without jobs records an empty list, also when its store is not open.
    const base::Uuid plain = create();
    run(library->load(owner)); // closes every store
    ASSERT_FALSE(library->hasStore(plain));
    log.clear();
    run(library->deleteProject(*library->project(plain)));
    // Entry 0 is the upload cancellation, so the row is entry 1. Without jobs nothing follows the
    // marker, not even a space.
    EXPECT_EQ(log.at(1), "row (listed)");
}

TEST_F(DeletionFixture, ForeignRecordsAndFailedFolderRemoval) {
    const base::Uuid id = create();
    LocalProject foreign = *library->project(id);
    foreign.owner = "someone_else";
    log.clear();
    // settle hands back the error instead of throwing it. The owner is checked before the first
    // step, hence the empty log and the project still in place.
    EXPECT_EQ(codeOf(settle(library->deleteProject(foreign))->error), "account_changed");
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(library->project(id));

    disk->failFolder = true;
    // The failure strikes after the row is written and memory is cleared, so the error reaches the
    // caller while the deletion stays half done: row and folder remain, and the drain is not
    // started.
    EXPECT_EQ(codeOf(settle(library->deleteProject(*library->project(id)))->error), "remove_failed");
    EXPECT_FALSE(library->project(id)); // gone from memory, the row pending for the drain
    EXPECT_FALSE(library->deletingIDs().contains(id));
    EXPECT_EQ(std::count(log.begin(), log.end(), "drain"), 0);
    EXPECT_TRUE(run(disk->isPendingDeletion(owner, id)));
    EXPECT_TRUE(fs::exists(root / owner / id.toString()));
}

TEST_F(DeletionFixture, RemovingAnAccountStopsEverythingAndForgetsItsProjects) {
    const base::Uuid id = create();
    ASSERT_TRUE(library->hasStore(id));
    const auto channel = library->channel(id);
    // Optional, to tell "never notified" from "notified that the project is gone".
    std::optional<bool> last;
    const auto subscription = channel->subscribe([&](const std::optional<LocalProject>& value) { last = value.has_value(); });
    const base::Uuid context = library->contextID();

    // An owner that is not a UUID is refused, and the loaded projects stay.
    EXPECT_EQ(codeOf(settle(library->removeAccount("not-a-uuid"))->error), "account_changed");
    EXPECT_TRUE(library->project(id));

    log.clear();
    run(library->removeAccount(owner));
    // Uploads are cancelled per project, but the disk is cleared in one owner step: no rows, no
    // single folders and no drain.
    EXPECT_EQ(log, (std::vector<std::string>{"uploads " + id.toString(), "owner"}));
    EXPECT_FALSE(library->hasStore(id));
    EXPECT_EQ(last, std::optional<bool>(false));
    // A new context id marks that the library no longer serves the account it was loaded for.
    EXPECT_NE(library->contextID(), context);
    EXPECT_TRUE(library->projects().empty());
    EXPECT_TRUE(catalog->records().empty());
    EXPECT_FALSE(fs::exists(root / owner));
}

} // namespace
