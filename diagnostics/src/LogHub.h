#pragma once

#include "CapturedEvent.h"

#include "diagnostics/DiagnosticProcess.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

namespace diagnostics::detail {

class RollingFileSink;

// Receives captured events from any thread and, on its one writer thread, formats each into its line and
// hands the line to every sink in the order the events were handed over.
//
// The hand-over is a bounded ring of preallocated slots that callers claim with one atomic step, so a
// record never takes a lock and never makes a system call while the writer is busy or napping. Only a
// writer in deep sleep (idle for a while) is woken, and only a full ring makes a caller wait.
class LogHub {
public:
    using SystemLogWriter = std::function<void(DiagnosticLevel, std::string_view)>;

    LogHub(std::size_t capacity, DiagnosticProcess process, std::string launchId,
           std::unique_ptr<RollingFileSink> fileSink, SystemLogWriter systemLog);
    ~LogHub(); // writes what was handed over, then ends the writer thread

    void push(CapturedEvent&& event) noexcept;

    // Returns once every event pushed before the call is written by every sink and synced.
    void flush();

private:
    // The ring's slots come zeroed from the allocator, untouched until used: a slot keeps its sequence less
    // its own index, so that zero is the starting state of every slot (free for its first position).
    struct Slot {
        std::atomic<std::uint64_t> offsetSequence;
        alignas(CapturedEvent) unsigned char storage[sizeof(CapturedEvent)];
        CapturedEvent* event() noexcept { return std::launder(reinterpret_cast<CapturedEvent*>(storage)); }
    };
    struct FreeSlots {
        void operator()(Slot* slots) const noexcept { std::free(slots); }
    };
    Slot& slotOf(std::uint64_t position) const noexcept { return slots_[position & mask_]; }
    std::uint64_t sequence(std::uint64_t position, std::memory_order order) const noexcept {
        return slotOf(position).offsetSequence.load(order) + (position & mask_);
    }
    void setSequence(std::uint64_t position, std::uint64_t value, std::memory_order order) noexcept {
        slotOf(position).offsetSequence.store(value - (position & mask_), order);
    }

    void run();
    bool writeReady(); // writes every published event; false when there was none
    void wakeWriter();

    const std::size_t mask_;
    std::unique_ptr<Slot[], FreeSlots> slots_;
    const DiagnosticProcess process_;
    const std::string launchId_;
    std::unique_ptr<RollingFileSink> fileSink_;
    SystemLogWriter systemLog_;

    alignas(64) std::atomic<std::uint64_t> enqueue_{0};
    alignas(64) std::atomic<std::uint64_t> dequeue_{0}; // written by the writer only
    alignas(64) std::atomic<bool> asleep_{false};

    std::mutex mutex_; // guards the waits below, never the ring
    std::condition_variable wake_;
    std::condition_variable progress_;
    std::uint64_t syncRequested_ = 0;
    std::uint64_t synced_ = 0;
    bool stopping_ = false;

    std::string line_; // the writer thread's line buffer
    std::thread writer_;
};

} // namespace diagnostics::detail
