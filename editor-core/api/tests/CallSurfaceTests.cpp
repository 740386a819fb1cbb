/*
 * Drives the C functions against real store files in a temporary directory and compares their
 * answers with the rows in SQLite. A Session owns one project handle and clones it for each call,
 * because a call consumes a reference, then turns status and buffer into an Outcome and a text.
 * Commands name the revision they expect, so tests carry it from one receipt to the next command.
 * A second connection reads or alters the file, and dumps taken before and after a refusal show
 * that nothing changed. Hooks reach moments inside a running call and are shared by the whole
 * process, so the fixtures that use them clear them in TearDown.
 */
#include "ApiTestSupport.h"

#include "editor_core/api/NativeProject.h"
#include "editor_core/api/Testing.h"
#include "editor_core/store/Execute.h"

#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace editor_core::api {
namespace {

using namespace testing_support;
using nlohmann::json;

// The test's own connection to a store file, for looking at rows and tampering with them.
class RawDb {
public:
    explicit RawDb(const std::string& path) {
        // Without the create flag a wrong path fails here, where it would otherwise produce a new
        // empty database.
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            throw std::runtime_error("cannot open " + path);
        }
        // Waits up to two seconds for a lock held by the session's connection before reporting
        // that the database is busy.
        sqlite3_busy_timeout(db_, 2'000);
    }
    ~RawDb() { sqlite3_close_v2(db_); }
    // A copy would close the same connection twice.
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            // The message belongs to SQLite, so it is copied before it is freed. SQLite can also
            // leave it null.
            const std::string text = error ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error(text);
        }
    }
    // Returns each row as texts, whatever the column types, so numbers are compared as strings
    // such as "512".
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db_));
        }
        std::vector<std::vector<std::string>> result;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
                // The length comes from SQLite, so a text with zero bytes inside stays whole. It
                // is asked for after the text, since the conversion to text can change the byte
                // count. An SQL NULL becomes the word NULL.
                row.emplace_back(text ? std::string(text, sqlite3_column_bytes(statement, i)) : "NULL");
            }
            result.push_back(std::move(row));
        }
        sqlite3_finalize(statement);
        return result;
    }
    // First column of the first row. A query without rows throws from at(), which fails the test.
    std::string value(const std::string& sql) { return rows(sql).at(0).at(0); }

private:
    sqlite3* db_ = nullptr;
};

// Everything a store holds, for "nothing changed" checks.
std::vector<std::vector<std::string>> storeState(const std::string& path) {
    // The connection lives only for this call, so no lock or open statement stays behind to
    // disturb the session under test.
    RawDb db(path);
    std::vector<std::vector<std::string>> all;
    // The rows of all queries go into one flat list, in query order. Tables that can hold several
    // rows are sorted, because SQLite promises no order without it and equal stores could then
    // compare as different.
    for (const char* sql :
         {"SELECT revision,sequence,document,sources FROM project_head", "SELECT * FROM auxiliary ORDER BY key",
          "SELECT json FROM project_summary", "SELECT * FROM revisions ORDER BY sequence",
          "SELECT * FROM command_receipts ORDER BY command_id", "SELECT * FROM store_usage",
          "SELECT * FROM history ORDER BY id"}) {
        for (auto& row : db.rows(sql)) {
            all.push_back(std::move(row));
        }
    }
    return all;
}

// One project session reached only through the C functions. Every call clones first, so the fixture
// keeps its own reference until the end.
class Session {
public:
    // Throws when the project cannot be created, so a test never goes on with handle 0.
    explicit Session(const std::string& path, const std::optional<std::string>& metadata = std::nullopt)
        : path_(path) {
        CallStatus status = fresh();
        handle_ = editor_project_create(bytes(path), bytes(sampleDocument()), metadata ? someText(*metadata) : noText(),
                                        &status);
        const Outcome result = outcome(status);
        if (result.code != 0 || handle_ == 0) {
            throw std::runtime_error("create failed: " + result.errorDetail + result.message);
        }
    }
    // The handle is freed after the test body, so declare the Session after the TempDir that holds
    // its file. The fixture members already guarantee this order.
    ~Session() {
        if (handle_ != 0) {
            CallStatus status = fresh();
            editor_project_free(handle_, &status);
            // Called for its side effects: it frees the error buffer if the free was refused.
            outcome(status);
        }
    }
    // A copy would free the one reference a second time.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    std::uint64_t handle() const { return handle_; }
    const std::string& path() const { return path_; }

    // Adds a reference and returns the same number. The callee uses up that reference, so without
    // the clone the first call would leave handle_ stale.
    std::uint64_t cloned() {
        CallStatus status = fresh();
        const std::uint64_t copy = editor_project_clone(handle_, &status);
        EXPECT_EQ(outcome(status).code, 0);
        EXPECT_EQ(copy, handle_);
        return copy;
    }

    // The text result and what the status said.
    std::pair<Outcome, std::string> execute(const std::string& commandJson,
                                            const std::optional<std::string>& metadata = std::nullopt,
                                            std::optional<std::uint64_t> permit = std::nullopt) {
        CallStatus status = fresh();
        // The cloned project, the argument buffers and a permit in the argument all pass to the
        // callee. A test that needs its permit afterwards must pass a clone of it.
        const ByteBuffer result = editor_project_execute_json(
            cloned(), bytes(commandJson), metadata ? someText(*metadata) : noText(),
            permit ? someHandle(*permit) : noHandle(), &status);
        return finish(status, result);
    }
    // An execute that must succeed, as parsed JSON.
    json applied(const std::string& commandJson, const std::optional<std::string>& metadata = std::nullopt) {
        auto [result, text] = execute(commandJson, metadata);
        EXPECT_EQ(result.code, 0) << result.errorCode << " " << result.errorDetail << result.message;
        // The check above does not stop the test, so a failed command gives a null value here and
        // no parse exception hides the reported error.
        return text.empty() ? json() : json::parse(text);
    }
    std::pair<Outcome, std::string> snapshot() {
        CallStatus status = fresh();
        const ByteBuffer result = editor_project_snapshot_json(cloned(), &status);
        return finish(status, result);
    }
    json snapshotJson() {
        auto [result, text] = snapshot();
        EXPECT_EQ(result.code, 0) << result.errorCode << result.message;
        return json::parse(text);
    }
    // Goes through a snapshot, which an invalidated or closed session refuses, so read the
    // revision before changing the session's state.
    std::string revision() { return snapshotJson()["revision"]; }
    std::pair<Outcome, std::string> metadata(const std::string& key) {
        CallStatus status = fresh();
        const ByteBuffer result = editor_project_metadata_json(cloned(), bytes(key), &status);
        return finish(status, result);
    }
    std::pair<Outcome, std::int64_t> writeMetadata(const std::string& write) {
        CallStatus status = fresh();
        // The number means something only when the outcome has code 0.
        const std::int64_t version = editor_project_write_metadata_json(cloned(), bytes(write), &status);
        return {outcome(status), version};
    }
    std::pair<Outcome, std::string> writeBatch(const std::string& text) {
        CallStatus status = fresh();
        const ByteBuffer result = editor_project_write_metadata_batch_json(cloned(), bytes(text), &status);
        return finish(status, result);
    }
    Outcome backup(const std::string& destination) {
        CallStatus status = fresh();
        editor_project_backup(cloned(), bytes(destination), &status);
        return outcome(status);
    }
    Outcome invalidate() {
        CallStatus status = fresh();
        editor_project_invalidate(cloned(), &status);
        return outcome(status);
    }
    Outcome closeStore() {
        CallStatus status = fresh();
        editor_project_close_store(cloned(), &status);
        return outcome(status);
    }

private:
    // Reads the status first, because only a call with code 0 returned a buffer that may be taken.
    static std::pair<Outcome, std::string> finish(CallStatus& status, ByteBuffer result) {
        Outcome said = outcome(status);
        if (said.code != 0) {
            // After a failure the result is empty and is not freed as a result.
            EXPECT_EQ(result.data, nullptr);
            EXPECT_EQ(result.length, 0u);
            return {said, {}};
        }
        return {said, take(result)};
    }

