/*
 * Checks how MediaLibrary loads an account's projects: the reset at the start of a load, the scan
 * of the folders, the turning of scan rows into records, and the order of the resulting list. Most
 * tests drive the fixture's library against a fake disk and catalog, whose scan counter, hold
 * switch, extra rows and injected failures let a test stop or steer a load midway. Tests that look
 * inside a running load start it through observe, check the state, then spin until it is done. The
 * row tests call recordFromRow directly on a hand-built row, without a library. The last test
 * builds a library from a root path alone and checks the real folder and list.
 */
#include "LibraryFixture.h"

#include "base/SafeFile.h"

#include "app/api/KivoFailure.h"
#include "app/library/VideoLibraryState.h"

#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

namespace kivo::library::testing {
namespace {

// Expected texts go through KivoFailure as well, so an expectation names an error code and still
// holds if the sentence for that code is reworded.
QString messageOf(const char* code) { return api::KivoFailure(code, 0).userMessage(); }

using LibraryLoad = LibraryFixture;

TEST_F(LibraryLoad, SameOwnerReloadClosesStoresAndEmptiesChannelsFirst) {
    loadOwner(owner);
    const auto first = create("First");
    const auto second = create("Second");
    // Store and channel are fetched before the reload because afterwards the library has no store
    // for this id and hands out a different channel; these two are the old ones whose fate is
    // checked below.
    auto store = storeOf(first.id);
    auto channel = library->channel(first.id);
    // A nullopt entry stands for the channel being emptied, which keeps it apart from a project
    // with an empty name.
    std::vector<std::optional<std::string>> seen;
    auto subscription = channel->subscribe([&](const ProjectChannel::Value& value) {
        seen.push_back(value ? std::optional<std::string>(value->name) : std::nullopt);
    });
    // The lease is still held by the test when the reload starts, so the count of 0 below shows
    // that the reset drops leases without waiting for their holders.
    const auto lease = library->lease(first.id);
    const auto before = library->contextID();

    // The checks before the wait see the library between its reset and the end of the scan: no
    // projects, leases or stores, a new context ID, and a catalog that says loading.
    auto reload = observe(library->load(owner));
    // The reset happens before anything is read again.
    EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"First", std::nullopt}));
    EXPECT_TRUE(library->projects().empty());
    EXPECT_EQ(library->leaseCount(), 0u);
    EXPECT_FALSE(library->hasStore(first.id));
    EXPECT_NE(library->contextID(), before);
    EXPECT_EQ(catalog->state, LoadState::loading);
    ASSERT_TRUE(spinUntil([&] { return reload->done; }));

    // The old store is closed, the projects come back from disk, and the old channel hears nothing more.
    EXPECT_NE(codeOf(settle(store->snapshot())->error), "");
    ASSERT_NE(library->project(first.id), nullptr);
    ASSERT_NE(library->project(second.id), nullptr);
    EXPECT_EQ(library->metadataVersion(first.id), 1);
    EXPECT_EQ(catalog->state, LoadState::loaded);
    // Still the two entries from before: the project's return from disk is not announced on the
    // old channel, so a subscriber has to ask for the channel again after a reload.
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_NE(library->channel(first.id), channel);
}

// The length limit is 128 user-perceived characters, not bytes or scalars. The decomposed case
// shows the difference: 80 characters made of 160 scalars and 240 bytes pass, while 129 plain
// letters fail.
TEST_F(LibraryLoad, OwnerRule) {
    const struct {
        std::string owner;
        bool valid;
    } cases[] = {
        {std::string(128, 'a'), true},
        {std::string(129, 'a'), false},
        {"user.name", false},
        {"user/name", false},
        {"", false},
        {"\xE5\x90\x8D\xE5\x89\x8D-\xD9\xA3_7", true}, // CJK, an Arabic-Indic digit, "-" and "_"
        {[] {
             std::string decomposed;
             for (int i = 0; i < 80; ++i)
                 decomposed += "e\xCC\x81"; // 160 scalars, 80 user-perceived characters
             return decomposed;
         }(),
         true},
    };
    for (const auto& c : cases) {
        // The trace shows the length in bytes, so the decomposed owner appears as 240.
        SCOPED_TRACE(c.owner.size());
        // A successful load does not clear an earlier error, so without this reset a valid case
        // that follows a refused one would still find the old message.
        library->setError(std::nullopt);
        loadOwner(c.owner);
        if (c.valid) {
            EXPECT_EQ(library->owner(), c.owner);
            EXPECT_EQ(catalog->state, LoadState::loaded);
            EXPECT_FALSE(library->error()) << library->error().value_or("").toStdString();
        } else {
            // A refused owner leaves the library as if nobody were signed in: no owner, and a
            // catalog that stays at loading instead of failed. The error text is what tells the
            // two apart.
            EXPECT_FALSE(library->owner());
            EXPECT_EQ(library->error(), messageOf("account_changed"));
            EXPECT_EQ(catalog->state, LoadState::loading);
        }
    }
    // createStore applies the same rule.
    loadOwner(std::string(129, 'a'));
    auto record = newRecord(std::string(129, 'a'));
    EXPECT_EQ(codeOf(settle(library->createStore(record))->error), "account_changed");
}

