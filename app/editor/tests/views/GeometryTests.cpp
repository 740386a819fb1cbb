/*
 * Pins the arithmetic between times in milliseconds and points on the timeline. The effective
 * scale, in points per second, is the link: row widths, block rectangles and the visible window
 * take a scale as input. All functions here take plain numbers, so neither a widget nor a session
 * is needed.
 */
#include "app/editor/views/TimelineGeometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kivo::editor::timeline {
namespace {

// The scale is the larger of the zoom and the one that fills the view. For 60 s in 600 points that
// is 10, so a zoom of 4 is raised and 40 is kept. Durations below one second count as one second,
// which also keeps an empty video from dividing by zero.
TEST(TimelineGeometry, ScaleIsZoomButNeverNarrowerThanTheView) {
    struct Case {
        const char* name;
        std::int64_t durationMs;
        double zoom;
        double width;
        double expected;
    };
    const Case cases[] = {
        {"zoom above fit", 60'000, 40, 600, 40},
        {"zoom below fit fills the view", 60'000, 4, 600, 10},
        {"video under one second fits the width per second", 400, 80, 600, 600},
        {"exactly one second", 1000, 4, 600, 600},
        {"empty video", 0, 12, 600, 600},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(effectiveScale(c.durationMs, c.zoom, c.width), c.expected) << c.name;
}

TEST(TimelineGeometry, RowsAndBlocksKeepTheirMinimumWidths) {
    EXPECT_DOUBLE_EQ(rowWidth(10'000, 10), 400);  // 100 points of video, the row stays 400 wide
    EXPECT_DOUBLE_EQ(rowWidth(60'000, 10), 600);
    struct Case {
        std::int64_t startMs, endMs;
        double scale;
        QRectF expected;
    };
    // Left edge and width are seconds times scale: at 20, a clip from 2.5 s to 4.5 s starts at 50
    // and is 40 wide. A clip without length keeps 12 points.
    const Case cases[] = {
        {1000, 1010, 12, QRectF(12, 1, 12, 30)},  // 10 ms at scale 12 is still 12 points wide
        {2500, 4500, 20, QRectF(50, 1, 40, 30)},
        {0, 0, 80, QRectF(0, 1, 12, 30)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(blockRect(c.startMs, c.endMs, c.scale), c.expected) << c.startMs << "-" << c.endMs;
}

// The window reaches 200 points beyond the view on both sides. Offset 150 and width 600 end at 950
// points with the margin, which at scale 10 is 95 000 ms; the left side would be negative and
// stops at 0.
TEST(TimelineGeometry, WindowIsTheVisibleRangeWithMarginsInWholeMilliseconds) {
    struct Case {
        double offset, width, scale;
        MillisecondWindow expected;
    };
    const Case cases[] = {
        {0, 600, 10, {0, 80'000}},             // the leading margin stops at time 0
        {150, 600, 10, {0, 95'000}},
        {1000, 600, 4, {200'000, 450'000}},
        {1000, 600, 3, {266'666, 600'000}},    // truncated, not rounded
    };
    for (const auto& c : cases)
        EXPECT_EQ(visibleWindow(c.offset, c.width, c.scale), c.expected) << c.offset << "/" << c.scale;
}

// 38 points per track, with room for at least one and at most 140 in all: five tracks would need
// 190. Rows start 4 points down, so row 2 is at 4 + 2 * 38 = 80.
TEST(TimelineGeometry, FrameHeightGrowsPerTrackUpToACap) {
    EXPECT_DOUBLE_EQ(frameHeight(0), 38);
    EXPECT_DOUBLE_EQ(frameHeight(1), 38);
    EXPECT_DOUBLE_EQ(frameHeight(3), 114);
    EXPECT_DOUBLE_EQ(frameHeight(5), 140);
    EXPECT_DOUBLE_EQ(rowTop(0), 4);
    EXPECT_DOUBLE_EQ(rowTop(2), 80);
}

// The starting zoom is kept within 4 to 80. NaN compares false with any bound, so an ordinary
// clamp cannot be relied on to catch it, and it has its own case.
TEST(TimelineGeometry, InitialZoomIsClampedAndNaNStartsAtTheMinimum) {
    EXPECT_DOUBLE_EQ(initialZoom(120), 80);
    EXPECT_DOUBLE_EQ(initialZoom(2), 4);
    EXPECT_DOUBLE_EQ(initialZoom(std::numeric_limits<double>::quiet_NaN()), 4);
    EXPECT_DOUBLE_EQ(initialZoom(25.5), 25.5);
}

} // namespace
} // namespace kivo::editor::timeline
