/*
 * Tests the store's command path against two kinds of session: a scripted fake that shows what is
 * sent and how failures are treated, and the real core in a temporary folder. A test submits a
 * task, settles it by running its own thread's events, then looks at the result and at what the
 * session recorded. An unchanged snapshot count means the cached presentation was used; a higher
 * one means it was loaded or rebuilt. Apart from the atomic counters, the fake's records are plain
 * fields, so they are read after the task that touched them has ended.
 */
#include "app/editor-kit/EditorStore.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QThread>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <algorithm>
#include <functional>
#include <set>
#include <type_traits>
#include <future>
#include <mutex>

namespace kivo::editor {
namespace {

// Where capture() leaves a task's result for settle(). Once done is true, either value or error
// has been filled in.
template <typename T>
struct Outcome {
    // std::optional<void> is not allowed, so a void task records its success as a bool.
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
    // A plain bool: the wait in settle() relies on the task resuming on the waiting thread.
    bool done = false;
};

// Turns any ending of the task into data. The outcome is shared and taken by value, so the
// coroutine frame keeps it alive on its own.
template <typename T>
QCoro::Task<void> capture(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> outcome) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            outcome->value = true;
        } else {
            outcome->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        outcome->error = std::current_exception();
    }
    // Set last and on both paths; without it after a failure, settle() would wait for ever.
    outcome->done = true;
}

// Runs this thread's events until the task ends; its error is returned, not thrown.
template <typename T>
std::shared_ptr<Outcome<T>> settle(QCoro::Task<T>&& task) {
    auto outcome = std::make_shared<Outcome<T>>();
    // The returned task is dropped on purpose: a QCoro coroutine starts at once and runs on
    // without its handle, and done reports its end.
    capture(std::move(task), outcome);
    QEventLoop loop;
    // A task that finished without suspending skips the loop. Otherwise WaitForMoreEvents sleeps
    // until an event arrives, so the thread does not spin.
    while (!outcome->done)
        loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    return outcome;
}

// Like settle(), but gives back the bare value and rethrows the task's error in the calling test.
template <typename T>
T run(QCoro::Task<T>&& task) {
    auto outcome = settle(std::move(task));
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome->value);
}

// The error a task ends with, or null.
template <typename T>
std::exception_ptr failureOf(QCoro::Task<T>&& task) {
    return settle(std::move(task))->error;
}

// True only for an EditorFailure of the conflict case. Null, an EditorError such as
// "revision_conflict" and any other exception give false, which keeps the store's own conflicts
// apart from the core's refusals.
bool isConflict(const std::exception_ptr& error) {
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const EditorFailure& failure) {
        return failure.value() == EditorFailure::Case::conflict;
    } catch (...) {
    }
    return false;
}

// The smallest project the tests need: one track "t1" holding one clip "c1". Only the revision
// varies; the sequence stays 0 whatever the fake has committed.
EditorSnapshot sampleSnapshot(const std::string& revision) {
    EditorSnapshot s;
    s.revision = revision;
    s.sequence = 0;
    s.project = EditorDocument("P", "Demo", EditorMedia("m", "a.mp4", "f", 1000));
    s.project.tracks["t1"] = EditorTrack("T", std::nullopt, "source", false, false, {});
    s.project.trackOrder = {"t1"};
    s.project.clips["c1"] = EditorClip("t1", EditorContent::manual("Hello", {0, 10}), std::nullopt, std::nullopt);
    return s;
}

// A session scripted by the test: records what the store sends and answers as told.
class FakeProject : public NativeProject {
public:
    FakeProject() : NativeProject(NoHandle{}) {}

    // One executeJson call, kept as raw text so that a resend can be compared byte for byte.
    struct Sent {
        std::string command;
        std::optional<std::string> metadata;
    };

