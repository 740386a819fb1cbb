/*
 * Runs jobs through a serial queue and checks their order, their thread, the results handed back,
 * and what becomes of queued work when the queue goes away. The tests on detached workers share
 * one scheme: a promise holds a job open, waitForDetachedWorkers with 0ms must then fail, and
 * after the release the same call with a long limit must succeed. That call names no queue, so
 * these tests end by waiting until nothing is left to run on into the next one.
 */
#include "base/SerialQueue.h"

#include "base/DetachedWorkers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

using base::SerialQueue;

TEST(SerialQueue, RunsWorkInSubmissionOrderOnOneThread) {
    SerialQueue queue("order");
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::vector<std::future<void>> done;
    for (int i = 0; i < 200; ++i)
        done.push_back(queue.submit([&, i] {
            // No lock is needed: the jobs run one after another on one thread, and the test reads
            // the vectors only after get has returned for each future. i is copied because the
            // loop variable may have moved on by the time the job runs.
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
        }));
    for (auto& f : done)
        f.get();
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(order[i], i);
    for (auto id : threads)
        EXPECT_EQ(id, threads.front());
    // Without this check, a submit that ran its job inline would pass the comparisons above.
    EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST(SerialQueue, FutureCarriesResultAndException) {
    SerialQueue queue;
    EXPECT_EQ(queue.submit([] { return 42; }).get(), 42);
    auto failing = queue.submit([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_THROW(failing.get(), std::runtime_error);
    EXPECT_EQ(queue.submit([] { return 7; }).get(), 7) << "the queue keeps running after a throwing job";
}

TEST(SerialQueue, IsCurrentOnlyOnWorkerAndSyncRunsInlineThere) {
    SerialQueue queue;
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_TRUE(queue.submit([&] { return queue.isCurrent(); }).get());
    // A nested sync on the queue itself must not wait for itself.
    EXPECT_EQ(queue.sync([&] { return queue.sync([] { return 5; }); }), 5);
}

TEST(SerialQueue, DestructionRunsQueuedWork) {
    std::atomic<int> ran{0};
    {
        SerialQueue queue;
        // Keeps the worker busy, so the ten jobs below are normally still queued when the block
        // ends and the destructor starts.
        queue.submit([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
        for (int i = 0; i < 10; ++i)
            queue.submit([&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 10);
}

TEST(SerialQueue, LastReferenceDroppedOnOwnThreadDoesNotDeadlock) {
    auto queue = std::make_shared<SerialQueue>("self-owned");
    std::promise<void> released;
    auto releasedFuture = released.get_future();
    std::weak_ptr<SerialQueue> weak = queue;
    // The job holds the only remaining reference and drops it on the worker.
    queue->submit([owner = queue, &released]() mutable {
        owner.reset();
        released.set_value();
    });
    queue.reset();
    // set_value comes after owner.reset() in the job, so a reset that hung on its own worker would
    // show here as a timeout.
    ASSERT_EQ(releasedFuture.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    for (int i = 0; i < 100 && !weak.expired(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(weak.expired());
}

TEST(SerialQueue, ADetachedWorkerIsWaitedForUntilItsLastJobHasRun) {
    using namespace std::chrono_literals;
    auto queue = std::make_shared<SerialQueue>("detached");
    std::promise<void> handOver;
    std::shared_future<void> handedOver = handOver.get_future().share();
    std::promise<void> dropped;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> lastJobRan{false};
    queue->submit([owner = queue, handedOver, &dropped, released]() mutable {
        // Waits until the test has dropped its own reference, so that owner is certainly the last
        // one when it is reset.
        handedOver.wait();
        owner.reset(); // the last reference: the worker detaches
        dropped.set_value();
        released.wait();
    });
    queue->submit([&] { lastJobRan = true; });
    queue.reset();
    handOver.set_value();
    // The check below needs the last reference to be gone already; released still holds the job
    // open.
    dropped.get_future().wait();

    EXPECT_FALSE(base::waitForDetachedWorkers(0ms)) << "the detached worker is still busy";
    release.set_value();
    EXPECT_TRUE(base::waitForDetachedWorkers(60s));
    EXPECT_TRUE(lastJobRan.load()) << "work queued before the drop runs before the worker counts as ended";
}

TEST(SerialQueue, ARetiredQueueCountsAsRunningUntilItsLastJobAndWorkerHaveEnded) {
    using namespace std::chrono_literals;
    auto queue = std::make_shared<SerialQueue>("retired");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> lastRan{false};
    // Blocks the worker, so the callback passed to retireQueue cannot have run at the first check.
    queue->submit([released] { released.wait(); });
    base::retireQueue(std::move(queue), [&] { lastRan = true; });

    EXPECT_FALSE(base::waitForDetachedWorkers(0ms)) << "the retirement counts before its job has run";
    release.set_value();
    EXPECT_TRUE(base::waitForDetachedWorkers(60s));
    EXPECT_TRUE(lastRan.load());
}

TEST(DetachedWorkers, WorkWithAResultHandsItOnAndCountsAsDetachedUntilItEnds) {
    using namespace std::chrono_literals;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Move-only state, as a media stream the work owns.
    auto held = std::make_unique<int>(42);
    auto result = base::runDetachedForResult([held = std::move(held), released] {
        released.wait();
        return *held;
    });
    EXPECT_FALSE(base::waitForDetachedWorkers(0ms)) << "the work is still running";
    release.set_value();
    EXPECT_EQ(result.get(), 42);
    // get can return before the worker itself has ended, so that end is waited for separately.
    EXPECT_TRUE(base::waitForDetachedWorkers(60s));

    auto failed = base::runDetachedForResult([]() -> int { throw std::runtime_error("no result"); });
    EXPECT_THROW(failed.get(), std::runtime_error);
    auto nothing = base::runDetachedForResult([] {});
    EXPECT_NO_THROW(nothing.get());
    EXPECT_TRUE(base::waitForDetachedWorkers(60s));
}

TEST(DetachedWorkers, DroppingTheFutureNeverWaitsForTheWork) {
    using namespace std::chrono_literals;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> ended;
    // Taken before the promise is moved. The shared state moves along with it, so end still sees
    // the set_value made in the work.
    auto end = ended.get_future();
    // std::async's future would block here until the work returned, which waits for the release below.
    (void)base::runDetachedForResult([released, ended = std::make_shared<std::promise<void>>(std::move(ended))] {
        released.wait();
        // The lambda is not mutable, so a promise captured by value would be const and set_value
        // could not be called on it; the shared_ptr leads to a non-const one.
        ended->set_value();
        return 1;
    });
    release.set_value();
    end.wait();
    EXPECT_TRUE(base::waitForDetachedWorkers(60s));
}
