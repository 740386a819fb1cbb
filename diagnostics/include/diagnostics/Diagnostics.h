#pragma once

#include "diagnostics/DiagnosticCategory.h"
#include "diagnostics/DiagnosticError.h"
#include "diagnostics/DiagnosticLevel.h"
#include "diagnostics/DiagnosticProcess.h"
#include "diagnostics/DiagnosticValue.h"
#include "diagnostics/StaticText.h"

#include <base/Uuid.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace diagnostics {

// Settings of one logger instance. The defaults are the production values; tests shrink sizes and drive
// the clock so that rolling by size, age and quota runs in milliseconds.
struct DiagnosticsOptions {
    std::uint64_t rotationSize = 2'097'152;
    unsigned retainedFiles = 3;
    std::chrono::milliseconds rollingPeriod = std::chrono::hours(24);
    std::int64_t exportLimit = 20'971'520;

    // Wall clock for line timestamps, file names and file age. Empty: the system clock.
    std::function<std::chrono::system_clock::time_point()> clock;

    // Identifies the application in file names and as the system-log subsystem. Empty: file names use the
    // process name and the system log uses "com.halvorine.diagnostics".
    std::optional<std::string> applicationIdentifier;

    // Receives what goes to the system log (severity, line). Empty: syslog(3).
    std::function<void(DiagnosticLevel, std::string_view)> systemLogWriter;

    // Lines waiting for the writer thread before record waits for room.
    std::size_t queueCapacity = 4096;
};

// The process-wide structured logger: one JSON object per event, one line per event, written
// asynchronously into rolling files of a per-process folder and optionally mirrored to the system log.
class Diagnostics {
public:
    static constexpr std::uint64_t fileSize = 2'097'152;
    static constexpr unsigned fileCount = 3;
    static constexpr std::int64_t exportLimit = 20'971'520;

    // The shared instance, made on first use. It lives for the whole process.
    static Diagnostics& shared();

    explicit Diagnostics(DiagnosticsOptions options = {});
    ~Diagnostics();
    Diagnostics(const Diagnostics&) = delete;
    Diagnostics& operator=(const Diagnostics&) = delete;

    // Sets up the folder `root`/<process> (mode 0700) and the sinks. Only the first successful call has an
    // effect; later calls return without changing anything. Throws base::FileError when the folder cannot
    // be made, leaving the instance unconfigured.
    void configure(const std::filesystem::path& root, DiagnosticProcess process, bool systemLog);

    DiagnosticLevel minimumLevel() const noexcept { return threshold_.load(std::memory_order_relaxed); }
    void setMinimumLevel(DiagnosticLevel level) noexcept;

    // A level is enabled when it is not off, the threshold is not off, and it is at or above the threshold.
    // One relaxed load: call sites pass a constant level, so the rest folds away.
    bool isEnabled(DiagnosticLevel level) const noexcept {
        return level != DiagnosticLevel::off && rawValue(level) >= lowestEnabled_.load(std::memory_order_relaxed);
    }

    // Records an event. `fields` is a callable returning DiagnosticFields; it is only called when `level`
    // is enabled. Never throws and never waits for disk.
    template <typename FieldsProvider>
        requires std::is_invocable_r_v<DiagnosticFields, FieldsProvider&>
    void record(DiagnosticLevel level, DiagnosticCategory category, StaticText event, FieldsProvider&& fields,
                StaticText file, unsigned line) noexcept {
        if (isEnabled(level)) [[unlikely]]
            recordEnabled(level, category, event, fields, file, line);
    }

    // Records `error` with its family, code and reason; the level follows from the error (debug for a
    // cancellation, error otherwise). The recorded fields replace caller fields of the same name.
    void failure(DiagnosticCategory category, StaticText event, const std::exception& error, DiagnosticFields fields,
                 StaticText file, unsigned line) noexcept;
    void failure(DiagnosticCategory category, StaticText event, const std::exception_ptr& error,
                 DiagnosticFields fields, StaticText file, unsigned line) noexcept;

    // Completes when every line handed over before the call is written by every sink and synced to disk.
    std::future<void> flush();

    // The newest log lines of every process under `root`, whole lines only, at most the export limit.
    // Fails with base::FileError. ("export" is a reserved word in C++.)
    std::future<std::string> exportLogs(const std::filesystem::path& root);

    const base::Uuid& launch() const noexcept { return launch_; }
    DiagnosticProcess process() const noexcept;
    bool isConfigured() const noexcept { return configured_.load(std::memory_order_acquire); }

private:
    // Kept out of line so that a disabled call site is only the level test.
    template <typename FieldsProvider>
    [[gnu::noinline]] void recordEnabled(DiagnosticLevel level, DiagnosticCategory category, StaticText event,
                                         FieldsProvider& fields, StaticText file, unsigned line) noexcept {
        try {
            submit(level, category, event, fields(), file, line);
        } catch (...) {
            // Building the fields failed (out of memory): the event is dropped.
        }
    }

    void submit(DiagnosticLevel level, DiagnosticCategory category, StaticText event, DiagnosticFields&& fields,
                StaticText file, unsigned line) noexcept;
    void drainAtExit() noexcept;

    struct Impl;

    std::atomic<DiagnosticLevel> threshold_{DiagnosticLevel::info};
    std::atomic<int> lowestEnabled_{rawValue(DiagnosticLevel::info)}; // above every level when off
    std::atomic<bool> configured_{false};
    base::Uuid launch_;
    std::string launchText_;
    std::unique_ptr<Impl> impl_;
};

} // namespace diagnostics

// Call-site helpers: the fields are written as a brace list and are never evaluated when the level is
// disabled; the line comes from the call site.
//   LUMORA_RECORD(DiagnosticLevel::debug, DiagnosticCategory::media, "ffmpeg.initialized",
//                 "LumoraFFmpegKit/FFmpegContext", {"avutil", avutil_version()}, {"avcodec", avcodec_version()});
#define LUMORA_RECORD_TO(instance, level, category, event, file, ...)                                         \
    (instance).record((level), (category), (event),                                                             \
                      [&]() -> ::diagnostics::DiagnosticFields { return ::diagnostics::DiagnosticFields{__VA_ARGS__}; }, \
                      (file), static_cast<unsigned>(__LINE__))
#define LUMORA_RECORD(level, category, event, file, ...)                                                       \
    LUMORA_RECORD_TO(::diagnostics::Diagnostics::shared(), level, category, event, file, __VA_ARGS__)

#define LUMORA_FAILURE_TO(instance, category, event, error, file, ...)                                         \
    (instance).failure((category), (event), (error), ::diagnostics::DiagnosticFields{__VA_ARGS__}, (file),      \
                       static_cast<unsigned>(__LINE__))
#define LUMORA_FAILURE(category, event, error, file, ...)                                                      \
    LUMORA_FAILURE_TO(::diagnostics::Diagnostics::shared(), category, event, error, file, __VA_ARGS__)