    std::string snapshotJson() override {
        // Counted before the scripted error is thrown, so a failed load counts too.
        ++snapshots;
        if (snapshotError)
            std::rethrow_exception(snapshotError);
        // Rebuilt from the sample each time: a reload shows the latest headRevision and the
        // scripted history flags, but not the names given by earlier commits.
        EditorSnapshot snapshot = sampleSnapshot(headRevision);
        snapshot.canUndo = snapshotHistory.canUndo;
        snapshot.canRedo = snapshotHistory.canRedo;
        return encode(snapshot);
    }
    std::string executeJson(const std::string& command, const std::optional<std::string>& metadata,
                            const std::shared_ptr<NativePermit>&) override {
        // Recorded before answering, so a command that then fails still appears in sent.
        sent.push_back({command, metadata});
        // An empty answer means a normal commit; tests assign nullptr to return to it.
        if (answer)
            return answer(command);
        return commit(command);
    }
    // Applies the command: a new revision, with changes from the one the command expected.
    std::string commit(const std::string& command) {
        const Json request = records::parse(command);
        // The changes start from the revision the command expected, not from headRevision, so they
        // fit the cache the command was built on.
        const std::string from = request["expectedRevision"].get<std::string>();
        // The first commit gives "R1" and "Renamed 1", the second "R2" and "Renamed 2".
        headRevision = "R" + std::to_string(++sequence);
        EditorApplied applied;
        applied.receipt = {headRevision, sequence, true, true, false};
        applied.changes = EditorChanges{};
        applied.changes->fromRevision = from;
        applied.changes->toRevision = headRevision;
        applied.changes->name = "Renamed " + std::to_string(sequence);
        return encode(applied);
    }
    std::string metadataJson(const std::string& key) override {
        keys.push_back(key);
        // JSON null is how the session reports an absent key; the store turns it into an empty
        // optional.
        return "null";
    }
    std::vector<std::int64_t> writeMetadataBatchJson(const std::string& json) override {
        batches.push_back(json);
        // Throws whatever the batch holds, which lets a test follow a batch error through the
        // store.
        throw EditorError("invalid_metadata", "empty batch");
    }
    void invalidate() noexcept override { ++invalidations; }
    void closeStore() override { ++closes; }
    void backup(const std::string&) override {}
    std::int64_t writeMetadataJson(const std::string&) override { return 1; }

    std::string headRevision = "R0";
    std::int64_t sequence = 0;
    EditorHistory snapshotHistory;
    std::exception_ptr snapshotError;
    // Called on the store's queue, so a test changes it only while no command is outstanding.
    std::function<std::string(const std::string&)> answer;
    std::vector<Sent> sent;
    std::vector<std::string> keys;
    std::vector<std::string> batches;
    // Atomic because the teardown test polls closes while the queue may be updating it.
    std::atomic<int> snapshots{0};
    std::atomic<int> invalidations{0};
    std::atomic<int> closes{0};
};

// Gives each test a fresh fake and a store over it. native is declared before store because the
// store is made from it. The two actions differ only in the new name, which is enough for the
// store to tell them apart.
class EditorStoreFake : public ::testing::Test {
protected:
    std::shared_ptr<FakeProject> native = std::make_shared<FakeProject>();
    std::shared_ptr<EditorStore> store = EditorStore::make(native);
    const EditorAction rename = EditorAction::edits({EditorEdit::rename("A")});
    const EditorAction other = EditorAction::edits({EditorEdit::rename("B")});
};

TEST_F(EditorStoreFake, FirstPerformLoadsASnapshotAndLaterOnesMoveTheCacheForward) {
    const auto first = run(store->perform(rename, "C1"));
    EXPECT_EQ(native->snapshots, 1);
    // The caller gave no revision, so the store filled in the one from the snapshot it had just
    // loaded.
    EXPECT_EQ(records::parse(native->sent[0].command)["expectedRevision"], "R0");
    EXPECT_EQ(first.presentation->revision, "R1");
    EXPECT_EQ(first.presentation->name, "Renamed 1");
    // The commit's changes carry only a name, so the clip must come from the loaded snapshot.
    EXPECT_EQ(first.presentation->clips.at("c1").text, "Hello");

    const auto second = run(store->perform(rename, "C2"));
    EXPECT_EQ(native->snapshots, 1);
    EXPECT_EQ(records::parse(native->sent[1].command)["expectedRevision"], "R1");
    EXPECT_EQ(run(store->state()).revision, "R2");
    EXPECT_EQ(native->snapshots, 1);

    // A given revision is sent as it is; the core's refusal drops the cache.
    native->answer = [](const std::string&) -> std::string { throw EditorError("revision_conflict", "stale"); };
    EXPECT_EQ(EditorStore::failureCode(failureOf(store->perform(rename, "C3", std::string("given")))),
              "revision_conflict");
    EXPECT_EQ(records::parse(native->sent[2].command)["expectedRevision"], "given");
    native->answer = nullptr;
    run(store->state());
    // One load at the start and one after the refusal; the two commits in between needed none.
    EXPECT_EQ(native->snapshots, 2);
}

