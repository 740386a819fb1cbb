/*
 * Runs the deletion drain on a real disk store and library in a temporary directory, with a
 * scripted job deleter in place of the network. A test records deletion rows, sets the answers per
 * job, runs the drain and then compares the rows still pending, the folders on disk and the
 * requests made. The script and the fixture share one object, so answers can change between passes
 * or while a request waits. One test breaks the database table to make a disk step fail, and the
 * last checks how a job id is encoded into a path.
 */
#include "app/library/DeletionDrain.h"

#include "LibraryFixture.h"

#include "app/api/ApiPath.h"
#include "app/api/KivoFailure.h"
#include "app/async/Awaits.h"
#include "app/library/LibraryDiskStore.h"
#include "app/library/MediaLibrary.h"
#include "app/library/VideoLibraryState.h"
#include "app/library/VideoThumbnailStore.h"

#include <kivo/test/TempDir.h>

#include <QPromise>

#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kivo::library::LibraryDiskStore;
using kivo::library::MediaLibrary;
using kivo::library::testing::run;
using kivo::library::testing::spinUntil;

// A scripted cloud: answers per job id (200 unless told), every request remembered in order; a held job
// waits until the test releases it.
struct ScriptedCloud {
    // An entry makes the deleter throw whatever its number is; success means having no entry,
    // which is why tests clear the map to let a later pass finish.
    std::map<std::string, int> statusByJob;
    std::vector<std::pair<std::string, std::string>> requests; // owner, job
    std::string heldJob;
    std::shared_ptr<QPromise<void>> gate;

    // The returned function points back to this object, so the script must outlive the drain that
    // uses it.
    kivo::library::JobDeleter deleter() {
        return [this](std::string owner, std::string job) -> QCoro::Task<void> {
            // Remembered before the wait below, so a test can tell from the count that the drain
            // has reached the held job.
            requests.emplace_back(owner, job);
            if (job == heldJob && gate)
                co_await kivo::async::awaitFuture(gate->future());
            // Looked up after the wait, so a test can still decide the outcome while the request
            // is held.
            const auto status = statusByJob.find(job);
            // Only 404 gets the "not_found" code. Another status, such as 401, carries
            // "server_error" along with its own number.
            if (status != statusByJob.end())
                throw kivo::api::KivoFailure(status->second == 404 ? "not_found" : "server_error", status->second);
        };
    }
};

struct DrainFixture : ::testing::Test {
    kivo::test::TempDir dir{"drain"};
    fs::path root = dir.path() / "EditorProjects";
    std::shared_ptr<LibraryDiskStore> disk = std::make_shared<LibraryDiskStore>(root);
    std::unique_ptr<MediaLibrary> library;
    ScriptedCloud cloud;

    void SetUp() override {
        library = std::make_unique<MediaLibrary>(
            root, MediaLibrary::Services{disk,
                                         std::make_shared<kivo::library::VideoLibraryState>(
                                             std::make_shared<kivo::library::VideoThumbnailStore>()),
                                         nullptr});
        run(library->load(std::string("owner_1")));
    }
    void TearDown() override { kivo::library::testing::closeStores(*library); }
    // Without a folder the row stands for a deletion whose files are already gone, which the drain
    // has to finish just the same.
    base::Uuid deletion(std::vector<std::string> jobs, bool withFolder = true) {
        const base::Uuid id = base::Uuid::random();
        if (withFolder)
            fs::create_directories(root / "owner_1" / id.toString() / "leftover");
        run(disk->recordDeletion("owner_1", id, std::move(jobs)));
        return id;
    }
    std::set<base::Uuid> pending() {
        std::set<base::Uuid> ids;
        for (const auto& row : run(disk->pendingDeletions("owner_1")))
            ids.insert(row.id);
        return ids;
    }
    // Makes a new deleter for each pass, but the list of requests carries on from one pass to the
    // next.
    void drain() { run(kivo::library::drainDeletions(*library, *disk, cloud.deleter())); }
};

