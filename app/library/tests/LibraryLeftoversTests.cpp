#include "app/library/LibraryLeftovers.h"

#include <kivo/test/TempDir.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <set>

namespace {

namespace fs = std::filesystem;
using kivo::library::removeLeftovers;

void touch(const fs::path& file, const std::string& text = "x") { std::ofstream(file) << text; }

// A store that committed its first transaction; its contents do not matter here.
void committedStore(const fs::path& file) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1);", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// Makes every entry under `root` look written an hour ago, the folders last.
void age(const fs::path& root) {
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (!entry.is_directory())
            fs::last_write_time(entry.path(), past);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_directory())
            fs::last_write_time(entry.path(), past);
}

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

TEST(LibraryLeftovers, RemovesWhatAKilledWriteLeftAndNothingElse) {
    kivo::test::TempDir dir("leftovers");
    const fs::path owner = dir.path() / "owner";
    const auto folder = [&](const base::Uuid& id) {
        fs::create_directories(owner / id.toString());
        return owner / id.toString();
    };
    const auto halfImported = base::Uuid::random(), uncommitted = base::Uuid::random(),
               project = base::Uuid::random(), deleted = base::Uuid::random(),
               damaged = base::Uuid::random();
    touch(folder(halfImported) / "original.mp4", "half a video");
    touch(folder(uncommitted) / "original.mp4");
    touch(owner / uncommitted.toString() / "project.sqlite", "");
    // A store killed inside its creating transaction leaves an empty file beside a journal; opening the
    // store rolls that back, which changes the folder.
    const auto rolledBack = base::Uuid::random();
    touch(folder(rolledBack) / "original.mp4");
    touch(owner / rolledBack.toString() / "project.sqlite", "");
    touch(owner / rolledBack.toString() / "project.sqlite-journal", std::string(512, '\0'));
    touch(folder(deleted) / "original.mp4"); // the deletion drain removes it, not the sweep
    touch(folder(damaged) / "project.sqlite", "not a database, but maybe someone's data");
    const fs::path kept = folder(project);
    committedStore(kept / "project.sqlite");
    for (const char* name : {"original.mp4", "audio-1.ogg", "upload-1-1.part", "subtitle-project-A.json", ".hidden"})
        touch(kept / name);
    const std::string working = base::Uuid::random().toString() + ".ogg";
    for (const std::string& name : {std::string(".journal.json.1234.kivo-tmp"), working})
        touch(kept / name);
    fs::create_directories(kept / ".export-work");
    touch(kept / ".export-work" / "out.mp4");
    fs::create_directories(owner / "not-a-project");
    age(owner);

    // Written after the sweep's start: someone in this process is still at it.
    const auto fresh = base::Uuid::random();
    touch(folder(fresh) / "original.mp4");
    touch(kept / ".audio.ogg.5678.kivo-tmp");

    const auto sweep = removeLeftovers(owner, fs::file_time_type::clock::now() - std::chrono::minutes(1),
                                       [&](const base::Uuid& id) { return id == deleted; });
    EXPECT_EQ(sweep.folders, 3);
    EXPECT_EQ(sweep.files, 3);
    EXPECT_EQ(namesIn(owner), (std::set<std::string>{project.toString(), deleted.toString(), damaged.toString(),
                                                     fresh.toString(), "not-a-project"}));
    EXPECT_EQ(namesIn(kept), (std::set<std::string>{"project.sqlite", "original.mp4", "audio-1.ogg", "upload-1-1.part",
                                                    "subtitle-project-A.json", ".hidden",
                                                    ".audio.ogg.5678.kivo-tmp"}));

    // Nothing left to find the second time.
    EXPECT_TRUE(removeLeftovers(owner, fs::file_time_type::clock::now() - std::chrono::minutes(1),
                                [&](const base::Uuid& id) { return id == deleted; })
                    .empty());
}

// A library large enough to be swept by several threads: each folder is judged on its own, exactly once.
TEST(LibraryLeftovers, SweepsALargeLibraryFolderByFolder) {
    kivo::test::TempDir dir("leftovers-many");
    const fs::path owner = dir.path() / "owner";
    std::set<std::string> kept, uncommitted, deleted;
    for (int i = 0; i < 120; ++i) {
        const std::string id = base::Uuid::random().toString();
        const fs::path folder = owner / id;
        fs::create_directories(folder);
        touch(folder / "original.mp4");
        switch (i % 3) {
        case 0: // a project with a leftover temporary file
            committedStore(folder / "project.sqlite");
            touch(folder / ".journal.json.1.kivo-tmp");
            kept.insert(id);
            break;
        case 1: // a store that never committed
            touch(folder / "project.sqlite", "");
            uncommitted.insert(id);
            break;
        default: // the deletion drain's
            deleted.insert(id);
            break;
        }
    }
    age(owner);

    const auto sweep = removeLeftovers(owner, fs::file_time_type::clock::now() - std::chrono::minutes(1),
                                       [&](const base::Uuid& id) { return deleted.contains(id.toString()); });
    EXPECT_EQ(sweep.folders, static_cast<int>(uncommitted.size()));
    EXPECT_EQ(sweep.files, static_cast<int>(kept.size()));
    std::set<std::string> expected = kept;
    expected.insert(deleted.begin(), deleted.end());
    EXPECT_EQ(namesIn(owner), expected);
    for (const auto& id : kept)
        EXPECT_EQ(namesIn(owner / id), (std::set<std::string>{"project.sqlite", "original.mp4"})) << id;
}

} // namespace

