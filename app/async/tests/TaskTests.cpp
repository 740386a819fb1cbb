/*
 * Drives TaskHandle and KeyedTasks through starting, replacing, cancelling and finishing
 * coroutines, all on the event loop of the test's own thread. Tests turn that loop with spinUntil,
 * or with spinRounds where nothing should happen, and read endings through observe. Time comes
 * from a FakeClock the test advances, and job results come from promises the test fulfils, so no
 * body waits for real time to pass. Bodies refer to locals of the test, so a test lets them end
 * before those locals go.
 */
#include "TestSupport.h"

#include "app/async/Awaits.h"
#include "app/async/FakeClock.h"
#include "app/async/KeyedTasks.h"
#include "app/async/TaskHandle.h"

#include <gtest/gtest.h>

#include <QPromise>
#include <QString>

#include <map>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using namespace kivo::async;
using kivo::async::testing::observe;
using kivo::async::testing::spinRounds;
using kivo::async::testing::spinUntil;

TEST(TaskHandle, StartsAfterTheStarterReturnsAndGivesTheBodysValue) {
    bool began = false;
    auto handle = TaskHandle<int>::start([&began](base::CancellationToken) -> QCoro::Task<int> {
        began = true;
        co_await yield();
        co_return 3;
    });
    // Nothing has turned the event loop since start(), so the body has had no chance to run yet.
    EXPECT_FALSE(began) << "the body must not run inside start()";
    EXPECT_FALSE(handle.isFinished());

    // Two waits on one task must both end with 3: the first to be resumed may not use the value
    // up.
    auto first = observe(handle.value());
    auto second = observe(handle.value());
    ASSERT_TRUE(spinUntil([&] { return first->done && second->done; }));
    EXPECT_TRUE(began);
    EXPECT_TRUE(handle.isFinished());
    EXPECT_EQ(*first->value, 3);
    EXPECT_EQ(*second->value, 3);

    // Awaiting a finished task gives its value at once.
    auto late = observe(handle.value());
    // The loop is not turned between observe() and this check, so it holds only if awaiting a
    // finished task does not suspend.
    EXPECT_TRUE(late->done);
    EXPECT_EQ(*late->value, 3);
}

TEST(TaskHandle, CancelReachesTheBodyThroughItsToken) {
    FakeClock clock;
    auto handle = TaskHandle<int>::start([&clock](base::CancellationToken token) -> QCoro::Task<int> {
        co_await sleep(clock, 60s, token);
        co_return 1;
    });
    // Waiting for the timer makes sure cancel() meets a body suspended in sleep, not one that has
    // yet to begin.
    ASSERT_TRUE(spinUntil([&] { return clock.pendingTimers() == 1; }));
    auto outcome = observe(handle.value());
    handle.cancel();
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    // The clock is not advanced, so the sleep cannot run out and cancellation is the one way this
    // task can end here.
    EXPECT_TRUE(outcome->cancelled());
    EXPECT_TRUE(handle.isCancelled());
    EXPECT_TRUE(handle.isFinished());
}

TEST(TaskHandle, DroppingOrOverwritingTheHandleCancelsTheTask) {
    FakeClock clock;
    std::vector<std::string> ends;
    auto body = [&clock, &ends](std::string name) {
        // The name is captured by value because the outer call's parameter is gone by the time the
        // body runs.
        return [&clock, &ends, name](base::CancellationToken token) -> QCoro::Task<void> {
            try {
                co_await sleep(clock, 60s, token);
                ends.push_back(name + " slept");
            } catch (const base::Cancelled&) {
                ends.push_back(name + " cancelled");
            }
        };
    };
    {
        auto dropped = TaskHandle<>::start(body("dropped"));
        // Lets the body reach its sleep: an end is recorded only from inside the try block, so the
        // cancellation has to find it there.
        spinRounds();
    }
    auto handle = TaskHandle<>::start(body("first"));
    spinRounds();
    // The right side runs first, so the second task is started before the assignment lets go of
    // the first.
    handle = TaskHandle<>::start(body("second"));
    ASSERT_TRUE(spinUntil([&] { return ends.size() == 2; }));
    // Just "second" is still asleep. Advancing by its full 60 s ends it through its timer, which
    // makes "second slept" the third entry.
    clock.advance(60s);
    ASSERT_TRUE(spinUntil([&] { return ends.size() == 3; }));
    EXPECT_EQ(ends, (std::vector<std::string>{"dropped cancelled", "first cancelled", "second slept"}));
}