// A library made at start reads ahead the account its disk expects: that account's next load takes what was
// read instead of scanning again (and lists the same projects), a load of another account scans its own and
// drops what was read ahead, and a library that expects nobody reads nothing ahead.
TEST_F(LibraryLoad, ReadAheadIsTakenOnlyByTheExpectedAccountsLoad) {
    // One project of this account is left on disk, with its stores closed, for the libraries made
    // in the loop to find.
    loadOwner(owner);
    const auto first = create("First");
    closeStores(*library);
    struct Case {
        const char* name;
        std::optional<std::string> likely;
        std::string loaded;
        int scansAhead;     // the disk's scans right after the read ahead began
        int scansAtLoad;    // and after the load
        bool listsTheProject;
    };
    const std::vector<Case> cases = {
        {"the expected account loads", owner, owner, 1, 1, true},
        {"another account loads", owner, "user-2", 1, 2, false},
        {"nobody expected", std::nullopt, owner, 0, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        disk->likely = c.likely;
        auto fresh = makeLibrary();
        // The disk and its counter are shared by the cases, so scans are counted from here and not
        // from zero.
        const int before = disk->loads;
        // The result is null when the disk expects nobody, which is the third case; adoptReadAhead
        // below is then handed that null.
        auto ahead = MediaLibrary::beginReadAhead(disk, folder.path());
        EXPECT_EQ(ahead != nullptr, c.scansAhead == 1);
        // The read runs on a thread of its own and ends there whether or not anybody takes it.
        if (ahead) {
            // Waiting for the scan ahead to be counted first keeps it apart from a scan made by
            // the load itself.
            EXPECT_TRUE(spinUntil([&] { return disk->loads - before == 1; }));
        }
        fresh->adoptReadAhead(std::move(ahead));
        run(fresh->load(std::nullopt)); // the account switch's first step keeps what was read ahead
        run(fresh->load(c.loaded));
        // Scan ahead plus scan by the load: 1 + 0 when the expected account loads, 1 + 1 for
        // another account, 0 + 1 when nobody was expected.
        EXPECT_EQ(disk->loads - before, c.scansAtLoad);
        EXPECT_EQ(fresh->project(first.id) != nullptr, c.listsTheProject);
        EXPECT_EQ(catalog->state, LoadState::loaded);
        // Taken once: the next load of the same account scans again, and so does one after another account's.
        run(fresh->load(owner));
        EXPECT_EQ(disk->loads - before, c.scansAtLoad + 1);
        ASSERT_NE(fresh->project(first.id), nullptr);
        closeStores(*fresh);
    }
}

// A read begun before the library is made (as the program does while it makes its services) serves a
// library over the same disk; a library over another disk reads its own.
TEST_F(LibraryLoad, AReadBegunBeforeTheLibraryServesALibraryOverTheSameDiskOnly) {
    loadOwner(owner);
    const auto first = create("First");
    closeStores(*library);
    disk->likely = owner;
    for (const bool sameDisk : {true, false}) {
        SCOPED_TRACE(sameDisk ? "same disk" : "another disk");
        const int before = disk->loads;
        auto ahead = MediaLibrary::beginReadAhead(disk, folder.path());
        ASSERT_NE(ahead, nullptr);
        // Both disks look at the same folder, so the project is listed either way and the scan
        // counters are what reveal which disk served the load.
        auto other = std::make_shared<FakeDisk>(folder.path());
        MediaLibrary::Services services;
        services.disk = sameDisk ? std::shared_ptr<LibraryDisk>(disk) : std::shared_ptr<LibraryDisk>(other);
        services.catalog = catalog;
        MediaLibrary fresh(folder.path(), std::move(services));
        fresh.adoptReadAhead(std::move(ahead));
        run(fresh.load(owner));
        // The read ahead only; one nobody takes still ends on its own thread.
        EXPECT_TRUE(spinUntil([&] { return disk->loads - before == 1; }));
        // The wait above ends as soon as the count reaches 1. These extra rounds give an unwanted
        // second scan the chance to show up before the exact count is checked.
        spinRounds();
        EXPECT_EQ(disk->loads - before, 1);
        EXPECT_EQ(other->loads, sameDisk ? 0 : 1);
        EXPECT_NE(fresh.project(first.id), nullptr);
        closeStores(fresh);
    }
}

// A catalog at loading does not mean that a scan is under way: without an owner the disk is not
// read at all.
TEST_F(LibraryLoad, NoOwnerLeavesTheCatalogLoading) {
    loadOwner(std::nullopt);
    EXPECT_EQ(catalog->state, LoadState::loading);
    EXPECT_TRUE(catalog->ids.empty());
    EXPECT_EQ(disk->loads, 0);
}

// Rows of the folder scan, turned into records or refused.
struct RowCase : ::testing::Test {
    kivo::test::TempDir root{"rows"};
    const std::string owner = "owner";
    // Must stay below owner, since members are initialised in declaration order and this one reads
    // it. It is not const because a test changes its phase before building a row.
    LocalProject record = newRecord(owner);

    // Builds a row whose folder id, stored JSON and store summary agree on id, fingerprint and
    // duration, so that a test can spoil one of them at a time. The name differs on purpose from
    // the record's, to show which source wins.
    LibraryDiskRow rowFor(const LocalProject& project) const {
        LibraryDiskRow row;
        row.id = project.id;
        // The 7 is the metadata version, which recordFromRow hands back beside the record.
        row.metadata = {7, recordText(project)};
        row.summary.projectId = project.id.toString();
        row.summary.name = "From store";
        row.summary.media = editor::EditorMedia(project.id.toString(), project.videoFilename, project.fingerprint,
                                                project.durationMs);
        row.summary.revision = "rev-9";
        row.summary.sequence = 9;
        row.summary.clipCount = 4;
        return row;
    }
    // The folder that a video path must stay within once links and parent steps are resolved.
    std::filesystem::path projectFolder() const { return root.path() / owner / record.id.toString(); }
};

TEST_F(RowCase, RecordFromRowChecksIdentityAndConfinement) {
    std::filesystem::create_directories(projectFolder());
    std::filesystem::create_directories(root.path() / "outside");
    // The target lies beside the owner's folder, so a path through this link reads as if it were
    // inside the project but ends outside it.
    std::filesystem::create_directory_symlink(root.path() / "outside", projectFolder() / "leak");
    std::filesystem::create_directories(projectFolder() / "media");
    std::filesystem::create_directory_symlink(projectFolder() / "media", projectFolder() / "inside");
    std::ofstream(root.path() / "outside" / "v.mp4") << "v";
    std::ofstream(projectFolder() / "media" / "v.mp4") << "v";
    // Here the last part of the path is itself the link. Resolving just the parent directory would
    // make this one and the harmless alias below look alike.
    std::filesystem::create_symlink(root.path() / "outside" / "v.mp4", projectFolder() / "leak.mp4");
    std::filesystem::create_symlink(projectFolder() / "media" / "v.mp4", projectFolder() / "alias.mp4");

    // Path cases are judged by where the path ends. The deep one goes into media, back to the
    // project, up to the owner's folder, into x and back, then up to the root, so it ends two
    // levels outside the project. A path that names the project folder itself is refused too, as
    // it is no video. The later cases make the row's id, summary and JSON disagree, or make the
    // JSON unusable.
    const struct {
        const char* label;
        std::function<void(LibraryDiskRow&)> change;
        bool listed;
    } cases[] = {
        {"plain", [](LibraryDiskRow&) {}, true},
        {"nested video", [](LibraryDiskRow& r) { r.summary.media.relativePath = "media/v.mp4"; }, true},
        {"symlink inside", [](LibraryDiskRow& r) { r.summary.media.relativePath = "inside/v.mp4"; }, true},
        {"parent step", [](LibraryDiskRow& r) { r.summary.media.relativePath = "../escape.mp4"; }, false},
        {"deep parent step", [](LibraryDiskRow& r) { r.summary.media.relativePath = "media/../../x/../../o.mp4"; }, false},
        {"symlink out", [](LibraryDiskRow& r) { r.summary.media.relativePath = "leak/v.mp4"; }, false},
        {"video a symlink out", [](LibraryDiskRow& r) { r.summary.media.relativePath = "leak.mp4"; }, false},
        {"video a symlink inside", [](LibraryDiskRow& r) { r.summary.media.relativePath = "alias.mp4"; }, true},
        {"a step in place", [](LibraryDiskRow& r) { r.summary.media.relativePath = "."; }, false},
        {"the folder itself", [](LibraryDiskRow& r) { r.summary.media.relativePath = ""; }, false},
        {"other folder id", [](LibraryDiskRow& r) { r.id = base::Uuid::random(); }, false},
        {"lower-case project id", [](LibraryDiskRow& r) {
             // The project id is compared as exact text, so a lower-case spelling of the same UUID
             // is refused.
             std::string lower = r.summary.projectId;
             // The cast to unsigned char matters because tolower is undefined for negative values
             // other than EOF.
             for (char& c : lower)
                 c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
             r.summary.projectId = lower;
         }, false},
        {"fingerprint", [](LibraryDiskRow& r) { r.summary.media.fingerprint = std::string(64, 'b'); }, false},
        {"duration", [](LibraryDiskRow& r) { r.summary.media.durationMs += 1; }, false},
        {"not a record", [](LibraryDiskRow& r) { r.metadata.json = "{\"id\": 1}"; }, false},
    };
    // A scan hands the owner's folder resolved once (here through a symbolic link to the root); the answer
    // is the same.
    const auto linkedRoot = root.path() / "linked-root";
    std::filesystem::create_directory_symlink(root.path(), linkedRoot);
    // canonical throws if the path does not exist, so this relies on the owner's folder having
    // been created at the top of the test.
    const std::string resolvedOwner = std::filesystem::canonical(linkedRoot / owner).string();
    for (const auto& c : cases) {
        // A new row for each case keeps one case's damage out of the next.
        auto row = rowFor(record);
        c.change(row);
        const auto result = MediaLibrary::recordFromRow(row, owner, root.path());
        EXPECT_EQ(result.has_value(), c.listed) << c.label;
        EXPECT_EQ(MediaLibrary::recordFromRow(row, owner, linkedRoot, &resolvedOwner).has_value(), c.listed)
            << c.label << " (owner folder resolved once)";
        if (result && std::string(c.label) == "plain") {
            // The summary's name wins over the one in the JSON, its revision string becomes
            // coreRevision, and its sequence number, 9, becomes the record's revision.
            EXPECT_EQ(result->second, 7);
            EXPECT_EQ(result->first.name, "From store");
            EXPECT_EQ(result->first.coreRevision, "rev-9");
            EXPECT_EQ(result->first.coreClipCount, 4);
            EXPECT_EQ(result->first.revision, 9);
        }
    }
    // The row itself is good; it is the account asked for that does not match.
    EXPECT_FALSE(MediaLibrary::recordFromRow(rowFor(record), "someone-else", root.path()));
}

// Work that cannot still be running after a restart is listed as stopped: preparing and exporting
// become interrupted, retrying becomes retry_failed. An upload keeps its phase. No project folder
// is created here, so a row can be accepted without one on disk.
TEST_F(RowCase, InterruptedPhasesAreRecovered) {
    const std::pair<const char*, const char*> phases[] = {
        {"preparing", "interrupted"}, {"exporting", "interrupted"}, {"retrying", "retry_failed"},
        {"uploading", "uploading"},   {"ready", "ready"},
    };
    for (const auto& [stored, listed] : phases) {
        // Has to be set before rowFor, which writes the record's JSON at the time of the call.
        record.phase = stored;
        const auto result = MediaLibrary::recordFromRow(rowFor(record), owner, root.path());
        ASSERT_TRUE(result);
        EXPECT_EQ(result->first.phase, listed) << stored;
    }
}

TEST_F(LibraryLoad, EscapingVideoIsNotListedAndReportsStorageFailed) {
    auto escaping = newRecord(owner);
    LibraryDiskRow row;
    row.id = escaping.id;
    row.metadata = {1, recordText(escaping)};
    row.summary.projectId = escaping.id.toString();
    // Ids, fingerprint and duration agree with the JSON, so the path is the one thing wrong with
    // this row. One bad row is left out and reported, while the load still ends as loaded.
    row.summary.media = editor::EditorMedia(row.summary.projectId, "../../elsewhere.mp4", escaping.fingerprint,
                                            escaping.durationMs);
    disk->extraRows.push_back(row);
    loadOwner(owner);
    EXPECT_EQ(library->project(escaping.id), nullptr);
    EXPECT_EQ(library->error(), messageOf("storage_failed"));
    EXPECT_EQ(catalog->state, LoadState::loaded);

    // A later good load keeps the earlier error text.
    disk->extraRows.clear();
    loadOwner(owner);
    EXPECT_EQ(library->error(), messageOf("storage_failed"));
}

TEST_F(LibraryLoad, ReadProblems) {
    disk->failureCode = "unsupported_format";
    loadOwner(owner);
    EXPECT_EQ(library->error(), "Update the app to open this project.");

    // The error from the load before is still set here; a new problem replaces it, although a good
    // load would leave it in place.
    disk->failureCode = "storage_failed";
    loadOwner(owner);
    EXPECT_EQ(library->error(), messageOf("storage_failed"));

    // Cleared so that the failures below come from the thrown exception alone.
    disk->failureCode.reset();
    // A failure's own sentence is shown; a system's message (with the path it names) never is.
    const std::vector<std::pair<std::exception_ptr, std::string>> failures = {
        {std::make_exception_ptr(api::KivoFailure("invalid_media", 0)), "invalid_media"},
        {std::make_exception_ptr(base::FileError("read_failed", EACCES, folder.path() / owner)), "storage_failed"},
        {std::make_exception_ptr(std::runtime_error("sqlite3_step: disk I/O error")), "storage_failed"},
    };
    for (const auto& [error, code] : failures) {
        SCOPED_TRACE(code);
        // An exception out of the disk ends the load as failed, unlike a single bad row. A
        // KivoFailure keeps its own code, while a file error or a plain runtime_error is shown as
        // storage_failed.
        disk->loadError = error;
        loadOwner(owner);
        EXPECT_EQ(catalog->state, LoadState::failed);
        EXPECT_EQ(library->error(), messageOf(code.c_str()));
    }
}

// A project sorts by its last opening if it has one, otherwise by its creation. Opened has 500
// despite being created at 50, the twins have 200 and Older has 100, which gives the order
// expected below.
TEST_F(LibraryLoad, ImportDuringALoadIsKeptAndOrderIsNewestFirst) {
    loadOwner(owner);
    const auto older = create("Older", [](LocalProject& r) { r.createdAt = Date{100}; });
    const auto opened = create("Opened", [](LocalProject& r) {
        r.createdAt = Date{50};
        r.lastOpenedAt = Date{500};
    });
    const auto twinA = create("TwinA", [](LocalProject& r) { r.createdAt = Date{200}; });
    const auto twinB = create("TwinB", [](LocalProject& r) { r.createdAt = Date{200}; });

    // Holding the scan opens a gap after the reset has emptied the list and before the loaded
    // records arrive; the publish below has to fall into that gap.
    disk->holdLoads = true;
    auto reload = observe(library->load(owner));
    ASSERT_TRUE(spinUntil([&] { return disk->isHolding(); }));
    // An import publishes a project while the folders are read; the loaded copy of it is not added.
    auto imported = older;
    // Same id as Older but another name, so the final list shows which of the two copies was kept.
    imported.name = "Imported meanwhile";
    library->publish(imported);
    disk->release();
    ASSERT_TRUE(spinUntil([&] { return reload->done; }));

    std::vector<std::string> names;
    for (const auto& record : library->projects())
        names.push_back(record.name);
    // Twins keep the folder order (sorted by id in this scan).
    const bool aFirst = twinA.id.toString() < twinB.id.toString();
    const std::vector<std::string> expected{"Opened", aFirst ? "TwinA" : "TwinB", aFirst ? "TwinB" : "TwinA",
                                            "Imported meanwhile"};
    EXPECT_EQ(names, expected);
    // Four and not five: the copy read from disk was dropped, not listed next to the imported one.
    EXPECT_EQ(catalog->ids.size(), 4u);
}

// Enough rows to be decoded in several slices: the list is newest first (equal dates in the rows' order),
// and a record listed twice, here in another slice, is listed once as first read.
TEST_F(LibraryLoad, ARecordListedTwiceIsKeptAsFirstReadAndTheListIsNewestFirstAcrossDecodeSlices) {
    const auto rowOf = [](const LocalProject& project) {
        LibraryDiskRow row;
        row.id = project.id;
        row.metadata = {3, recordText(project)};
        row.summary.projectId = project.id.toString();
        // The summary's name is the one that gets listed, so it must be filled in for the names to
        // be comparable at the end.
        row.summary.name = project.name;
        row.summary.media = editor::EditorMedia(row.summary.projectId, project.videoFilename, project.fingerprint,
                                                project.durationMs);
        return row;
    };
    std::vector<LocalProject> records;
    for (int i = 0; i < 70; ++i) {
        auto record = newRecord(owner, "P" + std::to_string(i));
        // Dates out of the rows' order, every fifth one shared by several records.
        record.createdAt = Date{i % 5 == 0 ? 1000.0 : 2000.0 + (i * 37) % 70};
        records.push_back(record);
        disk->extraRows.push_back(rowOf(record));
    }
    // Same id as the fourth record but placed in the 71st row, far from the first copy. If it won,
    // the list would show its name in place of P3.
    auto later = records[3];
    later.name = "Read later";
    disk->extraRows.push_back(rowOf(later));

    loadOwner(owner);

    auto expected = records;
    // The sort has to be stable, or the fourteen equal dates could come out in another order than
    // their rows.
    std::stable_sort(expected.begin(), expected.end(),
                     [](const LocalProject& a, const LocalProject& b) { return a.createdAt > b.createdAt; });
    std::vector<std::string> names, expectedNames;
    for (const auto& record : library->projects())
        names.push_back(record.name);
    for (const auto& record : expected)
        expectedNames.push_back(record.name);
    EXPECT_EQ(names, expectedNames);
    EXPECT_EQ(catalog->ids.size(), records.size());
    // A repeated record is skipped quietly and does not count as a storage problem.
    EXPECT_FALSE(library->error());
}

TEST_F(LibraryLoad, SupersededLoadChangesNothing) {
    loadOwner(owner);
    // Gives the stale load something to bring back; if its result were applied, this project would
    // turn up in the other account's list.
    create("Mine");
    disk->holdLoads = true;
    auto stale = observe(library->load(owner));
    ASSERT_TRUE(spinUntil([&] { return disk->isHolding(); }));
    // Lifted before the second load so that it can run to its end, while the first one stays held
    // until release.
    disk->holdLoads = false;
    loadOwner("other-user");
    disk->release();
    // The superseded load still completes, so whoever waits for it is not left hanging; its result
    // is simply not applied.
    ASSERT_TRUE(spinUntil([&] { return stale->done; }));
    EXPECT_EQ(library->owner(), "other-user");
    EXPECT_TRUE(library->projects().empty());
}

} // namespace
} // namespace kivo::library::testing

