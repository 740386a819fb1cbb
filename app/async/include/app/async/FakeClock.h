#pragma once

#include "app/async/Clock.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace kivo::async {

// A clock that only moves when told to. Timers fire inside advance(), in deadline order, on the thread
// that calls it.
class FakeClock final : public Clock {
public:
    FakeClock();
    ~FakeClock() override;

    TimePoint now() const override;
    [[nodiscard]] std::unique_ptr<Timer> schedule(Duration delay, std::function<void()> fire) override;

    // Moves time forward by `step`, firing every timer that falls due on the way with now() at its deadline.
    void advance(Duration step);

    // Timers scheduled and neither fired nor dropped.
    std::size_t pendingTimers() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace kivo::async