TEST_F(DrainFixture, RowsAreDoneOnlyWhenEveryJobIsGone) {
    const base::Uuid empty = deletion({});
    const base::Uuid notFound = deletion({"gone"});
    const base::Uuid partial = deletion({"j1", "j2", "j3"});
    const base::Uuid noFolder = deletion({"j4"}, false);
    cloud.statusByJob = {{"gone", 404}, {"j2", 500}};
    drain();

    EXPECT_EQ(pending(), std::set<base::Uuid>{partial});
    // The partial row keeps its place in the table because of the 500 for j2, yet its folder is
    // removed like the others.
    for (const base::Uuid& id : {empty, notFound, partial, noFolder})
        EXPECT_FALSE(fs::exists(root / "owner_1" / id.toString()));
    std::vector<std::string> jobs;
    for (const auto& [owner, job] : cloud.requests) {
        EXPECT_EQ(owner, "owner_1");
        jobs.push_back(job);
    }
    // Every job of the failing row still went out, and so did the rows after it.
    for (const char* job : {"gone", "j1", "j2", "j3", "j4"})
        EXPECT_EQ(std::count(jobs.begin(), jobs.end(), job), 1) << job;
    EXPECT_FALSE(library->isDeleting());
    EXPECT_FALSE(library->error());

    // The next pass takes the pending row up again.
    cloud.statusByJob.clear();
    drain();
    EXPECT_TRUE(pending().empty());
}

TEST_F(DrainFixture, SignOutDuringARequestStopsBeforeTheNextRowAndAConcurrentDrainReturnsAtOnce) {
    const base::Uuid first = deletion({"held"});
    const base::Uuid second = deletion({"later"});
    cloud.heldJob = "held";
    cloud.gate = std::make_shared<QPromise<void>>();
    cloud.gate->start();
    // The row order is SQLite's; hold whichever job comes first.
    const auto rows = run(disk->pendingDeletions("owner_1"));
    // Replaces the job chosen above, so the wait falls on the first row whichever one that is, and
    // the other row is still ahead when the account goes.
    cloud.heldJob = rows.front().jobs.front();

    auto running = kivo::library::testing::observe(kivo::library::drainDeletions(*library, *disk, cloud.deleter()));
    ASSERT_TRUE(spinUntil([&] { return cloud.requests.size() == 1; }));
    EXPECT_TRUE(library->isDeleting());

    // A second drain while the first waits returns at once without reading rows.
    run(kivo::library::drainDeletions(*library, *disk, cloud.deleter()));
    EXPECT_EQ(cloud.requests.size(), 1u);

    run(library->load(std::nullopt)); // signed out
    // Has to be set before the gate is finished, because the deleter reads the status as soon as
    // it resumes.
    cloud.statusByJob[cloud.heldJob] = 401; // the request fails: another account is no longer signed in
    cloud.gate->finish();
    ASSERT_TRUE(spinUntil([&] { return running->done; }));
    EXPECT_FALSE(running->error);
    EXPECT_EQ(cloud.requests.size(), 1u); // stopped before the next row
    EXPECT_FALSE(library->isDeleting());
    EXPECT_EQ(pending(), (std::set<base::Uuid>{first, second}));

    // Signed in again, a later drain takes both rows up.
    run(library->load(std::string("owner_1")));
    cloud.statusByJob.clear();
    cloud.heldJob.clear();
    drain();
    EXPECT_TRUE(pending().empty());
}

TEST_F(DrainFixture, AFailedDiskStepIsReportedAndClearsTheFlag) {
    deletion({"j"});
    // The store lets go of the database first, so the test can change the table through its own
    // connection.
    run(disk->close());
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((root / "library.sqlite").c_str(), &db), SQLITE_OK);
        // The new table has the expected name but only an owner column, so the drain's query for
        // ids and jobs fails instead of returning no rows.
        ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE deletions RENAME TO moved; CREATE TABLE deletions(owner TEXT);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    drain();
    EXPECT_TRUE(cloud.requests.empty());
    EXPECT_TRUE(library->error().has_value());
    EXPECT_FALSE(library->isDeleting());

    // No owner: nothing happens.
    run(library->load(std::nullopt));
    // Clears the error left by the first drain, so the last check sees only what the next one
    // does.
    library->setError(std::nullopt);
    // The table is still broken, so a drain that read rows would report an error again; none shows
    // that it stopped for want of an owner.
    drain();
    EXPECT_FALSE(library->error());
}

// The slashes become %2F while the dots stay, which keeps "a/../b" a single segment. An id of ".."
// has nothing to encode and would mean the parent folder, so that path is invalid.
TEST(CloudJobDeleter, AJobIdIsOneEncodedPathSegment) {
    const kivo::api::ApiPath path = kivo::api::ApiPath("kivo/subtitle-jobs") / std::string("a/../b");
    EXPECT_EQ(path.encoded(), "kivo/subtitle-jobs/a%2F..%2Fb");
    EXPECT_FALSE((kivo::api::ApiPath("kivo/subtitle-jobs") / std::string("..")).isValid());
}

} // namespace
