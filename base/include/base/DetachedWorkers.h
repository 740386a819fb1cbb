#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace base {

class SerialQueue;

// A SerialQueue whose last reference drops on its own worker detaches that worker, which then finishes the
// queued work unobserved. Libraries such workers used (OpenSSL first) tear their state down when the
// process exits, so a process waits for them before it returns from main.
//
// Runs `last` on the queue's worker after the work already queued there, then drops `queue` on that worker,
// so the owner never waits for it. The worker counts as detached from this call until it has finished.
void retireQueue(std::shared_ptr<SerialQueue> queue, std::function<void()> last);

// Runs `work` on a thread of its own that counts as detached until `work` and everything it holds are gone:
// for blocking calls (a media player's stop) that must not hold up the caller yet must end before the
// process tears its libraries down.
void runDetached(std::function<void()> work);

// runDetached for work with a result, which the returned future receives (or the work's exception). Unlike
// std::async, dropping the future never waits for the work: a caller that loses interest is not held up.
template <typename F>
auto runDetachedForResult(F work) -> std::future<std::invoke_result_t<F&>> {
    using T = std::invoke_result_t<F&>;
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    // std::function copies what it holds: the work (which may own move-only state) is shared instead.
    runDetached([promise, work = std::make_shared<F>(std::move(work))] {
        try {
            if constexpr (std::is_void_v<T>) {
                (*work)();
                promise->set_value();
            } else {
                promise->set_value((*work)());
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    return future;
}

// Waits until every detached worker has finished, at most `limit`; true when none is left running.
bool waitForDetachedWorkers(std::chrono::milliseconds limit);

} // namespace base
