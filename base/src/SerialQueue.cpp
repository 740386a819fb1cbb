#include "base/SerialQueue.h"

#include "base/DetachedWorkers.h"
#include "base/OpenSslLibraries.h"

#include <openssl/crypto.h>

#include <dlfcn.h>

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
    bool detached = false; // set on the worker itself, before its last jobs return
};

namespace {

// OpenSSL is loaded at its first use: a worker of a process that has not used it yet has nothing to
// release, and must not load the library just to say so.
void releaseThreadsOpenSSLState() {
    if (void* crypto = ::dlopen(libcryptoSoname, RTLD_NOW | RTLD_NOLOAD)) {
        OPENSSL_thread_stop();
        ::dlclose(crypto);
    }
}

struct DetachedCount {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0; // detached workers, and retirements whose queue is not dropped yet
};

DetachedCount& detachedCount() {
    static auto* count = new DetachedCount; // never destroyed: workers may still end during exit
    return *count;
}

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
    worker_ = std::thread([state = state_] {
        runWorker(state);
        if (state->detached) {
            // Nobody joins this thread, so its OpenSSL state is released here rather than at thread exit,
            // which may come after the library was torn down at process exit.
            releaseThreadsOpenSSLState();
            auto& count = detachedCount();
            {
                std::lock_guard lock(count.mutex);
                --count.running;
            }
            count.ended.notify_all();
        }
    });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    if (std::this_thread::get_id() == worker_.get_id()) {
        state_->detached = true;
        {
            auto& count = detachedCount();
            std::lock_guard lock(count.mutex);
            ++count.running;
        }
        worker_.detach();
    } else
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

void retireQueue(std::shared_ptr<SerialQueue> queue, std::function<void()> last) {
    auto& count = detachedCount();
    {
        std::lock_guard lock(count.mutex);
        ++count.running;
    }
    SerialQueue& target = *queue;
    // Dropping the queue on its worker counts that worker before this retirement stops counting, so a
    // waiter never sees the count pass through zero in between.
    target.submit([queue = std::move(queue), last = std::move(last)]() mutable {
        try {
            last();
        } catch (...) {
        }
        queue.reset();
        auto& count = detachedCount();
        {
            std::lock_guard lock(count.mutex);
            --count.running;
        }
        count.ended.notify_all();
    });
}

void runDetached(std::function<void()> work) {
    auto& count = detachedCount();
    {
        std::lock_guard lock(count.mutex);
        ++count.running;
    }
    std::thread([work = std::move(work)]() mutable {
        try {
            work();
        } catch (...) {
        }
        work = nullptr; // what the work holds goes before the count says it ended
        auto& ended = detachedCount();
        {
            std::lock_guard lock(ended.mutex);
            --ended.running;
        }
        ended.ended.notify_all();
    }).detach();
}

bool waitForDetachedWorkers(std::chrono::milliseconds limit) {
    auto& count = detachedCount();
    std::unique_lock lock(count.mutex);
    return count.ended.wait_for(lock, limit, [&] { return count.running == 0; });
}

} // namespace base