TEST_F(EditorStoreFake, HistoryFollowsTheCachedPresentationAndLoadsItOnlyWhenAbsent) {
    // The order is canUndo, canRedo. These flags are the reverse of what a commit reports, so the
    // later check can tell the receipt's flags from the snapshot's.
    native->snapshotHistory = {false, true};
    EXPECT_EQ(run(store->history()), (EditorHistory{false, true}));
    EXPECT_EQ(native->snapshots, 1);

    // A commit's receipt decides the flags; no new snapshot is read for them.
    run(store->perform(rename, "C1"));
    EXPECT_EQ(run(store->history()), (EditorHistory{true, false}));
    const auto state = run(store->state());
    EXPECT_EQ(run(store->history()), (EditorHistory{state.canUndo, state.canRedo}));
    EXPECT_EQ(native->snapshots, 1);

    // A refusal drops the cache: the next question reads the store again.
    native->answer = [](const std::string&) -> std::string { throw EditorError("revision_conflict", "stale"); };
    // The error is expected and ignored here; failureOf() returns it instead of throwing.
    failureOf(store->perform(rename, "C2"));
    native->snapshotHistory = {true, true};
    EXPECT_EQ(run(store->history()), (EditorHistory{true, true}));
    EXPECT_EQ(native->snapshots, 2);
}

// After a storage failure nobody knows whether the command was committed, so its id stays tied to
// the first action and the first texts. Another action under that id is refused; the same action
// sends those texts again.
TEST_F(EditorStoreFake, UncertainCommandIsResentWithTheFirstTextsAndADifferentActionConflicts) {
    // Loads the cache up front, so every later rise in the snapshot count comes from a dropped
    // cache.
    run(store->state());
    native->answer = [](const std::string&) -> std::string { throw EditorError("storage_failed", "disk"); };
    const auto failed = failureOf(store->perform(rename, "C1", std::nullopt, EditorMetadataWrite("k", 0, "1")));
    EXPECT_EQ(EditorStore::failureCode(failed), "storage_failed");
    EXPECT_EQ(native->snapshots, 1);

    // The cache was dropped; the retry reloads it but sends the first attempt's texts exactly.
    native->answer = nullptr;
    const auto conflict = failureOf(store->perform(other, "C1"));
    EXPECT_TRUE(isConflict(conflict));
    // The conflict is raised by the store itself and so has no core failure code.
    EXPECT_FALSE(EditorStore::failureCode(conflict).has_value());
    // Still one: the conflicting action never reached the session, although the cache was reloaded
    // first.
    EXPECT_EQ(native->sent.size(), 1u);
    EXPECT_EQ(native->snapshots, 2);

    run(store->state());
    EXPECT_EQ(native->snapshots, 2) << "the conflict kept the cache";

    // The revision, the metadata version and the metadata JSON all differ from the first attempt,
    // yet none of them is used. The id and the action alone decide that this is a retry.
    run(store->perform(rename, "C1", std::string("ignored"), EditorMetadataWrite("k", 5, "2")));
    ASSERT_EQ(native->sent.size(), 2u);
    EXPECT_EQ(native->sent[1].command, native->sent[0].command);
    EXPECT_EQ(native->sent[1].metadata, native->sent[0].metadata);
    EXPECT_EQ(native->sent[0].metadata, encode(EditorMetadataWrite("k", 0, "1")));
}

// Actions are compared by Unicode equivalence, not by bytes, so a retry whose text was composed
// differently still counts as the same action.
TEST_F(EditorStoreFake, UncertainCommandMatchesAnEquivalentlyComposedAction) {
    run(store->state());
    native->answer = [](const std::string&) -> std::string { throw EditorError("storage_failed", "disk"); };
    // Both names read "Café": here the last letter is one code point, C3 A9 in UTF-8, and below it
    // is a plain e followed by the combining accent CC 81.
    const EditorAction composed = EditorAction::edits({EditorEdit::rename("Caf\xC3\xA9")});
    const EditorAction decomposed = EditorAction::edits({EditorEdit::rename("Cafe\xCC\x81")});
    failureOf(store->perform(composed, "C1"));

    native->answer = nullptr;
    run(store->perform(decomposed, "C1"));
    ASSERT_EQ(native->sent.size(), 2u);
    EXPECT_EQ(native->sent[1].command, native->sent[0].command) << "the first attempt's bytes are resent";
}

