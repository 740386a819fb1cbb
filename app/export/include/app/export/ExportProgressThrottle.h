#pragma once

#include "app/async/Clock.h"

#include <functional>
#include <mutex>
#include <optional>

namespace kivo::exports {

// Thins out the media framework's progress reports: a report goes on when it is 1 or more, or when at least
// 0.15 s have passed since the last forwarded one and it moved by at least 0.005; the first finite report
// always goes on; NaN and infinities never do. Callable from any thread, also from two at once; `forward`
// runs outside the lock and must not block.
class ExportProgressThrottle {
public:
    ExportProgressThrottle(const async::Clock& clock, std::function<void(double)> forward);

    void report(double fraction);

private:
    const async::Clock& clock_;
    std::function<void(double)> forward_;
    std::mutex lock_;
    std::optional<async::Clock::TimePoint> lastTime_;
    double lastValue_ = -1;
};

} // namespace kivo::exports
