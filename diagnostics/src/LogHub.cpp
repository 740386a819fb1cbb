#include "LogHub.h"

#include "LineFormat.h"
#include "RollingFileSink.h"

#include <chrono>

namespace diagnostics::detail {

namespace {

// An idle writer first naps (callers need not wake it), then sleeps until a caller does.
constexpr auto napLength = std::chrono::milliseconds(5);
constexpr int napsBeforeSleep = 20;

std::size_t roundUpToPowerOfTwo(std::size_t value) {
    std::size_t result = 2;
    while (result < value)
        result <<= 1;
    return result;
}

} // namespace

LogHub::LogHub(std::size_t capacity, DiagnosticProcess process, std::string launchId,
               std::unique_ptr<RollingFileSink> fileSink, SystemLogWriter systemLog)
    : mask_(roundUpToPowerOfTwo(capacity) - 1)
    , slots_(static_cast<Slot*>(std::calloc(mask_ + 1, sizeof(Slot))))
    , process_(process)
    , launchId_(std::move(launchId))
    , fileSink_(std::move(fileSink))
    , systemLog_(std::move(systemLog)) {
    if (!slots_)
        throw std::bad_alloc();
    writer_ = std::thread([this] { run(); });
}

LogHub::~LogHub() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        asleep_.store(false);
    }
    wake_.notify_one();
    writer_.join();
}

void LogHub::push(CapturedEvent&& event) noexcept {
    // A bounded multi-producer ring: a slot is free for position p when its sequence is p, and holds the
    // event of position p once its sequence is p + 1.
    std::uint64_t position = enqueue_.load(std::memory_order_relaxed);
    Slot* slot;
    for (int attempt = 0;; ++attempt) {
        slot = &slotOf(position);
        const auto difference = static_cast<std::int64_t>(sequence(position, std::memory_order_acquire) - position);
        if (difference == 0) {
            if (enqueue_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed))
                break;
        } else if (difference < 0) {
            // Full: the writer is behind by a whole ring. Make sure it runs, then give it time.
            wakeWriter();
            if (attempt < 64)
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            position = enqueue_.load(std::memory_order_relaxed);
        } else {
            position = enqueue_.load(std::memory_order_relaxed);
        }
    }
    ::new (slot->storage) CapturedEvent(std::move(event));
    setSequence(position, position + 1, std::memory_order_release);
    // Pairs with the writer's fence between announcing sleep and looking at the ring once more.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (asleep_.load(std::memory_order_relaxed))
        wakeWriter();
}

void LogHub::wakeWriter() {
    {
        std::lock_guard lock(mutex_);
        asleep_.store(false, std::memory_order_relaxed);
    }
    wake_.notify_one();
}

void LogHub::flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = enqueue_.load(std::memory_order_acquire);
    if (target > syncRequested_)
        syncRequested_ = target;
    asleep_.store(false, std::memory_order_relaxed);
    wake_.notify_one();
    progress_.wait(lock, [&] { return synced_ >= target; });
}

bool LogHub::writeReady() {
    std::uint64_t position = dequeue_.load(std::memory_order_relaxed);
    bool wrote = false;
    for (;;) {
        Slot& slot = slotOf(position);
        if (sequence(position, std::memory_order_acquire) != position + 1)
            break;
        CapturedEvent* event = slot.event();
        try {
            if (formatLine(line_, *event, process_, launchId_)) {
                if (fileSink_)
                    fileSink_->write(line_);
                if (systemLog_)
                    systemLog_(event->level, line_);
            }
        } catch (...) {
            // Nothing may end the writer thread: a line that cannot be made or written is dropped.
        }
        event->~CapturedEvent();
        setSequence(position, position + mask_ + 1, std::memory_order_release);
        ++position;
        dequeue_.store(position, std::memory_order_relaxed);
        wrote = true;
    }
    if (wrote && fileSink_) {
        try {
            fileSink_->endBatch();
        } catch (...) {
        }
    }
    return wrote;
}

void LogHub::run() {
    int idleNaps = 0;
    for (;;) {
        if (writeReady()) {
            idleNaps = 0;
            continue;
        }
        std::unique_lock lock(mutex_);
        const std::uint64_t done = dequeue_.load(std::memory_order_relaxed);
        if (syncRequested_ > synced_) {
            if (done < syncRequested_) {
                // A claimed slot is still being filled; it is published within moments.
                lock.unlock();
                std::this_thread::yield();
                continue;
            }
            lock.unlock();
            try {
                if (fileSink_)
                    fileSink_->sync();
            } catch (...) {
            }
            lock.lock();
            synced_ = done;
            progress_.notify_all();
            continue;
        }
        if (stopping_) {
            if (done == enqueue_.load(std::memory_order_acquire))
                return;
            lock.unlock();
            std::this_thread::yield();
            continue;
        }
        if (idleNaps < napsBeforeSleep) {
            ++idleNaps;
            wake_.wait_for(lock, napLength);
            continue;
        }
        asleep_.store(true, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (sequence(done, std::memory_order_relaxed) == done + 1) {
            asleep_.store(false, std::memory_order_relaxed);
            continue;
        }
        wake_.wait(lock, [&] { return !asleep_.load(std::memory_order_relaxed) || stopping_ || syncRequested_ > synced_; });
        asleep_.store(false, std::memory_order_relaxed);
        idleNaps = 0;
    }
}

} // namespace diagnostics::detail