// Runs one table of failures through the same steps. A refusal or a cancellation settles the
// command id; a storage failure, an unreadable result or a bindings failure leaves it uncertain,
// as the commit may have happened. The cache is dropped in all five cases.
TEST_F(EditorStoreFake, FailuresDecideWhatStaysUncertainAndWhetherTheCacheIsKept) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> answer;
        // Whether a different action under the same id must then be refused.
        bool uncertain;
    };
    const Case cases[] = {
        {"core refusal", [](const std::string&) -> std::string { throw EditorError("command_id_conflict", "x"); },
         false},
        {"cancelled", [](const std::string&) -> std::string { throw EditorError("cancelled", "x"); }, false},
        {"storage failure", [](const std::string&) -> std::string { throw EditorError("storage_failed", "x"); },
         true},
        {"undecodable result", [](const std::string&) { return std::string(R"({"receipt":{}})"); }, true},
        {"bindings failure",
         [](const std::string&) -> std::string {
             throw NativeInternalError::of(NativeInternalError::Case::incompleteData);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake and a new store per case, so that "C1" is unknown again and the counts start
        // at zero.
        native = std::make_shared<FakeProject>();
        store = EditorStore::make(native);
        // The first of the two snapshots expected below; the second follows the failure.
        run(store->state());
        native->answer = c.answer;
        EXPECT_TRUE(failureOf(store->perform(rename, "C1")));
        run(store->state());
        EXPECT_EQ(native->snapshots, 2) << "a failed native call drops the cache";
        // An uncertain id refuses another action; a settled one builds it afresh.
        native->answer = nullptr;
        // For a settled id the second action commits, failureOf() gives null and isConflict() is
        // false.
        EXPECT_EQ(isConflict(failureOf(store->perform(other, "C1"))), c.uncertain);
    }
}

// Follows one uncertain id through a failed reload, a conflict and at last a retry that the core
// answers from a stored receipt.
TEST_F(EditorStoreFake, LoadFailureLeavesUncertainCommandsAndStoredReceiptRebuildsFromSnapshot) {
    native->answer = [](const std::string&) -> std::string { throw EditorError("storage_failed", "x"); };
    failureOf(store->perform(rename, "C1"));
    native->snapshotError = std::make_exception_ptr(EditorError("closed", "closed"));
    // The reload comes before the check of the id, so its error is reported and not the conflict.
    // The entry for "C1" must survive that.
    EXPECT_EQ(EditorStore::failureCode(failureOf(store->perform(other, "C1"))), "closed");
    native->snapshotError = nullptr;
    EXPECT_TRUE(isConflict(failureOf(store->perform(other, "C1")))) << "still uncertain";

    // The first attempt had committed: the core answers from its receipt, without changes.
    native->answer = [&](const std::string&) {
        // Moves the fake's head as well, so the snapshot read after the receipt carries the same
        // revision "R7".
        native->headRevision = "R7";
        EditorApplied applied;
        applied.receipt = {"R7", 7, true, false, false};
        return encode(applied);
    };
    // The conflict above left a loaded cache, so the one extra read below can only be the rebuild
    // that a receipt without changes calls for.
    const int before = native->snapshots;
    const auto commit = run(store->perform(rename, "C1"));
    EXPECT_FALSE(commit.result.changes.has_value());
    EXPECT_EQ(commit.presentation->revision, "R7");
    EXPECT_EQ(native->snapshots, before + 1);
    native->answer = nullptr;
    // With "C1" settled, the other action is built afresh and commits, so there is no error.
    EXPECT_FALSE(failureOf(store->perform(other, "C1"))) << "the entry was removed";
}

// Changes can be applied only to the revision they start from. These start at "elsewhere" while
// the cache is at "R0", so the store reports a conflict and leaves its presentation as it was.
TEST_F(EditorStoreFake, ChangesFromAnotherRevisionConflictAndKeepTheStaleCache) {
    run(store->state());
    native->answer = [&](const std::string&) {
        EditorApplied applied;
        applied.receipt = {"R5", 5, true, false, false};
        applied.changes = EditorChanges{};
        applied.changes->fromRevision = "elsewhere";
        return encode(applied);
    };
    EXPECT_TRUE(isConflict(failureOf(store->perform(rename, "C1"))));
    EXPECT_EQ(run(store->state()).revision, "R0");
    // Still the first load: the mismatch neither dropped the cache nor read a new snapshot.
    EXPECT_EQ(native->snapshots, 1);
}

TEST_F(EditorStoreFake, MetadataReadsAndBatchErrorsPassThrough) {
    EXPECT_EQ(run(store->metadata("k")), std::nullopt);
    EXPECT_EQ(native->keys, std::vector<std::string>{"k"});
    const auto error = failureOf(store->writeMetadataBatch({}));
    EXPECT_EQ(EditorStore::failureCode(error), "invalid_metadata");
    // An empty batch is not cut short by the store: it reaches the session as "[]", and the
    // session refuses it.
    EXPECT_EQ(native->batches, std::vector<std::string>{"[]"});
}

// Releasing the store invalidates the session before reset() returns, while the close is left to
// the queue.
TEST_F(EditorStoreFake, TeardownInvalidatesAtOnceAndClosesOnTheQueue) {
    // Keeps the fake alive, so its counters can be read after the fixture and the store have let
    // go.
    auto fake = native;
    native.reset();
    store.reset();
    EXPECT_EQ(fake->invalidations, 1);
    // The closing unit ran (or runs) on the store's queue without anyone waiting for it.
    for (int i = 0; i < 2000 && fake->closes == 0; ++i)
        QThread::msleep(1);
    // The loop above sleeps at least 1 ms a round, up to 2000 rounds, so a close that never comes
    // fails here instead of hanging.
    EXPECT_EQ(fake->closes, 1);
}

// The real core, in a temporary folder.

EditorDocument realDocument() {
    EditorDocument document("p1", "Demo", EditorMedia("m1", "media/a.mp4", "fp", 90000));
    document.tracks["a"] = EditorTrack("Source", std::string("en"), "source", false, false, {});
    document.trackOrder = {"a"};
    document.clips["c1"] = EditorClip("a", EditorContent::manual("Hello", {0, 1500}), std::nullopt, std::nullopt);
    return document;
}

// Forwards to a real session, counting snapshots and able to hold the queue at a metadata read.
class CountingProject : public NativeProject {
public:
    explicit CountingProject(std::shared_ptr<NativeProject> inner) : NativeProject(NoHandle{}), inner(std::move(inner)) {}
    std::string snapshotJson() override {
        // Counted before forwarding, so a read that the real session refuses is counted as well.
        ++snapshots;
        return inner->snapshotJson();
    }
    std::string executeJson(const std::string& c, const std::optional<std::string>& m,
                            const std::shared_ptr<NativePermit>& p) override {
        return inner->executeJson(c, m, p);
    }
    std::string metadataJson(const std::string& key) override {
        // With a gate set, the read first reports that it has reached the session and then blocks
        // the queue until the test opens the gate. A promise can be fulfilled only once, so each
        // instance allows a single gated read.
        if (gate) {
            entered.set_value();
            gate->wait();
        }
        return inner->metadataJson(key);
    }
    void invalidate() noexcept override { inner->invalidate(); }
    void closeStore() override { inner->closeStore(); }
    void backup(const std::string& d) override { inner->backup(d); }
    std::vector<std::int64_t> writeMetadataBatchJson(const std::string& j) override {
        return inner->writeMetadataBatchJson(j);
    }
    std::int64_t writeMetadataJson(const std::string& j) override { return inner->writeMetadataJson(j); }

    std::shared_ptr<NativeProject> inner;
    std::atomic<int> snapshots{0};
    std::optional<std::shared_future<void>> gate;
    std::promise<void> entered;
};

// Creates a project on disk through the store, closes it and opens it again as a bare session.
// That way the counting wrapper can sit between the store and the core, and inner stays at hand
// for questions after the store has gone.
class EditorStoreReal : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        const QUrl url = QUrl::fromLocalFile(folder.filePath("project.kivoedit"));
        // The metadata is written expecting version 0, that is no earlier entry, and is then
        // stored as version 1.
        auto created = run(EditorStore::create(url, realDocument(), EditorMetadataWrite("app.library", 0, "{\"a\":1}")));
        ASSERT_TRUE(created);
        run(created->close());
        created.reset();
        inner = NativeProject::open(folder.filePath("project.kivoedit").toStdString());
        counting = std::make_shared<CountingProject>(inner);
        store = EditorStore::make(counting);
    }

    // The store is closed before the folder goes; a close still queued behind a released store would
    // otherwise touch its files while the folder is being removed, and the folder would stay behind.
    void TearDown() override {
        // Null when a test released the store itself or SetUp stopped early; TearDown runs in both
        // cases.
        if (store)
            run(store->close());
        store.reset();
        counting.reset();
        // Closes the session directly too, since a test may have dropped the store and left its
        // close on the queue.
        if (inner)
            inner->closeStore();
        inner.reset();
    }

    // Declared first and so destroyed last, after the members that may hold files open inside it.
    QTemporaryDir folder;
    std::shared_ptr<NativeProject> inner;
    std::shared_ptr<CountingProject> counting;
    std::shared_ptr<EditorStore> store;
};