namespace kivo::library::testing {
namespace {

// Uses no fake services: given just a root, the library supplies its own disk and catalog.
TEST(ApplicationLibrary, RunsOverTheDiskStoreAndTheListState) {
    kivo::test::TempDir folder("app-library");
    const auto root = folder.path() / "Kivo" / "EditorProjects";
    MediaLibrary library(root);
    run(library.load("owner-1"));
    EXPECT_EQ(library.catalog().loadState(), LoadState::loaded);
    auto record = newRecord("owner-1");
    run(library.createStore(record));
    // The root must be open to its owner alone, with no group or other access. The mask drops the
    // set-id and sticky bits, which would otherwise upset the comparison.
    EXPECT_EQ(std::filesystem::status(root).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // Loading again empties the list first, so the project found next has really been read back
    // from disk.
    run(library.load("owner-1"));
    ASSERT_NE(library.project(record.id), nullptr);
    EXPECT_EQ(library.metadataVersion(record.id), 1);
    // Casting the pointer gives null if the catalog is of another type, which the assertion
    // reports; a reference cast would throw instead.
    auto* list = dynamic_cast<VideoLibraryState*>(&library.catalog());
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->records().size(), 1u);
    EXPECT_EQ(list->records()[0].videoURL, library.videoURL(record));
}

} // namespace
} // namespace kivo::library::testing