    std::string path_;
    std::uint64_t handle_ = 0;
};

class CallSurface : public ::testing::Test {
protected:
    // Members are built in order of declaration and path needs dir, so dir must stay first.
    TempDir dir;
    std::string path = dir.file("project.sqlite");
};

// --- Commands: edit, undo, redo --------------------------------------------------------------------

TEST_F(CallSurface, EditUndoRedoMoveOnePatchBetweenTheStacks) {
    // The sequence runs 0, 1, 2, 3 over start, edit, undo and redo: an undo is a further step
    // forward and not a return to the old revision.
    Session session(path);
    const json start = session.snapshotJson();
    EXPECT_EQ(start["sequence"], 0);
    EXPECT_EQ(start["canUndo"], false);
    const std::string r0 = start["revision"];

    const json edited = session.applied(command("e1", r0, setText("c1", "Hi")));
    EXPECT_EQ(edited["receipt"]["sequence"], 1);
    EXPECT_EQ(edited["receipt"]["changed"], true);
    EXPECT_EQ(edited["receipt"]["canUndo"], true);
    EXPECT_EQ(edited["receipt"]["canRedo"], false);
    EXPECT_EQ(edited["changes"]["fromRevision"], r0);
    EXPECT_EQ(edited["changes"]["clips"]["c1"]["text"], "Hi");
    const std::string r1 = edited["receipt"]["revision"];
    EXPECT_NE(r1, r0);
    // The form of a random, version 4 UUID: the third group starts with 4 and the fourth with 8,
    // 9, a or b.
    EXPECT_THAT(r1, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    // Stack 0 holds what can be undone and stack 1 what can be redone. The patch is kept to show
    // below that the undo moves the same text across without rewriting it.
    const std::string patch = RawDb(path).value("SELECT patch FROM history WHERE stack=0");

    const json undone = session.applied(command("u1", r1, R"({"kind":"undo"})"));
    EXPECT_EQ(undone["receipt"]["sequence"], 2);
    EXPECT_EQ(undone["receipt"]["canUndo"], false);
    EXPECT_EQ(undone["receipt"]["canRedo"], true);
    EXPECT_EQ(undone["changes"]["clips"]["c1"]["text"], "Hello");
    EXPECT_EQ(RawDb(path).value("SELECT patch FROM history WHERE stack=1"), patch);
    json afterUndo = session.snapshotJson();
    // The content equals the start again while the revision does not, so equal documents must not
    // be taken for equal revisions.
    EXPECT_EQ(afterUndo["project"], start["project"]);
    EXPECT_NE(afterUndo["revision"], r0);

    // Names the revision the undo made, since that is the head now.
    const json redone = session.applied(command("r1", undone["receipt"]["revision"], R"({"kind":"redo"})"));
    EXPECT_EQ(redone["receipt"]["sequence"], 3);
    EXPECT_EQ(redone["receipt"]["canUndo"], true);
    EXPECT_EQ(redone["receipt"]["canRedo"], false);
    EXPECT_EQ(session.snapshotJson()["project"]["clips"]["c1"]["content"]["text"], "Hi");

    // The summary and the revision log follow the head.
    RawDb db(path);
    const json summary = json::parse(db.value("SELECT json FROM project_summary"));
    EXPECT_EQ(summary["revision"], redone["receipt"]["revision"]);
    EXPECT_EQ(summary["sequence"], 3);
    // Each logged revision names the one it was built on, here the undo's revision for the redo.
    EXPECT_EQ(db.value("SELECT parent FROM revisions WHERE sequence=3"), undone["receipt"]["revision"]);
    EXPECT_EQ(db.value("SELECT command_id FROM revisions WHERE sequence=3"), "r1");
}

TEST_F(CallSurface, EmptyStacksRefuseUndoAndRedo) {
    // Nothing has been edited yet, so both stacks are empty.
    Session session(path);
    const std::string r0 = session.revision();
    auto [undo, _u] = session.execute(command("u", r0, R"({"kind":"undo"})"));
    EXPECT_EQ(undo.errorCode, "empty_history");
    EXPECT_EQ(undo.errorDetail, "nothing to undo or redo");
    // Still names r0, which shows that the refused undo did not move the head. The edit fills only
    // the undo stack, so the redo that follows is refused as well.
    const json edited = session.applied(command("e", r0, setText("c1", "Hi")));
    auto [redo, _r] = session.execute(command("r", edited["receipt"]["revision"], R"({"kind":"redo"})"));
    EXPECT_EQ(redo.errorCode, "empty_history");
}

TEST_F(CallSurface, AnUnchangingEditKeepsRevisionAndRedoStackAndStillRecordsItsReceipt) {
    Session session(path);
    // An edit and its undo leave one entry to redo and the sequence at 2, the state the next
    // command must not disturb.
    const json edited = session.applied(command("e", session.revision(), setText("c1", "Hi")));
    const json undone = session.applied(command("u", edited["receipt"]["revision"], R"({"kind":"undo"})"));
    const std::string revision = undone["receipt"]["revision"];

    // c2 already reads "World", so this edit is valid but has no effect on the document.
    const std::string same = command("same", revision, setText("c2", "World"));
    const json unchanged = session.applied(same, metadataWrite("app.record", 0, "{}"));
    // The metadata write does not count as a change of the document, yet it is carried out: the
    // key goes from absent to version 1.
    EXPECT_EQ(unchanged["receipt"]["changed"], false);
    EXPECT_EQ(unchanged["receipt"]["revision"], revision);
    EXPECT_EQ(unchanged["receipt"]["sequence"], 2);
    EXPECT_EQ(unchanged["receipt"]["canRedo"], true);
    EXPECT_EQ(session.metadata("app.record").second, R"({"version":1,"json":"{}"})");
    // Replaying it answers the same receipt, without changes.
    const json replay = session.applied(same, metadataWrite("app.record", 0, "{}"));
    EXPECT_EQ(replay["receipt"], unchanged["receipt"]);
    // A replay finds its receipt but reports no changes, so a client that needs the content has to
    // read a snapshot.
    EXPECT_TRUE(replay["changes"].is_null());
}

TEST_F(CallSurface, ASourceImportLeavesBothStacksAsTheyWere) {
    Session session(path);
    // Leaves one entry on the redo stack, which an ordinary edit would put at risk and an import
    // must keep.
    const json edited = session.applied(command("e", session.revision(), setText("c1", "Hi")));
    const json undone = session.applied(command("u", edited["receipt"]["revision"], R"({"kind":"undo"})"));
    // Joins every id with its stack into one text, so both a lost entry and one that changed
    // stacks would show up.
    const std::string before = RawDb(path).value("SELECT group_concat(id || ':' || stack) FROM history");

    // The imported cue covers 4000 to 5000, after the last sample clip ends at 3000, so it
    // overlaps none of them.
    const std::string import =
        R"({"kind":"importSource","runId":"r","generation":1,"checkpoint":1,)"
        R"("cues":{"q":{"range":{"startMs":4000,"endMs":5000},"texts":{"a":"Imported"}}}})";
    const json imported = session.applied(command("i", undone["receipt"]["revision"], import));
    EXPECT_EQ(imported["receipt"]["changed"], true);
    // The document did change, but the import cannot be undone: it added no entry of its own.
    EXPECT_EQ(imported["receipt"]["canUndo"], false);
    EXPECT_EQ(imported["receipt"]["canRedo"], true);
    EXPECT_EQ(RawDb(path).value("SELECT group_concat(id || ':' || stack) FROM history"), before);
    EXPECT_EQ(session.snapshotJson()["sources"].size(), 1u);
}

TEST_F(CallSurface, AnUndoThatNoLongerFitsIsAHistoryConflictAndChangesNothing) {
    Session session(path);
    const json edited = session.applied(command("e", session.revision(), setText("c1", "Hi")));
    // A stored patch that expects another text than the document holds.
    RawDb(path).exec("UPDATE history SET patch=replace(patch,'\"Hi\"','\"Other\"')");
    // Taken after the tampering, so the comparison below covers only what the refused undo did.
    const auto before = storeState(path);
    // The undo would turn the patched text back into "Hello", but the patch now expects "Other"
    // where the document holds "Hi".
    auto [conflict, _c] = session.execute(command("u", edited["receipt"]["revision"], R"({"kind":"undo"})"));
    EXPECT_EQ(conflict.errorCode, "history_conflict");
    EXPECT_EQ(conflict.errorDetail, "history overlaps a later change");
    EXPECT_EQ(storeState(path), before);

    // A stored patch that does not read back is reported, not repaired.
    RawDb(path).exec("UPDATE history SET patch='[{'");
    // The edit's revision is still the head because the first undo changed nothing. The patch is
    // now cut-off JSON, so decoding fails before any comparison with the document.
    auto [broken, _b] = session.execute(command("u2", edited["receipt"]["revision"], R"({"kind":"undo"})"));
    EXPECT_EQ(broken.errorCode, "invalid_project");
    EXPECT_THAT(broken.errorDetail, ::testing::StartsWith("JSON: "));
}

// --- Receipts and conflicts --------------------------------------------------------------------------

TEST_F(CallSurface, ARetriedCommandIdIsAnsweredFromItsReceiptAfterTheHeadMoved) {
    Session session(path);
    // By the time of the replay the head is two revisions past r0. The receipt must be looked up
    // before the revision is compared, or the retry would end in a revision conflict.
    const std::string r0 = session.revision();
    const json first = session.applied(command("a", r0, setText("c1", "Hi")));
    session.applied(command("b", first["receipt"]["revision"], setText("c2", "There")));
    const auto before = storeState(path);

    // The same command, spelled with other whitespace and member order.
    const std::string respelled = "{ \"action\" : {\"edits\":[{\"text\":\"Hi\",\"id\":\"c1\",\"kind\":\"setText\"}],"
                                  "\"kind\":\"edit\"},\n\"expectedRevision\":\"" + r0 +
                                  "\", \"commandId\":\"a\",\"protocolVersion\":1}";
    // Matches although the text differs, so commands are compared by what they decode to and not
    // byte by byte.
    const json replay = session.applied(respelled);
    EXPECT_EQ(replay["receipt"], first["receipt"]);
    EXPECT_TRUE(replay["changes"].is_null());
    // The replay wrote nothing at all, neither a second receipt nor a revision.
    EXPECT_EQ(storeState(path), before);
}

TEST_F(CallSurface, ACommandIdUsedForOtherInputIsRefused) {
    Session session(path);
    const std::string r0 = session.revision();
    session.applied(command("a", r0, setText("c1", "Hi")));
    // Taken once before the loop, so the check after it covers all the refused attempts together.
    const auto before = storeState(path);
    struct Case {
        const char* name;
        std::string command;
        std::optional<std::string> metadata;
    };
    // Each case differs from the recorded command in one part. The second also names a revision
    // that is not the head, and the answer shows that the id conflict is reported first.
    const std::vector<Case> cases = {
        {"other action", command("a", r0, setText("c1", "Ho")), std::nullopt},
        {"other expected revision", command("a", "other", setText("c1", "Hi")), std::nullopt},
        {"metadata write added", command("a", r0, setText("c1", "Hi")), metadataWrite("x.y", 0, "1")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [result, text] = session.execute(c.command, c.metadata);
        EXPECT_EQ(result.errorCode, "command_id_conflict");
        EXPECT_EQ(result.errorDetail, "command ID was already used for different input");
    }
    EXPECT_EQ(storeState(path), before);
}

TEST_F(CallSurface, MetadataAndRevisionConflictsLeaveTheStoreUnchanged) {
    // Creating the project with this write puts the key at version 1, so an expected version of 0
    // is out of date from the start.
    Session session(path, metadataWrite("app.record", 0, R"({"v":1})"));
    const std::string r0 = session.revision();
    const auto before = storeState(path);

    // The revision is right and only the metadata version is wrong: 0 expected, 1 stored. The edit
    // must not go through without its metadata.
    auto [stale, _s] = session.execute(command("m", r0, setText("c1", "Hi")), metadataWrite("app.record", 0, "2"));
    EXPECT_EQ(stale.errorCode, "metadata_conflict");
    EXPECT_EQ(stale.errorDetail, "project metadata changed");
    EXPECT_EQ(storeState(path), before);

    // The other way round: version 1 is right and only the revision is wrong.
    auto [conflict, _c] =
        session.execute(command("m", "not-the-head", setText("c1", "Hi")), metadataWrite("app.record", 1, "2"));
    EXPECT_EQ(conflict.errorCode, "revision_conflict");
    // The message carries the current revision as text, here r0, because neither attempt moved the
    // head.
    EXPECT_EQ(conflict.errorDetail, "revision conflict; current revision is " + r0);
    EXPECT_EQ(storeState(path), before);

    // Neither attempt recorded the id: it runs normally now, metadata write included.
    const json applied = session.applied(command("m", r0, setText("c1", "Hi")), metadataWrite("app.record", 1, "2"));
    EXPECT_EQ(applied["receipt"]["changed"], true);
    // Version 2 is one above the version the write expected.
    EXPECT_EQ(session.metadata("app.record").second, R"({"version":2,"json":"2"})");
}

TEST_F(CallSurface, TheNewest512RevisionsRemainAfterManyCommands) {
    Session session(path);
    std::string revision = session.revision();
    // Every text differs from the one before, so each command makes a revision. With the initial
    // one at sequence 0 that makes 514, and keeping 512 of them drops sequences 0 and 1.
    for (int i = 1; i <= 513; ++i) {
        const json applied =
            session.applied(command("c" + std::to_string(i), revision, setText("c1", "t" + std::to_string(i))));
        revision = applied["receipt"]["revision"];
    }
    RawDb db(path);
    EXPECT_EQ(db.value("SELECT MIN(sequence) FROM revisions"), "2");
    EXPECT_EQ(db.value("SELECT MAX(sequence) FROM revisions"), "513");
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM revisions"), "512");
    // Receipts are not trimmed along with the revisions: all 513 remain, so even the oldest
    // command can still be answered.
    EXPECT_EQ(db.value("SELECT receipts FROM store_usage"), "513");
    // The history has its own, smaller bound: of 513 edits, 60 can be undone.
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM history"), "60");
    // The stored byte total must match the receipts themselves. The cast to BLOB makes length()
    // count bytes, where it would count characters for text.
    EXPECT_EQ(db.value("SELECT bytes FROM store_usage"),
              db.value("SELECT SUM(length(CAST(receipt AS BLOB))) FROM command_receipts"));
}

TEST_F(CallSurface, TheReceiptLimitsRefuseNewIdsWhileReplaysStillWork) {
    Session session(path);
    const std::string r0 = session.revision();
    const std::string recorded = command("a", r0, setText("c1", "Hi"));
    const json first = session.applied(recorded);
    const std::string r1 = first["receipt"]["revision"];

    // Raising the counter reaches the limit without writing 100,000 receipts. It works because the
    // limit is judged by this stored counter and not by counting rows.
    RawDb(path).exec("UPDATE store_usage SET receipts=100000");
    auto [limited, _l] = session.execute(command("b", r1, setText("c1", "Ho")));
    EXPECT_EQ(limited.errorCode, "resource_limit");
    EXPECT_EQ(limited.errorDetail, "resource limit: command receipts");
    // A replay adds no receipt, so a full store still answers it.
    EXPECT_EQ(session.applied(recorded)["receipt"], first["receipt"]);

    // 67108864 is 64 x 1024 x 1024, and 80 bytes below it is too little room for one more receipt.
    // The count of 99999 leaves one free place, so only the byte limit can refuse.
    RawDb(path).exec("UPDATE store_usage SET receipts=99999, bytes=67108864-80");
    auto [bytesLimited, _b] = session.execute(command("b", r1, setText("c1", "Ho")));
    EXPECT_EQ(bytesLimited.errorDetail, "resource limit: receipt bytes");
    // The refused command did not use up the last free place.
    EXPECT_EQ(RawDb(path).value("SELECT receipts FROM store_usage"), "99999");
    // The 100,000th receipt still fits.
    RawDb(path).exec("UPDATE store_usage SET bytes=0");
    // Sequence 2 follows the one accepted edit, since the refused commands took no number.
    EXPECT_EQ(session.applied(command("b", r1, setText("c1", "Ho")))["receipt"]["sequence"], 2);
}

// --- Cancellation ----------------------------------------------------------------------------------------

class CancellationPoints : public CallSurface {
protected:
    void TearDown() override {
        // The hooks capture locals of the test by reference, so one left behind would reach dead
        // variables in the next test. TearDown runs even when an assertion has ended the test
        // early.
        store::testing::set_execute_hook(store::testing::ExecutePoint::before_final_check, {});
        store::testing::set_execute_hook(store::testing::ExecutePoint::after_final_check, {});
    }
};

TEST_F(CancellationPoints, AnInvalidatedPermitBeforeTheFinalCheckRollsBackAndTheIdStaysFree) {
    Session session(path);
    const std::string r0 = session.revision();
    CallStatus status = fresh();
    const std::uint64_t permit = editor_permit_new(&status);
    ASSERT_EQ(outcome(status).code, 0);
    const auto before = storeState(path);

    // Runs in the middle of execute, on the same thread. Invalidating consumes a reference, so the
    // hook passes a clone and the test keeps its own permit for later.
    store::testing::set_execute_hook(store::testing::ExecutePoint::before_final_check, [&] {
        CallStatus s = fresh();
        editor_permit_invalidate(editor_permit_clone(permit, &s), &s);
    });
    auto [cancelled, _c] = session.execute(command("a", r0, setText("c1", "Hi")), std::nullopt,
                                           editor_permit_clone(permit, &status));
    EXPECT_EQ(cancelled.errorCode, "cancelled");
    EXPECT_EQ(cancelled.errorDetail, "project session was invalidated before commit");
    // Everything was rolled back, including the receipt, which is why the id can be used again.
    EXPECT_EQ(storeState(path), before);
    // Removed so that the next refusal can come only from the permit itself and not from a new
    // invalidation.
    store::testing::set_execute_hook(store::testing::ExecutePoint::before_final_check, {});

    // The permit stays invalid; without it, and with a new permit, the same id runs normally.
    auto [again, _a] =
        session.execute(command("a", r0, setText("c1", "Hi")), std::nullopt, editor_permit_clone(permit, &status));
    EXPECT_EQ(again.errorCode, "cancelled");
    const std::uint64_t other = editor_permit_new(&status);
    // Passes the permit without cloning it, so this call consumes the only reference and nothing
    // is left to free.
    auto [ran, text] = session.execute(command("a", r0, setText("c1", "Hi")), std::nullopt, other);
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(json::parse(text)["receipt"]["changed"], true);
    editor_permit_free(permit, &status);
    // Counts the permits of the whole process, so a reference leaked by any of the calls above
    // would show here.
    EXPECT_EQ(testing::live_permits(), 0u);
}

TEST_F(CancellationPoints, AnInvalidationAfterTheFinalCheckDoesNotUndoTheCommit) {
    Session session(path);
    const std::string r0 = session.revision();
    // The session lock is held while this runs, on the same thread, so the test would hang if
    // invalidation waited for that lock.
    store::testing::set_execute_hook(store::testing::ExecutePoint::after_final_check,
                                     [&] { session.invalidate(); });
    // The caller gets the normal receipt: once the final check has passed, the command counts as
    // done.
    const json applied = session.applied(command("a", r0, setText("c1", "Hi")));
    EXPECT_EQ(applied["receipt"]["changed"], true);
    EXPECT_EQ(RawDb(path).value("SELECT sequence FROM project_head"), "1");
    auto [later, _l] = session.execute(command("b", applied["receipt"]["revision"], setText("c1", "Ho")));
    // The invalidation was not lost. It takes effect from the next command on.
    EXPECT_EQ(later.errorCode, "cancelled");
}

// --- Sessions ---------------------------------------------------------------------------------------

enum class State { open, invalidated, closed, poisoned };

// Runs one table of operations against a session in each of four states, with a new session and
// file for every state.
class SessionStates : public CallSurface, public ::testing::WithParamInterface<State> {
protected:
    void TearDown() override { testing::set_locked_hook({}); }
};

TEST_P(SessionStates, EachOperationAnswersAsTheStateRequires) {
    const State state = GetParam();
    Session session(path, metadataWrite("app.record", 0, "1"));
    const std::string r0 = session.revision();
    switch (state) {
    case State::open: break;
    case State::invalidated: EXPECT_EQ(session.invalidate().code, 0); break;
    case State::closed: EXPECT_EQ(session.closeStore().code, 0); break;
    case State::poisoned: {
        // A std::runtime_error is not an EditorError, so the session is marked as poisoned. The
        // caller sees code 2 with the plain message and no error code.
        testing::set_locked_hook([] { throw std::runtime_error("injected failure"); });
        const Outcome failed = session.metadata("app.record").first;
        EXPECT_EQ(failed.code, 2);
        EXPECT_EQ(failed.message, "injected failure");
        // Without the hook, the refusals below can come only from the poison mark.
        testing::set_locked_hook({});
        break;
    }
    }
    const std::string ok = "ok";
    // Expected error code per operation, or "ok".
    struct Expectation {
        const char* operation;
        std::string open, invalidated, closed, poisoned;
    };
    // The rows run in this order on one session. Closing comes last, because it would close the
    // store for every row after it. Malformed input gives the same answer in all states, since
    // arguments are decoded before the session is looked at. After an invalidation, writes are
    // cancelled at the store's check, snapshot and backup are refused up front, and metadata can
    // still be read.
    const std::vector<Expectation> table = {
        {"execute", ok, "cancelled", "closed", "closed"},
        {"execute malformed", "invalid_project", "invalid_project", "invalid_project", "invalid_project"},
        {"write metadata", ok, "cancelled", "closed", "closed"},
        {"write metadata batch", ok, "cancelled", "closed", "closed"},
        {"metadata", ok, ok, "closed", "closed"},
        {"snapshot", ok, "closed", "closed", "closed"},
        {"backup", ok, "closed", "closed", "closed"},
        {"close store", ok, ok, ok, "closed"},
    };
    // No row expects "status 2", so an internal failure can never pass as an expected answer.
    auto codeOf = [&](const Outcome& o) { return o.code == 0 ? ok : (o.code == 1 ? o.errorCode : "status 2"); };
    int backups = 0;
    for (const Expectation& e : table) {
        SCOPED_TRACE(e.operation);
        const std::string expected = state == State::open          ? e.open
                                     : state == State::invalidated ? e.invalidated
                                     : state == State::closed      ? e.closed
                                                                   : e.poisoned;
        const std::string operation = e.operation;
        Outcome got;
        if (operation == "execute") {
            // r0 is still the head, as no earlier row has edited the project.
            got = session.execute(command("x", r0, setText("c1", "Hi"))).first;
        } else if (operation == "execute malformed") {
            got = session.execute("{").first;
        } else if (operation == "write metadata") {
            // Version 1 is what the creation wrote and this is the only row that writes the key,
            // so the expected version fits.
            got = session.writeMetadata(metadataWrite("app.record", 1, "2")).first;
        } else if (operation == "write metadata batch") {
            got = session.writeBatch("[" + metadataWrite("app.other", 0, "3") + "]").first;
        } else if (operation == "metadata") {
            got = session.metadata("app.record").first;
        } else if (operation == "snapshot") {
            got = session.snapshot().first;
        } else if (operation == "backup") {
            // A backup refuses an existing file, so each one gets a new name.
            got = session.backup(dir.file("backup" + std::to_string(++backups) + ".sqlite"));
        } else {
            got = session.closeStore();
        }
        EXPECT_EQ(codeOf(got), expected);
        if (got.code == 1 && got.errorCode == "closed") {
            EXPECT_EQ(got.errorDetail, "Editor session is closed");
        }
    }
    // Invalidation always succeeds, whatever the state.
    EXPECT_EQ(session.invalidate().code, 0);
}

INSTANTIATE_TEST_SUITE_P(AllStates, SessionStates,
                         ::testing::Values(State::open, State::invalidated, State::closed, State::poisoned));

TEST_F(CallSurface, CreateAndOpenReportTheirFileStates) {
    { Session session(path); }
    // The session above is already gone and only its file remains.
    CallStatus status = fresh();
    // A failed create or open returns handle 0, and the reason is only in the status.
    EXPECT_EQ(editor_project_create(bytes(path), bytes(sampleDocument()), noText(), &status), 0u);
    EXPECT_EQ(outcome(status).errorCode, "already_exists");
    EXPECT_EQ(editor_project_open(bytes(dir.file("missing.sqlite")), &status), 0u);
    EXPECT_EQ(outcome(status).errorCode, "missing_project");
    const std::uint64_t opened = editor_project_open(bytes(path), &status);
    ASSERT_EQ(outcome(status).code, 0);
    editor_project_free(opened, &status);
    EXPECT_EQ(outcome(status).code, 0);
}

// Needs no store: the errors are made directly.
TEST(EditorErrorText, IsTheCodeAColonABlankAndTheDetail) {
    EXPECT_EQ(EditorError::from(Error::cancelled()).text(), "cancelled: project session was invalidated before commit");
    // The code names the broad kind only. That it was an I/O failure is left to the detail.
    EXPECT_EQ(EditorError::from(Error::storage_failed_io("gone")).code(), "storage_failed");
    // The "JSON: " prefix is added when the error is made, so callers pass the bare text.
    EXPECT_EQ(EditorError::from(Error::invalid_project_json("bad")).detail(), "JSON: bad");
}

// --- Metadata --------------------------------------------------------------------------------------

TEST_F(CallSurface, MetadataWritesAndReadsThroughSessionAndFile) {
    Session session(path);
    // An absent key is not an error: the call succeeds and answers the JSON text null.
    EXPECT_EQ(session.metadata("a.b").second, "null");
    // An expected version of 0 stands for a key that does not exist yet. Each successful write
    // then raises the version by one.
    EXPECT_EQ(session.writeMetadata(metadataWrite("a.b", 0, "{\"a\":1}")).second, 1);
    EXPECT_EQ(session.writeMetadata(metadataWrite("a.b", 1, "[1]")).second, 2);
    // Still expects version 1 although the write before it made version 2.
    const Outcome stale = session.writeMetadata(metadataWrite("a.b", 1, "[2]")).first;
    EXPECT_EQ(stale.errorCode, "metadata_conflict");

    auto [batch, versions] =
        session.writeBatch("[" + metadataWrite("a.b", 2, "3") + "," + metadataWrite("x.y", 0, "4") + "]");
    ASSERT_EQ(batch.code, 0);
    // A count of 2 in four bytes, then one eight-byte version per write in the order given: 2 to 3
    // for a.b and 0 to 1 for x.y, 20 bytes in all.
    EXPECT_EQ(versions, be32(2) + be64(3) + be64(1));
    EXPECT_EQ(session.metadata("a.b").second, R"({"version":3,"json":"3"})");

    CallStatus status = fresh();
    // Reads by path while the session still has the file open, and already sees what the batch
    // wrote.
    EXPECT_EQ(take(editor_read_project_metadata(bytes(path), bytes("x.y"), &status)), R"({"version":1,"json":"4"})");
    EXPECT_EQ(take(editor_read_project_metadata(bytes(path), bytes("none.x"), &status)), "null");
    const json entry = json::parse(take(editor_read_project_catalog_entry(bytes(path), bytes("a.b"), &status)));
    EXPECT_EQ(entry["summary"]["clipCount"], 3);
    EXPECT_EQ(entry["metadata"]["version"], 3);
    EXPECT_EQ(outcome(status).code, 0);

    // Leaves out two fields. The error names expectedVersion, so a caller can tell what was
    // missing.
    const Outcome malformed = session.writeMetadata("{\"key\":\"a.b\"}").first;
    EXPECT_EQ(malformed.errorCode, "invalid_project");
    EXPECT_THAT(malformed.errorDetail, ::testing::StartsWith("JSON: missing field `expectedVersion`"));
}

// --- Size bounds -----------------------------------------------------------------------------------------

TEST_F(CallSurface, CommandAndBatchTextsAreBounded) {
    Session session(path);
    const std::string r0 = session.revision();

    std::string edits;
    // The 1025 edits take only about 40 KB together, so it is their number that is refused and not
    // the size of the command.
    for (int i = 0; i < 1025; ++i) {
        edits += std::string(i ? "," : "") + R"({"kind":"setText","id":"c1","text":"x"})";
    }
    auto [batch, _b] = session.execute(command("a", r0, R"({"kind":"edit","edits":[)" + edits + "]}"));
    EXPECT_EQ(batch.errorDetail, "invalid project or command: batch size");

    // The text alone is 8 x 1024 x 1024 bytes, and the JSON around it makes the command longer
    // still.
    auto [big, _g] = session.execute(command("a", r0, setText("c1", std::string(8'388'608, 'x'))));
    EXPECT_EQ(big.errorDetail, "resource limit: command bytes");

    // Two brackets and 100,663,295 blanks make 100,663,297 bytes, one more than 96 x 1024 x 1024.
    // Blanks after a JSON value are allowed, so the text is well formed and only its size can be
    // at fault.
    const Outcome tooLong = session.writeBatch("[]" + std::string(100'663'295, ' ')).first;
    EXPECT_EQ(tooLong.errorDetail, "resource limit: metadata batch bytes");
    // One byte less is read (and is then an empty batch).
    const Outcome parsed = session.writeBatch("[]" + std::string(100'663'294, ' ')).first;
    EXPECT_EQ(parsed.errorDetail, "invalid project or command: metadata batch size");
}

// --- Argument lifting ---------------------------------------------------------------------------------

TEST_F(CallSurface, BrokenArgumentEncodingsAreReportedWithTheirNamesAndNothingRuns) {
    Session session(path);
    const std::string r0 = session.revision();
    // Valid in every case below, so a refusal can come only from the metadata or permit bytes.
    const std::string cmd = command("a", r0, setText("c1", "Hi"));
    const std::string meta = metadataWrite("x.y", 0, "1");
    // Both arguments are the raw bytes including the tag, since someText and someHandle could not
    // produce broken ones.
    struct Case {
        const char* name;
        std::string metadata;
        std::string permit;
        std::string message;
    };
    // In a message such as "2 < 4" the first number is what remains after the bytes already read:
    // tag 1 and two more bytes leave 2 where a length needs 4. "short text" announces 10 bytes and
    // holds 3. In the UTF-8 case c3 opens a two-byte character and 28 cannot continue it. Strings
    // with zero bytes inside are given an explicit length, or they would end at the first zero.
    const std::vector<Case> cases = {
        {"tag 2", std::string(1, '\2'), std::string(1, '\0'),
         "Failed to convert arg 'metadata_json':\nunexpected tag byte for Option"},
        {"leftover byte", std::string(1, '\1') + be32(static_cast<std::int32_t>(meta.size())) + meta + "!",
         std::string(1, '\0'), "Failed to convert arg 'metadata_json':\njunk data left in buffer after lifting (count: 1)"},
        {"empty buffer", "", std::string(1, '\0'),
         "Failed to convert arg 'metadata_json':\nnot enough bytes remaining in buffer (0 < 1)"},
        {"short length", std::string("\1\0\0", 3), std::string(1, '\0'),
         "Failed to convert arg 'metadata_json':\nnot enough bytes remaining in buffer (2 < 4)"},
        {"short text", std::string(1, '\1') + be32(10) + "abc", std::string(1, '\0'),
         "Failed to convert arg 'metadata_json':\nnot enough bytes remaining in buffer (3 < 10)"},
        {"negative length", std::string(1, '\1') + be32(-1), std::string(1, '\0'),
         "Failed to convert arg 'metadata_json':\nnegative length -1"},
        {"invalid UTF-8", std::string(1, '\1') + be32(2) + "\xc3\x28", std::string(1, '\0'),
         "Failed to convert arg 'metadata_json':\ninvalid UTF-8 sequence"},
        {"short permit", std::string(1, '\0'), std::string("\1\0\0\0", 4),
         "Failed to convert arg 'permit':\nnot enough bytes remaining in buffer (3 < 8)"},
        {"unknown permit", std::string(1, '\0'), std::string(1, '\1') + be64(0),
         "Failed to convert arg 'permit':\nno live permit has this handle"},
        {"project as permit", std::string(1, '\0'), std::string(1, '\1') + be64(session.handle()),
         "Failed to convert arg 'permit':\nno live permit has this handle"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallStatus status = fresh();
        // Each pass needs a new clone and new buffers, because the call before has used up its
        // own.
        const ByteBuffer result = editor_project_execute_json(session.cloned(), bytes(cmd), bytes(c.metadata),
                                                              bytes(c.permit), &status);
        const Outcome said = outcome(status);
        // Code 2 carries one plain message, unlike code 1 with its error code and detail.
        EXPECT_EQ(said.code, 2);
        EXPECT_EQ(said.message, c.message);
        EXPECT_EQ(result.data, nullptr);
    }
    // None of them ran the command.
    EXPECT_EQ(RawDb(path).value("SELECT COUNT(*) FROM command_receipts"), "0");
    // The id is still free, so the same command now runs as new.
    EXPECT_EQ(session.applied(cmd)["receipt"]["changed"], true);
}

TEST_F(CallSurface, BrokenBufferFieldsAreRefusedWithoutTouchingMemory) {
    CallStatus status = fresh();
    // Lives on the stack, so the call below must refuse the buffer before it tries to free this
    // address.
    std::uint8_t byte = 0;
    // Capacity 1 with length 2 cannot be a real buffer.
    editor_buffer_free(ByteBuffer{1, 2, &byte}, &status);
    EXPECT_EQ(outcome(status).message, "buffer length exceeds its capacity");
    editor_buffer_free(ByteBuffer{4, 0, nullptr}, &status);
    EXPECT_EQ(outcome(status).code, 2);
    editor_project_open(ByteBuffer{4, 4, nullptr}, &status);
    EXPECT_EQ(outcome(status).message,
              "Failed to convert arg 'path':\nbuffer without data has a non-zero capacity or length");
    // The length of a view is signed, so a negative one can arrive and has to be refused before it
    // is used as a size.
    editor_buffer_from_bytes(ByteView{-1, &byte}, &status);
    EXPECT_EQ(outcome(status).code, 2);
    editor_buffer_from_bytes(ByteView{3, nullptr}, &status);
    EXPECT_EQ(outcome(status).code, 2);

    // An empty text may be the null buffer.
    const ByteBuffer empty = editor_buffer_from_bytes(ByteView{0, nullptr}, &status);
    EXPECT_EQ(outcome(status).code, 0);
    EXPECT_EQ(empty.data, nullptr);
    // The empty path passes the argument checks and fails only as a project that does not exist,
    // so it ends with an error code and not with code 2.
    editor_project_open(empty, &status);
    EXPECT_EQ(outcome(status).errorCode, "missing_project");
}

// Follows one buffer through allocation, growth and release, and then tries the two extremes of
// size.
TEST(Buffers, AllocReserveAndFree) {
    CallStatus status = fresh();
    ByteBuffer buffer = editor_buffer_alloc(5, &status);
    ASSERT_EQ(outcome(status).code, 0);
    EXPECT_EQ(buffer.capacity, 5u);
    // The length equals the requested size from the start, so the zero bytes count as content.
    EXPECT_EQ(buffer.length, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data), 5), std::string(5, '\0'));
    buffer.data[0] = 'k';
    // The second argument is room wanted beyond the current length: 5 + 100 gives at least 105.
    // Growing may move the bytes, so the variable must take the returned buffer.
    buffer = editor_buffer_reserve(buffer, 100, &status);
    ASSERT_EQ(outcome(status).code, 0);
    EXPECT_GE(buffer.capacity, 105u);
    EXPECT_EQ(buffer.length, 5u);
    EXPECT_EQ(buffer.data[0], 'k');
    // 5 + UINT64_MAX does not fit in 64 bits. A wrapped sum would be 4 and look like a buffer that
    // is already large enough.
    editor_buffer_reserve(buffer, UINT64_MAX, &status);
    EXPECT_EQ(outcome(status).code, 2);
    // Nothing is allocated for size 0, and freeing the null buffer is allowed.
    const ByteBuffer zero = editor_buffer_alloc(0, &status);
    EXPECT_EQ(zero.data, nullptr);
    editor_buffer_free(zero, &status);
    EXPECT_EQ(outcome(status).code, 0);
}

// --- Handles ------------------------------------------------------------------------------------

TEST_F(CallSurface, ReferencesAreCountedAndAStaleHandleIsRefused) {
    // Compared relative to this number, so projects that are already alive do not matter.
    const std::size_t before = testing::live_projects();
    CallStatus status = fresh();
    // Holds one reference, and the two clones below bring it to three. The snapshot and the two
    // frees use them up again.
    const std::uint64_t project = editor_project_create(bytes(path), bytes(sampleDocument()), noText(), &status);
    ASSERT_EQ(outcome(status).code, 0);
    EXPECT_EQ(editor_project_clone(project, &status), project);
    EXPECT_EQ(editor_project_clone(project, &status), project);
    // Counts projects and not references, so the clones add nothing.
    EXPECT_EQ(testing::live_projects(), before + 1);

    // A method call consumes a reference like a free does.
    take(editor_project_snapshot_json(project, &status));
    editor_project_free(project, &status);
    // Two of three references are gone and the last one still keeps the project alive.
    EXPECT_EQ(testing::live_projects(), before + 1);
    editor_project_free(project, &status);
    EXPECT_EQ(outcome(status).code, 0);
    EXPECT_EQ(testing::live_projects(), before);

    // A handle that was valid once, zero, and a number used here as one that was never handed out
    // all get the same refusal.
    for (const std::uint64_t stale : {project, std::uint64_t{0}, std::uint64_t{0xdeadbeef}}) {
        editor_project_free(stale, &status);
        EXPECT_EQ(outcome(status).message, "Failed to convert arg 'project':\nno live project has this handle");
        editor_project_snapshot_json(stale, &status);
        EXPECT_EQ(outcome(status).code, 2);
    }
    // The last reference closed the store: another session can take the file's write lock at once.
    CallStatus opened = fresh();
    const std::uint64_t again = editor_project_open(bytes(path), &opened);
    ASSERT_EQ(outcome(opened).code, 0);
    editor_project_free(again, &opened);

    // A permit handle is not a project handle.
    const std::uint64_t permit = editor_permit_new(&status);
    // Refused without harm to the permit: the free that follows still finds it alive.
    editor_project_free(permit, &status);
    EXPECT_EQ(outcome(status).code, 2);
    editor_permit_free(permit, &status);
    EXPECT_EQ(outcome(status).code, 0);
}

TEST_F(CallSurface, APermitInsideTheArgumentIsConsumed) {
    Session session(path);
    CallStatus status = fresh();
    const std::uint64_t permit = editor_permit_new(&status);
    const std::size_t live = testing::live_permits();
    auto [ran, _r] = session.execute(command("a", session.revision(), setText("c1", "Hi")), std::nullopt,
                                     editor_permit_clone(permit, &status));
    EXPECT_EQ(ran.code, 0);
    // This alone would also hold if the clone had leaked, because it counts permits and not
    // references. The last check settles it.
    EXPECT_EQ(testing::live_permits(), live);
    editor_permit_free(permit, &status);
    EXPECT_EQ(outcome(status).code, 0);
    // One free is enough to end the permit, so the call did give back the clone's reference.
    EXPECT_EQ(testing::live_permits(), live - 1);
}

// Every function has its own checksum, and the version and one checksum are compared with the
// constants in the C header.
TEST(Contract, VersionAndChecksumsAreFixedAndDistinct) {
    EXPECT_EQ(editor_contract_version(), EDITOR_CORE_CONTRACT_VERSION);
    const std::vector<std::uint16_t> sums = {
        editor_checksum_project_create(),       editor_checksum_project_open(),
        editor_checksum_project_backup(),       editor_checksum_project_close_store(),
        editor_checksum_project_execute_json(), editor_checksum_project_invalidate(),
        editor_checksum_project_metadata_json(), editor_checksum_project_snapshot_json(),
        editor_checksum_project_write_metadata_batch_json(), editor_checksum_project_write_metadata_json(),
        editor_checksum_permit_new(),           editor_checksum_permit_invalidate(),
        editor_checksum_read_project_catalog_entry(), editor_checksum_read_project_metadata()};
    // The set drops duplicates, so the sizes match only if no two checksums are equal.
    EXPECT_EQ(std::set<std::uint16_t>(sums.begin(), sums.end()).size(), sums.size());
    EXPECT_EQ(editor_checksum_project_execute_json(), EDITOR_CHECKSUM_PROJECT_EXECUTE_JSON);
}

// --- Backup ---------------------------------------------------------------------------------------------

TEST_F(CallSurface, ABackupOpensWithTheSameSnapshotReceiptsAndMetadata) {
    // The blanks around {} are part of the stored text and have to survive the copy too.
    Session session(path, metadataWrite("app.record", 0, " {} "));
    const json edited = session.applied(command("a", session.revision(), setText("c1", "Hi")));
    // The undo leaves an entry to redo, so the backup has receipts, revisions and history to carry
    // over.
    session.applied(command("b", edited["receipt"]["revision"], R"({"kind":"undo"})"));
    const std::string snapshot = session.snapshot().second;

    const std::string destination = dir.file("copy.sqlite");
    ASSERT_EQ(session.backup(destination).code, 0);
    // The full listing also proves that no temporary file stays behind. The -shm and -wal files
    // belong to the source, which is still open in WAL mode.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"copy.sqlite", "project.sqlite", "project.sqlite-shm",
                                                     "project.sqlite-wal"}));
    // The copy does not use WAL, so it is complete as a single file and can be moved without
    // companions.
    EXPECT_EQ(RawDb(destination).value("PRAGMA journal_mode"), "delete");
    EXPECT_EQ(storeState(destination), storeState(path));

    CallStatus status = fresh();
    const std::uint64_t copy = editor_project_open(bytes(destination), &status);
    ASSERT_EQ(outcome(status).code, 0);
    // The snapshot call consumes the clone and leaves the first reference for the free below.
    EXPECT_EQ(take(editor_project_snapshot_json(editor_project_clone(copy, &status), &status)), snapshot);
    editor_project_free(copy, &status);

    // The source stays open and usable.
    EXPECT_EQ(session.snapshot().second, snapshot);
}

