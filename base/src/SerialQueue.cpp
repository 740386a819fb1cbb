#include "base/SerialQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace base {

struct SerialQueue::State {
    std::string name;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
};

namespace {

// The worker owns a reference to the state, so a detached worker outlives the queue object safely.
void runWorker(const std::shared_ptr<SerialQueue::State>& state) {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(state->mutex);
            state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
            if (state->jobs.empty())
                return;
            job = std::move(state->jobs.front());
            state->jobs.pop_front();
        }
        job();
    }
}

} // namespace

SerialQueue::SerialQueue(std::string name) : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
    worker_ = std::thread([state = state_] { runWorker(state); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    if (std::this_thread::get_id() == worker_.get_id())
        worker_.detach();
    else
        worker_.join();
}

void SerialQueue::enqueue(std::function<void()> job) {
    {
        std::lock_guard lock(state_->mutex);
        state_->jobs.push_back(std::move(job));
    }
    state_->wake.notify_one();
}

bool SerialQueue::isCurrent() const noexcept { return std::this_thread::get_id() == worker_.get_id(); }

const std::string& SerialQueue::name() const noexcept { return state_->name; }

} // namespace base