TEST(TaskHandle, ValueRethrowsTheBodysErrorAndFinishedWaitsWhateverTheEnd) {
    auto handle = TaskHandle<int>::start([]() -> QCoro::Task<int> {
        co_await yield();
        throw base::Error("job_failed", "The job failed.");
    });
    auto value = observe(handle.value());
    // The same failure seen two ways: value() passes the body's error on, while finished() reports
    // the end alone and so succeeds.
    auto finished = observe(handle.finished());
    ASSERT_TRUE(spinUntil([&] { return value->done && finished->done; }));
    EXPECT_TRUE(finished->succeeded());
    ASSERT_TRUE(value->error);
    try {
        // An exception_ptr cannot be inspected directly, so it is thrown again. An error of
        // another type would miss the catch and fail the test.
        std::rethrow_exception(value->error);
    } catch (const base::Error& error) {
        EXPECT_EQ(error.code(), "job_failed");
    }
}

TEST(TaskHandle, AWaitOnTheTaskIsCancelledByItsOwnTokenNotTheTasks) {
    FakeClock clock;
    auto handle = TaskHandle<>::start([&clock](base::CancellationToken token) -> QCoro::Task<void> {
        co_await sleep(clock, 10s, token);
    });
    // This source governs the wait alone. The task has a token of its own, which handle.cancel()
    // would trigger.
    base::CancellationSource waiter;
    auto wait = observe(handle.finished(waiter.token()));
    waiter.cancel();
    ASSERT_TRUE(spinUntil([&] { return wait->done; }));
    EXPECT_TRUE(wait->cancelled());
    EXPECT_FALSE(handle.isCancelled());
    // The task ending after its 10 s shows that it was still running when the wait on it was
    // cancelled.
    clock.advance(10s);
    ASSERT_TRUE(spinUntil([&] { return handle.isFinished(); }));
}

namespace {

// Jobs whose results arrive when the test says so, each keyed by its run.
struct Jobs {
    std::map<int, QPromise<QString>> promises;
    std::vector<QString> applied;
    std::vector<int> cancelled;
    int started = 0;
    // Counts normal and cancelled ends alike, so a test can wait until it equals `started` before
    // `jobs` goes away.
    int ended = 0;

    // A job body that awaits its result cooperatively and applies it.
    auto cooperative(int run) {
        // The run's promise is made on first use, and its future is what links the body to
        // deliver(). Give each job its own run number, or two bodies would share one promise.
        promises[run].start();
        return [this, run, future = promises[run].future()](base::CancellationToken token) -> QCoro::Task<void> {
            ++started;
            try {
                // A cancelled wait throws before push_back is called, so `applied` holds delivered
                // results and nothing from cancelled runs.
                applied.push_back(co_await awaitFuture(future, token));
                ++ended;
            } catch (const base::Cancelled&) {
                cancelled.push_back(run);
                ++ended;
                // Thrown on so that the task itself ends as cancelled and not as a normal return.
                throw;
            }
        };
    }

    void deliver(int run, const QString& result) {
        // The result goes in before finish(), because a finished promise takes no more results.
        promises[run].addResult(result);
        promises[run].finish();
    }
};

} // namespace

