#pragma once

// Cancellation-aware awaits. Each one ends with base::Cancelled as soon as its token is cancelled, without
// waiting for what it awaits; a result that arrives after that is dropped. The awaiting coroutine always
// resumes on the thread it suspended on, from that thread's event loop.
//
// Two rules for every coroutine built with GCC 12 (checked under AddressSanitizer here):
// - No closure with captures that own something (a copied QString, shared_ptr, future) may be written as a
//   temporary inside a co_await expression: GCC 12 destroys such temporaries twice. Name it first:
//       auto work = [path] { return hashFile(path); };
//       const auto digest = co_await onPool(std::move(work), token);
//   Closures capturing only references or nothing, and ordinary class temporaries, are fine.
// - Take an awaited result into a local before storing it in the owner, so an owner destroyed during the
//   await is never touched on the way out:  const auto x = co_await guarded(this, ...); member_ = x;

#include "app/async/Clock.h"
#include "app/async/detail/Wakeup.h"
#include "base/Cancellation.h"
#include "base/Error.h"

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QPointer>
#include <QUnhandledException>

#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>

namespace kivo::async {

namespace detail {

class SleepAwait final : public CancellableAwait<SleepAwait> {
public:
    SleepAwait(Clock& clock, Clock::Duration delay, base::CancellationToken token)
        : CancellableAwait(std::move(token)), clock_(clock), delay_(delay) {}

    bool readyNow() const { return delay_ <= Clock::Duration::zero(); }
    void begin(QObject*) {
        timer_ = clock_.schedule(delay_, [wakeup = wakeup()] { wakeup->wake(WakeReason::Done); });
    }
    void end() { timer_.reset(); }
    void await_resume() { settle(); }

private:
    Clock& clock_;
    Clock::Duration delay_;
    std::unique_ptr<Clock::Timer> timer_;
};

class YieldAwait final : public CancellableAwait<YieldAwait> {
public:
    explicit YieldAwait(base::CancellationToken token) : CancellableAwait(std::move(token)) {}

    bool readyNow() const { return false; }
    void begin(QObject*) { wakeup()->wake(WakeReason::Done); }
    void end() {}
    void await_resume() { settle(); }
};

// Takes a finished future's outcome: its result, its stored exception (unwrapped when the pool wrapped
// it), or Cancelled when it ended without a result.
template <typename T>
T takeFutureResult(QFuture<T>& future) {
    try {
        future.waitForFinished();
    } catch (const QUnhandledException& wrapped) {
        if (wrapped.exception())
            std::rethrow_exception(wrapped.exception());
        throw;
    }
    if constexpr (std::is_void_v<T>) {
        if (future.isCanceled())
            throw base::Cancelled();
    } else {
        if (future.resultCount() == 0)
            throw base::Cancelled();
        return future.result();
    }
}

template <typename T>
class FutureAwait final : public CancellableAwait<FutureAwait<T>> {
public:
    FutureAwait(QFuture<T> future, base::CancellationToken token)
        : CancellableAwait<FutureAwait<T>>(std::move(token)), future_(std::move(future)) {}

    bool readyNow() const { return future_.isFinished(); }
    void begin(QObject* anchor) {
        auto* watcher = new QFutureWatcher<T>(anchor);
        QObject::connect(watcher, &QFutureWatcherBase::finished, anchor,
                         [wakeup = this->wakeup()] { wakeup->wake(WakeReason::Done); });
        watcher->setFuture(future_);
    }
    void end() {}
    T await_resume() {
        this->settle();
        return takeFutureResult(future_);
    }

private:
    QFuture<T> future_;
};

template <typename Sender, typename Object, typename... Args>
class SignalAwait final : public CancellableAwait<SignalAwait<Sender, Object, Args...>> {
public:
    using Arguments = std::tuple<std::decay_t<Args>...>;

    SignalAwait(Sender* sender, void (Object::*signal)(Args...), Clock::Duration timeout, Clock& clock,
                base::CancellationToken token)
        : CancellableAwait<SignalAwait>(std::move(token)), sender_(sender), signal_(signal), timeout_(timeout),
          clock_(clock), arguments_(std::make_shared<std::optional<Arguments>>()) {}

    bool readyNow() const { return sender_.isNull(); }
    void begin(QObject* anchor) {
        auto wakeup = this->wakeup();
        // The anchor is the receiver, so an emission from another thread is delivered on the awaiting one.
        QObject::connect(sender_.data(), signal_, anchor,
                         [wakeup, arguments = arguments_](const std::decay_t<Args>&... values) {
                             if (!arguments->has_value() && wakeup->reason() == WakeReason::None) {
                                 arguments->emplace(values...);
                                 wakeup->wake(WakeReason::Done);
                             }
                         });
        QObject::connect(sender_.data(), &QObject::destroyed, anchor,
                         [wakeup] { wakeup->wake(WakeReason::SenderGone); });
        timer_ = clock_.schedule(timeout_, [wakeup] { wakeup->wake(WakeReason::TimedOut); });
    }
    void end() { timer_.reset(); }
    std::optional<Arguments> await_resume() {
        if (this->settle() != WakeReason::Done)
            return std::nullopt;
        return std::move(*arguments_);
    }

private:
    QPointer<Sender> sender_;
    void (Object::*signal_)(Args...);
    Clock::Duration timeout_;
    Clock& clock_;
    std::shared_ptr<std::optional<Arguments>> arguments_;
    std::unique_ptr<Clock::Timer> timer_;
};

} // namespace detail

// Suspends for `delay` on `clock`. Throws Cancelled as soon as `token` is cancelled, even midway.
[[nodiscard]] inline detail::SleepAwait sleep(Clock& clock, Clock::Duration delay,
                                              base::CancellationToken token = {}) {
    return detail::SleepAwait(clock, delay, std::move(token));
}

// Lets the event loop run once before continuing; throws Cancelled when `token` is (or becomes) cancelled.
[[nodiscard]] inline detail::YieldAwait yield(base::CancellationToken token = {}) {
    return detail::YieldAwait(std::move(token));
}

// Awaits a future's result. The future itself is not cancelled with the token: it may be shared.
// A future that ends cancelled or without a result ends the await with Cancelled; a stored exception is
// rethrown as it was thrown.
template <typename T>
[[nodiscard]] detail::FutureAwait<T> awaitFuture(QFuture<T> future, base::CancellationToken token = {}) {
    return detail::FutureAwait<T>(std::move(future), std::move(token));
}

// Awaits the next emission of `signal` from `sender` for at most `timeout` on `clock`. Gives the signal's
// arguments, or nothing when the time ran out or the sender was destroyed first.
// Signals with a private tag argument cannot be awaited this way.
template <typename Sender, typename Object, typename... Args>
    requires std::is_base_of_v<Object, Sender> && std::is_base_of_v<QObject, Object>
[[nodiscard]] detail::SignalAwait<Sender, Object, Args...> waitForSignal(Sender* sender,
                                                                         void (Object::*signal)(Args...),
                                                                         Clock::Duration timeout, Clock& clock,
                                                                         base::CancellationToken token = {}) {
    return detail::SignalAwait<Sender, Object, Args...>(sender, signal, timeout, clock, std::move(token));
}

} // namespace kivo::async
