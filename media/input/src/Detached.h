#pragma once

#include <exception>
#include <future>
#include <memory>
#include <thread>

namespace media::detail {

// Runs `work` on a thread of its own and hands its result to the returned future. Unlike std::async, dropping
// the future never waits for the work: a caller that loses interest is not held up.
template <typename F>
auto runDetached(F work) -> std::future<std::invoke_result_t<F&>> {
    using T = std::invoke_result_t<F&>;
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    std::thread([promise, work = std::move(work)]() mutable {
        try {
            if constexpr (std::is_void_v<T>) {
                work();
                promise->set_value();
            } else {
                promise->set_value(work());
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    }).detach();
    return future;
}

} // namespace media::detail
