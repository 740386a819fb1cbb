#pragma once

#include "base/Cancellation.h"
#include "base/Error.h"

#include <QObject>

#include <coroutine>
#include <memory>
#include <mutex>

namespace kivo::async::detail {

enum class WakeReason { None, Done, Cancelled, TimedOut, SenderGone };

// Shared between one suspended coroutine and everything that may wake it (completion, cancellation, a
// timer, a signal). The first wake wins; later ones are ignored, so a late result cannot resume the
// coroutine twice. The coroutine is always resumed from the event loop of the thread it suspended on,
// never inside the waker's own call: a cancel() or a worker's completion never runs the coroutine's code.
class Wakeup {
public:
    // On the awaiting thread, from await_suspend. False when a wake came first: do not suspend then.
    bool arm(std::coroutine_handle<> handle, QObject* anchor);

    // Any thread. True for the call that won.
    bool wake(WakeReason reason);

    WakeReason reason() const;

private:
    mutable std::mutex mutex_;
    WakeReason reason_ = WakeReason::None;
    std::coroutine_handle<> handle_;
    QObject* anchor_ = nullptr;
};

// Common frame of the cancellation-aware awaitables. `Derived` provides:
//   bool readyNow()           - the result is there already; do not suspend
//   void begin(QObject* anchor) - start the sources that call wakeup()->wake(...)
//   void end()                - stop them (on the awaiting thread, before the result is read)
// and its await_resume() calls settle() first.
template <typename Derived>
class CancellableAwait {
public:
    bool await_ready() { return token_.isCancelled() || self().readyNow(); }

    bool await_suspend(std::coroutine_handle<> handle) {
        // The anchor lives on the awaiting thread for as long as the await; resumption is posted to it.
        anchor_ = std::make_unique<QObject>();
        if (!wakeup_->arm(handle, anchor_.get()))
            return false;
        self().begin(anchor_.get());
        if (token_.canBeCancelled())
            cancelRegistration_ = token_.onCancel([wakeup = wakeup_] { wakeup->wake(WakeReason::Cancelled); });
        return true;
    }

    CancellableAwait(CancellableAwait&&) noexcept = default;
    CancellableAwait& operator=(CancellableAwait&&) = delete;

protected:
    explicit CancellableAwait(base::CancellationToken token,
                              std::shared_ptr<Wakeup> wakeup = std::make_shared<Wakeup>())
        : token_(std::move(token)), wakeup_(std::move(wakeup)) {}
    ~CancellableAwait() = default;

    // Ends the wait and tells why it ended; throws Cancelled when cancellation won.
    WakeReason settle() {
        cancelRegistration_.reset();
        self().end();
        const WakeReason reason = wakeup_->reason();
        if (reason == WakeReason::Cancelled || (reason == WakeReason::None && token_.isCancelled()))
            throw base::Cancelled();
        return reason;
    }

    const std::shared_ptr<Wakeup>& wakeup() const { return wakeup_; }

private:
    Derived& self() { return static_cast<Derived&>(*this); }

    base::CancellationToken token_;
    std::shared_ptr<Wakeup> wakeup_;
    base::CancellationRegistration cancelRegistration_;
    std::unique_ptr<QObject> anchor_;
};

} // namespace kivo::async::detail