TEST_F(CallSurface, BackupFailuresLeaveNoPartialFileAndNeverReplace) {
    Session session(path);
    const std::string existing = dir.file("existing");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // backup looks at the path.
    std::ofstream(existing) << "keep";
    const Outcome exists = session.backup(existing);
    EXPECT_EQ(exists.errorCode, "already_exists");
    EXPECT_EQ(exists.errorDetail, "project store already exists");
    std::ifstream in(existing);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");

    // The missing folder is reported and not created.
    const Outcome noFolder = session.backup(dir.file("missing/copy.sqlite"));
    EXPECT_EQ(noFolder.errorCode, "storage_failed");
    EXPECT_THAT(noFolder.errorDetail, ::testing::StartsWith("I/O: "));
    // Neither "" nor "/" names a file, and both are refused as bad input, not as a storage
    // failure.
    EXPECT_EQ(session.backup("").errorDetail, "invalid project or command: backup directory");
    EXPECT_EQ(session.backup("/").errorDetail, "invalid project or command: backup directory");

    // Runs after all the failed attempts, so one look at the folder covers every one of them.
    for (const std::string& name : dir.names()) {
        EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
    }
    // Two backups in a row make two identical files.
    ASSERT_EQ(session.backup(dir.file("one")).code, 0);
    ASSERT_EQ(session.backup(dir.file("two")).code, 0);
    // Compares the rows of both files, so the check does not depend on how SQLite lays out its
    // pages.
    EXPECT_EQ(storeState(dir.file("one")), storeState(dir.file("two")));
}

} // namespace
} // namespace editor_core::api
