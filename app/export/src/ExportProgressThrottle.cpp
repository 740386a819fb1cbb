/*
 * Thins out a stream of progress fractions before handing them to a callback, and drops non-finite
 * values.
 */
#include "app/export/ExportProgressThrottle.h"

#include <chrono>
#include <cmath>

namespace kivo::exports {

ExportProgressThrottle::ExportProgressThrottle(const async::Clock& clock, std::function<void(double)> forward)
    : clock_(clock), forward_(std::move(forward)) {}

void ExportProgressThrottle::report(double fraction) {
    if (!std::isfinite(fraction))
        return;
    {
        std::lock_guard guard(lock_);
        const auto now = clock_.now();
        const bool waited = !lastTime_ || now - *lastTime_ >= std::chrono::milliseconds(150);
        // After 0.200 was forwarded, 0.210 is dropped at 100 ms but passes at 160 ms; 1.0 skips
        // both limits.
        const bool forward = fraction >= 1.0 || (waited && std::abs(fraction - lastValue_) >= 0.005);
        if (!forward)
            return;
        lastTime_ = now;
        lastValue_ = fraction;
    }
    forward_(fraction);
}

} // namespace kivo::exports