TEST(KeyedTasks, ReplacingCancelsTheOldTaskAndDropsItsLateResult) {
    Jobs jobs;
    KeyedTasks<QString> tasks;
    ASSERT_TRUE(tasks.start(QStringLiteral("project"), jobs.cooperative(1), IfRunning::Replace));
    ASSERT_TRUE(spinUntil([&] { return jobs.started == 1; }));

    ASSERT_TRUE(tasks.start(QStringLiteral("project"), jobs.cooperative(2), IfRunning::Replace));
    ASSERT_TRUE(spinUntil([&] { return jobs.started == 2 && jobs.cancelled.size() == 1; }));
    EXPECT_EQ(jobs.cancelled, std::vector<int>{1});

    // The replaced task's result arrives late: it is dropped, and its end leaves the successor in place.
    jobs.deliver(1, QStringLiteral("stale"));
    spinRounds();
    EXPECT_TRUE(jobs.applied.empty());
    EXPECT_TRUE(tasks.contains(QStringLiteral("project")));

    jobs.deliver(2, QStringLiteral("fresh"));
    auto end = observe(tasks.finished(QStringLiteral("project")));
    ASSERT_TRUE(spinUntil([&] { return end->done; }));
    EXPECT_EQ(jobs.applied, std::vector<QString>{QStringLiteral("fresh")});
    EXPECT_FALSE(tasks.contains(QStringLiteral("project"))) << "an ended task leaves the set";
}

TEST(KeyedTasks, RefusingKeepsTheRunningTaskUntilItEnds) {
    Jobs jobs;
    KeyedTasks<int> tasks;
    ASSERT_TRUE(tasks.start(7, jobs.cooperative(1), IfRunning::Refuse));
    // The body for run 2 is built but must not be started, so `started` stays at 2, for runs 1 and
    // 3.
    EXPECT_FALSE(tasks.start(7, jobs.cooperative(2), IfRunning::Refuse));
    EXPECT_TRUE(tasks.start(8, jobs.cooperative(3), IfRunning::Refuse)) << "other keys are independent";
    ASSERT_TRUE(spinUntil([&] { return jobs.started == 2; }));
    spinRounds();
    EXPECT_EQ(jobs.started, 2) << "a refused body never runs";
    EXPECT_TRUE(jobs.cancelled.empty());

    jobs.deliver(1, QStringLiteral("one"));
    // Waits for the key itself to come free, since a refusing start() depends on that and not on
    // the result being applied.
    ASSERT_TRUE(spinUntil([&] { return !tasks.contains(7); }));
    EXPECT_TRUE(tasks.start(7, jobs.cooperative(4), IfRunning::Refuse));

    // Bodies refer to `jobs`: let every one wind down before it goes.
    tasks.cancelAll();
    // The three are runs 1, 3 and 4. Run 4 is cancelled before the loop turns again, so this wait
    // also needs a body cancelled that early to start and to end at its await.
    ASSERT_TRUE(spinUntil([&] { return jobs.started == 3 && jobs.ended == 3; }));
}

TEST(KeyedTasks, CancelByKeyCancelAllAndDestructionCancel) {
    Jobs jobs;
    {
        KeyedTasks<int> tasks;
        for (int key = 1; key <= 4; ++key)
            tasks.start(key, jobs.cooperative(key), IfRunning::Refuse);
        ASSERT_TRUE(spinUntil([&] { return jobs.started == 4; }));

        EXPECT_TRUE(tasks.cancel(1));
        // The key is free as soon as cancel() returns, though the body records its cancellation
        // later, once the loop turns.
        EXPECT_FALSE(tasks.cancel(1)) << "nothing runs under the key any more";
        EXPECT_FALSE(tasks.contains(1));
        ASSERT_TRUE(spinUntil([&] { return jobs.cancelled.size() == 1; }));
        EXPECT_EQ(jobs.cancelled, std::vector<int>{1});

        tasks.cancelAll();
        EXPECT_EQ(tasks.size(), 0u);
        // Four in total: run 1 from cancel(1), and runs 2, 3 and 4 from cancelAll().
        ASSERT_TRUE(spinUntil([&] { return jobs.cancelled.size() == 4; }));

        tasks.start(5, jobs.cooperative(5), IfRunning::Refuse);
        ASSERT_TRUE(spinUntil([&] { return jobs.started == 5; }));
    }
    // `jobs` is declared outside the block because body 5 still writes to it after the set is
    // destroyed.
    ASSERT_TRUE(spinUntil([&] { return jobs.cancelled.size() == 5; }));
    for (int run = 1; run <= 5; ++run)
        jobs.deliver(run, QStringLiteral("late"));
    spinRounds();
    EXPECT_TRUE(jobs.applied.empty());
}
