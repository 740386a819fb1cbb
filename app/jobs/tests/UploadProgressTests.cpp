/*
 * Checks how upload progress is computed and how often it is let through. The first test runs a
 * table of part lists through a stateless fraction function. The second steps a fake clock past
 * one throttle whose state carries over from call to call, so its lines cannot be reordered.
 */
#include "app/jobs/MultipartProgress.h"

#include <app/async/FakeClock.h>

#include <gtest/gtest.h>

namespace kivo::jobs {
namespace {

using namespace std::chrono_literals;

// Audio of 800 bytes in parts of 300 has part lengths 300, 300 and 200. In the second case part 1
// counts 300 and the 250 bytes of part 3 are cut to 200, giving 500/800. Part 4 would start at
// byte 900, past the end.
TEST(MultipartProgress, CountsEachPartUpToItsOwnLength) {
    const struct {
        const char* name;
        std::int64_t audio;
        std::int64_t partSize;
        std::vector<api::UploadedPart> received;
        std::map<std::int64_t, std::int64_t> inFlight;
        double expected;
    } cases[] = {
        {"received without size plus in flight", 800, 300, {{1, "e", std::nullopt}}, {{3, 150}}, 450.0 / 800},
        {"in-flight bytes capped at the short last part", 800, 300, {{1, "e", std::nullopt}}, {{3, 250}}, 500.0 / 800},
        {"a part starting past the end counts nothing", 800, 300, {}, {{4, 300}}, 0},
        {"received replaces in-flight bytes of the same part", 800, 300, {{2, "e", 100}}, {{2, 300}}, 100.0 / 800},
        {"part numbers below 1 count nothing", 800, 300, {}, {{0, 300}, {-1, 300}}, 0},
        {"negative bytes count nothing", 800, 300, {}, {{1, -50}}, 0},
        {"zero audio size", 0, 300, {{1, "e", 300}}, {}, 0},
        {"zero part size", 800, 0, {{1, "e", 300}}, {}, 0},
        {"everything received with sizes", 800, 300, {{1, "a", 300}, {2, "b", 300}, {3, "c", 200}}, {}, 1.0},
        {"everything received without sizes", 800, 300,
         {{1, "a", std::nullopt}, {2, "b", std::nullopt}, {3, "c", std::nullopt}}, {}, 1.0},
        {"oversized received sizes are capped", 800, 300, {{1, "a", 5000}, {2, "b", 5000}, {3, "c", 5000}}, {}, 1.0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(MultipartProgress::fraction(c.audio, c.partSize, c.received, c.inFlight), c.expected) << c.name;
}

TEST(UploadProgressThrottle, LetsOneCallbackPerTaskThroughEveryFifteenHundredthsAndAlwaysTheLast) {
    async::FakeClock clock;
    UploadProgressThrottle throttle(clock);
    EXPECT_TRUE(throttle.admit(1, 10, 100)) << "a task's first callback";
    clock.advance(100ms);
    EXPECT_FALSE(throttle.admit(1, 20, 100)) << "0.1 s after the last one";
    EXPECT_TRUE(throttle.admit(2, 20, 100)) << "another task has its own spacing";
    EXPECT_TRUE(throttle.admit(1, 100, 100)) << "the final callback is never dropped";
    clock.advance(149ms);
    // The clock stands at 249 ms, but the final callback at 100 ms restarted the spacing, so only
    // 149 ms count.
    EXPECT_FALSE(throttle.admit(1, 30, 100)) << "the final callback counts as let through";
    clock.advance(1ms);
    EXPECT_TRUE(throttle.admit(1, 40, 100)) << "exactly 0.15 s later";
    EXPECT_FALSE(throttle.admit(1, 50, 0)) << "an unknown total is not a final callback";
    // No time has passed since 40 was let through, so without this the next call would be refused.
    throttle.forget(1);
    EXPECT_TRUE(throttle.admit(1, 60, 100)) << "a forgotten task starts afresh";
}

} // namespace
} // namespace kivo::jobs
