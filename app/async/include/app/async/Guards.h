#pragma once

// Re-checks after a suspension: "is this still the current generation", "is my owner still alive". Capture
// before the await, check after it: one line each, and a failed check ends the work as a cancellation.

#include "base/Error.h"

#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace kivo::async {

// A counter that stale work is measured against: an owner switch, a new run, a reset advances it, and
// every ticket captured before that becomes stale. Thread-safe.
class Generation {
public:
    class Ticket {
    public:
        bool isCurrent() const noexcept {
            return counter_ && counter_->load(std::memory_order_acquire) == captured_;
        }
        // Throws Cancelled when the generation has moved on since the capture.
        void check() const {
            if (!isCurrent())
                throw base::Cancelled();
        }
        std::uint64_t value() const noexcept { return captured_; }

    private:
        friend class Generation;
        Ticket(std::shared_ptr<const std::atomic<std::uint64_t>> counter, std::uint64_t captured)
            : counter_(std::move(counter)), captured_(captured) {}

        std::shared_ptr<const std::atomic<std::uint64_t>> counter_;
        std::uint64_t captured_;
    };

    Generation() = default;
    Generation(const Generation&) = delete;
    Generation& operator=(const Generation&) = delete;
    // Tickets outliving the generation are stale.
    ~Generation() { advance(); }

    Ticket capture() const { return Ticket(counter_, counter_->load(std::memory_order_acquire)); }

    // Makes every ticket captured so far stale; returns the new value.
    std::uint64_t advance() noexcept { return counter_->fetch_add(1, std::memory_order_acq_rel) + 1; }

    std::uint64_t current() const noexcept { return counter_->load(std::memory_order_acquire); }

private:
    std::shared_ptr<std::atomic<std::uint64_t>> counter_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// A weak reference to the QObject a coroutine works for, captured before an await.
template <typename T>
class WeakOwner {
public:
    explicit WeakOwner(T* owner) : owner_(owner) {}

    bool isAlive() const { return !owner_.isNull(); }
    T* get() const { return owner_.data(); }

    // The owner, or Cancelled when it has been destroyed meanwhile.
    T& check() const {
        if (owner_.isNull())
            throw base::Cancelled();
        return *owner_;
    }

private:
    QPointer<T> owner_;
};

template <typename T>
WeakOwner(T*) -> WeakOwner<T>;

// Awaits `awaitable`, then throws Cancelled instead of resuming the caller when `owner` was destroyed
// during the await, so a coroutine of a destroyed object never runs on into it.
template <typename Owner, typename Awaitable>
    requires std::is_base_of_v<QObject, Owner> && QCoro::Awaitable<Awaitable>
auto guarded(Owner* owner, Awaitable awaitable) -> QCoro::Task<QCoro::detail::awaitable_return_type_t<Awaitable>> {
    using Result = QCoro::detail::awaitable_return_type_t<Awaitable>;
    WeakOwner<Owner> weak(owner);
    if constexpr (std::is_void_v<Result>) {
        co_await std::move(awaitable);
        weak.check();
    } else {
        Result result = co_await std::move(awaitable);
        weak.check();
        co_return result;
    }
}

} // namespace kivo::async
