/*
 * Pure arithmetic between timeline times in milliseconds and positions in points. A scale is
 * points per second: effectiveScale derives it from the zoom and the viewport, and rowWidth,
 * blockRect and visibleWindow take it as given, so one drawing must use the same scale for all
 * three or blocks and window drift apart.
 */
#include "app/editor/views/TimelineGeometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kivo::editor::timeline {

namespace {

// Truncation toward zero that cannot overflow for huge or non-finite inputs.
std::int64_t truncated(double value) {
    if (std::isnan(value))
        return 0;
    // Just below the int64 limit of about 9.22e18, so a value that passes both checks fits the
    // cast; infinities end in the same two branches.
    constexpr double high = 9.2e18;
    if (value >= high)
        return std::numeric_limits<std::int64_t>::max();
    if (value <= -high)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(value));
}

} // namespace

double initialZoom(double pointsPerSecond) {
    // clamp would hand NaN back, since its comparisons with NaN are false.
    if (std::isnan(pointsPerSecond))
        return minZoom;
    return std::clamp(pointsPerSecond, minZoom, maxZoom);
}

double effectiveScale(std::int64_t durationMs, double zoom, double viewportWidth) {
    const double seconds = static_cast<double>(durationMs) / 1000.0;
    // Under one second the division is skipped, so a zero duration cannot divide by zero. For 10 s
    // in 800 points fit is 80, and a zoom of 50 is raised to 80 to fill the view.
    const double fit = seconds >= 1 ? viewportWidth / seconds : viewportWidth;
    if (std::isnan(fit))
        return zoom;
    return std::max(zoom, fit);
}

double rowWidth(std::int64_t durationMs, double scale) {
    return std::max(scale * (static_cast<double>(durationMs) / 1000.0), minimumRowWidth);
}

QRectF blockRect(std::int64_t startMs, std::int64_t endMs, double scale) {
    const double x = static_cast<double>(startMs) / 1000.0 * scale;
    // A very short clip is widened to the minimum, so its block may reach past its end time.
    const double width = std::max(scale * static_cast<double>(endMs - startMs) / 1000.0, minimumBlockWidth);
    return {x, (rowHeight - blockHeight) / 2, width, blockHeight};
}

double rowTop(std::size_t row) { return verticalPadding + static_cast<double>(row) * (rowHeight + rowSpacing); }

double frameHeight(std::size_t trackCount) {
    // No tracks count as one row, and the height stops growing at 140.
    return std::min(static_cast<double>(std::max<std::size_t>(trackCount, 1)) * (rowHeight + rowSpacing), 140.0);
}

MillisecondWindow visibleWindow(double scrollOffset, double viewportWidth, double scale) {
    // The left edge stops at time zero; the right edge is not cut at the duration, so callers may
    // get a window that ends after the video.
    return {truncated(std::max(scrollOffset - windowMargin, 0.0) / scale * 1000.0),
            truncated((scrollOffset + viewportWidth + windowMargin) / scale * 1000.0)};
}

} // namespace kivo::editor::timeline
