/*
 * Pins what FFmpegError reports for each tabled case, how two errors compare, and through which
 * base classes they can be caught. Further tests hold the project's FFmpeg constants against the
 * macros of the FFmpeg headers, and check how FFmpeg's error text is looked up and repaired to
 * valid UTF-8. Messages are compared word for word, so a change of wording has to be made here
 * too. The tests share no state and can run in any order.
 */
#include "media/input/FFmpegContext.h"
#include "media/input/FFmpegError.h"

#include "Utf8Repair.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/error.h>
}

namespace media {
namespace {

using C = FFmpegError::Case;

// One row of the table below: an error and what its accessors must return. errorCode stays empty
// when the error carries no FFmpeg error number; a stream index or a codec id appears in the
// message but does not count as one.
struct ErrorCase {
    FFmpegError error;
    C kind;
    std::string message;
    std::string code;
    std::optional<std::int32_t> errorCode;
    bool recoverable;
};

TEST(FFmpegErrorTest, EveryCaseHasItsMessageCodeAndRecoverability) {
    // Some messages add a description to the number and others do not: cannotOpenFile with -2 ends
    // in the number and this text, while cannotFindStreamInfo with -5 shows the number alone.
    const std::string enoent = "No such file or directory";
    const std::string eof = "End of file";
    // Codes are not unique: "resampling_failed" stands for two cases and "allocation_failed" for
    // four, which is why the kind is compared as well. Only endOfFile and needMoreData are
    // recoverable.
    const ErrorCase cases[] = {
        {FFmpegError::cannotOpenFile("/a.mp4", -2), C::cannotOpenFile, "无法打开文件: /a.mp4 (错误码: -2, " + enoent + ")",
         "cannot_open_file", -2, false},
        {FFmpegError::fileNotFound("/x/片.mkv"), C::fileNotFound, "文件不存在: /x/片.mkv", "file_not_found", {}, false},
        {FFmpegError::cannotFindStreamInfo(-5), C::cannotFindStreamInfo, "无法读取流信息 (错误码: -5)",
         "stream_info_failed", -5, false},
        {FFmpegError::unsupportedFormat("https"), C::unsupportedFormat, "不支持的文件格式: https", "unsupported_format",
         {}, false},
        {FFmpegError::invalidStreamIndex(-1), C::invalidStreamIndex, "无效的流索引: -1", "invalid_stream_index", {},
         false},
        {FFmpegError::decoderNotFound(27), C::decoderNotFound, "找不到解码器 (codec_id: 27)", "decoder_not_found", {},
         false},
        {FFmpegError::cannotOpenDecoder(-22), C::cannotOpenDecoder, "无法打开解码器 (错误码: -22)",
         "cannot_open_decoder", -22, false},
        {FFmpegError::decodingFailed(AVERROR_EOF), C::decodingFailed,
         "解码失败 (错误码: " + std::to_string(AVERROR_EOF) + ", " + eof + ")", "decoding_failed", AVERROR_EOF, false},
        {FFmpegError::cannotInitResampler(-22), C::cannotInitResampler, "无法初始化重采样器 (错误码: -22)",
         "resampling_failed", -22, false},
        {FFmpegError::resamplingFailed(-22), C::resamplingFailed, "重采样失败 (错误码: -22)", "resampling_failed", -22,
         false},
        {FFmpegError::seekFailed(90, -22), C::seekFailed, "Seek 失败 (时间戳: 90, 错误码: -22)", "seek_failed", -22,
         false},
        {FFmpegError::readingFailed(-5), C::readingFailed, "读取媒体失败 (错误码: -5)", "reading_failed", -5, false},
        {FFmpegError::unknown(-1, "boom"), C::unknown, "未知错误: boom (错误码: -1)", "unknown_media_error", -1, false},
        {FFmpegError::noAudioStream(), C::noAudioStream, "文件中没有音频流", "no_audio", {}, false},
        {FFmpegError::noVideoStream(), C::noVideoStream, "文件中没有视频流", "no_video", {}, false},
        {FFmpegError::cannotAllocateDecoderContext(), C::cannotAllocateDecoderContext, "无法分配解码器上下文",
         "allocation_failed", {}, false},
        {FFmpegError::outOfMemory(), C::outOfMemory, "内存不足", "allocation_failed", {}, false},
        {FFmpegError::cannotAllocateFrame(), C::cannotAllocateFrame, "无法分配音视频帧", "allocation_failed", {}, false},
        {FFmpegError::cannotAllocatePacket(), C::cannotAllocatePacket, "无法分配数据包", "allocation_failed", {}, false},
        {FFmpegError::cancelled(), C::cancelled, "操作已取消", "cancelled", {}, false},
        {FFmpegError::endOfFile(), C::endOfFile, "已到达文件末尾", "end_of_file", {}, true},
        {FFmpegError::invalidTimeRange(), C::invalidTimeRange, "音频时间范围无效", "invalid_time_range", {}, false},
        {FFmpegError::unsupportedOutputFormat(), C::unsupportedOutputFormat, "音频输出必须是有效的 16-bit PCM 格式",
         "unsupported_output_format", {}, false},
        {FFmpegError::needMoreData(), C::needMoreData, "需要更多数据", "need_more_data", {}, true},
    };
    // Fails when a row is dropped by accident. A new case needs a new row and a higher number
    // here.
    ASSERT_EQ(std::size(cases), 24u);
    for (const auto& c : cases) {
        // Names the row in a failure report. The message is included because several rows share a
        // code.
        SCOPED_TRACE(c.code + " " + c.message);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.message(), c.message);
        // A handler that knows only std::exception must get the same text as one that calls
        // message().
        EXPECT_STREQ(c.error.what(), c.message.c_str());
        // The code is reachable in two ways, as a diagnostic code and as a plain string, and both
        // must agree.
        EXPECT_EQ(std::string(c.error.diagnosticCode().view()), c.code);
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.errorCode(), c.errorCode);
        EXPECT_EQ(c.error.isRecoverable(), c.recoverable);
    }
}

