#include "app/library/LibraryDiskStore.h"

#include "TestSupport.h"

#include "app/editor-kit/EditorStore.h"
#include "app/library/KivoEditorBridge.h"
#include "app/library/LocalProject.h"

#include <kivo/test/TempDir.h>

#include <QUrl>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kivo::async::testing::observe;
using kivo::async::testing::spinUntil;
using kivo::library::LibraryDeletion;
using kivo::library::LibraryDiskLoad;
using kivo::library::LibraryDiskStore;

// Awaits a task on the main thread's event loop and gives its value, or rethrows its error.
template <typename T>
T await(QCoro::Task<T> task) {
    auto outcome = observe(std::move(task));
    EXPECT_TRUE(spinUntil([&] { return outcome->done; }, std::chrono::seconds(60)));
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome->value);
}

template <typename T>
std::string failureCode(QCoro::Task<T> task) {
    try {
        await(std::move(task));
    } catch (const base::Error& error) {
        return error.code();
    }
    return "none";
}

QUrl fileURL(const fs::path& path) { return QUrl::fromLocalFile(QString::fromStdString(path.string())); }

// Makes a real project store with the record entry (or without it).
void makeStore(const fs::path& folder, const base::Uuid& id, bool withRecord = true) {
    fs::create_directories(folder);
    const auto document =
        kivo::library::KivoEditorBridge::editorDocument(id, "name", "original.mp4", std::string(64, 'a'), 1000, {});
    std::optional<kivo::editor::EditorMetadataWrite> record;
    if (withRecord)
        record = kivo::editor::EditorMetadataWrite(kivo::library::projectRecordMetadataKey, 0, R"({"id":"x"})");
    auto store = await(kivo::editor::EditorStore::create(fileURL(folder / "project.sqlite"), document, record));
    await(store->close());
}

// Runs one statement on the library database beside the store's own connection.
void execute(const fs::path& database, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

struct DiskFixture {
    kivo::test::TempDir dir{"library-disk"};
    fs::path root = dir.path() / "EditorProjects";
    LibraryDiskStore disk{root};
    std::string owner = "owner_1";
    fs::path ownerFolder = root / owner;
};

TEST(LibraryDiskStore, FirstUseCreatesTheRootAndTheExactSchema) {
    DiskFixture f;
    EXPECT_FALSE(fs::exists(f.root));
    const LibraryDiskLoad empty = await(f.disk.load(f.owner));
    EXPECT_TRUE(empty.rows.empty());
    EXPECT_FALSE(empty.failureCode);
    ASSERT_TRUE(fs::exists(f.root / "library.sqlite"));
    EXPECT_EQ(fs::status(f.root).permissions() & fs::perms::all, fs::perms::owner_all);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((f.root / "library.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT type, name, sql FROM sqlite_master ORDER BY name", -1, &statement, nullptr),
              SQLITE_OK);
    std::vector<std::string> schema;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        std::string line = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        line += " " + std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
        if (sqlite3_column_text(statement, 2))
            line += " " + std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 2)));
        schema.push_back(line);
    }
    sqlite3_finalize(statement);
    sqlite3_stmt* journal = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &journal, nullptr);
    ASSERT_EQ(sqlite3_step(journal), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(journal, 0)), "wal");
    sqlite3_finalize(journal);
    sqlite3_close(db);
    EXPECT_EQ(schema, (std::vector<std::string>{
                          "table deletions CREATE TABLE deletions(owner TEXT NOT NULL, project_id TEXT NOT NULL, jobs "
                          "TEXT NOT NULL, pending INTEGER NOT NULL DEFAULT 1, PRIMARY KEY(owner,project_id))",
                          "index sqlite_autoindex_deletions_1"}));
}