// Takes the cache through two edits and an undo on the real core, then reads the file through the
// static functions while the store is still open.
TEST_F(EditorStoreReal, FirstPerformLoadsASnapshotAndTheSecondDoesNot) {
    const auto first = run(store->perform(EditorAction::edits({EditorEdit::setText("c1", "Hi")}), "C1"));
    EXPECT_EQ(counting->snapshots, 1);
    EXPECT_EQ(first.presentation->clips.at("c1").text, "Hi");
    EXPECT_TRUE(first.result.changes.has_value());
    const auto second = run(store->perform(EditorAction::edits({EditorEdit::setText("c1", "Again")}), "C2"));
    EXPECT_EQ(counting->snapshots, 1);
    // The store moved its cached copy forward by one commit; the unchanged count above shows that
    // no snapshot helped.
    EXPECT_EQ(second.presentation->sequence, first.presentation->sequence + 1);
    EXPECT_EQ(second.presentation->clips.at("c1").text, "Again");
    EXPECT_TRUE(second.presentation->canUndo);
    EXPECT_EQ(run(store->snapshot()).revision, second.presentation->revision);

    const auto undone = run(store->perform(EditorAction::undo(), "C3"));
    // Only the second edit is undone, so the text goes from "Again" back to "Hi".
    EXPECT_EQ(undone.presentation->clips.at("c1").text, "Hi");

    const auto path = folder.filePath("project.kivoedit");
    const auto stored = run(EditorStore::readMetadata(QUrl::fromLocalFile(path), "app.library"));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->version, 1);
    EXPECT_EQ(run(EditorStore::readMetadata(QUrl::fromLocalFile(path), "none")), std::nullopt);

    // Expects version 1, as written in SetUp, and gets back the new version 2.
    const auto written = run(store->writeMetadata(EditorMetadataWrite("app.library", 1, "{\"a\":2}")));
    EXPECT_EQ(written, 2);
    const auto entry = run(EditorStore::readCatalog(QUrl::fromLocalFile(path), "app.library"));
    EXPECT_EQ(entry.summary.projectId, "p1");
    EXPECT_EQ(entry.summary.clipCount, 1);
    // The metadata write came after the undo but left the project's revision alone.
    EXPECT_EQ(entry.summary.revision, undone.presentation->revision);
    ASSERT_TRUE(entry.metadata.has_value());
    EXPECT_EQ(entry.metadata->version, 2);
    EXPECT_EQ(entry.metadata->json, "{\"a\":2}");
}

