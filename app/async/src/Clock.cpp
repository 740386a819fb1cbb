/*
 * Supplies the time sources behind sleeps and timeouts: one reads steady_clock and runs
 * single-shot QTimers, the other moves only when advance() is called. Both return a timer object
 * from schedule(), and destroying that object cancels the pending callback. The manual clock keeps
 * its time and callbacks in one mutex-guarded state, which its timers refer to weakly so that they
 * may outlive the clock.
 */
#include "app/async/Clock.h"
#include "app/async/FakeClock.h"

#include <QTimer>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace kivo::async {

namespace {

class QtTimer final : public Clock::Timer {
public:
    QtTimer(Clock::Duration delay, std::function<void()> fire) {
        using namespace std::chrono;
        // Round up so a timer never fires before its delay; QTimer takes an int of milliseconds.
        auto ms = duration_cast<milliseconds>(delay);
        // duration_cast drops the fraction: 1.5 ms becomes 1 ms, which is less than the delay, so
        // it is raised to 2 ms. A negative delay ends up as 0 in the clamp below.
        if (ms < delay)
            ms += milliseconds(1);
        ms = std::clamp(ms, milliseconds(0), milliseconds(std::numeric_limits<int>::max()));
        timer_.setSingleShot(true);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, &timer_, std::move(fire));
        timer_.start(ms);
    }

private:
    QTimer timer_;
};

class SteadyClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }

    std::unique_ptr<Timer> schedule(Duration delay, std::function<void()> fire) override {
        return std::make_unique<QtTimer>(delay, std::move(fire));
    }
};

} // namespace

Clock& Clock::steady() {
    static SteadyClock clock;
    return clock;
}

struct FakeClock::State {
    mutable std::mutex mutex;
    TimePoint now{};
    std::uint64_t nextId = 0;
    // Keyed by deadline, then by scheduling order, so equal deadlines fire first-scheduled first.
    std::map<std::pair<TimePoint, std::uint64_t>, std::function<void()>> timers;
};

namespace {

class FakeTimer final : public Clock::Timer {
public:
    FakeTimer(std::weak_ptr<FakeClock::State> state, std::pair<Clock::TimePoint, std::uint64_t> key)
        : state_(std::move(state)), key_(key) {}

    // After the callback has fired its key is already gone and erase() finds nothing; ids are not
    // reused, so it cannot hit another timer.
    ~FakeTimer() override {
        if (auto state = state_.lock()) {
            std::lock_guard lock(state->mutex);
            state->timers.erase(key_);
        }
    }

private:
    std::weak_ptr<FakeClock::State> state_;
    std::pair<Clock::TimePoint, std::uint64_t> key_;
};

} // namespace

FakeClock::FakeClock() : state_(std::make_shared<State>()) {}
FakeClock::~FakeClock() = default;

Clock::TimePoint FakeClock::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->now;
}

std::unique_ptr<Clock::Timer> FakeClock::schedule(Duration delay, std::function<void()> fire) {
    std::lock_guard lock(state_->mutex);
    const auto key = std::make_pair(state_->now + std::max(delay, Duration::zero()), state_->nextId++);
    state_->timers.emplace(key, std::move(fire));
    return std::make_unique<FakeTimer>(state_, key);
}

// Fires due callbacks one by one in deadline order, with now() standing at each callback's own
// deadline. A callback that schedules a new timer within the target gets it fired in this same
// call. With a timer at 60 s, advancing 59 s from zero only moves the time; one more second
// reaches the deadline and fires it.
void FakeClock::advance(Duration step) {
    TimePoint target;
    {
        std::lock_guard lock(state_->mutex);
        target = state_->now + std::max(step, Duration::zero());
    }
    for (;;) {
        std::function<void()> fire;
        {
            std::lock_guard lock(state_->mutex);
            auto next = state_->timers.begin();
            if (next == state_->timers.end() || next->first.first > target) {
                state_->now = target;
                return;
            }
            state_->now = next->first.first;
            fire = std::move(next->second);
            state_->timers.erase(next);
        }
        // Runs with the mutex released, because the callback may call now(), schedule() or destroy
        // a timer, which all take it.
        fire();
    }
}

std::size_t FakeClock::pendingTimers() const {
    std::lock_guard lock(state_->mutex);
    return state_->timers.size();
}

} // namespace kivo::async
