/*
 * Tells waiters that a task has ended, whether they register before or after the end: finish()
 * wakes the stored joiners and runs the callback, and latecomers are served at once on their own
 * thread.
 */
#include "app/async/TaskHandle.h"

namespace kivo::async::detail {

void TaskCore::addJoiner(std::shared_ptr<Wakeup> joiner) {
    {
        std::lock_guard lock(mutex_);
        if (!finished_) {
            joiners_.push_back(std::move(joiner));
            return;
        }
    }
    joiner->wake(WakeReason::Done);
}

void TaskCore::setOnFinished(std::function<void()> callback) {
    {
        std::lock_guard lock(mutex_);
        if (!finished_) {
            onFinished_ = std::move(callback);
            return;
        }
    }
    callback();
}

// Only the first call counts. Waiters are taken out under the lock but notified after it, so the
// callback may call back into this object.
void TaskCore::finish(std::exception_ptr error) {
    std::vector<std::shared_ptr<Wakeup>> joiners;
    std::function<void()> onFinished;
    {
        std::lock_guard lock(mutex_);
        if (finished_)
            return;
        finished_ = true;
        error_ = std::move(error);
        joiners.swap(joiners_);
        onFinished.swap(onFinished_);
    }
    for (auto& joiner : joiners)
        joiner->wake(WakeReason::Done);
    if (onFinished)
        onFinished();
}

} // namespace kivo::async::detail