TEST(LibraryDiskStore, ScanListsReadableStoresAndSkipsEverythingElse) {
    DiskFixture f;
    const base::Uuid good1 = base::Uuid::random(), good2 = base::Uuid::random();
    makeStore(f.ownerFolder / good1.toString(), good1);
    // A lower-case folder name is still a UUID.
    std::string lower = good2.toString();
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    makeStore(f.ownerFolder / lower, good2);

    const base::Uuid noRecord = base::Uuid::random(), deleted = base::Uuid::random(), noStore = base::Uuid::random();
    makeStore(f.ownerFolder / noRecord.toString(), noRecord, false);
    makeStore(f.ownerFolder / deleted.toString(), deleted);
    fs::create_directories(f.ownerFolder / noStore.toString());
    makeStore(f.ownerFolder / ".hidden", base::Uuid::random());
    makeStore(f.ownerFolder / "not-a-uuid", base::Uuid::random());
    std::ofstream(f.ownerFolder / ".DS_Store") << "x";
    // A folder that is a symbolic link, and a store file that is one.
    const base::Uuid linkedFolder = base::Uuid::random(), linkedStore = base::Uuid::random();
    makeStore(f.dir.path() / "elsewhere", linkedFolder);
    fs::create_directory_symlink(f.dir.path() / "elsewhere", f.ownerFolder / linkedFolder.toString());
    fs::create_directories(f.ownerFolder / linkedStore.toString());
    fs::create_symlink(f.dir.path() / "elsewhere" / "project.sqlite",
                       f.ownerFolder / linkedStore.toString() / "project.sqlite");

    // A deletion row hides the folder even once it is done.
    await(f.disk.recordDeletion(f.owner, deleted, {}));
    await(f.disk.markDeleted(f.owner, deleted));

    const LibraryDiskLoad load = await(f.disk.load(f.owner));
    EXPECT_FALSE(load.failureCode);
    std::set<base::Uuid> ids;
    for (const auto& row : load.rows) {
        ids.insert(row.id);
        EXPECT_EQ(row.metadata.json, R"({"id":"x"})");
        EXPECT_EQ(row.metadata.version, 1);
        EXPECT_EQ(row.summary.projectId, row.id.toString());
    }
    EXPECT_EQ(ids, (std::set<base::Uuid>{good1, good2}));

    // Rows come in the folder's listing order.
    std::vector<base::Uuid> listed;
    for (const auto& entry : fs::directory_iterator(f.ownerFolder))
        if (const auto id = base::Uuid::parse(entry.path().filename().string()); id && ids.contains(*id))
            listed.push_back(*id);
    ASSERT_EQ(load.rows.size(), 2u);
    EXPECT_EQ(load.rows[0].id, listed[0]);
    EXPECT_EQ(load.rows[1].id, listed[1]);
}

TEST(LibraryDiskStore, AnOwnerFolderThatIsALinkIsScannedThroughItAndRemovedAsALink) {
    // Users who keep their library on another disk link the owner folder there; the rules for the project
    // folders inside it still hold.
    DiskFixture f;
    const fs::path target = f.dir.path() / "other-disk" / "owner_1";
    const base::Uuid listed = base::Uuid::random(), linkedInside = base::Uuid::random();
    makeStore(target / listed.toString(), listed);
    makeStore(f.dir.path() / "elsewhere", linkedInside);
    fs::create_directory_symlink(f.dir.path() / "elsewhere", target / linkedInside.toString());
    makeStore(target / ".hidden", base::Uuid::random());
    fs::create_directories(f.root);
    fs::create_directory_symlink(target, f.ownerFolder);

    const LibraryDiskLoad load = await(f.disk.load(f.owner));
    EXPECT_FALSE(load.failureCode);
    ASSERT_EQ(load.rows.size(), 1u);
    EXPECT_EQ(load.rows[0].id, listed);

    // Removing the account takes the link away and never deletes what lies outside the library's root.
    await(f.disk.removeOwner(f.owner));
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.ownerFolder)));
    EXPECT_TRUE(fs::exists(target / listed.toString() / "project.sqlite"));
    EXPECT_TRUE(fs::exists(f.dir.path() / "elsewhere" / "project.sqlite"));
    EXPECT_TRUE(await(f.disk.load(f.owner)).rows.empty());
}

