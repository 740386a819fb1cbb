#pragma once

#include "base/Cancellation.h"
#include "base/Error.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace kivo::async::testing {

// Runs the main thread's event loop until `done` holds; false when `limit` passed first. It never sleeps:
// it only processes events and yields the CPU between rounds.
inline bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    QDeadlineTimer deadline(limit);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QThread::yieldCurrentThread();
    }
    return true;
}

// Lets the event loop run a few rounds, for checks that something did NOT happen.
inline void spinRounds(int rounds = 5) {
    for (int i = 0; i < rounds; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

template <typename T>
struct Outcome {
    bool done = false;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;

    bool succeeded() const { return done && !error; }
    bool cancelled() const { return done && base::isCancellation(error); }
};

namespace detail {

template <typename T, typename Awaitable>
QCoro::Task<void> record(std::shared_ptr<Outcome<T>> outcome, Awaitable awaitable) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(awaitable);
            outcome->value = true;
        } else {
            auto value = co_await std::move(awaitable);
            outcome->value.emplace(std::move(value));
        }
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->done = true;
}

} // namespace detail

// Starts awaiting `awaitable` in a coroutine of its own and records how it ends.
template <typename Awaitable>
auto observe(Awaitable awaitable) {
    using T = QCoro::detail::awaitable_return_type_t<Awaitable>;
    auto outcome = std::make_shared<Outcome<T>>();
    detail::record<T>(outcome, std::move(awaitable));
    return outcome;
}

} // namespace kivo::async::testing
