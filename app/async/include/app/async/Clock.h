#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace kivo::async {

// Time source for every timed rule of the application, injectable so tests of 5 s or 60 s rules run in
// milliseconds (see FakeClock).
class Clock {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    // A scheduled callback; destroying it before it fires means it never fires.
    class Timer {
    public:
        virtual ~Timer() = default;
    };

    virtual ~Clock() = default;

    virtual TimePoint now() const = 0;

    // Runs `fire` once, `delay` from now. Call it on a thread with a running Qt event loop; `fire` may run
    // on another thread for clocks that say so, and must therefore only do thread-safe work.
    [[nodiscard]] virtual std::unique_ptr<Timer> schedule(Duration delay, std::function<void()> fire) = 0;

    // The process's real monotonic clock; its timers fire on the scheduling thread's event loop.
    static Clock& steady();
};

} // namespace kivo::async
