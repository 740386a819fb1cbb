#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

namespace base {

// One worker thread running submitted work in FIFO order.
//
// Destroying the queue runs what is already queued, then ends the worker. When the last reference drops
// on the worker itself (a job owning the queue), the worker is detached instead of joined, so it never
// waits for itself.
class SerialQueue {
public:
    explicit SerialQueue(std::string name = {});
    ~SerialQueue();

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    template <typename F>
    auto submit(F&& work) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
        using Result = std::invoke_result_t<std::decay_t<F>>;
        auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<F>(work));
        auto future = task->get_future();
        enqueue([task] { (*task)(); });
        return future;
    }

    // Runs `work` on the queue and waits for it; runs it inline when already on the queue.
    template <typename F>
    auto sync(F&& work) -> std::invoke_result_t<std::decay_t<F>> {
        if (isCurrent())
            return std::forward<F>(work)();
        return submit(std::forward<F>(work)).get();
    }

    // True on the queue's own worker thread.
    bool isCurrent() const noexcept;

    const std::string& name() const noexcept;

public:
    struct State;

private:

    void enqueue(std::function<void()> job);

    std::shared_ptr<State> state_;
    std::thread worker_;
};

} // namespace base
