/*
 * Checks the ways of moving work between threads: onPool, runOn with a serial queue, Actor,
 * postToMain and driveDetached. The work runs elsewhere and its value or error comes back to the
 * awaiting thread, which has to turn its event loop to resume. Most tests record thread ids on
 * both sides of the hop. Promises serve as gates that hold work at a known point, so the order of
 * events does not depend on timing.
 */
#include "TestSupport.h"

#include "app/async/Actor.h"
#include "app/async/Hops.h"

#include <gtest/gtest.h>

#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <future>
#include <thread>
#include <utility>
#include <vector>

using namespace kivo::async;
using kivo::async::testing::observe;
using kivo::async::testing::spinRounds;
using kivo::async::testing::spinUntil;

TEST(OnPool, RunsTheWorkOnAWorkerAndResumesOnTheMainThread) {
    const Qt::HANDLE mainThread = QThread::currentThreadId();
    Qt::HANDLE workThread = nullptr;
    Qt::HANDLE resumedOn = nullptr;
    auto outcome = observe([](Qt::HANDLE& work, Qt::HANDLE& resumed) -> QCoro::Task<int> {
        const int value = co_await onPool([&work] {
            work = QThread::currentThreadId();
            return 6 * 7;
        });
        resumed = QThread::currentThreadId();
        co_return value;
    }(workThread, resumedOn));

    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    ASSERT_TRUE(outcome->succeeded());
    EXPECT_EQ(*outcome->value, 42);
    // A null id would mean that the work never ran, and would also pass the comparison with the
    // main thread below.
    EXPECT_NE(workThread, nullptr);
    EXPECT_NE(workThread, mainThread);
    EXPECT_EQ(resumedOn, mainThread);
}

TEST(OnPool, CarriesTheWorkersErrorBackUnchanged) {
    auto outcome = observe(onPool([]() -> int { throw base::Error("read_failed", "The file could not be read."); }));
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    ASSERT_TRUE(outcome->error);
    try {
        std::rethrow_exception(outcome->error);
    } catch (const base::Error& error) {
        EXPECT_EQ(error.code(), "read_failed");
    }
}

// A runner may keep its copy of the job after running it (the pool drops it later, on its own thread);
// the work's captures must be gone before the awaiter goes on all the same, whether it returned or threw.
TEST(OnPool, WhatTheWorkCapturedIsReleasedBeforeTheAwaitResumes) {
    for (bool throws : {false, true}) {
        // Outlives the await on purpose: it plays the runner that holds on to its copy of the job,
        // run here on a thread of its own.
        std::function<void()> keptJob;
        std::thread runner;
        auto keepAndRun = [&](std::function<void()> job) {
            keptJob = std::move(job);
            runner = std::thread([&keptJob] { keptJob(); });
        };
        auto held = std::make_shared<int>(1);
        std::weak_ptr<int> watch = held;
        // The only shared_ptr moves into the closure, so the weak_ptr expires exactly when the
        // closure's captures are destroyed.
        auto work = [held = std::move(held), throws] {
            if (throws)
                throw base::Error("read_failed", "The file could not be read.");
            return *held;
        };
        bool releasedAtResume = false;
        // The await sits in a try block so that the returning and the throwing case both reach the
        // check, which is the first thing done after resuming.
        auto outcome = observe([](auto awaited, std::weak_ptr<int> captured, bool& released) -> QCoro::Task<void> {
            try {
                co_await std::move(awaited);
            } catch (const base::Error&) {
            }
            released = captured.expired();
        }(detail::dispatch(std::move(work), {}, keepAndRun), watch, releasedAtResume));

        ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
        // The await can resume while the job is still returning on the runner, so keptJob is read
        // only after the join.
        runner.join();
        EXPECT_TRUE(releasedAtResume) << throws;
        // A job that is still held proves that the captures were released by themselves and not
        // because the whole job was dropped.
        EXPECT_TRUE(keptJob) << "the runner still holds its job";
    }
}

TEST(OnPool, CancellingEndsTheAwaitWhileTheWorkStillRunsAndDropsItsResult) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> started;
    std::atomic<bool> workSawCancellation{false};
    base::CancellationSource source;
    int applied = 0;
    auto outcome = observe([](std::shared_future<void> gate, std::promise<void>& began, std::atomic<bool>& sawCancel,
                              base::CancellationToken token, int& sink) -> QCoro::Task<void> {
        // Named first: the closure owns a copy of the gate (see Hops.h on closures in co_await).
        auto work = [gate, &began, &sawCancel](const base::CancellationToken& workToken) {
            // Reports that the work is running, then blocks on the gate, so the cancellation is
            // certain to arrive in the middle of it.
            began.set_value();
            gate.wait();
            sawCancel = workToken.isCancelled();
            return 5;
        };
        const int result = co_await onPool(std::move(work), token);
        sink = result;
    }(released, started, workSawCancellation, source.token(), applied));

    // Blocking this thread is fine here: the work runs on a worker and needs no turn of this event
    // loop to start.
    started.get_future().wait();
    source.cancel();
    // The await ends while the work is still blocked.
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    EXPECT_TRUE(outcome->cancelled());

    // The work holds references to locals of this test, so it is let go and waited for before they
    // are read or destroyed. The loop turns that follow give its result of 5 a chance to reach the
    // sink, which must stay 0.
    release.set_value();
    QThreadPool::globalInstance()->waitForDone();
    spinRounds();
    EXPECT_TRUE(workSawCancellation) << "the work is handed the same token";
    EXPECT_EQ(applied, 0);
}

