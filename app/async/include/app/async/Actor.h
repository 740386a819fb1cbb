#pragma once

#include "app/async/Hops.h"
#include "base/Cancellation.h"
#include "base/SerialQueue.h"

#include <qcoro/qcorotask.h>

#include <string>
#include <type_traits>
#include <utility>

namespace kivo::async {

// An object whose state is touched only on its own serial executor: one worker thread that runs calls in
// the order they were made (FIFO, also across calling threads). A call's result comes back on the
// caller's thread. Destroying the actor runs the calls already queued, then frees the state.
template <typename State>
class Actor {
public:
    template <typename... Args>
    explicit Actor(std::string name, Args&&... args)
        : state_(std::forward<Args>(args)...), queue_(std::move(name)) {}

    Actor(const Actor&) = delete;
    Actor& operator=(const Actor&) = delete;

    // Runs `work(state)` (or `work(state, token)`) on the executor and awaits its result. Cancelling
    // `token` ends the await with Cancelled; a call that has not started then does not run.
    template <typename F>
    [[nodiscard]] auto call(F work, base::CancellationToken token = {}) {
        return runOn(
            queue_,
            [this, work = std::move(work)](const base::CancellationToken& t) mutable {
                if constexpr (std::is_invocable_v<F&, State&, const base::CancellationToken&>)
                    return work(state_, t);
                else
                    return work(state_);
            },
            std::move(token));
    }

    // Runs `work(state)` on the executor without waiting for it; its result and errors are dropped.
    template <typename F>
    void post(F work) {
        (void)queue_.submit([this, work = std::move(work)]() mutable { work(state_); });
    }

    // True on the actor's own executor thread.
    bool isCurrent() const noexcept { return queue_.isCurrent(); }

private:
    State state_;             // declared first: freed after the queue has run out
    base::SerialQueue queue_;
};

} // namespace kivo::async
