/*
 * Checks the guards that keep a coroutine from applying its result after the world around it has
 * changed. A Generation ticket, captured before an await and checked after it, rejects results
 * from an earlier owner; guarded() ends a coroutine whose QObject was destroyed meanwhile. In both
 * cases the coroutine ends as cancelled, and the statements after the guard do not run.
 */
#include "TestSupport.h"

#include "app/async/Awaits.h"
#include "app/async/FakeClock.h"
#include "app/async/Guards.h"
#include "app/async/TaskHandle.h"

#include <gtest/gtest.h>

#include <QPromise>
#include <QStringList>

#include <memory>

using namespace std::chrono_literals;
using namespace kivo::async;
using kivo::async::testing::observe;
using kivo::async::testing::spinRounds;
using kivo::async::testing::spinUntil;

namespace {

// A list that belongs to the signed-in owner; reads started for an earlier owner must never land.
class Catalog {
public:
    // Advancing the epoch makes the tickets of loads still in flight stale, and clearing the list
    // removes what the previous owner had loaded.
    void switchOwner(const QString& owner) {
        ownerEpoch_.advance();
        owner_ = owner;
        items.clear();
    }

    QCoro::Task<void> load(QFuture<QStringList> read) {
        // Must come before the await: a ticket captured afterwards would belong to the new owner,
        // and a stale read would pass the check.
        const auto ticket = ownerEpoch_.capture();
        const QStringList loaded = co_await awaitFuture(read);
        // Throws base::Cancelled for a stale ticket, so the assignment below is not reached.
        ticket.check();
        items = loaded;
    }

    QStringList items;

private:
    Generation ownerEpoch_;
    QString owner_;
};

struct DeliveryOrder {
    const char* name;
    bool staleFirst;
};

class GenerationGuard : public ::testing::TestWithParam<DeliveryOrder> {};

} // namespace

TEST_P(GenerationGuard, RejectsAResultThatAnOwnerSwitchMadeStale) {
    Catalog catalog;
    QPromise<QStringList> annaRead;
    QPromise<QStringList> benRead;
    annaRead.start();
    benRead.start();

    catalog.switchOwner(QStringLiteral("anna"));
    auto annaLoad = observe(catalog.load(annaRead.future()));
    catalog.switchOwner(QStringLiteral("ben"));
    auto benLoad = observe(catalog.load(benRead.future()));

    // An ASSERT failing in here returns only from the lambda, not from the test; the checks after
    // each call still run.
    auto deliver = [&](QPromise<QStringList>& promise, const QStringList& items, auto& load) {
        promise.addResult(items);
        promise.finish();
        ASSERT_TRUE(spinUntil([&] { return load->done; }));
    };
    // Either order must end with the second owner's list. Stale first, the list must stay empty in
    // between; stale last, the late result must not overwrite the fresh one.
    if (GetParam().staleFirst) {
        deliver(annaRead, {QStringLiteral("anna's video")}, annaLoad);
        EXPECT_TRUE(catalog.items.isEmpty()) << "a stale result must not show even for a moment";
        deliver(benRead, {QStringLiteral("ben's video")}, benLoad);
    } else {
        deliver(benRead, {QStringLiteral("ben's video")}, benLoad);
        deliver(annaRead, {QStringLiteral("anna's video")}, annaLoad);
    }
    EXPECT_TRUE(annaLoad->cancelled());
    EXPECT_TRUE(benLoad->succeeded());
    EXPECT_EQ(catalog.items, QStringList{QStringLiteral("ben's video")});
}

// The name becomes part of the test's name, where gtest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Orders, GenerationGuard,
                         ::testing::Values(DeliveryOrder{"StaleResultFirst", true},
                                           DeliveryOrder{"StaleResultLast", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Generation, TicketsOutlivingTheirGenerationAreStale) {
    auto generation = std::make_unique<Generation>();
    const auto ticket = generation->capture();
    EXPECT_TRUE(ticket.isCurrent());
    EXPECT_NO_THROW(ticket.check());
    // A ticket has to stay usable after its Generation is destroyed, and then counts as stale.
    generation.reset();
    EXPECT_FALSE(ticket.isCurrent());
    EXPECT_THROW(ticket.check(), base::Cancelled);
}

namespace {

// An object whose coroutines must never run on into it once it is destroyed.
class Refresher : public QObject {
public:
    explicit Refresher(int& applied) : applied_(applied) {}

    // Awaits something that knows nothing of this object or of cancellation.
    QCoro::Task<void> refresh(QFuture<int> read) {
        // If the owner is gone when the read ends, this throws, so the member accesses below do
        // not touch a destroyed object.
        const int fresh = co_await guarded(this, awaitFuture(read));
        value = fresh;
        ++applied_;
    }

    // Keeps its own task: destroying the object cancels it.
    void startPolling(FakeClock& clock) {
        polling_ = TaskHandle<>::start([this, &clock](base::CancellationToken token) -> QCoro::Task<void> {
            for (;;) {
                // The token and the guard do different jobs: the token wakes the sleep when the
                // task is cancelled, and the guard keeps the loop from touching members, since the
                // resumption comes from the event loop after the object has gone.
                co_await guarded(this, sleep(clock, 5s, token));
                ++value;
                ++applied_;
            }
        });
    }

    int value = 0;

private:
    // Refers to a counter outside the object, so a test can still read it after the object is
    // destroyed.
    int& applied_;
    TaskHandle<> polling_;
};

} // namespace

TEST(WeakOwner, AnOwnerDestroyedDuringAnAwaitIsNotResumedInto) {
    int applied = 0;
    QPromise<int> deadRead;
    QPromise<int> liveRead;
    deadRead.start();
    liveRead.start();
    auto dead = std::make_unique<Refresher>(applied);
    Refresher live(applied);
    auto deadRefresh = observe(dead->refresh(deadRead.future()));
    auto liveRefresh = observe(live.refresh(liveRead.future()));

    dead.reset();
    // Both reads deliver the same value after one owner has gone, so a counter of 2 would mean
    // that the dead owner's coroutine had run on.
    for (auto* promise : {&deadRead, &liveRead}) {
        promise->addResult(11);
        promise->finish();
    }
    ASSERT_TRUE(spinUntil([&] { return deadRefresh->done && liveRefresh->done; }));
    EXPECT_TRUE(deadRefresh->cancelled());
    EXPECT_TRUE(liveRefresh->succeeded());
    EXPECT_EQ(live.value, 11);
    EXPECT_EQ(applied, 1) << "only the living owner's coroutine went on";
}

TEST(WeakOwner, DestroyingTheOwnerCancelsItsTasksWhichEndWithoutTouchingIt) {
    FakeClock clock;
    int applied = 0;
    auto refresher = std::make_unique<Refresher>(applied);
    refresher->startPolling(clock);
    ASSERT_TRUE(spinUntil([&] { return clock.pendingTimers() == 1; }));
    clock.advance(5s);
    // Waiting for the new timer as well makes sure that the loop has finished its first round and
    // is suspended in the second sleep when the object is destroyed.
    ASSERT_TRUE(spinUntil([&] { return applied == 1 && clock.pendingTimers() == 1; }));

    refresher.reset();
    // The sleep wakes without the clock moving, and the loop ends there.
    ASSERT_TRUE(spinUntil([&] { return clock.pendingTimers() == 0; }));
    // Goes well past the next 5 s deadline; a loop still alive would raise the counter to 2.
    clock.advance(60s);
    spinRounds();
    EXPECT_EQ(applied, 1);
}