TEST(RunOnSerialQueue, RunsOnTheQueueAfterEarlierWorkAndResumesOnTheMainThread) {
    base::SerialQueue queue("test.queue");
    std::promise<void> release;
    auto gate = release.get_future().share();
    // Needs no lock: the queue runs one piece of work at a time, and the test reads the vector
    // only after the await has ended.
    std::vector<int> order;
    // Earlier work, submitted directly, holds the queue until released.
    (void)queue.submit([gate, &order] {
        gate.wait();
        order.push_back(1);
    });
    bool ranOnQueue = false;
    Qt::HANDLE resumedOn = nullptr;
    auto outcome = observe([](base::SerialQueue& q, std::vector<int>& seen, bool& onQueue,
                              Qt::HANDLE& resumed) -> QCoro::Task<int> {
        const int value = co_await runOn(q, [&] {
            onQueue = q.isCurrent();
            seen.push_back(2);
            return 2;
        });
        resumed = QThread::currentThreadId();
        co_return value;
    }(queue, order, ranOnQueue, resumedOn));

    // The gate is still closed, so the awaited work is stuck behind the earlier work; an outcome
    // here would mean that it had jumped the queue.
    spinRounds();
    EXPECT_FALSE(outcome->done);
    release.set_value();
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    ASSERT_TRUE(outcome->succeeded());
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_TRUE(ranOnQueue);
    EXPECT_EQ(resumedOn, QThread::currentThreadId());
}

TEST(RunOnSerialQueue, WorkCancelledBeforeItStartsDoesNotRun) {
    base::SerialQueue queue("test.queue");
    std::promise<void> release;
    auto gate = release.get_future().share();
    (void)queue.submit([gate] { gate.wait(); });
    std::atomic<bool> ran{false};
    base::CancellationSource source;
    auto outcome = observe(runOn(queue, [&ran] { ran = true; }, source.token()));
    // The queue is still held by the gate, so the work has been submitted but cannot have started.
    // The await must end now, without waiting for the queue to get to it.
    source.cancel();
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    EXPECT_TRUE(outcome->cancelled());
    release.set_value();
    // Returns only after the work queued earlier has been dealt with; without it the check could
    // come before the queue had reached the cancelled work.
    queue.sync([] {});
    EXPECT_FALSE(ran);
}

namespace {

// The fields are plain, not atomic, because the actor is expected to run one submission at a time;
// the two flags record any breach of that.
struct Journal {
    std::vector<std::pair<int, int>> entries; // (submitting thread, its sequence number)
    int inside = 0;
    bool overlapped = false;
    bool offExecutor = false;
};

} // namespace

