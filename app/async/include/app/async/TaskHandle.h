#pragma once

#include "app/async/Awaits.h"
#include "app/async/detail/Wakeup.h"
#include "base/Cancellation.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <type_traits>
#include <vector>

namespace kivo::async {

namespace detail {

class TaskCore {
public:
    base::CancellationSource source;

    bool isFinished() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }

    // Registers a waiter for the end; wakes it at once when the task has already ended.
    void addJoiner(std::shared_ptr<Wakeup> joiner);

    // Runs once, when the body has ended.
    void setOnFinished(std::function<void()> callback);

    void finish(std::exception_ptr error);

    std::exception_ptr error() const {
        std::lock_guard lock(mutex_);
        return error_;
    }

private:
    mutable std::mutex mutex_;
    bool finished_ = false;
    std::exception_ptr error_;
    std::vector<std::shared_ptr<Wakeup>> joiners_;
    std::function<void()> onFinished_;
};

template <typename T>
struct TaskState : TaskCore {
    std::optional<T> value;
};

template <>
struct TaskState<void> : TaskCore {};

class JoinAwait final : public CancellableAwait<JoinAwait> {
public:
    JoinAwait(std::shared_ptr<TaskCore> core, base::CancellationToken token)
        : CancellableAwait(std::move(token)), core_(std::move(core)) {}

    bool readyNow() const { return core_->isFinished(); }
    void begin(QObject*) { core_->addJoiner(wakeup()); }
    void end() {}
    void await_resume() { settle(); }

private:
    std::shared_ptr<TaskCore> core_;
};

template <typename T, typename F>
auto invokeBody(F& body, const base::CancellationToken& token) {
    if constexpr (std::is_invocable_v<F&, base::CancellationToken>)
        return body(token);
    else
        return body();
}

template <typename T, typename F>
QCoro::Task<void> runTask(std::shared_ptr<TaskState<T>> state, F body) {
    std::exception_ptr error;
    try {
        // The body starts after the code that started it has returned, so the starter can store the handle
        // (and a task set its entry) before the body can end.
        co_await yield();
        const base::CancellationToken token = state->source.token();
        if constexpr (std::is_void_v<T>) {
            co_await invokeBody<T>(body, token);
        } else {
            T value = co_await invokeBody<T>(body, token);
            state->value.emplace(std::move(value));
        }
    } catch (...) {
        error = std::current_exception();
    }
    state->finish(error);
}

template <typename T>
QCoro::Task<T> joinTask(std::shared_ptr<TaskState<T>> state, base::CancellationToken token) {
    co_await JoinAwait(state, std::move(token));
    if (auto error = state->error())
        std::rethrow_exception(error);
    // A copy for each joiner: QCoro's return_value takes a non-const lvalue as a forwarding reference and
    // moves from it, which would leave the shared value empty for every later joiner.
    if constexpr (!std::is_void_v<T>)
        co_return T(*state->value);
}

inline QCoro::Task<void> awaitEnd(std::shared_ptr<TaskCore> core, base::CancellationToken token) {
    co_await JoinAwait(std::move(core), std::move(token));
}

} // namespace detail

// A running coroutine paired with the cancellation source it watches. Cancellation is cooperative: the
// body sees it through its token (throwIfCancelled() and the cancellation-aware awaits).
//
// The handle owns the task: destroying or overwriting it cancels the task (which then winds down on its
// own). A task, its body and the awaits on it belong to the thread that started it.
template <typename T = void>
class TaskHandle {
public:
    TaskHandle() = default;

    // Starts `body(token)` (or `body()`), a coroutine returning QCoro::Task<T>. The body begins on the
    // next turn of this thread's event loop, after the caller has stored the handle.
    template <typename F>
    [[nodiscard]] static TaskHandle start(F body) {
        auto state = std::make_shared<detail::TaskState<T>>();
        detail::runTask<T>(state, std::move(body));
        return TaskHandle(std::move(state));
    }

    TaskHandle(TaskHandle&& other) noexcept = default;
    TaskHandle& operator=(TaskHandle&& other) noexcept {
        if (this != &other) {
            cancel();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    TaskHandle(const TaskHandle&) = delete;
    TaskHandle& operator=(const TaskHandle&) = delete;

    ~TaskHandle() { cancel(); }

    bool isValid() const { return state_ != nullptr; }
    explicit operator bool() const { return isValid(); }

    void cancel() {
        if (state_)
            state_->source.cancel();
    }
    bool isCancelled() const { return state_ && state_->source.isCancelled(); }
    bool isFinished() const { return !state_ || state_->isFinished(); }
    base::CancellationToken token() const { return state_ ? state_->source.token() : base::CancellationToken(); }

    // Awaits the end and gives the body's result, or rethrows what ended it. `token` cancels this wait
    // only, not the task.
    [[nodiscard]] QCoro::Task<T> value(base::CancellationToken token = {}) const {
        if (!state_)
            throw std::logic_error("empty task handle");
        return detail::joinTask<T>(state_, std::move(token));
    }

    // Awaits the end, however the task ended.
    [[nodiscard]] QCoro::Task<void> finished(base::CancellationToken token = {}) const {
        return detail::awaitEnd(state_ ? state_ : finishedCore(), std::move(token));
    }

    // Identity of the task, for telling a replaced task from its successor.
    const void* id() const { return state_.get(); }

    // Called once when the body has ended (from the task's thread); used by owners that track tasks.
    void setOnFinished(std::function<void()> callback) const {
        if (state_)
            state_->setOnFinished(std::move(callback));
    }

private:
    explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

    static std::shared_ptr<detail::TaskCore> finishedCore() {
        auto core = std::make_shared<detail::TaskCore>();
        core->finish(nullptr);
        return core;
    }

    std::shared_ptr<detail::TaskState<T>> state_;
};

} // namespace kivo::async