TEST(LibraryDiskStore, BrokenStoresGiveNoRowAndTheLaterFailureCode) {
    DiskFixture f;
    const base::Uuid good = base::Uuid::random(), garbage = base::Uuid::random(), foreign = base::Uuid::random();
    makeStore(f.ownerFolder / good.toString(), good);
    fs::create_directories(f.ownerFolder / garbage.toString());
    std::ofstream(f.ownerFolder / garbage.toString() / "project.sqlite") << "this is not a database";
    fs::create_directories(f.ownerFolder / foreign.toString());
    execute(f.ownerFolder / foreign.toString() / "project.sqlite", "CREATE TABLE other(x);"); // not our schema

    // What each broken store reports alone decides which code the listing order makes the last.
    std::map<base::Uuid, std::string> alone;
    for (const base::Uuid& id : {garbage, foreign}) {
        try {
            await(kivo::editor::EditorStore::readCatalog(fileURL(f.ownerFolder / id.toString() / "project.sqlite"),
                                                          kivo::library::projectRecordMetadataKey));
            ADD_FAILURE() << "a broken store was read";
        } catch (...) {
            alone[id] = kivo::editor::EditorStore::failureCode(std::current_exception()).value_or("storage_failed");
        }
    }
    EXPECT_EQ(alone[foreign], "unsupported_format");
    std::string expected;
    for (const auto& entry : fs::directory_iterator(f.ownerFolder))
        if (const auto id = base::Uuid::parse(entry.path().filename().string()); id && alone.contains(*id))
            expected = alone[*id];

    const LibraryDiskLoad load = await(f.disk.load(f.owner));
    ASSERT_EQ(load.rows.size(), 1u);
    EXPECT_EQ(load.rows[0].id, good);
    EXPECT_EQ(load.failureCode, std::optional(expected));
}

TEST(LibraryDiskStore, OwnerRuleIsCheckedBeforeAnythingIsTouched) {
    DiskFixture f;
    for (const std::string& owner : {std::string("a/b"), std::string("a.b"), std::string(".."), std::string(""),
                                    std::string(129, 'x')}) {
        EXPECT_EQ(failureCode(f.disk.load(owner)), "invalid_file_name") << owner;
        EXPECT_EQ(failureCode(f.disk.recordDeletion(owner, base::Uuid::random(), {})), "invalid_file_name") << owner;
        EXPECT_EQ(failureCode(f.disk.removeProject(owner, base::Uuid::random())), "invalid_file_name") << owner;
        EXPECT_EQ(failureCode(f.disk.removeOwner(owner)), "invalid_file_name") << owner;
    }
    EXPECT_FALSE(fs::exists(f.root));
    EXPECT_EQ(failureCode(f.disk.load(std::string(128, 'x'))), "none");
}

TEST(LibraryDiskStore, DeletionRowsRecordMarkAndComeTwentyAtATime) {
    DiskFixture f;
    std::vector<base::Uuid> ids;
    for (int i = 0; i < 25; ++i) {
        ids.push_back(base::Uuid::random());
        await(f.disk.recordDeletion(f.owner, ids.back(), {"job-" + std::to_string(i)}));
    }
    await(f.disk.recordDeletion("someone_else", base::Uuid::random(), {}));
    const auto first = await(f.disk.pendingDeletions(f.owner));
    ASSERT_EQ(first.size(), 20u);
    for (const auto& row : first)
        await(f.disk.markDeleted(f.owner, row.id));
    const auto rest = await(f.disk.pendingDeletions(f.owner));
    EXPECT_EQ(rest.size(), 5u);
    for (const auto& row : rest)
        EXPECT_EQ(std::count_if(first.begin(), first.end(), [&](const auto& done) { return done.id == row.id; }), 0);

    // Recording again replaces the job list and makes the row pending again; the row stays one.
    await(f.disk.recordDeletion(f.owner, first[0].id, {"a", "b/../c"}));
    const auto again = await(f.disk.pendingDeletions(f.owner));
    ASSERT_EQ(again.size(), 6u);
    const auto found = std::find_if(again.begin(), again.end(), [&](const auto& row) { return row.id == first[0].id; });
    ASSERT_NE(found, again.end());
    EXPECT_EQ(found->jobs, (std::vector<std::string>{"a", "b/../c"}));
    EXPECT_TRUE(await(f.disk.isPendingDeletion(f.owner, ids[24])));
    EXPECT_FALSE(await(f.disk.isPendingDeletion(f.owner, base::Uuid::random())));
    EXPECT_FALSE(await(f.disk.isPendingDeletion("someone", ids[0])));

    await(f.disk.markDeleted(f.owner, base::Uuid::random())); // nothing to change: no error
    await(f.disk.removeProject(f.owner, base::Uuid::random()));
}