// A commit shares the store's presentation rather than copying it: one still held keeps showing its own
// revision, and once none holds it the next command moves the same presentation forward.
TEST_F(EditorStoreReal, CommitsShareThePresentationAndAHeldOneKeepsItsRevision) {
    const auto first = run(store->perform(EditorAction::edits({EditorEdit::setText("c1", "Hi")}), "C1"));
    auto second = run(store->perform(EditorAction::edits({EditorEdit::setText("c1", "Again")}), "C2"));
    EXPECT_EQ(first.presentation->clips.at("c1").text, "Hi");
    EXPECT_EQ(second.presentation->clips.at("c1").text, "Again");
    EXPECT_NE(first.presentation->revision, second.presentation->revision);

    // Kept only to compare addresses; it does not count as a holder.
    const EditorPresentation* shared = second.presentation.get();
    // Gives up the test's hold on the second presentation. While it was held, the third commit
    // could not have changed that object without altering what the holder sees.
    second.presentation.reset();
    const auto third = run(store->perform(EditorAction::edits({EditorEdit::setText("c1", "Third")}), "C3"));
    EXPECT_EQ(third.presentation.get(), shared);
    // Moving the object forward in place must give the same content as the store's own state.
    EXPECT_EQ(*third.presentation, run(store->state()));
    EXPECT_EQ(third.presentation->clips.at("c1").text, "Third");
    EXPECT_EQ(first.presentation->clips.at("c1").text, "Hi");
}

