#pragma once

// How long the local media player waits on libVLC, and the one check it makes after every wait.

#include "app/async/Guards.h"
#include "base/Cancellation.h"

#include <chrono>

namespace kivo::platform {

using namespace std::chrono_literals;

inline constexpr auto waitStepPeriod = 50ms;
inline constexpr auto parseTimeout = 5000ms;
inline constexpr auto parseWait = 6s;
inline constexpr auto surfaceWait = 5s;
inline constexpr auto trackWait = 5s;
inline constexpr auto playingWait = 15s;
inline constexpr auto seekStartWait = 2s;
inline constexpr auto seekReachWait = 2s;
// libVLC drops a time set while it is still starting up: a seek that has not moved the time by then is
// asked for again.
inline constexpr auto seekRepeatPeriod = 500ms;
inline constexpr double seekTolerance = 0.3;
inline constexpr auto clockPeriod = 200ms;
// libVLC's stop has no bound of its own: a load waits this long for the previous engine, then goes on.
inline constexpr auto retirementWait = 5s;

// The one check after every suspension: the caller's task and the player's generation are both current.
inline void checkCurrent(const async::Generation::Ticket& generation, const base::CancellationToken& token) {
    token.throwIfCancelled();
    generation.check();
}

} // namespace kivo::platform