TEST(LibraryDiskStore, BadPendingRowsAreSkippedNotFatal) {
    DiskFixture f;
    const base::Uuid good = base::Uuid::random();
    await(f.disk.recordDeletion(f.owner, good, {"job"}));
    const fs::path database = f.root / "library.sqlite";
    execute(database, "INSERT INTO deletions VALUES('owner_1','not-a-uuid','[]',1);"
                      "INSERT INTO deletions VALUES('owner_1','" + base::Uuid::random().toString() + "','{\"x\":1}',1);"
                      "INSERT INTO deletions VALUES('owner_1','" + base::Uuid::random().toString() + "','[1,2]',1);"
                      "INSERT INTO deletions VALUES('owner_1','" + base::Uuid::random().toString() + "','garbage',1);");
    for (int pass = 0; pass < 2; ++pass) {
        const auto rows = await(f.disk.pendingDeletions(f.owner));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0], (LibraryDeletion{good, {"job"}}));
    }
}

TEST(LibraryDiskStore, ALockedDatabaseFailsTheScanRatherThanListADeletedProject) {
    DiskFixture f;
    const base::Uuid project = base::Uuid::random();
    makeStore(f.ownerFolder / project.toString(), project);
    await(f.disk.recordDeletion(f.owner, project, {}));
    await(f.disk.close());

    // Another connection holds the database exclusively.
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open((f.root / "library.sqlite").c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                                   "UPDATE deletions SET pending=pending;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_NE(failureCode(f.disk.load(f.owner)), "none");
    EXPECT_NE(failureCode(f.disk.isPendingDeletion(f.owner, project)), "none");
    sqlite3_exec(holder, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(holder);

    // Once the lock is gone the same store answers again: the failed open was not kept.
    EXPECT_TRUE(await(f.disk.isPendingDeletion(f.owner, project)));
    EXPECT_TRUE(await(f.disk.load(f.owner)).rows.empty());

    // A query that fails while it runs is an error too, never a "no".
    await(f.disk.close());
    execute(f.root / "library.sqlite",
            "ALTER TABLE deletions RENAME TO kept; CREATE VIEW deletions AS SELECT owner, project_id, jobs, pending "
            "FROM kept WHERE abs(-9223372036854775807 - 1) > 0;");
    EXPECT_EQ(failureCode(f.disk.isPendingDeletion(f.owner, project)), "file_read_unknown");
    EXPECT_EQ(failureCode(f.disk.load(f.owner)), "file_read_unknown");
}

TEST(LibraryDiskStore, RemovingProjectsAndOwners) {
    DiskFixture f;
    const base::Uuid project = base::Uuid::random(), other = base::Uuid::random();
    makeStore(f.ownerFolder / project.toString(), project);
    makeStore(f.ownerFolder / other.toString(), other);
    await(f.disk.removeProject(f.owner, project));
    EXPECT_FALSE(fs::exists(f.ownerFolder / project.toString()));
    EXPECT_TRUE(fs::exists(f.ownerFolder / other.toString()));

    await(f.disk.recordDeletion(f.owner, project, {"j"}));
    await(f.disk.recordDeletion("other_owner", project, {"k"}));
    await(f.disk.removeOwner(f.owner));
    EXPECT_FALSE(fs::exists(f.ownerFolder));
    EXPECT_FALSE(await(f.disk.isPendingDeletion(f.owner, project)));
    EXPECT_TRUE(await(f.disk.isPendingDeletion("other_owner", project)));
    await(f.disk.removeOwner(f.owner)); // nothing left: no error

    // A listing that fails (the owner path is a file) fails the scan.
    std::ofstream(f.root / "file_owner") << "x";
    EXPECT_EQ(failureCode(f.disk.load("file_owner")), "list_failed");
}

} // namespace

namespace {

// Leftovers are swept at an owner's first scan, once: a half-imported folder of an earlier process goes,
// one made after the store started (an import of this process under way) stays, at every later scan too.
// A store that never committed, which the sweep takes away, is no failure of the scan. Among them are stores
// killed after they turned to write-ahead logging: reading one adds its log files, which makes its folder
// look recent, so the sweep must see every folder before its store is read.
TEST(LibraryDiskStore, FirstScanOfAnOwnerSweepsLeftoversOfAnEarlierProcessOnly) {
    kivo::test::TempDir dir("disk-sweep");
    const fs::path root = dir.path() / "root";
    const auto earlier = base::Uuid::random(), uncommitted = base::Uuid::random(), ours = base::Uuid::random(),
               kept = base::Uuid::random();
    fs::create_directories(root / "owner" / earlier.toString());
    std::ofstream(root / "owner" / earlier.toString() / "original.mp4") << "half";
    fs::create_directories(root / "owner" / uncommitted.toString());
    std::ofstream(root / "owner" / uncommitted.toString() / "project.sqlite") << ""; // killed in its first write
    std::vector<base::Uuid> leftovers{earlier, uncommitted};
    for (int i = 0; i < 24; ++i) {
        const auto logged = base::Uuid::random();
        fs::create_directories(root / "owner" / logged.toString());
        execute(root / "owner" / logged.toString() / "project.sqlite", "PRAGMA journal_mode=WAL");
        leftovers.push_back(logged);
    }
    makeStore(root / "owner" / kept.toString(), kept);
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
    std::vector<base::Uuid> aged = leftovers;
    aged.push_back(kept);
    for (const auto& id : aged) {
        for (const auto& entry : fs::directory_iterator(root / "owner" / id.toString()))
            fs::last_write_time(entry.path(), past);
        fs::last_write_time(root / "owner" / id.toString(), past);
    }

    LibraryDiskStore store(root);
    fs::create_directories(root / "owner" / ours.toString());
    const LibraryDiskLoad first = await(store.load("owner"));
    EXPECT_EQ(first.rows.size(), 1u);
    EXPECT_FALSE(first.failureCode.has_value()) << *first.failureCode;
    for (const auto& id : leftovers)
        EXPECT_FALSE(fs::exists(root / "owner" / id.toString())) << id.toString();
    EXPECT_TRUE(fs::exists(root / "owner" / ours.toString()));
    EXPECT_TRUE(fs::exists(root / "owner" / kept.toString() / "project.sqlite"));

    // The same kind of store made after this store started is no leftover: a later scan reports it.
    const auto later = base::Uuid::random();
    fs::create_directories(root / "owner" / later.toString());
    std::ofstream(root / "owner" / later.toString() / "project.sqlite") << "";
    fs::last_write_time(root / "owner" / ours.toString(), past);
    const LibraryDiskLoad second = await(store.load("owner"));
    EXPECT_EQ(second.rows.size(), 1u);
    EXPECT_TRUE(second.failureCode.has_value());
    EXPECT_TRUE(fs::exists(root / "owner" / ours.toString())) << "swept once per owner and process";
    EXPECT_TRUE(fs::exists(root / "owner" / later.toString()));
}

// A store that cannot be read at an owner's first scan, and that no killed import left, is reported.
TEST(LibraryDiskStore, FirstScanReportsADamagedStoreThatIsNoLeftover) {
    kivo::test::TempDir dir("disk-sweep-damaged");
    const fs::path root = dir.path() / "root";
    const auto damaged = base::Uuid::random(), kept = base::Uuid::random();
    makeStore(root / "owner" / kept.toString(), kept);
    fs::create_directories(root / "owner" / damaged.toString());
    std::ofstream(root / "owner" / damaged.toString() / "project.sqlite") << std::string(4096, 'x');
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& id : {damaged, kept}) {
        for (const auto& entry : fs::directory_iterator(root / "owner" / id.toString()))
            fs::last_write_time(entry.path(), past);
        fs::last_write_time(root / "owner" / id.toString(), past);
    }

    LibraryDiskStore store(root);
    const LibraryDiskLoad load = await(store.load("owner"));
    EXPECT_EQ(load.rows.size(), 1u);
    EXPECT_TRUE(load.failureCode.has_value());
    EXPECT_TRUE(fs::exists(root / "owner" / damaged.toString() / "project.sqlite")) << "damaged data is kept";
}

} // namespace