TEST(Actor, RunsSubmissionsInFifoOrderFromSeveralThreadsOneAtATime) {
    Actor<Journal> actor("test.actor");
    auto record = [&actor](int thread, int sequence) {
        actor.post([&actor, thread, sequence](Journal& journal) {
            // A submission running alone raises the counter from 0 to 1. If another were still
            // inside it would become 2 and set the flag, which the |= keeps set for good.
            journal.overlapped |= ++journal.inside != 1;
            journal.offExecutor |= !actor.isCurrent();
            journal.entries.emplace_back(thread, sequence);
            --journal.inside;
        });
    };

    // Concurrent submitters: each one's own order is kept.
    constexpr int threads = 4;
    constexpr int perThread = 250;
    std::vector<std::thread> submitters;
    for (int t = 0; t < threads; ++t)
        submitters.emplace_back([&record, t] {
            for (int i = 0; i < perThread; ++i)
                record(t, i);
        });
    // All concurrent submissions are in before the one-after-another phase starts, so its entries
    // must come last in the journal.
    for (auto& submitter : submitters)
        submitter.join();

    // Submitters one after another: the global order is the submission order.
    for (int t = 0; t < threads; ++t)
        std::thread([&record, t] { record(100 + t, 0); }).join();

    Qt::HANDLE resumedOn = nullptr;
    // The call queues behind the submissions already made, so its copy holds all of them.
    // Returning a copy lets the test read the journal on its own thread without touching the
    // actor's state.
    auto outcome = observe([](Actor<Journal>& a, Qt::HANDLE& resumed) -> QCoro::Task<Journal> {
        Journal copy = co_await a.call([](Journal& journal) { return journal; });
        resumed = QThread::currentThreadId();
        co_return copy;
    }(actor, resumedOn));
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    ASSERT_TRUE(outcome->succeeded());
    const Journal& journal = *outcome->value;
    EXPECT_EQ(resumedOn, QThread::currentThreadId());
    EXPECT_FALSE(journal.overlapped);
    EXPECT_FALSE(journal.offExecutor);

    // 4 threads with 250 entries each, plus one entry from each of the 4 later submitters, make
    // 1004.
    ASSERT_EQ(journal.entries.size(), std::size_t(threads * perThread + threads));
    // Holds the sequence number expected next from each thread. Entries of different threads may
    // interleave freely, but each thread's own numbers must run 0, 1, 2 and so on.
    std::vector<int> next(threads, 0);
    for (std::size_t i = 0; i < std::size_t(threads * perThread); ++i) {
        const auto [thread, sequence] = journal.entries[i];
        // Later submitters use ids from 100 up, so this shows that none of them slipped into the
        // first 1000 entries; it also keeps the index below within the vector.
        ASSERT_LT(thread, threads);
        EXPECT_EQ(sequence, next[thread]++) << "thread " << thread;
    }
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(journal.entries[threads * perThread + t].first, 100 + t);
}

TEST(PostToMain, RunsOnTheMainThreadUnlessTheGuardIsGone) {
    QObject kept;
    auto dropped = std::make_unique<QObject>();
    Qt::HANDLE ranOn = nullptr;
    bool droppedRan = false;
    std::thread worker([&] {
        postToMain(&kept, [&] { ranOn = QThread::currentThreadId(); });
        postToMain(dropped.get(), [&] { droppedRan = true; });
    });
    worker.join();
    EXPECT_EQ(ranOn, nullptr) << "posted work runs later, from the event loop";
    // The guard goes after the work was posted but before the loop has turned, so the work is
    // still waiting at that moment and must be discarded.
    dropped.reset();
    ASSERT_TRUE(spinUntil([&] { return ranOn != nullptr; }));
    EXPECT_EQ(ranOn, QThread::currentThreadId());
    // The kept work may have run first, so further turns give the dropped one its chance to show
    // up.
    spinRounds();
    EXPECT_FALSE(droppedRan);
}

// The driven coroutine's hops come back to its own thread, so it ends while the caller's thread is blocked
// and runs no event loop; its value or its error then reaches a coroutine of the caller's thread, at once.
TEST(DriveDetached, RunsItsHopsOnItsOwnThreadAndHandsTheOutcomeToALaterAwaiter) {
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "throws" : "returns");
        const Qt::HANDLE mainThread = QThread::currentThreadId();
        std::vector<Qt::HANDLE> resumedOn;
        std::promise<void> ended;
        auto outcome = driveDetached([&resumedOn, &ended, throws]() -> QCoro::Task<int> {
            int sum = 0;
            // The hops return 20 and 21, so the sum is 41 and the coroutine returns 42. Two hops
            // are needed to see that both resume on the same thread.
            for (int hop = 0; hop < 2; ++hop) {
                sum += co_await onPool([hop] { return hop + 20; });
                resumedOn.push_back(QThread::currentThreadId());
            }
            // Set before the throw or the return, so the test's wait ends in both cases.
            ended.set_value();
            if (throws)
                throw base::Error("read_failed", "The file could not be read.");
            co_return sum + 1;
        });
        // This thread blocks without turning its event loop, so a hop that resumed here could not
        // finish. The time limit turns that into a failure instead of a hang.
        ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "the hops waited for the caller's thread";
        ASSERT_EQ(resumedOn.size(), 2u);
        EXPECT_NE(resumedOn[0], mainThread);
        EXPECT_EQ(resumedOn[0], resumedOn[1]);

        // The promise is set before the coroutine has ended, so its outcome may not be there yet.
        // Polling until the detached workers are done makes sure that it is, which the immediate
        // take() below relies on.
        ASSERT_TRUE(spinUntil([&] { return base::waitForDetachedWorkers(std::chrono::milliseconds(0)); }));
        auto taken = observe(outcome.take());
        ASSERT_TRUE(taken->done) << "an outcome that is there is taken without a turn of the event loop";
        if (throws) {
            ASSERT_TRUE(taken->error);
            try {
                std::rethrow_exception(taken->error);
            } catch (const base::Error& error) {
                EXPECT_EQ(error.code(), "read_failed");
            }
        } else {
            ASSERT_TRUE(taken->succeeded());
            EXPECT_EQ(*taken->value, 42);
        }
    }
}
