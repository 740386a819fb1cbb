#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace media {

// FFmpeg's log levels; the raw value is FFmpeg's own constant.
enum class FFmpegLogLevel : std::int32_t {
    quiet = -8,
    panic = 0,
    fatal = 8,
    error = 16,
    warning = 24,
    info = 32,
    verbose = 40,
    debug = 48,
    trace = 56,
};

// Exactly the nine raw values above give a level.
std::optional<FFmpegLogLevel> ffmpegLogLevelFromRawValue(std::int32_t rawValue) noexcept;

// One-time, process-wide FFmpeg set-up and its log level.
class FFmpegContext {
public:
    static FFmpegContext& shared();

    // Idempotent; safe from any thread.
    void initialize();
    bool isInitialized() const;

    // Takes effect in FFmpeg at once, before or after initialisation.
    void setLogLevel(FFmpegLogLevel level) noexcept;
    FFmpegLogLevel logLevel() const noexcept { return logLevel_.load(std::memory_order_relaxed); }

    static std::string avutilVersion();
    static std::string avformatVersion();
    static std::string avcodecVersion();
    static std::string swresampleVersion();

    // FFmpeg's text for an error code, as valid UTF-8.
    static std::string errorDescription(std::int32_t code);

    // By file name extension only; the file is not opened.
    static bool isFileSupported(const std::string& path);

    FFmpegContext(const FFmpegContext&) = delete;
    FFmpegContext& operator=(const FFmpegContext&) = delete;

private:
    FFmpegContext() = default;

    mutable std::mutex initLock_;
    bool isInitialized_ = false;
    std::atomic<FFmpegLogLevel> logLevel_{FFmpegLogLevel::error};
};

} // namespace media
