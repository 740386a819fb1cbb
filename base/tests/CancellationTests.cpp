/*
 * Checks how a CancellationSource, its tokens and their callbacks work together: cancelling the
 * source shows in tokens taken earlier, runs a registered callback once, and runs one registered
 * later at once. A registration lasts as long as the object onCancel returns, so the tests keep
 * that object in a variable even though they do not read it.
 */
#include "base/Cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using base::CancellationSource;
using base::CancellationToken;

TEST(Cancellation, DefaultTokenIsNeverCancelled) {
    CancellationToken token;
    EXPECT_FALSE(token.isCancelled());
    EXPECT_FALSE(token.canBeCancelled());
    EXPECT_NO_THROW(token.throwIfCancelled());
}

TEST(Cancellation, CancelReachesTokensAndCallbacksOnce) {
    CancellationSource source;
    CancellationToken token = source.token();
    int calls = 0;
    auto registration = token.onCancel([&] { ++calls; });

    EXPECT_NO_THROW(token.throwIfCancelled());
    EXPECT_TRUE(source.cancel());
    EXPECT_FALSE(source.cancel()) << "only the first cancel reports it cancelled";
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(token.isCancelled());
    try {
        token.throwIfCancelled();
        FAIL() << "expected Cancelled";
    } catch (const base::Cancelled& error) {
        EXPECT_EQ(error.code(), "cancelled");
    }
}

TEST(Cancellation, CallbackRegisteredAfterCancelRunsAtOnce) {
    CancellationSource source;
    source.cancel();
    bool ran = false;
    auto registration = source.token().onCancel([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(Cancellation, DroppedRegistrationIsNotCalled) {
    CancellationSource source;
    bool ran = false;
    {
        // The inner scope ends the registration before the cancel below.
        auto registration = source.token().onCancel([&] { ran = true; });
    }
    source.cancel();
    EXPECT_FALSE(ran);
}

TEST(Cancellation, CancelFromAnotherThreadIsSeen) {
    CancellationSource source;
    CancellationToken token = source.token();
    // Atomic because the callback may run on the cancelling thread; the join makes sure cancel()
    // has returned before the checks.
    std::atomic<bool> called{false};
    auto registration = token.onCancel([&] { called = true; });
    std::thread canceller([&] { source.cancel(); });
    canceller.join();
    EXPECT_TRUE(called);
    EXPECT_TRUE(token.isCancelled());
}
