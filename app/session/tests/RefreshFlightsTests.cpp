/*
 * Checks that concurrent refreshes under one key share a single run of the operation, and that the
 * key is free again once that run ends. Each test starts its calls through `observe`, spins until
 * the fake clock holds the expected number of timers, advances the clock, and spins again until
 * the outcomes are in. The order matters: the clock may move only after the sleeps are registered,
 * or they would start after the advance and keep waiting. The `runs` counter, shared by a test's
 * operations, tells a joined flight from a second one.
 */
#include "TestSupport.h"

#include "app/async/Awaits.h"
#include "app/async/FakeClock.h"
#include "app/session/LumoraRefreshFlights.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace kivo::session;
using kivo::async::FakeClock;
using kivo::async::TaskHandle;
using kivo::async::testing::observe;
using kivo::async::testing::spinUntil;

namespace {

// An operation that waits on the fake clock, then gives `value` (or throws when it is negative), counting
// its runs.
struct Scripted {
    FakeClock& clock;
    int& runs;
    int value;

    LumoraRefreshFlights<int>::Operation operation() const {
        // Captures pointers and a copy of the value, so nothing refers back to the temporary
        // `Scripted` the tests build it from. The clock and the counter must outlive the flight.
        return [clock = &clock, runs = &runs, value = value]() -> QCoro::Task<int> {
            // Counted before the first suspension, so a run that later throws counts too.
            ++*runs;
            co_await kivo::async::sleep(*clock, 10s);
            if (value < 0)
                throw std::runtime_error("refresh failed");
            co_return value;
        };
    }
};

// Needs a non-null pointer, since rethrowing a null one is undefined. An exception not derived
// from std::exception passes through to the caller.
std::string errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

} // namespace

TEST(RefreshFlights, CallersOfOneKeyShareOneFlightAndItsOutcome) {
    for (const int value : {5, -1}) {
        SCOPED_TRACE(value);
        FakeClock clock;
        int runs = 0;
        LumoraRefreshFlights<int> flights;
        auto first = observe(flights.run("user:A", Scripted{clock, runs, value}.operation()));
        EXPECT_TRUE(flights.contains("user:A"));
        // This operation would give 99, so a 5 or the first call's error in `second` shows that it
        // joined the flight and its own operation was not used.
        auto second = observe(flights.run("user:A", Scripted{clock, runs, 99}.operation()));
        ASSERT_TRUE(spinUntil([&] { return clock.pendingTimers() == 1; }));
        clock.advance(10s);
        ASSERT_TRUE(spinUntil([&] { return first->done && second->done; }));
        EXPECT_EQ(runs, 1);
        if (value >= 0) {
            EXPECT_EQ(first->value, 5);
            EXPECT_EQ(second->value, 5);
        } else {
            EXPECT_EQ(errorText(first->error), "refresh failed");
            EXPECT_EQ(errorText(second->error), "refresh failed");
        }
        // The key must be released after a failure as well as after a value.
        EXPECT_FALSE(flights.contains("user:A"));
        EXPECT_EQ(flights.size(), 0);
    }
}

TEST(RefreshFlights, DifferentKeysRunConcurrently) {
    FakeClock clock;
    int runs = 0;
    LumoraRefreshFlights<int> flights;
    auto a = observe(flights.run("user:A", Scripted{clock, runs, 1}.operation()));
    auto b = observe(flights.run("user:B", Scripted{clock, runs, 2}.operation()));
    // Both are waiting on the clock at once.
    ASSERT_TRUE(spinUntil([&] { return clock.pendingTimers() == 2; }));
    clock.advance(10s);
    ASSERT_TRUE(spinUntil([&] { return a->done && b->done; }));
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(a->value, 1);
    EXPECT_EQ(b->value, 2);
}

TEST(RefreshFlights, AFinishedFlightIsNotReusedByTheNextCall) {
    for (const int value : {5, -1}) {
        SCOPED_TRACE(value);
        FakeClock clock;
        int runs = 0;
        LumoraRefreshFlights<int> flights;
        auto first = observe(flights.run("user:A", Scripted{clock, runs, value}.operation()));
        ASSERT_TRUE(spinUntil([&] { return clock.pendingTimers() == 1; }));
        clock.advance(10s);
        ASSERT_TRUE(spinUntil([&] { return first->done; }));
        auto next = observe(flights.run("user:A", Scripted{clock, runs, 6}.operation()));
        // The first timer has already fired, so a count of 1 here can only come from a new run.
        ASSERT_TRUE(spinUntil([&] { return clock.pendingTimers() == 1; }));
        clock.advance(10s);
        ASSERT_TRUE(spinUntil([&] { return next->done; }));
        EXPECT_EQ(runs, 2);
        EXPECT_EQ(next->value, 6);
    }
}

TEST(RefreshFlights, ACancelledWaiterStillGetsTheValueAndTheFlightRunsOn) {
    FakeClock clock;
    int runs = 0;
    LumoraRefreshFlights<int> flights;
    auto starter = TaskHandle<int>::start(
        [&]() -> QCoro::Task<int> { co_return co_await flights.run("user:A", Scripted{clock, runs, 5}.operation()); });
    auto waiter = TaskHandle<int>::start(
        [&]() -> QCoro::Task<int> { co_return co_await flights.run("user:A", Scripted{clock, runs, 9}.operation()); });
    auto starterOutcome = observe(starter.value());
    auto waiterOutcome = observe(waiter.value());
    ASSERT_TRUE(spinUntil([&] { return clock.pendingTimers() == 1; }));
    // Both callers are cancelled while the operation still sleeps, so the flight has to go on
    // without depending on either task.
    starter.cancel();
    waiter.cancel();
    clock.advance(10s);
    ASSERT_TRUE(spinUntil([&] { return starterOutcome->done && waiterOutcome->done; }));
    EXPECT_EQ(starterOutcome->value, 5);
    EXPECT_EQ(waiterOutcome->value, 5);
    EXPECT_EQ(runs, 1);
}

TEST(RefreshFlights, TheCoordinatorRunsOneVoidFlightPerKey) {
    FakeClock clock;
    int runs = 0;
    LumoraRefreshCoordinator coordinator;
    auto operation = [&]() -> QCoro::Task<void> {
        ++runs;
        co_await kivo::async::sleep(clock, 1s);
    };
    auto first = observe(coordinator.run("k", operation));
    auto second = observe(coordinator.run("k", operation));
    ASSERT_TRUE(spinUntil([&] { return clock.pendingTimers() == 1; }));
    clock.advance(1s);
    ASSERT_TRUE(spinUntil([&] { return first->done && second->done; }));
    EXPECT_TRUE(first->succeeded());
    EXPECT_TRUE(second->succeeded());
    EXPECT_EQ(runs, 1);
    // Compares addresses: two calls must give the same object, not equal ones.
    EXPECT_EQ(&LumoraRefreshCoordinator::shared(), &LumoraRefreshCoordinator::shared());
}
