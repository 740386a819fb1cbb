#include "LogHub.h"

#include "LineFormat.h"
#include "RollingFileSink.h"

namespace diagnostics::detail {

LogHub::LogHub(std::size_t capacity, DiagnosticProcess process, std::string launchId,
               std::unique_ptr<RollingFileSink> fileSink, SystemLogWriter systemLog)
    : capacity_(capacity > 0 ? capacity : 1)
    , process_(process)
    , launchId_(std::move(launchId))
    , fileSink_(std::move(fileSink))
    , systemLog_(std::move(systemLog)) {
    pending_.reserve(std::min<std::size_t>(capacity_, 4096));
    writer_ = std::thread([this] { run(); });
}

LogHub::~LogHub() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
}

void LogHub::push(CapturedEvent&& event) {
    bool wakeWriter;
    {
        std::unique_lock lock(mutex_);
        while (pending_.size() >= capacity_ && !stopping_) {
            pushersWaiting_ = true;
            room_.wait(lock);
        }
        pending_.push_back(std::move(event));
        ++pushed_;
        wakeWriter = writerIdle_;
        writerIdle_ = false;
    }
    if (wakeWriter)
        wake_.notify_one();
}

void LogHub::flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = pushed_;
    if (target > syncRequested_)
        syncRequested_ = target;
    if (writerIdle_) {
        writerIdle_ = false;
        wake_.notify_one();
    }
    progress_.wait(lock, [&] { return synced_ >= target; });
}

void LogHub::run() {
    std::vector<CapturedEvent> batch;
    batch.reserve(pending_.capacity());
    std::unique_lock lock(mutex_);
    for (;;) {
        while (pending_.empty() && syncRequested_ <= synced_ && !stopping_) {
            writerIdle_ = true;
            wake_.wait(lock);
        }
        writerIdle_ = false;
        if (pending_.empty() && syncRequested_ <= synced_ && stopping_)
            break;
        batch.swap(pending_);
        const std::uint64_t batchEnd = pushed_;
        const bool syncWanted = syncRequested_ > synced_;
        if (pushersWaiting_) {
            pushersWaiting_ = false;
            room_.notify_all();
        }
        lock.unlock();

        writeBatch(batch);
        batch.clear();
        // Everything pushed up to batchEnd is written now; a flusher waiting for more than that waits for the
        // next round, which starts at once because its events are pending.
        if (syncWanted && fileSink_)
            fileSink_->sync();

        lock.lock();
        written_ = batchEnd;
        if (syncWanted) {
            synced_ = batchEnd;
            progress_.notify_all();
        }
    }
}

void LogHub::writeBatch(std::vector<CapturedEvent>& batch) {
    for (const CapturedEvent& event : batch) {
        if (!formatLine(line_, event, process_, launchId_))
            continue;
        if (fileSink_)
            fileSink_->write(line_);
        if (systemLog_)
            systemLog_(event.level, line_);
    }
    if (fileSink_)
        fileSink_->endBatch();
}

} // namespace diagnostics::detail