TEST(FFmpegErrorTest, EqualityIsSameCaseWithEqualValues) {
    // Each of these pairs differs in one value at most: first none, then timestamp 90 against 91,
    // then error number -22 against -5, then the path. That shows each of those values taking part
    // in the comparison.
    EXPECT_EQ(FFmpegError::seekFailed(90, -22), FFmpegError::seekFailed(90, -22));
    EXPECT_NE(FFmpegError::seekFailed(90, -22), FFmpegError::seekFailed(91, -22));
    EXPECT_NE(FFmpegError::seekFailed(90, -22), FFmpegError::seekFailed(90, -5));
    EXPECT_NE(FFmpegError::cannotOpenFile("/a", -2), FFmpegError::cannotOpenFile("/b", -2));
    // Same message shape and code, different case.
    EXPECT_NE(FFmpegError::cannotInitResampler(-22), FFmpegError::resamplingFailed(-22));
    // Both have the code "allocation_failed" and carry no values, so only the case tells them
    // apart.
    EXPECT_NE(FFmpegError::outOfMemory(), FFmpegError::cannotAllocateFrame());
    EXPECT_EQ(FFmpegError::cancelled(), FFmpegError::cancelled());
}

TEST(FFmpegErrorTest, IsADiagnosticErrorAndABaseError) {
    // Each error is caught by reference to a base class and its code read through that reference.
    // Without public inheritance the handler would not match, and the exception would leave the
    // test as a failure.
    try {
        throw FFmpegError::cannotOpenDecoder(-22);
    } catch (const diagnostics::DiagnosticError& error) {
        EXPECT_EQ(error.diagnosticCode().view(), "cannot_open_decoder");
    }
    try {
        throw FFmpegError::cancelled();
    } catch (const base::Error& error) {
        EXPECT_EQ(error.code(), "cancelled");
    }
}

TEST(FFmpegErrorCodeTest, ConstantsAreThoseOfTheLinkedFFmpeg) {
    // The macro is used because the number depends on the platform: AVERROR(EAGAIN) is -11 on
    // Linux and -35 on macOS.
    EXPECT_EQ(FFmpegErrorCode::eagain, AVERROR(EAGAIN));
    EXPECT_EQ(FFmpegErrorCode::eof, AVERROR_EOF);
    EXPECT_EQ(FFmpegErrorCode::invalidData, AVERROR_INVALIDDATA);
    EXPECT_EQ(FFmpegErrorCode::decoderNotFound, AVERROR_DECODER_NOT_FOUND);
    EXPECT_EQ(FFmpegErrorCode::encoderNotFound, AVERROR_ENCODER_NOT_FOUND);
    EXPECT_EQ(FFmpegErrorCode::demuxerNotFound, AVERROR_DEMUXER_NOT_FOUND);
    EXPECT_EQ(FFmpegConstants::nopts, AV_NOPTS_VALUE);
    EXPECT_EQ(FFmpegConstants::timeBase, AV_TIME_BASE);

    EXPECT_TRUE(FFmpegErrorCode::isEOF(AVERROR_EOF));
    EXPECT_FALSE(FFmpegErrorCode::isEOF(AVERROR(EAGAIN)));
    EXPECT_TRUE(FFmpegErrorCode::isEagain(AVERROR(EAGAIN)));
    EXPECT_TRUE(FFmpegErrorCode::shouldRetry(AVERROR(EAGAIN)));
    // End of file is no reason to repeat a call, although FFmpegError::endOfFile counts as
    // recoverable; the two answer different questions.
    EXPECT_FALSE(FFmpegErrorCode::shouldRetry(AVERROR_EOF));
}

TEST(FFmpegErrorTextTest, ErrorDescriptionIsFFmpegsTextOrItsGenericText) {
    EXPECT_EQ(FFmpegContext::errorDescription(AVERROR(ENOENT)), "No such file or directory");
    EXPECT_EQ(FFmpegContext::errorDescription(AVERROR_INVALIDDATA), "Invalid data found when processing input");
    // FFmpeg has no text for this number and writes a generic sentence that contains it. Only the
    // number is looked for, so the wording around it may vary.
    const std::string generic = FFmpegContext::errorDescription(-1234567);
    EXPECT_NE(generic.find("-1234567"), std::string::npos) << generic;
}

// The bytes EF BF BD are U+FFFD, the replacement character. A character cut short at the end
// becomes one of them, so E6 97 gives one. A sequence that breaks the encoding rules is replaced
// byte by byte, so C0 AF gives two and ED A0 80 gives three.
TEST(FFmpegErrorTextTest, FFmpegTextIsRepairedToValidUtf8AndCutAtTheFirstNul) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // The length 5 keeps the NUL and the bytes after it in the string; built from the literal
    // alone, it would end at "ab". The literals are split before "b" because a hex escape takes in
    // every hex digit that follows, and "b" is one.
    const Case cases[] = {
        {"plain", "plain"},
        {std::string("ab\0cd", 5), "ab"},
        {"\xE6\x97\xA0", "\xE6\x97\xA0"},                 // a whole CJK character
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},               // a stray byte
        {"a\xE6\x97", "a\xEF\xBF\xBD"},                   // a character cut at the end
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},         // an overlong form, never a "/"
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // a surrogate
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::repairedUtf8(c.bytes), c.text);
}

} // namespace
} // namespace media
