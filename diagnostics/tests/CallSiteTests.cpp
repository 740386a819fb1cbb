/*
 * Checks that a record call under the threshold never evaluates its field arguments, and that
 * isEnabled gives the same verdict as the macro. The loggers here are never configured, so the
 * threshold alone decides the outcome.
 */
#include "diagnostics/Diagnostics.h"

#include <gtest/gtest.h>

namespace diagnostics {
namespace {

// The counter shows whether the macro evaluated its field arguments; the returned 7 plays no part
// in the checks.
int countedValue(int& calls) {
    ++calls;
    return 7;
}

TEST(CallSiteTest, ADisabledLevelNeverEvaluatesItsFields) {
    Diagnostics logger;
    struct Case {
        DiagnosticLevel threshold;
        DiagnosticLevel level;
        bool evaluated;
    };
    // A level passes when it is at least as severe as the threshold: info lets error through,
    // error stops warning. The off level is refused even under debug, the most permissive
    // threshold.
    const Case cases[] = {
        {DiagnosticLevel::info, DiagnosticLevel::debug, false},   {DiagnosticLevel::info, DiagnosticLevel::info, true},
        {DiagnosticLevel::info, DiagnosticLevel::error, true},    {DiagnosticLevel::debug, DiagnosticLevel::debug, true},
        {DiagnosticLevel::error, DiagnosticLevel::warning, false}, {DiagnosticLevel::off, DiagnosticLevel::error, false},
        {DiagnosticLevel::debug, DiagnosticLevel::off, false},
    };
    for (const Case& c : cases) {
        logger.setMinimumLevel(c.threshold);
        int calls = 0;
        LUMORA_RECORD_TO(logger, c.level, DiagnosticCategory::media, "media.inspected", "LumoraFFmpegKit/AudioExtractor",
                         {"audio", true}, {"count", countedValue(calls)});
        EXPECT_EQ(calls, c.evaluated ? 1 : 0) << rawValue(c.threshold) << " " << rawValue(c.level);
        EXPECT_EQ(logger.isEnabled(c.level), c.evaluated);
    }
    // The macro must also accept a call with no fields at all.
    LUMORA_RECORD_TO(logger, DiagnosticLevel::error, DiagnosticCategory::app, "app.started", "Kivo/App");
}

TEST(CallSiteTest, IsEnabledIsFalseForOffUnderEveryThreshold) {
    Diagnostics logger;
    for (DiagnosticLevel threshold : allDiagnosticLevels) {
        logger.setMinimumLevel(threshold);
        EXPECT_EQ(logger.minimumLevel(), threshold);
        EXPECT_FALSE(logger.isEnabled(DiagnosticLevel::off));
    }
    // The reverse direction: with off as the threshold, even error is disabled.
    logger.setMinimumLevel(DiagnosticLevel::off);
    for (DiagnosticLevel level : allDiagnosticLevels)
        EXPECT_FALSE(logger.isEnabled(level));
}

} // namespace
} // namespace diagnostics
