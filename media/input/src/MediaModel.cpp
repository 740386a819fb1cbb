/*
 * Holds the plain calculations behind the media types: labels, time conversion, display size and
 * measurements on 16-bit PCM. None of it touches FFmpeg or keeps state. Conversions from floating
 * point to integers are bounded first, because an out-of-range cast is undefined in C++. The time
 * labels share the same helpers, so invalid times give a zero label.
 */
#include "media/input/AudioFormat.h"
#include "media/input/MediaInfo.h"
#include "media/input/PCMUtils.h"
#include "media/input/TimeRange.h"
#include "media/input/TimeUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace media {

// For example, 44100, 2 channels and 16 bits give "44100Hz stereo 16-bit"; six channels read
// "6ch".
std::string AudioFormat::description() const {
    std::string layout = channels == 1 ? "mono" : channels == 2 ? "stereo" : std::to_string(channels) + "ch";
    return std::to_string(sampleRate) + "Hz " + layout + " " + std::to_string(bitDepth) + "-bit";
}

TimeRange TimeRange::fromStartEnd(double start, double end) {
    const double difference = end - start;
    // A reversed range collapses to zero length at its start: 5 to 3 becomes start 5, duration 0.
    // A NaN difference fails the comparison and also gives 0.
    return {start, difference >= 0 ? difference : 0.0};
}

// The trailing "p" marks planar storage, which changes the layout but not the size of a sample.
// Names not listed count as two bytes.
int AudioStreamInfo::bytesPerSample() const {
    const std::string& f = sampleFormat;
    if (f == "u8" || f == "u8p")
        return 1;
    if (f == "s16" || f == "s16p")
        return 2;
    if (f == "s32" || f == "s32p" || f == "flt" || f == "fltp")
        return 4;
    if (f == "s64" || f == "s64p" || f == "dbl" || f == "dblp")
        return 8;
    return 2;
}

namespace {
constexpr double pi = 3.141592653589793;
}

// Gives the width of the upright box around the rotated frame, with the pixel ratio stretching the
// stored width first. 1920x1080 with square pixels at 90 degrees gives about 1080 here and 1920
// for the height. The cosine of 90 degrees is not exactly 0 in floating point, so compare with a
// tolerance.
double VideoStreamInfo::displayWidth() const {
    const double theta = rotationDegrees * pi / 180;
    return std::abs(std::cos(theta)) * width * sampleAspectRatio + std::abs(std::sin(theta)) * height;
}

double VideoStreamInfo::displayHeight() const {
    const double theta = rotationDegrees * pi / 180;
    return std::abs(std::sin(theta)) * width * sampleAspectRatio + std::abs(std::cos(theta)) * height;
}

MediaInfo::MediaInfo(std::string path, std::string formatName, std::string formatLongName, double duration,
                     std::int64_t bitRate, int streamCount, std::optional<AudioStreamInfo> audioInfo,
                     std::optional<VideoStreamInfo> videoInfo, std::map<std::string, std::string> metadata,
                     std::optional<std::vector<AudioStreamInfo>> audioStreams)
    : path(std::move(path)), formatName(std::move(formatName)), formatLongName(std::move(formatLongName)),
      duration(duration), bitRate(bitRate), streamCount(streamCount), audioInfo(std::move(audioInfo)),
      videoInfo(std::move(videoInfo)), metadata(std::move(metadata)) {
    // An explicit list is kept even when it is empty; only a missing one is replaced by the main
    // stream. The member must be read through this->, because the parameter of the same name has
    // already been moved from.
    if (audioStreams)
        this->audioStreams = std::move(*audioStreams);
    else if (this->audioInfo)
        this->audioStreams = {*this->audioInfo};
}

std::string MediaInfo::durationFormatted() const { return formattedDuration(duration); }

