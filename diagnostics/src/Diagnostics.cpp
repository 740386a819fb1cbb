/*
 * Turns record and failure calls into captured events and hands them to a log hub, which does the
 * writing. configure builds the hub with its file sink and optional system log writer, and until
 * it has succeeded, events are dropped. Events pass the level test first, then submit stamps them
 * with the time and pushes them. Errors are first sorted into a family, a number and a level.
 * Flush and export run as tasks on a serial queue of their own, away from the calling thread.
 */
#include "diagnostics/Diagnostics.h"

#include "LogExport.h"
#include "LogHub.h"
#include "RollingFileSink.h"
#include "SystemLog.h"

#include <base/Error.h>
#include <base/SafeFile.h>
#include <base/SerialQueue.h>

#include <cerrno>
#include <errno.h>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>

namespace diagnostics {

namespace {

using Clock = std::chrono::system_clock;

constexpr const char* defaultSubsystem = "com.halvorine.diagnostics";

// glibc's short program name, without its directory; a null or empty name gives "process", so the
// result is never empty.
std::string processName() {
    const char* name = program_invocation_short_name;
    return name && *name ? std::string(name) : std::string("process");
}

// What the logger says about an error. family must view a string literal: failure passes its bare
// pointer on as static, null-terminated text.
struct Classification {
    std::string_view family;
    std::int64_t code;
    bool cancellation;
};

// The first match wins, so the order of the tests matters. The casts go sideways from
// std::exception to interfaces that do not derive from it, which works when the thrown type
// inherits both publicly.
Classification classify(const std::exception& error) {
    if (const auto* network = dynamic_cast<const DiagnosticNetworkError*>(&error)) {
        const std::int64_t code = network->networkErrorCode();
        return {"network", code, code == DiagnosticNetworkError::cancelledCode};
    }
    if (const auto* file = dynamic_cast<const base::FileError*>(&error))
        return {"cocoa", file->errorNumber(), false};
    // Must come before the std::system_error test: filesystem_error derives from it, and would
    // otherwise be reported as "posix" whenever its code is in the generic or system category.
    if (const auto* file = dynamic_cast<const std::filesystem::filesystem_error*>(&error))
        return {"cocoa", file->code().value(), false};
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        const std::error_category& category = system->code().category();
        // Only these categories hold errno-style numbers. Another one, such as the iostream
        // category of std::ios_base::failure, falls through and ends as "application" with code 0.
        if (category == std::generic_category() || category == std::system_category())
            return {"posix", system->code().value(), false};
    }
    const bool cancelled = dynamic_cast<const base::Cancelled*>(&error) != nullptr;
    if (const auto* described = dynamic_cast<const DiagnosticError*>(&error))
        return {"application", described->diagnosticNumber(), cancelled};
    if (const auto* own = dynamic_cast<const base::Error*>(&error))
        return {"application", stableDiagnosticNumber(own->code()), cancelled};
    return {"application", 0, cancelled};
}

} // namespace

struct Diagnostics::Impl {
    explicit Impl(DiagnosticsOptions&& given) : options(std::move(given)) {
        if (!options.clock)
            options.clock = [] { return Clock::now(); };
    }

    DiagnosticsOptions options;
    std::mutex lock; // guards configuration
    DiagnosticProcess process = DiagnosticProcess::app;
    std::unique_ptr<detail::LogHub> hub;
    // Declared after hub, so it is destroyed before the hub its tasks use.
    base::SerialQueue ioQueue{"com.halvorine.diagnostics.export"};
};

Diagnostics& Diagnostics::shared() {
    // Never destroyed: threads may still record while the process exits. Lines still queued at a normal
    // exit are written by the handler below.
    static Diagnostics* instance = [] {
        auto* made = new Diagnostics();
        // std::atexit takes a plain function, so the lambda can't capture the instance and fetches
        // it through shared() again, by then long initialised.
        std::atexit([] { Diagnostics::shared().drainAtExit(); });
        // A safe write whose file is in place but whose folder sync failed is not the writer's failure;
        // it is kept here.
        base::setLateFileFailureHandler([](const base::FileError& error) noexcept {
            LUMORA_FAILURE(DiagnosticCategory::storage, "storage.folder_sync_failed", error, "base/SafeFile");
        });
        return made;
    }();
    return *instance;
}

Diagnostics::Diagnostics(DiagnosticsOptions options)
    : launch_(base::Uuid::random())
    , launchText_(launch_.toString())
    , impl_(std::make_unique<Impl>(std::move(options))) {}

Diagnostics::~Diagnostics() = default;

void Diagnostics::setMinimumLevel(DiagnosticLevel level) noexcept {
    std::lock_guard guard(impl_->lock);
    threshold_.store(level, std::memory_order_relaxed);
    // With off, the stored number lies above every level, so isEnabled fails for all of them. With
    // warning it is 30: info (20) is rejected, error (40) passes.
    lowestEnabled_.store(level == DiagnosticLevel::off ? std::numeric_limits<int>::max() : rawValue(level),
                         std::memory_order_relaxed);
}

