// The command transaction on a store, beside another connection to the same file.

#include "ApiTestSupport.h"

#include "editor_core/api/NativeProject.h"
#include "editor_core/command/Command.h"
#include "editor_core/model/Error.h"
#include "editor_core/store/Execute.h"
#include "editor_core/store/ProjectStore.h"

#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace editor_core::store {
namespace {

using api::testing_support::TempDir;
using api::testing_support::command;
using api::testing_support::sampleProject;
using api::testing_support::setText;

// Checks how commands run through execute behave when something else touches the same project file
// or session. Two cases work on ProjectStore directly: one holds SQLite's write lock from a raw
// connection, the other lets two stores edit in turn. The last goes through NativeProject and
// closes it from a second thread while a command is running. Each case builds its project in its
// own TempDir, provokes the refusal first, and then reads revisions, sequences or text to show
// what reached the file.
TEST(ExecuteBesideAnotherWriter, AHeldWriteLockFailsTheCommandAfterTheBusyTimeout) {
    TempDir dir;
    const std::string path = dir.file("project.sqlite");
    ProjectStore store = ProjectStore::create_with_metadata(path, sampleProject(), std::nullopt);
    const std::string revision = store.snapshot().revision;
    // The connection's timeout, shortened so that the wait is brief.
    sqlite3_busy_timeout(store.connection().handle(), 50);

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    // Stays true throughout, so the refusal below comes from the lock and not from a cleared
    // validity flag.
    const std::atomic<bool> valid{true};
    const command::Command cmd = command::Command::decode(command("a", revision, setText("c1", "Hi")));
    try {
        execute(store, cmd, std::nullopt, valid);
        ADD_FAILURE() << "the command ran beside a held write lock";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::storage_failed_sqlite);
        EXPECT_THAT(error.message(), ::testing::HasSubstr("locked"));
    }
    // A transaction left open here would get in the way of the retry on the same connection.
    EXPECT_FALSE(store.connection().in_transaction());

    // Once the other writer is gone the same command runs.
    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    // The retry reuses cmd with its original expected revision, so it also shows that the failed
    // attempt did not move the head. Sequence 1 means this is the first edit counted.
    const Applied applied = execute(store, cmd, std::nullopt, valid);
    EXPECT_TRUE(applied.receipt.changed);
    EXPECT_EQ(applied.receipt.sequence, 1);
}

TEST(ExecuteBesideAnotherWriter, AHeadCommittedElsewhereIsFollowed) {
    TempDir dir;
    const std::string path = dir.file("project.sqlite");
    ProjectStore first = ProjectStore::create_with_metadata(path, sampleProject(), std::nullopt);
    ProjectStore second = ProjectStore::open(path);
    const std::atomic<bool> valid{true};
    const std::string r0 = first.snapshot().revision;
    EXPECT_EQ(second.snapshot().revision, r0);

    const Applied applied =
        execute(first, command::Command::decode(command("a", r0, setText("c1", "Hi"))), std::nullopt, valid);
    // The second store's cached head is stale: its command on the old revision conflicts, and one on
    // the new revision builds on the first store's edit.
    try {
        execute(second, command::Command::decode(command("b", r0, setText("c2", "Yo"))), std::nullopt, valid);
        ADD_FAILURE() << "a stale expected revision was accepted";
    } catch (const Error& error) {
        // The error carries the revision of the first store's commit, not r0, so the second store
        // must have read the new head from the file.
        EXPECT_EQ(error, Error::revision_conflict(applied.receipt.revision));
    }
    const Applied next = execute(
        second, command::Command::decode(command("b", applied.receipt.revision, setText("c2", "Yo"))), std::nullopt,
        valid);
    EXPECT_EQ(next.receipt.sequence, 2);
    const Snapshot head = second.snapshot();
    // The second store only ever wrote c2, so "Hi" in c1 shows its edit was built on the first
    // store's.
    EXPECT_EQ(std::get<model::ManualContent>(head.project.clips.at("c1").content).text, "Hi");
    EXPECT_EQ(first.snapshot(), head);
}


TEST(SessionClose, ACloseDuringACommandRollsItBackThenCloses) {
    TempDir dir;
    const std::string path = dir.file("project.sqlite");
    const auto project = api::NativeProject::create(path, api::testing_support::sampleDocument(), std::nullopt);
    const std::string r0 = nlohmann::json::parse(project->snapshot_json())["revision"];

    // Declared outside the hook because the thread outlives it: close_store waits for the command,
    // so joining inside the hook would deadlock.
    std::thread closer;
    testing::set_execute_hook(testing::ExecutePoint::before_final_check, [&] {
        // close_store clears the flag at once and then waits for this command to leave the lock.
        closer = std::thread([&] { project->close_store(); });
        // Holds the command at this point until the flag is down. Without the wait, the final
        // check could run first and let the command commit.
        while (project->is_valid()) {
            std::this_thread::yield();
        }
    });
    try {
        project->execute_json(command("a", r0, setText("c1", "Hi")), std::nullopt, nullptr);
        ADD_FAILURE() << "the command committed after its session was closed";
    } catch (const api::EditorError& error) {
        EXPECT_EQ(error.code(), "cancelled");
    }
    // The hook captures locals of this test by reference, so it is removed before they go out of
    // scope.
    testing::set_execute_hook(testing::ExecutePoint::before_final_check, {});
    closer.join();

    try {
        project->snapshot_json();
        ADD_FAILURE() << "a closed session answered";
    } catch (const api::EditorError& error) {
        EXPECT_EQ(error.text(), "closed: Editor session is closed");
    }
    // Reopening reads the file afresh: a committed edit would give sequence 1, so 0 proves the
    // rollback.
    EXPECT_EQ(ProjectStore::open(path).snapshot().sequence, 0);
}

} // namespace
} // namespace editor_core::store
