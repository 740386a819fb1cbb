#pragma once

#include "CapturedEvent.h"

#include "diagnostics/DiagnosticProcess.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace diagnostics::detail {

class RollingFileSink;

// Receives captured events from any thread and, on its one writer thread, formats each into its line and
// hands the line to every sink in the order the events arrived.
class LogHub {
public:
    using SystemLogWriter = std::function<void(DiagnosticLevel, std::string_view)>;

    LogHub(std::size_t capacity, DiagnosticProcess process, std::string launchId,
           std::unique_ptr<RollingFileSink> fileSink, SystemLogWriter systemLog);
    ~LogHub(); // writes what is queued, then ends the writer thread

    // Waits only when `capacity` events are already waiting for the writer.
    void push(CapturedEvent&& event);

    // Returns once every event pushed before the call is written by every sink and synced.
    void flush();

private:
    void run();
    void writeBatch(std::vector<CapturedEvent>& batch);

    const std::size_t capacity_;
    const DiagnosticProcess process_;
    const std::string launchId_;
    std::unique_ptr<RollingFileSink> fileSink_;
    SystemLogWriter systemLog_;

    std::mutex mutex_;
    std::condition_variable wake_;     // the writer waits here for work
    std::condition_variable room_;     // pushers wait here when the queue is full
    std::condition_variable progress_; // flushers wait here
    std::vector<CapturedEvent> pending_;
    std::uint64_t pushed_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t syncRequested_ = 0; // highest count a flusher waits for
    std::uint64_t synced_ = 0;
    bool writerIdle_ = false;
    bool pushersWaiting_ = false;
    bool stopping_ = false;

    std::string line_; // the writer thread's line buffer
    std::thread writer_;
};

} // namespace diagnostics::detail
