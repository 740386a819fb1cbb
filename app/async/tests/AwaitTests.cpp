/*
 * Checks how sleep, yield, awaitFuture and waitForSignal end: with which value or error, on which
 * thread, and with no timer left behind. Each test starts a coroutine through observe(), triggers
 * a wake, then turns the event loop with spinUntil(), because a wake posts the resumption instead
 * of running it. Timeouts use a FakeClock, so seconds pass only through advance().
 */
#include "TestSupport.h"

#include "app/async/Awaits.h"
#include "app/async/FakeClock.h"

#include <gtest/gtest.h>

#include <QPromise>
#include <QThread>

#include <memory>
#include <thread>

using namespace std::chrono_literals;
using namespace kivo::async;
using kivo::async::testing::observe;
using kivo::async::testing::spinRounds;
using kivo::async::testing::spinUntil;

namespace {

// One signal carries arguments and one does not, so that both forms of waitForSignal's result are
// covered. As the class is declared in a source file, its moc output has to be included at the end
// of this file.
class Emitter : public QObject {
    Q_OBJECT
signals:
    void ping(int number, const QString& text);
    void bare();
};

} // namespace

TEST(Sleep, EndsWhenTheFakeClockReachesTheDeadlineAndNotBefore) {
    FakeClock clock;
    auto outcome = observe(sleep(clock, 60s));
    ASSERT_EQ(clock.pendingTimers(), 1u);

    clock.advance(59s);
    // Gives a wrongly early resumption the chance to run; without these turns the check below
    // would pass even if the timer had fired.
    spinRounds();
    EXPECT_FALSE(outcome->done);

    clock.advance(1s);
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    EXPECT_TRUE(outcome->succeeded());
}

TEST(Sleep, CancelledMidwayEndsPromptlyWithCancelled) {
    FakeClock clock;
    base::CancellationSource source;
    auto outcome = observe(sleep(clock, 60s, source.token()));
    clock.advance(30s);
    spinRounds();
    ASSERT_FALSE(outcome->done);

    source.cancel();
    // No further time passes: only the event loop turns.
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    EXPECT_TRUE(outcome->cancelled());
    EXPECT_EQ(clock.pendingTimers(), 0u) << "the cancelled sleep must drop its timer";

    // The timer's deadline passing later changes nothing.
    clock.advance(60s);
    spinRounds();
    EXPECT_TRUE(outcome->cancelled());
}

