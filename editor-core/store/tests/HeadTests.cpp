/*
 * Exercises a project database's head row, patch history and summary row. A fixture gives each
 * test a new database holding a sample project, with one store open on it. Tests change rows
 * through that store's connection or a separate raw one, then read them back through snapshots,
 * the loading functions or plain SQL. Snapshots are cached by revision, so a test that edits the
 * head under an unchanged revision depends on whether a snapshot was taken earlier.
 */
#include "StoreTestSupport.h"

#include "editor_core/model/Encode.h"
#include "editor_core/store/Head.h"
#include "editor_core/store/Metadata.h"
#include "editor_core/store/ProjectStore.h"
#include "editor_core/store/Schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace editor_core::store {
namespace {

using testing::RawDb;
using testing::TempDir;
using testing::captureError;

class HeadStore : public ::testing::Test {
protected:
    HeadStore()
        : path_(dir_.file("project.sqlite")),
          store_(ProjectStore::create_with_metadata(path_, testing::sampleProject(), std::nullopt)) {}

    // Adds patch rows of the given stacks and sizes inside one transaction, then trims.
    void addPatchesAndTrim(const std::vector<std::pair<int, std::size_t>>& rows) {
        // The rows go in through the store's own connection and are trimmed before the commit, so
        // no other connection sees a history above the limits. An empty list is allowed and only
        // trims.
        Connection& connection = store_.connection();
        WriteTransaction transaction(connection);
        for (const auto& [stack, size] : rows) {
            const std::string patch(size, 'p');
            connection.query("INSERT INTO history(stack,patch) VALUES(?1,?2)")
                .bind_int64(1, stack)
                .bind_text(2, patch)
                .run();
        }
        trim_history(connection);
        transaction.commit();
    }

    // Reads over a separate read-only connection, so only committed rows show. Every column comes
    // back as text, oldest row first; the patches are ASCII, so length() equals their byte count.
    std::vector<std::vector<std::string>> history() {
        return RawDb(path_, SQLITE_OPEN_READONLY).rows("SELECT id,stack,length(patch) FROM history ORDER BY id");
    }