namespace {

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A scan keeps what it read of each store in the owner's folder; a later scan takes that for every store
// whose files have not changed since and reads the others again. A kept text that is not what a scan
// wrote is no failure: every store is read then.
TEST(LibraryDiskStore, ALaterScanReadsOnlyTheStoresThatChanged) {
    kivo::test::TempDir dir("disk-catalog");
    const fs::path root = dir.path() / "root";
    const auto changed = base::Uuid::random(), same = base::Uuid::random();
    makeStore(root / "owner" / changed.toString(), changed);
    makeStore(root / "owner" / same.toString(), same);
    LibraryDiskStore store(root, std::chrono::nanoseconds(0));
    const auto names = [](const LibraryDiskLoad& load) {
        std::map<base::Uuid, std::pair<std::string, std::string>> byID;
        for (const auto& row : load.rows)
            byID[row.id] = {row.summary.name, row.metadata.json};
        return byID;
    };

    const LibraryDiskLoad first = await(store.load("owner"));
    EXPECT_FALSE(first.failureCode);
    ASSERT_EQ(first.rows.size(), 2u);
    (void)await(store.isPendingDeletion("owner", same)); // after what the scan keeps is written
    const fs::path kept = root / ".owner.catalog";
    ASSERT_TRUE(fs::exists(kept));

    // Kept entries that differ from the stores show which scan read what.
    std::string text = readText(kept);
    for (std::size_t at = 0; (at = text.find("\"name\":\"name\"", at)) != std::string::npos;)
        text.replace(at, 13, "\"name\":\"kept\"");
    ASSERT_NE(text, readText(kept));
    std::ofstream(kept, std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(names(await(store.load("owner"))),
              (std::map<base::Uuid, std::pair<std::string, std::string>>{{changed, {"kept", R"({"id":"x"})"}},
                                                                         {same, {"kept", R"({"id":"x"})"}}}));

    // A change another connection committed, still in the store's log.
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open((root / "owner" / changed.toString() / "project.sqlite").c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, R"(UPDATE auxiliary SET json='{"id":"y"}')", nullptr, nullptr, nullptr), SQLITE_OK);
    const LibraryDiskLoad third = await(store.load("owner"));
    sqlite3_close(writer);
    EXPECT_FALSE(third.failureCode);
    EXPECT_EQ(names(third),
              (std::map<base::Uuid, std::pair<std::string, std::string>>{{changed, {"name", R"({"id":"y"})"}},
                                                                         {same, {"kept", R"({"id":"x"})"}}}));

    // A removed project is forgotten; a kept file that no scan wrote reads as nothing kept.
    fs::remove_all(root / "owner" / same.toString());
    EXPECT_EQ(await(store.load("owner")).rows.size(), 1u);
    (void)await(store.isPendingDeletion("owner", same));
    EXPECT_EQ(readText(kept).find(same.toString()), std::string::npos);
    std::ofstream(kept, std::ios::binary | std::ios::trunc) << "kivo catalog 1\n" << changed.toString() << "\tx\t99\n{";
    const LibraryDiskLoad fourth = await(store.load("owner"));
    EXPECT_FALSE(fourth.failureCode);
    EXPECT_EQ(names(fourth), (std::map<base::Uuid, std::pair<std::string, std::string>>{
                                 {changed, {"name", R"({"id":"y"})"}}}));

    // The account's removal takes what was kept of it along.
    (void)await(store.isPendingDeletion("owner", same));
    ASSERT_TRUE(fs::exists(kept));
    await(store.removeOwner("owner"));
    EXPECT_FALSE(fs::exists(kept));
}

// A store whose files changed moments ago is read at every scan: the file system's clock cannot tell a
// change made right after the read from the state that was read.
TEST(LibraryDiskStore, FreshStoresAreNotKept) {
    kivo::test::TempDir dir("disk-catalog-fresh");
    const fs::path root = dir.path() / "root";
    const auto id = base::Uuid::random();
    makeStore(root / "owner" / id.toString(), id);
    LibraryDiskStore store(root, std::chrono::hours(1));
    EXPECT_EQ(await(store.load("owner")).rows.size(), 1u);
    (void)await(store.isPendingDeletion("owner", id));
    EXPECT_FALSE(fs::exists(root / ".owner.catalog"));
}

// Preparing opens only a database that exists: a library nobody used yet stays untouched until its first
// scan; one that exists is scanned as usual afterwards.
TEST(LibraryDiskStore, PrepareCreatesNothing) {
    kivo::test::TempDir dir("disk-prepare");
    const fs::path root = dir.path() / "root";
    {
        LibraryDiskStore store(root);
        store.prepare();
        (void)await(store.close()); // after the prepared open, on the same worker
        EXPECT_FALSE(fs::exists(root));
    }
    const auto id = base::Uuid::random();
    makeStore(root / "owner" / id.toString(), id);
    {
        LibraryDiskStore first(root);
        EXPECT_EQ(await(first.load("owner")).rows.size(), 1u); // makes the database
    }
    LibraryDiskStore store(root);
    store.prepare();
    EXPECT_EQ(await(store.load("owner")).rows.size(), 1u);
    EXPECT_FALSE(await(store.isPendingDeletion("owner", id)));
}

// The account to read ahead at start is the one whose scans were kept, when exactly one's were and its
// folder is there.
TEST(LibraryDiskStore, TheLikelyOwnerIsTheOnlyOneWhoseScansWereKept) {
    struct Case {
        const char* name;
        std::vector<std::string> kept;    // accounts scanned before
        std::vector<std::string> removed; // account folders taken away since
        std::optional<std::string> likely;
    };
    const std::vector<Case> cases = {
        {"nothing kept", {}, {}, std::nullopt},
        {"one account", {"alice"}, {}, "alice"},
        {"two accounts", {"alice", "bob"}, {}, std::nullopt},
        {"the one account's folder gone", {"alice"}, {"alice"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kivo::test::TempDir dir("disk-likely");
        const fs::path root = dir.path() / "root";
        const auto id = base::Uuid::random();
        for (const char* owner : {"alice", "bob"})
            makeStore(root / owner / id.toString(), id);
        LibraryDiskStore store(root, std::chrono::nanoseconds(0));
        for (const std::string& owner : c.kept) {
            ASSERT_EQ(await(store.load(owner)).rows.size(), 1u);
            (void)await(store.isPendingDeletion(owner, id)); // after what the scan keeps is written
        }
        for (const std::string& owner : c.removed)
            fs::remove_all(root / owner);
        // A hidden file that is no account's scans.
        std::ofstream(root / ".user.name.catalog") << "kivo catalog 1\n";
        EXPECT_EQ(store.likelyOwner(), c.likely);
    }
}

} // namespace
