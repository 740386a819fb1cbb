/*
 * Holds the process-wide FFmpeg setup, chiefly the log level, and offers small helpers for
 * versions, error texts and file extensions. A level chosen before initialize is stored and
 * applied by it, and one chosen later takes effect at once. initLock_ guards only the initialized
 * flag, while the level is stored atomically.
 */
#include "media/input/FFmpegContext.h"

#include "Utf8Repair.h"
#include "media/input/LumoraFFmpegKit.h"

#include <algorithm>
#include <array>
#include <cctype>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

namespace media {

namespace detail {
void recordFFmpegInitialized(unsigned line);
}

// These checks are what allow the plain casts between the enum and FFmpeg's integer levels
// elsewhere in the code.
static_assert(static_cast<int>(FFmpegLogLevel::quiet) == AV_LOG_QUIET);
static_assert(static_cast<int>(FFmpegLogLevel::panic) == AV_LOG_PANIC);
static_assert(static_cast<int>(FFmpegLogLevel::fatal) == AV_LOG_FATAL);
static_assert(static_cast<int>(FFmpegLogLevel::error) == AV_LOG_ERROR);
static_assert(static_cast<int>(FFmpegLogLevel::warning) == AV_LOG_WARNING);
static_assert(static_cast<int>(FFmpegLogLevel::info) == AV_LOG_INFO);
static_assert(static_cast<int>(FFmpegLogLevel::verbose) == AV_LOG_VERBOSE);
static_assert(static_cast<int>(FFmpegLogLevel::debug) == AV_LOG_DEBUG);
static_assert(static_cast<int>(FFmpegLogLevel::trace) == AV_LOG_TRACE);

std::optional<FFmpegLogLevel> ffmpegLogLevelFromRawValue(std::int32_t rawValue) noexcept {
    // The levels are the multiples of 8 from -8 to 56, so 24 is accepted and 20 is not.
    if (rawValue < -8 || rawValue > 56 || rawValue % 8 != 0)
        return std::nullopt;
    return static_cast<FFmpegLogLevel>(rawValue);
}

FFmpegContext& FFmpegContext::shared() {
    // Constructed on first use; the language makes this safe for concurrent first calls.
    static FFmpegContext context;
    return context;
}

void FFmpegContext::initialize() {
    std::lock_guard lock(initLock_);
    if (isInitialized_)
        return;
    av_log_set_level(static_cast<int>(logLevel()));
    isInitialized_ = true;
    detail::recordFFmpegInitialized(__LINE__);
}

bool FFmpegContext::isInitialized() const {
    std::lock_guard lock(initLock_);
    return isInitialized_;
}

void FFmpegContext::setLogLevel(FFmpegLogLevel level) noexcept {
    logLevel_.store(level, std::memory_order_relaxed);
    av_log_set_level(static_cast<int>(level));
}

namespace {
// Unpacks one byte each for major, minor and micro: 0x3B2764 becomes "59.39.100".
std::string versionText(unsigned packed) {
    return std::to_string((packed >> 16) & 0xFF) + "." + std::to_string((packed >> 8) & 0xFF) + "." +
           std::to_string(packed & 0xFF);
}
} // namespace

std::string FFmpegContext::avutilVersion() { return versionText(avutil_version()); }
std::string FFmpegContext::avformatVersion() { return versionText(avformat_version()); }
std::string FFmpegContext::avcodecVersion() { return versionText(avcodec_version()); }
std::string FFmpegContext::swresampleVersion() { return versionText(swresample_version()); }

std::string FFmpegContext::errorDescription(std::int32_t code) {
    std::array<char, 256> buffer{};
    // The result is not needed, because FFmpeg writes a generic text for codes it does not know.
    av_strerror(code, buffer.data(), buffer.size());
    return detail::repairedUtf8(std::string_view(buffer.data(), buffer.size()));
}

// Judges by the extension alone and does not open the file. The directory part is cut off first,
// so "/a.b/song" has no extension, while "/a.b/song.MP3" is looked up as "mp3". A name that ends
// in a dot is refused.
bool FFmpegContext::isFileSupported(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    if (dot == std::string::npos)
        return false;
    std::string extension = name.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto& containers = LumoraFFmpegKit::supportedContainers();
    return !extension.empty() && std::find(containers.begin(), containers.end(), extension) != containers.end();
}

} // namespace media