    // Declaration order matters: path_ is built from dir_ and store_ from path_. Destruction runs
    // in reverse, so the store goes before its directory object.
    TempDir dir_;
    std::string path_;
    ProjectStore store_;
};

TEST_F(HeadStore, SnapshotCacheIsTrustedOnlyWhileTheRevisionMatches) {
    const Snapshot first = store_.snapshot();
    RawDb db(path_);
    // The document changes behind the store's back but the revision stays: the cache answers.
    db.exec("UPDATE project_head SET document='not json'");
    EXPECT_EQ(store_.snapshot(), first);

    // A new revision forces a reload, whose failure leaves the cache as it was and is reported each time.
    db.exec("UPDATE project_head SET revision='r2'");
    EXPECT_EQ(captureError([&] { store_.snapshot(); }).kind(), ErrorKind::invalid_project_json);
    // The cache still holds the first revision, not r2. Had the failed load moved it on, the next
    // call would have answered from the cache instead of reporting the error again.
    EXPECT_EQ(store_.snapshot_cache()->revision, first.revision);
    EXPECT_EQ(captureError([&] { store_.snapshot(); }).kind(), ErrorKind::invalid_project_json);

    // Another writer commits a valid head: the next snapshot follows it.
    model::Project renamed = testing::sampleProject("Renamed");
    // The revision stays r2 here. That is enough for a reload, because the cache is still at the
    // first revision.
    db.execText("UPDATE project_head SET document=?1,sequence=1", model::serialize(renamed));
    const Snapshot next = store_.snapshot();
    EXPECT_EQ(next.revision, "r2");
    EXPECT_EQ(next.sequence, 1);
    EXPECT_EQ(next.project.name, "Renamed");
}

TEST_F(HeadStore, SnapshotsAreDeepCopies) {
    Snapshot mine = store_.snapshot();
    mine.project.name = "Changed";
    mine.project.clips.clear();
    const Snapshot again = store_.snapshot();
    EXPECT_EQ(again.project.name, "Demo");
    EXPECT_EQ(again.project.clips.size(), 3u);
}

TEST_F(HeadStore, UndoAndRedoFlagsFollowTheStacks) {
    // Stack 1 is the redo stack and stack 0 the undo stack, so a single row in stack 1 allows redo
    // only.
    addPatchesAndTrim({{1, 2}});
    const Snapshot snapshot = store_.snapshot();
    EXPECT_FALSE(snapshot.canUndo);
    EXPECT_TRUE(snapshot.canRedo);
}

TEST_F(HeadStore, TrimmingKeepsSixtyPatchesOfEitherStack) {
    std::vector<std::pair<int, std::size_t>> rows;
    // The 61 rows alternate between the stacks: ids 1, 3, 5 and so on are undo rows, even ids are
    // redo rows. The limit of 60 counts both stacks together, so one row must go.
    for (int i = 0; i < 61; ++i) {
        rows.emplace_back(i % 2, 10);
    }
    addPatchesAndTrim(rows);
    const auto left = history();
    ASSERT_EQ(left.size(), 60u);
    EXPECT_EQ(left.front()[0], "2"); // the oldest row (id 1, undo stack) is gone
    EXPECT_EQ(left.back()[0], "61");

    // The oldest row goes whichever stack holds it: now id 2, a redo row.
    addPatchesAndTrim({{0, 10}});
    EXPECT_EQ(history().front()[0], "3");
}

TEST_F(HeadStore, TrimmingBoundsTheTotalPatchBytes) {
    // Exactly 32 MiB in all stays.
    addPatchesAndTrim({{0, 100}, {0, 33'554'432 - 100}});
    EXPECT_EQ(history().size(), 2u);
    // One more byte removes the oldest rows until the total fits.
    addPatchesAndTrim({{0, 1}});
    const auto left = history();
    ASSERT_EQ(left.size(), 2u);
    // The total was 33,554,433. Dropping the 100-byte row leaves 33,554,333, so the big row and
    // the new one-byte row both stay.
    EXPECT_EQ(left[0][2], std::to_string(33'554'432 - 100));
}

TEST_F(HeadStore, AnOversizedPatchRowEmptiesTheHistory) {
    addPatchesAndTrim({{0, 5}, {1, 5}});
    // A row larger than the limit, put in by SQL and then trimmed like a command's own patch.
    RawDb(path_).execText("INSERT INTO history(stack,patch) VALUES(0,?1)", std::string(33'554'433, 'x'));
    // The newest row alone is one byte over the limit, so removing the two older rows cannot make
    // the total fit and it goes as well.
    addPatchesAndTrim({});
    EXPECT_TRUE(history().empty());
    EXPECT_FALSE(store_.snapshot().canUndo);
}

TEST_F(HeadStore, TheSourcesTextIsBoundedBeforeAnythingIsDecoded) {
    RawDb db(path_);
    // The document is broken too. Getting the size error instead of a JSON error shows that the
    // length of the sources is checked first.
    db.exec("UPDATE project_head SET document='broken'");
    db.execText("UPDATE project_head SET sources=?1", std::string(33'554'433, ' '));
    Error error = captureError([&] { store_.snapshot(); });
    EXPECT_EQ(error.kind(), ErrorKind::resource_limit);
    EXPECT_EQ(error.payload(), "source bytes");
}

TEST_F(HeadStore, SourcesMustBeStrictJsonAndFitTheDocument) {
    struct Case {
        const char* sources;
        ErrorKind kind;
    };
    // A repeated run id and a list in place of an object fail as JSON. The third text decodes, but
    // its cue range does not fit the project; the same text ending at 900 ms loads below.
    const Case cases[] = {
        {R"({"r1":{"targetTrackIds":[],"generation":1,"checkpoint":1,"cues":{}},"r1":{}})", ErrorKind::invalid_project_json},
        {"[]", ErrorKind::invalid_project_json},
        {R"({"r1":{"targetTrackIds":["a"],"generation":1,"checkpoint":1,"cues":{"q":{"range":{"startMs":0,"endMs":999999999},"texts":{"a":"x"}}}}})",
         ErrorKind::invalid_project},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sources);
        RawDb db(path_);
        db.execText("UPDATE project_head SET sources=?1,revision=hex(randomblob(8))", c.sources);
        // Loading directly over a new connection bypasses the store's cached snapshot.
        Connection connection = open_connection(path_, true);
        EXPECT_EQ(captureError([&] { load_head(connection); }).kind(), c.kind);
    }
    RawDb(path_).execText(
        "UPDATE project_head SET sources=?1",
        R"({"r1":{"targetTrackIds":["a"],"generation":1,"checkpoint":1,"cues":{"q":{"range":{"startMs":0,"endMs":900},"texts":{"a":"x"}}}}})");
    Connection connection = open_connection(path_, true);
    EXPECT_EQ(load_head(connection).sources.at("r1").cues.at("q").texts.at("a"), "x");
}

TEST_F(HeadStore, SummaryDescribesTheHeadItWasWrittenWith) {
    const std::string revision = store_.snapshot().revision;
    ProjectSummary summary = read_catalog_entry(path_, "x.y").summary;
    EXPECT_EQ(summary, ProjectSummary::of(testing::sampleProject(), revision, 0));

    model::Project changed = testing::sampleProject("Next");
    changed.clips.erase("c1");
    {
        // Only the summary is written; project_head keeps its old revision. The values read back
        // below therefore come from the summary row, not from the head.
        WriteTransaction transaction(store_.connection());
        put_summary(store_.connection(), changed, "r9", 7);
        transaction.commit();
    }
    summary = read_catalog_entry(path_, "x.y").summary;
    EXPECT_EQ(summary.name, "Next");
    EXPECT_EQ(summary.revision, "r9");
    EXPECT_EQ(summary.sequence, 7);
    EXPECT_EQ(summary.clipCount, 2u);
    // Writing a summary replaces the previous one, so the table still holds a single row.
    EXPECT_EQ(RawDb(path_, SQLITE_OPEN_READONLY).value("SELECT COUNT(*) FROM project_summary"), "1");
}

} // namespace
} // namespace editor_core::store