namespace {

// Whole seconds of a finite, non-negative value, saturated so huge values cannot overflow.
std::int64_t wholeSeconds(double value) {
    // The limit lies a little below the 64-bit maximum of about 9.22e18, so the cast below stays
    // in range.
    if (value >= 9.0e18)
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(value);
}

bool isLabelable(double value) { return std::isfinite(value) && value >= 0; }

std::string format(const char* pattern, long long a, long long b, long long c = 0) {
    char buffer[96];
    // Patterns with two fields simply ignore the third argument. Three 64-bit numbers with
    // separators fit easily into the buffer.
    std::snprintf(buffer, sizeof buffer, pattern, a, b, c);
    return buffer;
}

// Cuts toward zero, so 1.9 gives 1 and -1.9 gives -1. NaN becomes 0 and huge values stop at the
// integer limits.
std::int64_t truncatedToInt64(double value) {
    if (std::isnan(value))
        return 0;
    if (value >= 9.2e18)
        return std::numeric_limits<std::int64_t>::max();
    if (value <= -9.2e18)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

} // namespace

std::string formattedDuration(double seconds) {
    if (!isLabelable(seconds))
        return "0:00";
    // Fractions are dropped, not rounded: 59.9 reads "0:59". From 3600 on an hour field appears,
    // so 3725 reads "1:02:05".
    const std::int64_t s = wholeSeconds(seconds);
    if (s < 3600)
        return format("%lld:%02lld", s / 60, s % 60);
    return format("%lld:%02lld:%02lld", s / 3600, (s % 3600) / 60, s % 60);
}

std::string formattedDurationWithMillis(double seconds) {
    if (!isLabelable(seconds))
        return "0:00.000";
    const std::int64_t s = wholeSeconds(seconds);
    const auto ms = static_cast<std::int64_t>((seconds - static_cast<double>(s)) * 1000);
    // Minutes run past 59 as there is no hour field: 65.25 reads "1:05.250" and 3725.5 reads
    // "62:05.500".
    return format("%lld:%02lld.%03lld", s / 60, s % 60, ms);
}

namespace TimeUtils {

double millisecondsToSeconds(std::int64_t milliseconds) { return static_cast<double>(milliseconds) / 1000; }
std::int64_t secondsToMilliseconds(double seconds) { return truncatedToInt64(seconds * 1000); }
double samplesToSeconds(std::int64_t samples, int sampleRate) {
    return sampleRate > 0 ? static_cast<double>(samples) / sampleRate : 0.0;
}
std::int64_t secondsToSamples(double seconds, int sampleRate) { return truncatedToInt64(sampleRate * seconds); }
std::string formatDuration(double seconds) { return formattedDuration(seconds); }
std::string formatDurationWithMillis(double seconds) { return formattedDurationWithMillis(seconds); }

} // namespace TimeUtils

namespace PCMUtils {

namespace {

// Samples counted by the format, but never more than the whole 16-bit samples the buffer holds.
std::size_t sampleCount(std::span<const std::uint8_t> data, const AudioFormat& format) {
    const int bytesPerSample = format.bytesPerSample();
    if (bytesPerSample < 1)
        return 0;
    // A one-byte format over 10 bytes gives min(10, 5) = 5, so sampleAt, which reads two bytes per
    // index, stays inside the buffer.
    return std::min(data.size() / static_cast<std::size_t>(bytesPerSample), data.size() / 2);
}

float sampleAt(std::span<const std::uint8_t> data, std::size_t index) {
    // Joins two bytes, low byte first, whatever the machine's byte order. The bytes 00 80 give
    // -32768, which divided by 32767 lies slightly below -1, so a peak can slightly exceed 1.
    const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(data[2 * index]) |
                                                 (static_cast<std::uint16_t>(data[2 * index + 1]) << 8));
    return static_cast<float>(value) / 32767.0f;
}

} // namespace

// Takes the root of the mean square over all samples, with channels mixed together. The early
// return for an empty buffer avoids dividing by zero.
float calculateRMS(std::span<const std::uint8_t> data, const AudioFormat& format) {
    const std::size_t n = sampleCount(data, format);
    if (n < 1)
        return 0;
    float sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const float s = sampleAt(data, i);
        sum += s * s;
    }
    return std::sqrt(sum / static_cast<float>(n));
}

float calculatePeak(std::span<const std::uint8_t> data, const AudioFormat& format) {
    const std::size_t n = sampleCount(data, format);
    float peak = 0;
    for (std::size_t i = 0; i < n; ++i)
        peak = std::max(peak, std::abs(sampleAt(data, i)));
    return peak;
}

bool isSilent(std::span<const std::uint8_t> data, const AudioFormat& format, float threshold) {
    // The comparison is strict, so a threshold of 0 never reports silence, while an empty buffer
    // is silent for any positive threshold.
    return calculateRMS(data, format) < threshold;
}

std::vector<float> toFloatArray(std::span<const std::uint8_t> data) {
    // A single byte left over at the end is dropped.
    std::vector<float> samples(data.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = sampleAt(data, i);
    return samples;
}

namespace {
std::string hex(std::span<const std::uint8_t> data, bool spaced) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    // Two digits and a space per byte are enough for the spaced form, so the text need not grow in
    // the loop.
    text.reserve(data.size() * 3);
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (spaced && i > 0)
            text.push_back(' ');
        // The high four bits come first, so 0x2F becomes "2f".
        text.push_back(digits[data[i] >> 4]);
        text.push_back(digits[data[i] & 0xF]);
    }
    return text;
}
} // namespace

std::string hexString(std::span<const std::uint8_t> data) { return hex(data, false); }
std::string hexStringSpaced(std::span<const std::uint8_t> data) { return hex(data, true); }

} // namespace PCMUtils

} // namespace media
