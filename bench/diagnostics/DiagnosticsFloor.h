/*
 * Callers and the writer thread meet in a ring of slots, where each slot's sequence number says
 * whose turn it is. A call that passes the level check claims a position from enqueue_, fills the
 * slot and publishes it; run takes the positions in order, formats the events into buffer_ and
 * leaves the files to writeBuffer. mutex_ guards the flush and stop state, while buffer_, fd_ and
 * the file counters belong to the writer as long as it runs. Calls to record and flush must have
 * ended before the object is destroyed.
 */
#pragma once

// The floor for our logger, of the same design with nothing else: the call site captures the event's fields
// (the same DiagnosticFields, inline for a few fields) into a bounded ring of preallocated slots claimed with
// one atomic step; one writer thread formats each event into the same JSON line, appended to a large buffer
// written in 256 KiB pieces into files rolled at the same size; flush waits until everything handed over is
// written and synced. No unicode checks, no cutting of keys or labels, no system log, no export.

#include "diagnostics/DiagnosticLevel.h"
#include "diagnostics/DiagnosticValue.h"
#include "diagnostics/StaticText.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace bench_diagnostics {

class DiagnosticsFloor {
public:
    DiagnosticsFloor(std::filesystem::path folder, std::string launchId, std::uint64_t rotationSize, unsigned retained)
        : folder_(std::move(folder)), launchId_(std::move(launchId)), rotationSize_(rotationSize), retained_(retained),
          slots_(new Slot[capacity]) {
        // Slot i starts with sequence i, which marks it free for position i. Relaxed stores are
        // enough because the writer thread starts after them.
        for (std::size_t i = 0; i < capacity; ++i)
            slots_[i].sequence.store(i, std::memory_order_relaxed);
        buffer_.reserve(2 * writeChunk);
        writer_ = std::thread([this] { run(); });
    }
    ~DiagnosticsFloor() {
        {
            // Set under the mutex, so the writer either sees it before it waits or is already
            // waiting when the notification comes.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        writer_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }

    void setMinimum(diagnostics::DiagnosticLevel level) { minimum_.store(static_cast<int>(level)); }

    template <typename Fields>
    void record(diagnostics::DiagnosticLevel level, std::string_view category, diagnostics::StaticText event,
                Fields&& fields, diagnostics::StaticText source, unsigned line) noexcept {
        // A dropped event costs one relaxed load: fields is not called and push is not entered.
        if (static_cast<int>(level) >= minimum_.load(std::memory_order_relaxed)) [[unlikely]]
            push(level, category, event, fields, source, line);
    }

private:
    template <typename Fields>
    [[gnu::noinline]] void push(diagnostics::DiagnosticLevel level, std::string_view category,
                                diagnostics::StaticText event, Fields& fields, diagnostics::StaticText source,
                                unsigned line) noexcept {
        const std::int64_t timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count();
        std::uint64_t position = enqueue_.load(std::memory_order_relaxed);
        Slot* slot;
        for (;;) {
            slot = &slots_[position & (capacity - 1)];
            // 0 means the slot is free for this position, below 0 that the event from one round
            // earlier has not been released, above 0 that another caller has taken the position.
            // Slot 0 goes from 0 (free) to 1 (filled by position 0) to 4096 (free again), so a
            // caller at position 4096 that still reads 1 gets -4095 and has to wait.
            const auto difference =
                static_cast<std::int64_t>(slot->sequence.load(std::memory_order_acquire) - position);
            if (difference == 0 && enqueue_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed))
                break;
            if (difference < 0) {
                // Full: the writer is a whole ring behind; make sure it is not napping.
                wake_.notify_one();
                std::this_thread::yield();
            }
            position = enqueue_.load(std::memory_order_relaxed);
        }
        // fields runs after the claim, and the writer cannot pass this slot until the store below.
        // It must therefore not call flush on this logger, which would wait for this very event,
        // and since push is noexcept an exception from it ends the process.
        slot->event = Event{level, category, event, source, line, timestamp, fields()};
        // The release pairs with the acquire load in run, so the writer sees a complete event once
        // it reads position + 1.
        slot->sequence.store(position + 1, std::memory_order_release);
    }

public:
    // Returns once every event recorded before the call is written and synced.
    void flush() {
        std::unique_lock lock(mutex_);
        // Positions count from 0, so after three claimed events the target is 3 and the wait ends
        // when synced_ has reached 3. With nothing recorded the target is 0 and the call returns
        // without waiting for the writer.
        const std::uint64_t target = enqueue_.load(std::memory_order_acquire);
        flushRequested_ = std::max(flushRequested_, target);
        wake_.notify_one();
        synced_cv_.wait(lock, [&] { return synced_ >= target; });
    }

private:
    // Must stay a power of two, since positions are mapped to slots with & (capacity - 1).
    static constexpr std::size_t capacity = 4096;
    static constexpr std::size_t writeChunk = 256 * 1024;

    struct Event {
        diagnostics::DiagnosticLevel level{};
        // A view, not a copy: the characters must stay valid until the writer has formatted the
        // event.
        std::string_view category;
        diagnostics::StaticText event = "";
        diagnostics::StaticText source = "";
        unsigned line = 0;
        std::int64_t timestampMs = 0;
        diagnostics::DiagnosticFields fields;
    };
    struct Slot {
        std::atomic<std::uint64_t> sequence{0};
        Event event;
    };

    static void appendJsonString(std::string& out, std::string_view text) {
        static constexpr char hex[] = "0123456789abcdef";
        out += '"';
        std::size_t plain = 0; // start of the run of characters copied as they are
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c >= 0x20 && c != '"' && c != '\\' && c != '/')
                continue;
            out.append(text.data() + plain, i - plain);
            plain = i + 1;
            if (c == '"' || c == '\\' || c == '/') {
                out += '\\';
                out += static_cast<char>(c);
            } else {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            }
        }
        out.append(text.data() + plain, text.size() - plain);
        out += '"';
    }
    static void appendInteger(std::string& out, std::int64_t value) {
        char digits[24];
        out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    }
    void format(const Event& event) {
        // Pointers are sorted rather than the fields, so the event in the slot stays untouched.
        // avutil, avformat, avcodec, audio come out as audio, avcodec, avformat, avutil, whatever
        // order the caller used.
        std::array<const diagnostics::DiagnosticField*, diagnostics::DiagnosticFields::inlineCapacity> order;
        std::size_t count = 0;
        for (const auto& field : event.fields)
            if (count < order.size())
                order[count++] = &field;
        // Insertion sort: a handful of fields.
        for (std::size_t i = 1; i < count; ++i)
            for (std::size_t j = i; j > 0 && order[j]->key < order[j - 1]->key; --j)
                std::swap(order[j], order[j - 1]);
        std::string& out = buffer_;
        out += "{\"category\":";
        appendJsonString(out, event.category);
        out += ",\"event\":";
        appendJsonString(out, event.event.view());
        out += ",\"fields\":{";
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0)
                out += ',';
            appendJsonString(out, order[i]->key);
            out += ":\"";
            const auto& value = order[i]->value;
            switch (value.kind()) {
            case diagnostics::DiagnosticValue::Kind::number: appendInteger(out, value.asNumber()); break;
            case diagnostics::DiagnosticValue::Kind::flag: out += value.asFlag() ? "true" : "false"; break;
            case diagnostics::DiagnosticValue::Kind::label: out += value.asLabel().view(); break;
            case diagnostics::DiagnosticValue::Kind::id: out += value.asId().toString(); break;
            }
            out += '"';
        }
        out += "},\"launch_id\":";
        appendJsonString(out, launchId_);
        out += ",\"level\":";
        appendJsonString(out, diagnostics::name(event.level));
        out += ",\"line\":";
        appendInteger(out, event.line);
        out += ",\"process\":\"app\",\"source\":";
        appendJsonString(out, event.source.view());
        out += ",\"timestamp\":";
        appendInteger(out, event.timestampMs);
        out += "}\n";
    }

    void writeBuffer() {
        std::size_t at = 0;
        while (at < buffer_.size()) {
            if (fd_ < 0)
                openNext();
            const std::size_t room = static_cast<std::size_t>(std::max<std::int64_t>(
                std::int64_t(rotationSize_) - std::int64_t(fileSize_), 0));
            // A file closes after the line that reaches the roll size, as ours does.
            std::size_t piece = buffer_.size() - at;
            if (piece > room) {
                // With a roll size of 100 and 90 bytes in the file, room is 10. The search starts
                // at the tenth byte, so a newline there ends the piece at exactly 100; if the next
                // newline is at offset 14 instead, the piece is 15 bytes and the file closes at
                // 105. A line is thus not split between files.
                const auto lineEnd = buffer_.find('\n', at + room - (room > 0 ? 1 : 0));
                piece = (lineEnd == std::string::npos ? buffer_.size() : lineEnd + 1) - at;
            }
            for (std::size_t done = 0; done < piece;) {
                const ssize_t n = ::write(fd_, buffer_.data() + at + done, piece - done);
                if (n <= 0)
                    std::abort();
                done += static_cast<std::size_t>(n);
            }
            at += piece;
            fileSize_ += piece;
            if (fileSize_ >= rotationSize_) {
                ::close(fd_);
                fd_ = -1;
            }
        }
        buffer_.clear();
    }

    void openNext() {
        char name[32];
        std::snprintf(name, sizeof name, "floor-%06u.log", ++fileNumber_);
        // O_EXCL turns an existing name into an error, which aborts, so the folder must not hold
        // files of these names from an earlier run.
        fd_ = ::open((folder_ / name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ < 0)
            std::abort();
        fileSize_ = 0;
        // With retained_ at 2, opening number 3 removes number 1 and leaves 2 and 3.
        if (fileNumber_ > retained_) {
            std::snprintf(name, sizeof name, "floor-%06u.log", fileNumber_ - retained_);
            ::unlink((folder_ / name).c_str());
        }
    }

    void run() {
        std::uint64_t position = 0;
        for (;;) {
            Slot& slot = slots_[position & (capacity - 1)];
            if (slot.sequence.load(std::memory_order_acquire) == position + 1) {
                format(slot.event);
                // The fields are cleared while the writer still owns the slot; after the store
                // below, a caller one round later may overwrite it.
                slot.event.fields.clear();
                slot.sequence.store(position + capacity, std::memory_order_release);
                ++position;
                if (buffer_.size() >= writeChunk)
                    writeBuffer();
                continue;
            }
            // Reached when the next slot is not published yet. While events keep coming, the
            // writer takes no lock and looks at neither flush nor stop requests.
            std::unique_lock lock(mutex_);
            if (flushRequested_ > synced_) {
                if (position < flushRequested_) {
                    lock.unlock();
                    std::this_thread::yield(); // a claimed slot is being filled
                    continue;
                }
                lock.unlock();
                writeBuffer();
                if (fd_ >= 0)
                    ::fdatasync(fd_);
                lock.lock();
                // position may be past the request, and several callers may wait for different
                // targets, so one pass can release more than one of them.
                synced_ = position;
                synced_cv_.notify_all();
                continue;
            }
            // Comparing with enqueue_ keeps the writer going until slots that are claimed but
            // still being filled have been formatted too.
            if (stopping_ && position == enqueue_.load(std::memory_order_acquire)) {
                lock.unlock();
                writeBuffer();
                return;
            }
            // Idle: callers never wake the writer, it looks again within a millisecond.
            wake_.wait_for(lock, std::chrono::milliseconds(1));
        }
    }

    const std::filesystem::path folder_;
    const std::string launchId_;
    const std::uint64_t rotationSize_;
    const unsigned retained_;
    std::atomic<int> minimum_{static_cast<int>(diagnostics::DiagnosticLevel::info)};
    std::unique_ptr<Slot[]> slots_;
    // Starts a new 64-byte block, so that the callers' updates do not disturb a cache line shared
    // with minimum_ and slots_, which record and push read.
    alignas(64) std::atomic<std::uint64_t> enqueue_{0};

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable synced_cv_;
    std::uint64_t flushRequested_ = 0;
    std::uint64_t synced_ = 0;
    bool stopping_ = false;

    std::string buffer_;
    int fd_ = -1;
    std::uint64_t fileSize_ = 0;
    unsigned fileNumber_ = 0;
    std::thread writer_;
};

} // namespace bench_diagnostics
