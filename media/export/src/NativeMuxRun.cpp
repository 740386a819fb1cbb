/*
 * Runs a native mux step into a working file and publishes it only on success. Meanwhile a poller
 * thread forwards progress read from the shared control block, and a cancellation handler passes a
 * cancel on to that same block. Cancellation takes precedence over an exception from the step, and
 * that over a negative result.
 */
#include "NativeMuxRun.h"

#include "Progress.h"
#include "WorkingFile.h"
#include "media/subtitles/MediaOperationError.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace media::exporting {

namespace {

// Forwards the control block's progress every 0.25 s, the first at once, until stopped.
class ProgressPoller {
public:
    ProgressPoller(std::shared_ptr<MuxControl> control, ProgressHandler progress) {
        // Without a handler no thread starts, and stop() has nothing to join.
        if (!progress)
            return;
        thread_ = std::thread([this, control = std::move(control), progress = std::move(progress)] {
            std::unique_lock lock(mutex_);
            while (!stopped_) {
                // The handler runs unlocked, so stop() can set its flag during a slow report.
                lock.unlock();
                progress(kivo_mux_progress(control->pointer));
                lock.lock();
                // The predicate catches a stop that arrived during the report, whose notification
                // nobody was waiting for.
                wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stopped_; });
            }
        });
    }
    ~ProgressPoller() { stop(); }
    ProgressPoller(const ProgressPoller&) = delete;
    ProgressPoller& operator=(const ProgressPoller&) = delete;

    // Returns once no polled report can follow.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::thread thread_;
};

} // namespace

std::shared_ptr<MuxControl> MuxControl::create() {
    return std::shared_ptr<MuxControl>(new MuxControl(kivo_mux_control_create()));
}

void runNativeMux(const MediaURL& destination, const NativeMuxStep& step, const ProgressHandler& progress,
                  const base::CancellationToken& cancellation) {
    const auto control = MuxControl::create();
    ProgressPoller poller(control, progress);
    WorkingFile working(workingFileBeside(destination, ".mp4"));

    int result = -1;
    std::exception_ptr failure;
    {
        // Runs at once when the caller is already cancelled; removed before the outcome is looked at.
        auto handler = cancellation.onCancel([control] { kivo_mux_control_cancel(control->pointer); });
        try {
            result = step(working.path(), control->pointer);
        } catch (...) {
            // Held back until cancellation has been checked, since a cancelled step may fail in
            // its own way.
            failure = std::current_exception();
        }
    }
    if (cancellation.isCancelled())
        throw base::Cancelled(); // poller and working file go with the scope
    if (failure)
        std::rethrow_exception(failure);
    if (result < 0)
        throw MediaOperationError(MediaOperationError::outputFailed);

    working.moveTo(destination);
    // Joining the poller first keeps a late, lower value from following the final 1.0.
    poller.stop();
    report(progress, 1.0);
}

} // namespace media::exporting
