/*
 * Turns each kind of media failure into an error value that carries a short code string, a Chinese
 * message and the raw details. Named factory functions each pick a Case and fill the text, number
 * and code slots that fit it, leaving the rest empty or 0. The constructor derives the base
 * error's code string from the Case through codeFor. The query methods later answer from the
 * stored Case, so it decides which slots mean something.
 */
#include "media/input/FFmpegError.h"

#include "media/input/FFmpegContext.h"

extern "C" {
#include <libavutil/error.h>
}

namespace media {

// These checks tie the header's constants to FFmpeg's macros at compile time. A mismatch stops the
// build, where otherwise comparisons against returned codes would quietly fail. AVERROR(EAGAIN) is
// built from the platform's errno value, so it can differ between systems.
static_assert(FFmpegErrorCode::eagain == AVERROR(EAGAIN));
static_assert(FFmpegErrorCode::eof == AVERROR_EOF);
static_assert(FFmpegErrorCode::invalidData == AVERROR_INVALIDDATA);
static_assert(FFmpegErrorCode::decoderNotFound == AVERROR_DECODER_NOT_FOUND);
static_assert(FFmpegErrorCode::encoderNotFound == AVERROR_ENCODER_NOT_FOUND);
static_assert(FFmpegErrorCode::demuxerNotFound == AVERROR_DEMUXER_NOT_FOUND);

namespace {

// Maps a case to its code string. The mapping is coarser than the enum: four allocation cases
// share "allocation_failed" and both resampler cases share "resampling_failed", so the case cannot
// be recovered from the string. It returns only string literals, which live as long as the
// program; diagnosticCode relies on that.
const char* codeFor(FFmpegError::Case kind) noexcept {
    using C = FFmpegError::Case;
    // There is no default label, so a compiler with switch warnings on can point out a new
    // enumerator that has no string here.
    switch (kind) {
    case C::cannotOpenFile: return "cannot_open_file";
    case C::fileNotFound: return "file_not_found";
    case C::cannotFindStreamInfo: return "stream_info_failed";
    case C::unsupportedFormat: return "unsupported_format";
    case C::invalidStreamIndex: return "invalid_stream_index";
    case C::decoderNotFound: return "decoder_not_found";
    case C::cannotOpenDecoder: return "cannot_open_decoder";
    case C::decodingFailed: return "decoding_failed";
    case C::cannotInitResampler: return "resampling_failed";
    case C::resamplingFailed: return "resampling_failed";
    case C::seekFailed: return "seek_failed";
    case C::readingFailed: return "reading_failed";
    case C::unknown: return "unknown_media_error";
    case C::noAudioStream: return "no_audio";
    case C::noVideoStream: return "no_video";
    case C::cannotAllocateDecoderContext: return "allocation_failed";
    case C::outOfMemory: return "allocation_failed";
    case C::cannotAllocateFrame: return "allocation_failed";
    case C::cannotAllocatePacket: return "allocation_failed";
    case C::cancelled: return "cancelled";
    case C::endOfFile: return "end_of_file";
    case C::invalidTimeRange: return "invalid_time_range";
    case C::unsupportedOutputFormat: return "unsupported_output_format";
    case C::needMoreData: return "need_more_data";
    }
    // Reached only when kind holds a value that none of the labels above covers.
    return "unknown_media_error";
}

std::string num(std::int64_t value) { return std::to_string(value); }

} // namespace

FFmpegError::FFmpegError(Case kind, const std::string& message, std::string text, std::int64_t number,
                         std::int32_t code)
    : base::Error(codeFor(kind), message), case_(kind), text_(std::move(text)), number_(number), code_(code) {}

FFmpegError FFmpegError::cannotOpenFile(std::string path, std::int32_t code) {
    // The message is finished before the return statement, which moves path away.
    const auto message = "无法打开文件: " + path + " (错误码: " + num(code) + ", " +
                         FFmpegContext::errorDescription(code) + ")";
    return {Case::cannotOpenFile, message, std::move(path), 0, code};
}

FFmpegError FFmpegError::fileNotFound(std::string path) {
    // Items in a braced list are evaluated left to right, so the message copies path before it is
    // moved. An ordinary parenthesised call would not promise that order.
    return {Case::fileNotFound, "文件不存在: " + path, std::move(path), 0, 0};
}

FFmpegError FFmpegError::cannotFindStreamInfo(std::int32_t code) {
    return {Case::cannotFindStreamInfo, "无法读取流信息 (错误码: " + num(code) + ")", {}, 0, code};
}

FFmpegError FFmpegError::unsupportedFormat(std::string format) {
    return {Case::unsupportedFormat, "不支持的文件格式: " + format, std::move(format), 0, 0};
}

FFmpegError FFmpegError::invalidStreamIndex(std::int64_t index) {
    // The index travels in the number slot. The code slot is 0, and errorCode() reports no value
    // for this case.
    return {Case::invalidStreamIndex, "无效的流索引: " + num(index), {}, index, 0};
}

FFmpegError FFmpegError::decoderNotFound(std::uint32_t codecId) {
    // The unsigned 32-bit id widens to 64 bits without changing its value, so a large id does not
    // turn negative.
    return {Case::decoderNotFound, "找不到解码器 (codec_id: " + num(codecId) + ")", {}, codecId, 0};
}

FFmpegError FFmpegError::cannotOpenDecoder(std::int32_t code) {
    return {Case::cannotOpenDecoder, "无法打开解码器 (错误码: " + num(code) + ")", {}, 0, code};
}

FFmpegError FFmpegError::decodingFailed(std::int32_t code) {
    return {Case::decodingFailed,
            "解码失败 (错误码: " + num(code) + ", " + FFmpegContext::errorDescription(code) + ")", {}, 0, code};
}

FFmpegError FFmpegError::cannotInitResampler(std::int32_t code) {
    return {Case::cannotInitResampler, "无法初始化重采样器 (错误码: " + num(code) + ")", {}, 0, code};
}

FFmpegError FFmpegError::resamplingFailed(std::int32_t code) {
    return {Case::resamplingFailed, "重采样失败 (错误码: " + num(code) + ")", {}, 0, code};
}

FFmpegError FFmpegError::seekFailed(std::int64_t timestamp, std::int32_t code) {
    // The one factory that fills both the number and the code, since a failed seek needs the
    // target timestamp as well as FFmpeg's answer.
    return {Case::seekFailed, "Seek 失败 (时间戳: " + num(timestamp) + ", 错误码: " + num(code) + ")", {}, timestamp,
            code};
}

FFmpegError FFmpegError::readingFailed(std::int32_t code) {
    return {Case::readingFailed, "读取媒体失败 (错误码: " + num(code) + ")", {}, 0, code};
}

FFmpegError FFmpegError::unknown(std::int32_t code, std::string message) {
    // The composed text becomes the error's message, while the caller's original wording is kept
    // apart in the text slot.
    const auto text = "未知错误: " + message + " (错误码: " + num(code) + ")";
    return {Case::unknown, text, std::move(message), 0, code};
}

FFmpegError FFmpegError::noAudioStream() { return {Case::noAudioStream, "文件中没有音频流", {}, 0, 0}; }
FFmpegError FFmpegError::noVideoStream() { return {Case::noVideoStream, "文件中没有视频流", {}, 0, 0}; }
FFmpegError FFmpegError::cannotAllocateDecoderContext() {
    return {Case::cannotAllocateDecoderContext, "无法分配解码器上下文", {}, 0, 0};
}
FFmpegError FFmpegError::outOfMemory() { return {Case::outOfMemory, "内存不足", {}, 0, 0}; }
FFmpegError FFmpegError::cannotAllocateFrame() { return {Case::cannotAllocateFrame, "无法分配音视频帧", {}, 0, 0}; }
FFmpegError FFmpegError::cannotAllocatePacket() { return {Case::cannotAllocatePacket, "无法分配数据包", {}, 0, 0}; }
FFmpegError FFmpegError::cancelled() { return {Case::cancelled, "操作已取消", {}, 0, 0}; }
FFmpegError FFmpegError::endOfFile() { return {Case::endOfFile, "已到达文件末尾", {}, 0, 0}; }
FFmpegError FFmpegError::invalidTimeRange() { return {Case::invalidTimeRange, "音频时间范围无效", {}, 0, 0}; }
FFmpegError FFmpegError::unsupportedOutputFormat() {
    return {Case::unsupportedOutputFormat, "音频输出必须是有效的 16-bit PCM 格式", {}, 0, 0};
}
FFmpegError FFmpegError::needMoreData() { return {Case::needMoreData, "需要更多数据", {}, 0, 0}; }

diagnostics::StaticText FFmpegError::diagnosticCode() const noexcept {
    // Handing over a bare pointer as static storage is valid because codeFor returns nothing but
    // literals. A string built at run time would dangle here.
    return diagnostics::StaticText::fromStaticStorage(codeFor(case_));
}

std::optional<std::int32_t> FFmpegError::errorCode() const noexcept {
    // Lists the cases whose factories take an FFmpeg code. A new case with a code must be added
    // here too, or the default branch hides it. The answer depends on the case and not on the
    // value, so unknown(0, ...) yields 0 and not an empty optional.
    switch (case_) {
    case Case::cannotOpenFile:
    case Case::cannotFindStreamInfo:
    case Case::cannotOpenDecoder:
    case Case::decodingFailed:
    case Case::cannotInitResampler:
    case Case::resamplingFailed:
    case Case::seekFailed:
    case Case::readingFailed:
    case Case::unknown:
        return code_;
    default:
        return std::nullopt;
    }
}

bool FFmpegError::isRecoverable() const noexcept {
    // Both cases describe a normal state of reading or decoding. Everything else, cancellation
    // included, counts as not recoverable.
    return case_ == Case::endOfFile || case_ == Case::needMoreData;
}

} // namespace media
