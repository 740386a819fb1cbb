/*
 * Drives the library's per-project write queues, progress values, record channels, store leases
 * and store opening through the shared fixture, with a separate check of the channel type alone.
 * Most tests load an owner and create projects first, then start tasks with observe, turn the
 * event loop with spinUntil or spinRounds, and read done, error or value from the observed result.
 * Timing is held by fake clocks, flags and a disk that can pause, so the order of calls before
 * each spin is part of what is tested. Loading an owner again closes the stores and cancels
 * waiting work, which several tests use as their setup.
 */
#include "LibraryFixture.h"

#include "app/api/KivoFailure.h"

#include <gtest/gtest.h>

#include <thread>

namespace kivo::library::testing {
namespace {

using LibraryQueue = LibraryFixture;

// A write that logs its start and end around a few turns of the event loop, then fails or succeeds.
std::function<QCoro::Task<void>()> loggedWrite(std::vector<std::string>& log, std::string name, bool fail = false) {
    // The log is captured by reference, so the vector must outlive the write; name and fail are
    // copied into the closure. A coroutine lambda reads its captures from the closure, not from
    // its own frame, so the std::function must also stay alive until the write has ended. The two
    // yields give another write the chance to log between start and end if the two were allowed to
    // overlap.
    return [&log, name, fail]() -> QCoro::Task<void> {
        log.push_back(name + " start");
        co_await async::yield();
        co_await async::yield();
        log.push_back(name + " end");
        // The failure comes after the end line is logged, so a failed write leaves the same two
        // lines as a successful one and the order check can treat them alike.
        if (fail)
            throw std::runtime_error("write failed");
    };
}

// Three writes share one project and the first of them throws, which must neither stop the next
// two nor let them start early. A fourth write in another project runs alongside, to show that the
// queue is kept per project.
TEST_F(LibraryQueue, WritesOfOneProjectRunInOrderWhateverTheirOutcome) {
    loadOwner(owner);
    const auto project = create();
    const auto other = create("Other");
    std::vector<std::string> log;
    // All four are queued with no turn of the event loop between them, so the later writes are
    // waiting while the first still has its yields ahead of it.
    auto first = observe(library->enqueueWrite<void>(project.id, loggedWrite(log, "1", true)));
    auto second = observe(library->enqueueWrite<void>(project.id, loggedWrite(log, "2")));
    auto elsewhere = observe(library->enqueueWrite<void>(other.id, loggedWrite(log, "x")));
    auto third = observe(library->enqueueWrite<void>(project.id, loggedWrite(log, "3")));
    ASSERT_TRUE(spinUntil([&] { return first->done && second->done && third->done && elsewhere->done; }));
    // A plain std::runtime_error carries no code of its own and is reported as "other".
    EXPECT_EQ(codeOf(first->error), "other");
    EXPECT_FALSE(second->error);
    EXPECT_FALSE(third->error);
    std::vector<std::string> mine;
    // The order between two projects is not fixed, so the lines starting with x are left out
    // before comparing. What remains must be strict start and end pairs.
    for (const auto& line : log) {
        if (line[0] != 'x')
            mine.push_back(line);
    }
    EXPECT_EQ(mine, (std::vector<std::string>{"1 start", "1 end", "2 start", "2 end", "3 start", "3 end"}));
    EXPECT_FALSE(library->isBusy(project.id));
}

TEST_F(LibraryQueue, ResultsComeBackToTheCaller) {
    loadOwner(owner);
    const auto project = create();
    // The value given to co_return travels through the queue back to the caller, so the template
    // argument of enqueueWrite has to match the task's result type.
    std::function<QCoro::Task<int>()> answer = []() -> QCoro::Task<int> { co_return 42; };
    EXPECT_EQ(run(library->enqueueWrite<int>(project.id, answer)), 42);
}

// One write is held on a fake clock while a second waits behind it, and then the owner changes.
// The running one ends without error, and the waiting one is cancelled without its body being
// entered.
TEST_F(LibraryQueue, AWriteQueuedBeforeAReloadNeverRuns) {
    loadOwner(owner);
    const auto project = create();
    async::FakeClock clock;
    bool longRunning = false;
    std::function<QCoro::Task<void>()> slow = [&]() -> QCoro::Task<void> {
        longRunning = true;
        co_await async::sleep(clock, std::chrono::seconds(5));
    };
    bool ran = false;
    std::function<QCoro::Task<void>()> queued = [&]() -> QCoro::Task<void> {
        ran = true;
        co_return;
    };
    auto running = observe(library->enqueueWrite<void>(project.id, slow));
    // The reload must find the first write already inside its body. Without this wait both writes
    // could still be queued, and the test would no longer tell running from waiting.
    ASSERT_TRUE(spinUntil([&] { return longRunning; }));
    EXPECT_TRUE(library->isBusy(project.id));
    auto waiting = observe(library->enqueueWrite<void>(project.id, queued));
    loadOwner("another-owner");
    // The clock moves after the reload, so the slow write spans the owner change. Advancing it
    // earlier would let the queued write start under the old owner.
    clock.advance(std::chrono::seconds(5));
    ASSERT_TRUE(spinUntil([&] { return running->done && waiting->done; }));
    EXPECT_FALSE(running->error) << "a write already running runs to its end";
    EXPECT_EQ(codeOf(waiting->error), "cancelled");
    EXPECT_FALSE(ran);
}

TEST_F(LibraryQueue, AWriteOfAProjectBeingDeletedIsCancelled) {
    loadOwner(owner);
    const auto project = create();
    // The mark is set directly, without a real deletion, so the refusal comes from this set alone.
    // The same mark also stops openStore, as the last check shows.
    library->deletingIDs().insert(project.id);
    bool ran = false;
    std::function<QCoro::Task<void>()> write = [&]() -> QCoro::Task<void> {
        ran = true;
        co_return;
    };
    EXPECT_EQ(codeOf(settle(library->enqueueWrite<void>(project.id, write))->error), "cancelled");
    EXPECT_FALSE(ran);
    EXPECT_EQ(codeOf(settle(library->openStore(project.id))->error), "cancelled");
}

TEST_F(LibraryQueue, ACallerThatGoesAwayLeavesItsWriteRunning) {
    loadOwner(owner);
    const auto project = create();
    bool ran = false;
    // The task returned by enqueueWrite is destroyed at the end of the inner block below, while
    // this write still has a yield to pass. That ran becomes true later shows that the queue, not
    // the caller's task, keeps the write going.
    std::function<QCoro::Task<void>()> write = [&]() -> QCoro::Task<void> {
        co_await async::yield();
        ran = true;
    };
    { auto dropped = library->enqueueWrite<void>(project.id, write); }
    EXPECT_TRUE(spinUntil([&] { return ran; }));
}

// At quit the library closes while the event loop still runs: the writes queued by then, and those they
// queue, end first; a write queued after it is refused at once, since no loop would run it any more.
TEST_F(LibraryQueue, CloseLetsQueuedWritesEndThenRefusesNewOnesAtOnce) {
    loadOwner(owner);
    const auto project = create();
    std::vector<std::string> log;
    std::function<QCoro::Task<void>()> queuedMeanwhile = [&]() -> QCoro::Task<void> {
        co_await async::yield();
        log.push_back("queued meanwhile");
    };
    // The yield comes before the nested enqueue, and close is called below without a turn of the
    // loop in between. The nested write is therefore queued while the library is already closing,
    // and it must still be accepted and awaited.
    std::function<QCoro::Task<void>()> running = [&]() -> QCoro::Task<void> {
        co_await async::yield();
        log.push_back("running");
        { auto dropped = library->enqueueWrite<void>(project.id, queuedMeanwhile); }
    };
    auto first = observe(library->enqueueWrite<void>(project.id, running));
    auto closing = observe(library->close());
    ASSERT_TRUE(spinUntil([&] { return closing->done; }));
    EXPECT_TRUE(closing->succeeded());
    EXPECT_TRUE(first->succeeded());
    EXPECT_EQ(log, (std::vector<std::string>{"running", "queued meanwhile"}));
    EXPECT_TRUE(library->isClosed());

    bool ran = false;
    std::function<QCoro::Task<void>()> late = [&]() -> QCoro::Task<void> {
        ran = true;
        co_return;
    };
    // No spin stands between this call and the check of done, so the refusal has to be complete
    // when the call returns.
    auto refused = observe(library->enqueueWrite<void>(project.id, late));
    EXPECT_TRUE(refused->done) << "refused without waiting for the event loop";
    EXPECT_EQ(codeOf(refused->error), "cancelled");
    // A few extra turns give a wrongly accepted write the chance to run before ran is checked.
    spinRounds();
    EXPECT_FALSE(ran);
}

// Close has two things to wait for: a task handed over with finishBeforeClose, due at 1 s, and a
// queued write, due at 5 s. Cancelling the token ends the waiting but not the write.
TEST_F(LibraryQueue, CloseWaitsForWorkHandedToItAndStopsWaitingWhenCancelled) {
    loadOwner(owner);
    const auto project = create();
    async::FakeClock gate;
    bool handedEnded = false;
    // The clock and the flag are passed as parameters, so the coroutine frame holds the references
    // itself and does not depend on the lambda object.
    auto handed = [](async::FakeClock& clock, bool& ended) -> QCoro::Task<void> {
        co_await async::sleep(clock, std::chrono::seconds(1));
        ended = true;
    };
    library->finishBeforeClose(handed(gate, handedEnded));
    bool stuckEnded = false;
    std::function<QCoro::Task<void>()> stuck = [&]() -> QCoro::Task<void> {
        co_await async::sleep(gate, std::chrono::seconds(5));
        stuckEnded = true;
    };
    auto write = observe(library->enqueueWrite<void>(project.id, stuck));
    base::CancellationSource limit;
    auto closing = observe(library->close(limit.token()));
    spinRounds();
    EXPECT_FALSE(closing->done);
    // At 1 s the handed task ends while the write has 4 s left, so close must still be pending
    // after this step.
    gate.advance(std::chrono::seconds(1));
    ASSERT_TRUE(spinUntil([&] { return handedEnded; }));
    spinRounds();
    EXPECT_FALSE(closing->done) << "the write still runs";
    // Cancelling the limit counts as a normal end of close: it succeeds and the library is closed,
    // although the write is still asleep.
    limit.cancel();
    ASSERT_TRUE(spinUntil([&] { return closing->done; }));
    EXPECT_TRUE(closing->succeeded());
    EXPECT_TRUE(library->isClosed());
    // Together with the first step this makes 1 + 4 = 5 s, which wakes the write. It still runs to
    // its last line after the library has closed.
    gate.advance(std::chrono::seconds(4));
    ASSERT_TRUE(spinUntil([&] { return write->done; }));
    EXPECT_TRUE(stuckEnded);
}

TEST_F(LibraryQueue, Progress) {
    loadOwner(owner);
    const auto project = create("P", [](LocalProject& r) { r.phase = "uploading"; });
    auto shown = catalog->progress().state(project.id);
    // The rows run in order and each builds on the value left by the one before. After 0.5 a
    // report of 0.505 is too small a step to show, as is 0.009 after 0.0, while 0.011 after 0.0 is
    // shown. Values are clamped to 0 and 1, so 1.7 gives 1.0 and -3 gives 0.0. A report for a
    // phase other than the record's, or one that is not a number, leaves the value alone.
    const struct {
        const char* phase;
        double value;
        double expected;
    } reports[] = {
        {"uploading", 0.5, 0.5},    {"uploading", 0.505, 0.5},          {"uploading", 1.7, 1.0},
        {"validating", 0.2, 1.0},   {"uploading", std::nan(""), 1.0},   {"uploading", -3, 0.0},
        {"uploading", 0.009, 0.0},  {"uploading", 0.011, 0.011},
    };
    for (const auto& r : reports) {
        library->reportProgress(project.id, r.phase, r.value);
        EXPECT_DOUBLE_EQ(shown->value(), r.expected) << r.phase << " " << r.value;
    }
    library->reportProgress(base::Uuid::random(), "uploading", 0.4); // no record: ignored

    // A record published in the same phase keeps showing the transient value; another phase drops it.
    auto same = *library->project(project.id);
    same.progress = 0.3;
    library->publish(same);
    EXPECT_DOUBLE_EQ(shown->value(), 0.011);
    auto moved = same;
    // Leaving the phase drops the transient 0.011, so the record's own 0.3 shows. Going back to
    // the first phase below must not revive it.
    moved.phase = "validating";
    library->publish(moved);
    EXPECT_DOUBLE_EQ(shown->value(), 0.3);
    moved.phase = "uploading";
    library->publish(moved);
    EXPECT_DOUBLE_EQ(shown->value(), 0.3) << "the dropped entry does not come back";
}

TEST_F(LibraryQueue, ChannelsGiveTheLatestRecordAndAreHeldOnlyByTheirSubscribers) {
    loadOwner(owner);
    const auto project = create("v0");
    auto channel = library->channel(project.id);
    EXPECT_EQ(library->channel(project.id), channel);
    // These three are published before anyone subscribes. The channel keeps just the latest value,
    // so the subscriber below starts with v3 and sees neither v1 nor v2.
    for (const char* name : {"v1", "v2", "v3"}) {
        auto record = *library->project(project.id);
        record.name = name;
        library->publish(record);
    }
    std::vector<std::string> late;
    auto subscription = channel->subscribe([&](const ProjectChannel::Value& value) { late.push_back(value->name); });
    EXPECT_EQ(late, (std::vector<std::string>{"v3"}));
    auto record = *library->project(project.id);
    record.name = "v4";
    library->publish(record);
    EXPECT_EQ(late, (std::vector<std::string>{"v3", "v4"}));

    std::weak_ptr<ProjectChannel> weak = channel;
    // After this reset the subscription is the last owner of the channel, so cancelling it must
    // free the channel at once.
    channel.reset();
    EXPECT_FALSE(weak.expired()) << "the subscription holds it";
    subscription.cancel();
    EXPECT_TRUE(weak.expired()) << "the library holds channels weakly";
    // The old channel is gone, so this one is new and takes its first value from the library's
    // record, which is v4.
    auto fresh = library->channel(project.id);
    ASSERT_TRUE(fresh->current());
    EXPECT_EQ(fresh->current()->name, "v4");

    EXPECT_FALSE(library->channel(base::Uuid::random())->current());
}

TEST(ProjectChannelTest, SubscribersReceiveSendsInOrderAndMayLeaveWhileCalled) {
    auto channel = ProjectChannel::create(std::nullopt);
    std::vector<std::string> log;
    // Declared before the first subscription because that handler captures it by reference and
    // cancels it during a send.
    ProjectChannel::Subscription second;
    auto first = channel->subscribe([&](const ProjectChannel::Value& v) {
        log.push_back("1:" + (v ? v->name : std::string("-")));
        if (v && v->name == "b")
            second.cancel();
    });
    second = channel->subscribe([&](const ProjectChannel::Value& v) { log.push_back("2:" + (v ? v->name : std::string("-"))); });
    LocalProject record = newRecord("o");
    record.name = "a";
    channel->send(record);
    record.name = "b";
    // Subscribers are called in the order they joined. The first one cancels the second while "b"
    // is being delivered, so "2:b" is missing from the log, and the empty value sent next reaches
    // the first alone.
    channel->send(record);
    channel->send(std::nullopt);
    EXPECT_EQ(log, (std::vector<std::string>{"1:-", "2:-", "1:a", "2:a", "1:b", "1:-"}));
    EXPECT_EQ(channel->subscriberCount(), 1u);
}

// --- Leases and eviction ---

TEST_F(LibraryQueue, IdleStoresBeyondTheTwoMostRecentAreClosed) {
    loadOwner(owner);
    const auto c = create("C");
    // Keeps a handle to this store past its eviction, so the test can show that the old object is
    // unusable and that a later open gives a different one.
    auto cStore = storeOf(c.id);
    const auto b = create("B");
    // The third creation makes three idle stores. The two most recent are A and B, so C is closed,
    // and its record loses the subtitle document and cues it held in memory.
    const auto a = create("A");
    EXPECT_EQ(library->storeRecency(), (std::vector<base::Uuid>{a.id, b.id}));
    EXPECT_TRUE(library->hasStore(a.id));
    EXPECT_TRUE(library->hasStore(b.id));
    EXPECT_FALSE(library->hasStore(c.id));
    EXPECT_NE(codeOf(settle(cStore->snapshot())->error), "") << "invalidated and closed";
    EXPECT_FALSE(library->project(c.id)->subtitleDocument);
    EXPECT_TRUE(library->project(c.id)->cues.empty());
    // A later use opens it again.
    EXPECT_NE(storeOf(c.id), cStore);
}

TEST_F(LibraryQueue, ProtectedStoresDoNotCountAmongTheTwoKept) {
    loadOwner(owner);
    const auto leased = create("L");
    // Two leases on one project count separately: leaseCount is 2 here, and the store stays
    // protected until both are gone.
    auto lease = library->lease(leased.id);
    auto secondLease = library->lease(leased.id);
    const auto uploading = create("U", [](LocalProject& r) { r.phase = "uploading"; });
    const auto exporting = create("E");
    run(library->update(exporting.id, [](LocalProject& r) {
        LocalSubtitleExport running;
        running.id = base::Uuid::random();
        running.status = "running";
        r.localExport = running;
    }));
    // Six stores are now in play, three of them protected by a lease, a running upload or a
    // running export. Only C, B and A compete for the two idle places, and C is the oldest of
    // them.
    const auto c = create("C");
    const auto b = create("B");
    const auto a = create("A");
    EXPECT_TRUE(library->hasStore(leased.id));
    EXPECT_TRUE(library->hasStore(uploading.id));
    EXPECT_TRUE(library->hasStore(exporting.id));
    EXPECT_TRUE(library->hasStore(a.id));
    EXPECT_TRUE(library->hasStore(b.id));
    EXPECT_FALSE(library->hasStore(c.id));

    // Releasing one of two leases keeps the store protected; the last one lets it go.
    lease.reset();
    ASSERT_TRUE(spinUntil([&] { return library->leaseCount() == 1; }));
    EXPECT_TRUE(library->hasStore(leased.id));
    // The last lease is dropped on another thread; its release runs on the main thread.
    std::thread([last = std::move(secondLease)]() mutable { last.reset(); }).join();
    // Once the count is 0 the store becomes an ordinary idle one. A and B were used more recently,
    // so it is closed at once.
    ASSERT_TRUE(spinUntil([&] { return library->leaseCount() == 0; }));
    EXPECT_FALSE(library->hasStore(leased.id));
}

TEST_F(LibraryQueue, ALeaseFromBeforeAReloadEvictsNothing) {
    loadOwner(owner);
    const auto project = create();
    auto lease = library->lease(project.id);
    // The owner is the same, yet the reload starts a new set of leases. The lease taken before it
    // must not lower the count of the one taken after it.
    loadOwner(owner);
    auto fresh = library->lease(project.id);
    lease.reset();
    spinRounds();
    EXPECT_EQ(library->leaseCount(), 1u) << "the old release found no entry of its own";
    fresh.reset();
    ASSERT_TRUE(spinUntil([&] { return library->leaseCount() == 0; }));
}

TEST_F(LibraryQueue, TouchRecencyMovesToTheFront) {
    const auto a = base::Uuid::random();
    const auto b = base::Uuid::random();
    library->touchRecency(a);
    library->touchRecency(b);
    // Touching a second time moves the entry instead of adding another, so the sequence a, b, a
    // gives the list a, b.
    library->touchRecency(a);
    EXPECT_EQ(library->storeRecency(), (std::vector<base::Uuid>{a, b}));
}

// --- Opening stores ---

TEST_F(LibraryQueue, ConcurrentOpensShareOneOpening) {
    loadOwner(owner);
    const auto project = create();
    loadOwner(owner); // every store closed
    // Creating the project may have asked the disk as well, so the test counts the difference from
    // here.
    const int checksBefore = disk->deletionChecks;
    // Both calls are made before the event loop turns, so the second finds the first opening under
    // way and joins it.
    auto first = observe(library->openStore(project.id));
    auto second = observe(library->openStore(project.id));
    EXPECT_TRUE(library->isOpeningStore(project.id));
    ASSERT_TRUE(spinUntil([&] { return first->done && second->done; }));
    ASSERT_FALSE(first->error);
    ASSERT_FALSE(second->error);
    EXPECT_EQ(*first->value, *second->value);
    EXPECT_EQ(disk->deletionChecks - checksBefore, 1) << "only the opener asks the disk";
    EXPECT_FALSE(library->isOpeningStore(project.id));
    EXPECT_EQ(library->storeRecency().front(), project.id);
    // An open store comes back at once.
    EXPECT_EQ(storeOf(project.id), *first->value);
}

TEST_F(LibraryQueue, AnOwnerSwitchDuringAnOpenCancelsIt) {
    loadOwner(owner);
    const auto project = create();
    loadOwner(owner);
    // The disk pauses the open at its deletion check, which gives a fixed point at which to switch
    // owners.
    disk->holdDeletionChecks = true;
    auto opening = observe(library->openStore(project.id));
    ASSERT_TRUE(spinUntil([&] { return disk->isHolding(); }));
    EXPECT_TRUE(library->isOpeningStore(project.id));
    // Cleared before the switch so that checks made from now on are not held; the one already
    // caught waits for release().
    disk->holdDeletionChecks = false;
    loadOwner("someone-else");
    disk->release();
    ASSERT_TRUE(spinUntil([&] { return opening->done; }));
    EXPECT_EQ(codeOf(opening->error), "cancelled");
    EXPECT_FALSE(library->hasStore(project.id));
    EXPECT_FALSE(library->isOpeningStore(project.id));
}

TEST_F(LibraryQueue, OpenFailures) {
    loadOwner(owner);
    const auto project = create();
    loadOwner(owner);
    EXPECT_EQ(codeOf(settle(library->openStore(base::Uuid::random()))->error), "account_changed");

    // The disk's list of deletions is keyed by owner and project together. The record is still
    // listed, but the open is cancelled because of this entry.
    disk->deletions.insert({owner, project.id});
    EXPECT_EQ(codeOf(settle(library->openStore(project.id))->error), "cancelled");
    EXPECT_FALSE(library->hasStore(project.id));
    disk->deletions.clear();

    const auto file = library->projectDirectory(*library->project(project.id)) / "project.sqlite";
    // Moving the file away makes the open itself fail while the record stays in the library. The
    // failed attempt must leave no opening behind, or the call after the file returns would not
    // start afresh.
    std::filesystem::rename(file, file.string() + ".moved");
    const auto failed = settle(library->openStore(project.id));
    EXPECT_NE(codeOf(failed->error), "");
    EXPECT_FALSE(library->isOpeningStore(project.id)) << "the next call tries again";
    std::filesystem::rename(file.string() + ".moved", file);
    EXPECT_TRUE(storeOf(project.id));
}

} // namespace
} // namespace kivo::library::testing