// With a cancelled token the shared await frame reports ready at once, so nothing is armed or
// scheduled, and settle() throws although no wake was recorded. The zero-length sleep shows that
// cancellation also beats a wait that has nothing to wait for.
TEST(Sleep, AlreadyCancelledTokenThrowsWithoutWaitingEvenForZero) {
    FakeClock clock;
    base::CancellationSource source;
    source.cancel();
    auto longSleep = observe(sleep(clock, 5s, source.token()));
    auto zeroSleep = observe(sleep(clock, 0s, source.token()));
    // Both end synchronously, before any event loop round.
    EXPECT_TRUE(longSleep->cancelled());
    EXPECT_TRUE(zeroSleep->cancelled());
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(Sleep, RealClockSleepOfAFewMillisecondsEnds) {
    auto outcome = observe(sleep(Clock::steady(), 2ms));
    // Taken after the sleep has begun, so the measured span can be a little shorter than 2 ms; the
    // 1 ms bound leaves room for that.
    const auto started = Clock::steady().now();
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    EXPECT_TRUE(outcome->succeeded());
    EXPECT_GE(Clock::steady().now() - started, 1ms);
}

TEST(Yield, ResumesOnTheNextLoopTurn) {
    auto outcome = observe(yield());
    EXPECT_FALSE(outcome->done) << "a yield must not complete inside the call";
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    EXPECT_TRUE(outcome->succeeded());
}

TEST(AwaitFuture, GivesTheResultOnTheAwaitingThread) {
    QPromise<int> promise;
    promise.start();
    Qt::HANDLE resumedOn = nullptr;
    // The closure captures nothing and takes its state as parameters: parameters live in the
    // coroutine frame, while the closure itself is a temporary that is gone after this statement,
    // long before the coroutine resumes.
    auto outcome = observe([](QFuture<int> future, Qt::HANDLE& thread) -> QCoro::Task<int> {
        const int value = co_await awaitFuture(future);
        thread = QThread::currentThreadId();
        co_return value;
    }(promise.future(), resumedOn));

    // The result is set and the producer has ended before this thread turns its loop, so the
    // coroutine can only go on from the spin below.
    std::thread producer([&] {
        promise.addResult(42);
        promise.finish();
    });
    producer.join();
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    ASSERT_TRUE(outcome->succeeded());
    EXPECT_EQ(*outcome->value, 42);
    EXPECT_EQ(resumedOn, QThread::currentThreadId());
}

TEST(AwaitFuture, RethrowsTheStoredErrorAsItsOwnType) {
    QPromise<int> promise;
    promise.start();
    auto outcome = observe(awaitFuture(promise.future()));
    promise.setException(std::make_exception_ptr(base::Error("disk_full", "The disk is full.")));
    promise.finish();
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    ASSERT_TRUE(outcome->error);
    // Rethrowing lets the catch clauses tell the type apart; an exception that matches neither
    // would leave the test body and fail the test as well.
    try {
        std::rethrow_exception(outcome->error);
    } catch (const base::Cancelled&) {
        FAIL() << "an error must not turn into a cancellation";
    } catch (const base::Error& error) {
        EXPECT_EQ(error.code(), "disk_full");
    }
}

TEST(AwaitFuture, AFutureThatEndsWithoutAResultIsACancellation) {
    auto promise = std::make_unique<QPromise<int>>();
    promise->start();
    auto outcome = observe(awaitFuture(promise->future()));
    promise.reset(); // a dropped promise cancels and finishes its future
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    EXPECT_TRUE(outcome->cancelled());
}

TEST(AwaitFuture, CancellingEndsTheAwaitAtOnceAndDropsTheLateResult) {
    QPromise<int> promise;
    promise.start();
    base::CancellationSource source;
    int applied = 0;
    // The sink is written only if the await returns a value, so it keeps its 0 when the await
    // throws.
    auto outcome = observe([](QFuture<int> future, base::CancellationToken token, int& sink) -> QCoro::Task<void> {
        sink = co_await awaitFuture(future, token);
    }(promise.future(), source.token(), applied));

    source.cancel();
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    EXPECT_TRUE(outcome->cancelled());
    EXPECT_FALSE(promise.future().isCanceled()) << "the future may be shared; the await must not cancel it";

    // The promise is still running, so this late result is really stored. The extra loop turns
    // would let it reach the sink, which would then hold 7.
    promise.addResult(7);
    promise.finish();
    spinRounds();
    EXPECT_EQ(applied, 0);
}

TEST(WaitForSignal, GivesTheArgumentsOfTheFirstEmission) {
    FakeClock clock;
    Emitter emitter;
    auto outcome = observe(waitForSignal(&emitter, &Emitter::ping, 5s, clock));
    emit emitter.ping(1, QStringLiteral("one"));
    // Emitted before the loop turns, while the coroutine is still suspended: the arguments must be
    // those kept at the first emission, not those current at the resumption.
    emit emitter.ping(2, QStringLiteral("two"));
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    ASSERT_TRUE(outcome->succeeded());
    ASSERT_TRUE(outcome->value->has_value());
    // Two layers are unwrapped here: the outcome's value, present because the coroutine returned,
    // and the optional inside it, which is empty when no signal came.
    EXPECT_EQ(std::get<0>(**outcome->value), 1);
    EXPECT_EQ(std::get<1>(**outcome->value), QStringLiteral("one"));
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(WaitForSignal, EndsEmptyWhenTheTimeoutPassesOrTheSenderGoes) {
    FakeClock clock;
    Emitter timedOutEmitter;
    auto timedOut = observe(waitForSignal(&timedOutEmitter, &Emitter::bare, 5s, clock));
    clock.advance(4s);
    spinRounds();
    EXPECT_FALSE(timedOut->done);
    clock.advance(1s);
    ASSERT_TRUE(spinUntil([&] { return timedOut->done; }));
    ASSERT_TRUE(timedOut->succeeded());
    // A timeout is a normal return with an empty optional, not an error, so the outcome has
    // succeeded.
    EXPECT_FALSE(timedOut->value->has_value());

    auto goneEmitter = std::make_unique<Emitter>();
    auto gone = observe(waitForSignal(goneEmitter.get(), &Emitter::bare, 5s, clock));
    // The clock stands still from here on, so only the sender's destruction can end this wait; its
    // 5 s timer must then be dropped too.
    goneEmitter.reset();
    ASSERT_TRUE(spinUntil([&] { return gone->done; }));
    ASSERT_TRUE(gone->succeeded());
    EXPECT_FALSE(gone->value->has_value());
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(WaitForSignal, CancellationWinsOverALaterEmission) {
    FakeClock clock;
    Emitter emitter;
    base::CancellationSource source;
    auto outcome = observe(waitForSignal(&emitter, &Emitter::bare, 5s, clock, source.token()));
    // Both wakes happen before any loop turn. The cancellation is recorded first, so the emission
    // that follows is ignored even though the coroutine has not yet resumed.
    source.cancel();
    emit emitter.bare();
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    EXPECT_TRUE(outcome->cancelled());
}

TEST(WaitForSignal, AnEmissionFromAnotherThreadResumesOnTheAwaitingThread) {
    FakeClock clock;
    Emitter emitter;
    Qt::HANDLE resumedOn = nullptr;
    auto outcome = observe([](Emitter* source, FakeClock& c, Qt::HANDLE& thread) -> QCoro::Task<bool> {
        auto arguments = co_await waitForSignal(source, &Emitter::ping, 5s, c);
        thread = QThread::currentThreadId();
        co_return arguments.has_value() && std::get<0>(*arguments) == 9;
    }(&emitter, clock, resumedOn));

    // The emission runs on the other thread and that thread is joined before the loop turns, so a
    // resumption there would show up as a different id in resumedOn.
    std::thread other([&] { emit emitter.ping(9, QStringLiteral("nine")); });
    other.join();
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    ASSERT_TRUE(outcome->succeeded());
    EXPECT_TRUE(*outcome->value);
    EXPECT_EQ(resumedOn, QThread::currentThreadId());
}

#include "AwaitTests.moc"