void Diagnostics::drainAtExit() noexcept {
    try {
        if (impl_->hub)
            impl_->hub->flush();
    } catch (...) {
    }
}

void Diagnostics::configure(const std::filesystem::path& root, DiagnosticProcess process, bool systemLog) {
    std::lock_guard guard(impl_->lock);
    if (configured_.load(std::memory_order_relaxed))
        return;
    const std::filesystem::path folder = root / std::string(rawValue(process));
    // May throw, and runs before any member is changed, so a failed call leaves the logger
    // unconfigured and configure can be called again.
    base::createDirectories(folder, 0700);

    const DiagnosticsOptions& options = impl_->options;
    // The product of file count and rotation size is 3 * 2,097,152 = 6,291,456 with the defaults.
    auto fileSink = std::make_unique<detail::RollingFileSink>(detail::RollingFileSink::Settings{
        folder,
        options.applicationIdentifier.value_or(processName()),
        options.rotationSize,
        options.retainedFiles,
        static_cast<std::uint64_t>(options.retainedFiles) * options.rotationSize,
        options.rollingPeriod,
        options.clock,
    });
    detail::LogHub::SystemLogWriter systemLogWriter;
    if (systemLog) {
        if (options.systemLogWriter) {
            systemLogWriter = options.systemLogWriter;
        } else {
            detail::openSystemLog(options.applicationIdentifier.value_or(defaultSubsystem));
            systemLogWriter = detail::writeSystemLog;
        }
    }
    impl_->hub = std::make_unique<detail::LogHub>(options.queueCapacity, process, launchText_, std::move(fileSink),
                                                  std::move(systemLogWriter));
    impl_->process = process;
    // Must stay last: the release store pairs with the acquire load in submit, which then uses the
    // hub without taking the lock.
    configured_.store(true, std::memory_order_release);
}

DiagnosticProcess Diagnostics::process() const noexcept {
    std::lock_guard guard(impl_->lock);
    return impl_->process;
}

void Diagnostics::submit(DiagnosticLevel level, DiagnosticCategory category, StaticText event,
                         DiagnosticFields&& fields, StaticText file, unsigned line) noexcept {
    if (!configured_.load(std::memory_order_acquire))
        return; // events before configure are dropped
    // Read on the recording thread, so the line carries the time of the event and not of its
    // writing.
    const auto now = impl_->options.clock();
    const std::int64_t timestamp =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    try {
        impl_->hub->push(detail::CapturedEvent{level, category, event, file, line, timestamp, std::move(fields)});
    } catch (...) {
        // Out of memory while queueing: the event is dropped.
    }
}

void Diagnostics::failure(DiagnosticCategory category, StaticText event, const std::exception& error,
                          DiagnosticFields fields, StaticText file, unsigned line) noexcept {
    try {
        const Classification classification = classify(error);
        // For example, a network error with code -999 is recorded at debug and so is dropped at
        // the default threshold of info.
        const DiagnosticLevel level = classification.cancellation ? DiagnosticLevel::debug : DiagnosticLevel::error;
        fields.set("family", StaticText::fromStaticStorage(classification.family.data()));
        fields.set("code", classification.code);
        // Errors without a diagnostic code leave a "reason" given by the caller in place.
        if (const auto* described = dynamic_cast<const DiagnosticError*>(&error))
            fields.set("reason", described->diagnosticCode());
        if (isEnabled(level))
            submit(level, category, event, std::move(fields), file, line);
    } catch (...) {
    }
}

void Diagnostics::failure(DiagnosticCategory category, StaticText event, const std::exception_ptr& error,
                          DiagnosticFields fields, StaticText file, unsigned line) noexcept {
    // A null pointer records nothing; rethrowing it would be undefined.
    if (!error)
        return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& thrown) {
        failure(category, event, thrown, std::move(fields), file, line);
    } catch (...) {
        failure(category, event, std::runtime_error("unknown error"), std::move(fields), file, line);
    }
}

std::future<void> Diagnostics::flush() {
    return impl_->ioQueue.submit([this] {
        detail::LogHub* hub = nullptr;
        {
            // The lock covers only the pointer read, so a slow flush does not hold up configure or
            // setMinimumLevel. The pointer stays good because configure sets the hub only once.
            std::lock_guard guard(impl_->lock);
            hub = impl_->hub.get();
        }
        if (hub)
            hub->flush();
    });
}

std::future<std::string> Diagnostics::exportLogs(const std::filesystem::path& root) {
    // root is captured by value, since the task can run after the caller's path is gone.
    return impl_->ioQueue.submit([this, root] {
        detail::LogHub* hub = nullptr;
        {
            std::lock_guard guard(impl_->lock);
            hub = impl_->hub.get();
        }
        // Flushing first lets lines still queued reach the files before they are read. Without a
        // hub, the export still reads whatever is under root.
        if (hub)
            hub->flush();
        return detail::exportNewestLogs(root, impl_->options.exportLimit);
    });
}

} // namespace diagnostics
