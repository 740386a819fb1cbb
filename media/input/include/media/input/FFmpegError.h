#pragma once

#include "base/Error.h"
#include "diagnostics/DiagnosticError.h"

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace media {

// Named FFmpeg return codes. Computed the way libavutil computes them (checked against its macros when the
// library is built), so the public header needs no FFmpeg include.
namespace FFmpegErrorCode {
namespace detail {
constexpr std::int32_t tag(char a, char b, char c, char d) {
    return -static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
                                      (static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8) |
                                      (static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16) |
                                      (static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24));
}
} // namespace detail

inline constexpr std::int32_t eagain = -EAGAIN;
inline constexpr std::int32_t eof = detail::tag('E', 'O', 'F', ' ');
inline constexpr std::int32_t invalidData = detail::tag('I', 'N', 'D', 'A');
inline constexpr std::int32_t decoderNotFound = -static_cast<std::int32_t>(
    static_cast<std::uint32_t>(0xF8) | ('D' << 8) | ('E' << 16) | (static_cast<std::uint32_t>('C') << 24));
inline constexpr std::int32_t encoderNotFound = -static_cast<std::int32_t>(
    static_cast<std::uint32_t>(0xF8) | ('E' << 8) | ('N' << 16) | (static_cast<std::uint32_t>('C') << 24));
inline constexpr std::int32_t demuxerNotFound = -static_cast<std::int32_t>(
    static_cast<std::uint32_t>(0xF8) | ('D' << 8) | ('E' << 16) | (static_cast<std::uint32_t>('M') << 24));

constexpr bool isEOF(std::int32_t code) { return code == eof; }
constexpr bool isEagain(std::int32_t code) { return code == eagain; }
constexpr bool shouldRetry(std::int32_t code) { return code == eagain; }
} // namespace FFmpegErrorCode

namespace FFmpegConstants {
// FFmpeg's "no timestamp" marker.
inline constexpr std::int64_t nopts = std::numeric_limits<std::int64_t>::min();
// FFmpeg's internal time base: microseconds.
inline constexpr std::int32_t timeBase = 1000000;
} // namespace FFmpegConstants

// The error of media input, probing, decoding and extraction. Every case has a fixed user message, a stable
// diagnostic code and, where FFmpeg gave one, FFmpeg's return code.
class FFmpegError : public base::Error, public diagnostics::DiagnosticError {
public:
    enum class Case {
        cannotOpenFile,
        fileNotFound,
        cannotFindStreamInfo,
        unsupportedFormat,
        invalidStreamIndex,
        decoderNotFound,
        cannotOpenDecoder,
        decodingFailed,
        cannotInitResampler,
        resamplingFailed,
        seekFailed,
        readingFailed,
        unknown,
        noAudioStream,
        noVideoStream,
        cannotAllocateDecoderContext,
        outOfMemory,
        cannotAllocateFrame,
        cannotAllocatePacket,
        cancelled,
        endOfFile,
        invalidTimeRange,
        unsupportedOutputFormat,
        needMoreData,
    };

    static FFmpegError cannotOpenFile(std::string path, std::int32_t code);
    static FFmpegError fileNotFound(std::string path);
    static FFmpegError cannotFindStreamInfo(std::int32_t code);
    static FFmpegError unsupportedFormat(std::string format);
    static FFmpegError invalidStreamIndex(std::int64_t index);
    static FFmpegError decoderNotFound(std::uint32_t codecId);
    static FFmpegError cannotOpenDecoder(std::int32_t code);
    static FFmpegError decodingFailed(std::int32_t code);
    static FFmpegError cannotInitResampler(std::int32_t code);
    static FFmpegError resamplingFailed(std::int32_t code);
    static FFmpegError seekFailed(std::int64_t timestamp, std::int32_t code);
    static FFmpegError readingFailed(std::int32_t code);
    static FFmpegError unknown(std::int32_t code, std::string message);
    static FFmpegError noAudioStream();
    static FFmpegError noVideoStream();
    static FFmpegError cannotAllocateDecoderContext();
    static FFmpegError outOfMemory();
    static FFmpegError cannotAllocateFrame();
    static FFmpegError cannotAllocatePacket();
    static FFmpegError cancelled();
    static FFmpegError endOfFile();
    static FFmpegError invalidTimeRange();
    static FFmpegError unsupportedOutputFormat();
    static FFmpegError needMoreData();

    Case kind() const noexcept { return case_; }
    // The user message (the same text as what()).
    std::string message() const { return what(); }
    // Snake_case text fixed per case; also base::Error::code().
    diagnostics::StaticText diagnosticCode() const noexcept override;
    std::optional<std::int32_t> errorCode() const noexcept;
    bool isRecoverable() const noexcept;

    // The values a case carries besides its code: path, format or message text; stream index, codec id or
    // timestamp. Unused ones stay empty or 0. base::Error::code() gives the diagnostic code as a string.
    const std::string& text() const noexcept { return text_; }
    std::int64_t number() const noexcept { return number_; }

    // Same case with equal values.
    friend bool operator==(const FFmpegError& a, const FFmpegError& b) noexcept {
        return a.case_ == b.case_ && a.text_ == b.text_ && a.number_ == b.number_ && a.code_ == b.code_;
    }

private:
    FFmpegError(Case kind, const std::string& message, std::string text, std::int64_t number, std::int32_t code);

    Case case_;
    std::string text_;
    std::int64_t number_ = 0;
    std::int32_t code_ = 0;
};

} // namespace media