// The order of steps is the point: the held read occupies the queue, the command lines up behind
// it, and the session is invalidated before the gate opens. The command therefore cannot have
// started when it is cancelled.
TEST_F(EditorStoreReal, InvalidateWhileAPerformIsQueuedCancelsItAndDropsTheCache) {
    run(store->state());
    ASSERT_EQ(counting->snapshots, 1);
    std::promise<void> open;
    counting->gate = open.get_future().share();
    auto entered = counting->entered.get_future();
    auto held = store->metadata("app.library"); // holds the queue
    // Without this wait the command could be submitted and cancelled before the queue was known to
    // be blocked.
    entered.wait();
    auto queued = store->perform(EditorAction::edits({EditorEdit::setText("c1", "Never")}), "C1");
    store->invalidate();
    open.set_value();
    counting->gate.reset();
    run(std::move(held));
    const auto error = failureOf(std::move(queued));
    EXPECT_EQ(EditorStore::failureCode(error), "cancelled");
    // The invalid session refuses the reload, but asking for it shows the cache was dropped.
    EXPECT_TRUE(failureOf(store->state()));
    EXPECT_EQ(counting->snapshots, 2) << "the cache was dropped";
}

// Three threads submit four commands each without giving a revision. The store fills it in when a
// command's turn comes, so none goes stale behind another thread's commit.
TEST_F(EditorStoreReal, CallsFromSeveralThreadsKeepSubmissionOrder) {
    constexpr int kThreads = 3;
    constexpr int kPerThread = 4;
    std::mutex mutex;
    std::vector<std::vector<std::int64_t>> sequences(kThreads);
    std::vector<QThread*> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it; what is captured by reference outlives
        // the threads, which are joined below.
        threads.push_back(QThread::create([&, t] {
            // Submit every command before awaiting any, then check they ran in that order.
            std::vector<QCoro::Task<EditorCommit>> tasks;
            for (int i = 0; i < kPerThread; ++i) {
                // Serves as command id and as clip text: thread 2 with i = 3 gives "T2-3". No id
                // is used twice, and every edit sets a new text.
                const auto id = "T" + std::to_string(t) + "-" + std::to_string(i);
                tasks.push_back(store->perform(EditorAction::edits({EditorEdit::setText("c1", id)}), id));
            }
            std::vector<std::int64_t> seen;
            for (auto& task : tasks) {
                try {
                    seen.push_back(run(std::move(task)).result.receipt.sequence);
                } catch (...) {
                    // An exception must not leave the thread's function, so a failure becomes -1,
                    // which the count below looks for.
                    seen.push_back(-1);
                }
            }
            std::lock_guard lock(mutex);
            sequences[t] = seen;
        }));
        threads.back()->start();
    }
    for (auto* thread : threads) {
        // A QThread must have finished before it is deleted, and sequences is read only after
        // every thread has ended.
        thread->wait();
        delete thread;
    }
    std::set<std::int64_t> all;
    for (const auto& seen : sequences) {
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(kPerThread));
        // Sorted per thread: commands ran in the order their thread submitted them, though other
        // threads' commits may lie between.
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        EXPECT_EQ(std::count(seen.begin(), seen.end(), -1), 0) << "every command found the cache current";
        all.insert(seen.begin(), seen.end());
    }
    // 3 * 4 = 12 different numbers, so no two commits shared a sequence.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST_F(EditorStoreReal, TeardownClosesOnTheQueueWithoutDeadlock) {
    run(store->perform(EditorAction::edits({EditorEdit::setText("c1", "Bye")}), "C1"));
    auto pending = store->state(); // still queued or running when the last reference goes
    store.reset();
    // The task was submitted before the release and must still end normally, not hang or fail.
    run(std::move(pending));
    // The closing unit ran after the store was gone: the session now answers "closed".
    std::optional<std::string> code;
    for (int i = 0; i < 2000 && !code; ++i) {
        try {
            // Succeeds while the session is open and throws once it is closed. If the close never
            // ran, code would stay empty and the check below would fail.
            inner->snapshotJson();
            QThread::msleep(1);
        } catch (const EditorError& error) {
            code = error.code();
        }
    }
    EXPECT_EQ(code, "closed");
}

} // namespace
} // namespace kivo::editor
