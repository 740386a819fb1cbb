/*
 * Checks a viewport before use: another version or a scale that is not finite gives nothing, while
 * the playhead and scale are clamped.
 */
#include "app/library/EditorViewportState.h"

#include <algorithm>
#include <cmath>

namespace kivo::library {

std::optional<EditorViewportState> EditorViewportState::validated(std::int64_t durationMs) const {
    if (version != 1 || !std::isfinite(pointsPerSecond))
        return std::nullopt;
    EditorViewportState state = *this;
    // A negative duration counts as 0, which keeps the clamp's bounds in order; the playhead is
    // then 0.
    state.playheadMs = std::clamp<std::int64_t>(playheadMs, 0, std::max<std::int64_t>(durationMs, 0));
    state.pointsPerSecond = std::clamp(pointsPerSecond, 4.0, 120.0);
    return state;
}

} // namespace kivo::library
