#pragma once

// Where the timeline puts things, as pure functions of the duration, the zoom and the scroll state. One
// unit is one device-independent pixel; times are milliseconds unless a name says seconds.

#include <QRectF>

#include <cstddef>
#include <cstdint>

namespace kivo::editor::timeline {

inline constexpr double minZoom = 4;
inline constexpr double maxZoom = 80;
inline constexpr double rowHeight = 32;
inline constexpr double rowSpacing = 6;
inline constexpr double blockHeight = 30;
inline constexpr double verticalPadding = 4;
inline constexpr double minimumRowWidth = 400;
inline constexpr double minimumBlockWidth = 12;
inline constexpr double windowMargin = 200;

// The zoom a panel starts at from a saved points-per-second value: clamped to 4...80, NaN gives 4.
double initialZoom(double pointsPerSecond);

// Points per second: the zoom, but never so small that the video is narrower than the visible width.
double effectiveScale(std::int64_t durationMs, double zoom, double viewportWidth);

// Width of every track row.
double rowWidth(std::int64_t durationMs, double scale);

// The block of a clip inside its row (y relative to the row's top).
QRectF blockRect(std::int64_t startMs, std::int64_t endMs, double scale);

// Top of the row at `row` inside the content.
double rowTop(std::size_t row);

// The height of the scroll frame for `trackCount` rows (38 per row, at least one, at most 140).
double frameHeight(std::size_t trackCount);

struct MillisecondWindow {
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
    friend bool operator==(const MillisecondWindow&, const MillisecondWindow&) = default;
};

// The times whose clips are built: the visible range plus 200 points on both sides, truncated toward zero.
MillisecondWindow visibleWindow(double scrollOffset, double viewportWidth, double scale);

} // namespace kivo::editor::timeline
