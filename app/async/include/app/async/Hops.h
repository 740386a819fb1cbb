#pragma once

// Moving work between threads. Blocking work goes to a worker pool or onto a serial queue; the awaiting
// coroutine comes back on its own thread. Work meant for the main thread is posted behind a guard.
// Name a capturing closure before co_await-ing the hop that runs it (see Awaits.h).

#include "app/async/detail/Wakeup.h"
#include "base/Cancellation.h"
#include "base/DetachedWorkers.h"
#include "base/Error.h"
#include "base/SerialQueue.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace kivo::async {

namespace detail {

// Work may take the task's token (to stop early) or nothing.
template <typename F>
auto invokeWork(F& work, const base::CancellationToken& token) {
    if constexpr (std::is_invocable_v<F&, const base::CancellationToken&>)
        return work(token);
    else
        return work();
}

template <typename F>
using WorkResult = std::decay_t<decltype(invokeWork(std::declval<F&>(), std::declval<const base::CancellationToken&>()))>;

// The outcome of one unit of work run elsewhere. Written by the worker before it wakes the awaiter, read
// by the awaiter only when the worker's wake won; so a result that comes after a cancellation is dropped.
template <typename R>
struct Completion {
    std::shared_ptr<Wakeup> wakeup = std::make_shared<Wakeup>();
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
    std::exception_ptr error;

    // Destroys the work before waking the awaiter: what it captured (a file it removes when released,
    // say) is gone by the time the awaiting coroutine goes on, whenever the runner drops its job.
    template <typename F>
    void run(std::optional<F>& work, const base::CancellationToken& token) {
        if (wakeup->reason() != WakeReason::None) {
            work.reset(); // the awaiter has gone already
            return;
        }
        try {
            token.throwIfCancelled();
            if constexpr (std::is_void_v<R>) {
                invokeWork(*work, token);
                value = true;
            } else {
                value.emplace(invokeWork(*work, token));
            }
        } catch (...) {
            error = std::current_exception();
        }
        work.reset();
        wakeup->wake(WakeReason::Done);
    }
};

template <typename R>
class CompletionAwait final : public CancellableAwait<CompletionAwait<R>> {
public:
    CompletionAwait(std::shared_ptr<Completion<R>> completion, base::CancellationToken token)
        : CancellableAwait<CompletionAwait<R>>(std::move(token), completion->wakeup),
          completion_(std::move(completion)) {}

    bool readyNow() const { return false; }
    void begin(QObject*) {}
    void end() {}
    R await_resume() {
        this->settle();
        if (completion_->error)
            std::rethrow_exception(completion_->error);
        if constexpr (!std::is_void_v<R>)
            return std::move(*completion_->value);
    }

private:
    std::shared_ptr<Completion<R>> completion_;
};

template <typename R>
QCoro::Task<R> awaitCompletion(std::shared_ptr<Completion<R>> completion, base::CancellationToken token) {
    if constexpr (std::is_void_v<R>)
        co_await CompletionAwait<R>(std::move(completion), std::move(token));
    else
        co_return co_await CompletionAwait<R>(std::move(completion), std::move(token));
}

// Hands `work` to `submit` (which runs a copyable job somewhere) and returns the await of its outcome.
template <typename F, typename Submit>
QCoro::Task<WorkResult<F>> dispatch(F&& work, base::CancellationToken token, Submit&& submit) {
    using R = WorkResult<F>;
    auto completion = std::make_shared<Completion<R>>();
    // Jobs must be copyable; every copy shares the one work, which the run releases.
    auto shared = std::make_shared<std::optional<std::decay_t<F>>>(std::in_place, std::forward<F>(work));
    submit([completion, shared, token] { completion->run(*shared, token); });
    return awaitCompletion<R>(std::move(completion), std::move(token));
}

} // namespace detail

// Runs blocking `work` on `pool` (the global pool by default) and resumes the awaiting coroutine on its
// own thread with the result or the work's exception. Cancelling `token` ends the await at once with
// Cancelled; work that has started runs on (it may watch the token it is given) and its result is dropped.
template <typename F>
[[nodiscard]] QCoro::Task<detail::WorkResult<F>> onPool(F&& work, base::CancellationToken token = {},
                                                        QThreadPool* pool = nullptr) {
    if (!pool)
        pool = QThreadPool::globalInstance();
    return detail::dispatch(std::forward<F>(work), std::move(token),
                            [pool](std::function<void()> job) { pool->start(std::move(job)); });
}

// Runs `work` on `queue`, after everything submitted there before, and resumes the awaiting coroutine on
// its own thread. Cancellation behaves as for onPool(). The queue must outlive the submitted work.
template <typename F>
[[nodiscard]] QCoro::Task<detail::WorkResult<F>> runOn(base::SerialQueue& queue, F&& work,
                                                       base::CancellationToken token = {}) {
    return detail::dispatch(std::forward<F>(work), std::move(token),
                            [&queue](std::function<void()> job) { queue.submit(std::move(job)); });
}

// What a coroutine driven on a thread of its own (driveDetached) ends with, awaited once, later, by a
// coroutine on any thread with an event loop. An outcome that is there already is taken at once.
template <typename R>
class DetachedOutcome {
public:
    explicit DetachedOutcome(std::shared_ptr<detail::Completion<R>> completion) : completion_(std::move(completion)) {}

    [[nodiscard]] QCoro::Task<R> take() { return detail::awaitCompletion<R>(std::move(completion_), {}); }

private:
    std::shared_ptr<detail::Completion<R>> completion_;
};

namespace detail {

template <typename R, typename Start>
QCoro::Task<void> deliver(Start start, std::shared_ptr<Completion<R>> completion, bool* ended, QEventLoop* loop) {
    try {
        if constexpr (std::is_void_v<R>) {
            co_await start();
            completion->value = true;
        } else {
            completion->value.emplace(co_await start());
        }
    } catch (...) {
        completion->error = std::current_exception();
    }
    *ended = true;
    loop->quit();
    completion->wakeup->wake(WakeReason::Done);
}

} // namespace detail

// Calls `start` (returning a QCoro::Task) on a thread of its own, which runs an event loop until that task
// has ended: its hops come back to that thread, not to the caller's, which may be busy meanwhile (the
// window's thread while the window is shown). The thread counts as detached (base::runDetached) until then.
template <typename Start>
[[nodiscard]] auto driveDetached(Start start) {
    using R = typename std::invoke_result_t<Start&>::value_type;
    auto completion = std::make_shared<detail::Completion<R>>();
    base::runDetached([completion, start = std::move(start)]() mutable {
        QEventLoop loop;
        bool ended = false;
        QCoro::Task<void> running = detail::deliver<R>(std::move(start), completion, &ended, &loop);
        if (!ended)
            loop.exec();
    });
    return DetachedOutcome<R>(std::move(completion));
}

// Runs `work` later on the main thread, unless `guard` has been destroyed by then. Callable from any
// thread; the guard must be alive when this is called.
template <typename F>
void postToMain(QObject* guard, F&& work) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [guard = QPointer<QObject>(guard), work = std::forward<F>(work)]() mutable {
            if (guard)
                work();
        },
        Qt::QueuedConnection);
}

} // namespace kivo::async
