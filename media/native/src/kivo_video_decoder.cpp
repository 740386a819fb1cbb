/*
 * Decodes the video stream of a local file, one frame at a time, into BGRA pictures. The order of
 * calls is create, open, then next for each frame and a conversion of the frame it left in the
 * decoder. When the codec runs dry, next has feed pass it another packet, and the decoder keeps
 * the pending packet, the draining state and the last time between calls. A seek resets that
 * state. Cancel touches just an atomic flag, so another thread may call it during a read.
 */
#include "kivo_video_decoder_internal.h"
#include "media/native/kivo_video_decoder.h"

#include "media/input/InputRestrictions.h"
#include "media/native/kivo_input.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

struct KivoVideoDecoder {
    AVFormatContext* format;
    AVCodecContext* codec;
    AVFrame* frame;
    AVPacket* packet;
    SwsContext* scaler;
    int64_t scalerShape;   // output size and input pixel format the scaler was last asked for
    int32_t colourDetails; // matrix and range last given to the scaler; -1: none yet
    int32_t streamIndex;
    // 1 once the end of the input has been reached; a seek clears it.
    int32_t draining;
    // 1 while `packet` holds data the codec has not accepted yet.
    int32_t packetPending;
    // Picture size found at open; frames of another size are refused.
    int32_t width;
    int32_t height;
    int32_t threadCount; // of the codec; 0 lets FFmpeg use every core
    int64_t startOffset; // microseconds
    int64_t lastTime;    // microseconds, AV_NOPTS_VALUE when none
    // No function here clears it: a cancelled decoder stays cancelled, even after a seek.
    std::atomic<int32_t> cancel;
};

namespace {

constexpr int maxSide = 8192;

// FFmpeg polls this during blocking I/O. Relaxed order is enough, as the flag announces no other
// data.
int stop(void* opaque) {
    auto* decoder = static_cast<KivoVideoDecoder*>(opaque);
    return decoder && decoder->cancel.load(std::memory_order_relaxed) != 0 ? 1 : 0;
}

bool validSide(int value) { return value >= 1 && value <= maxSide; }

// The colour matrix a picture is read with: BT.709 when tagged so, or untagged at 720 lines and more.
int sourceMatrix(const KivoVideoDecoder* decoder, const AVFrame* frame) {
    if (frame->colorspace == AVCOL_SPC_BT709 ||
        (frame->colorspace == AVCOL_SPC_UNSPECIFIED && decoder->height >= 720))
        return SWS_CS_ITU709;
    // An untagged 576-line picture ends here, and so does a 1080-line one tagged as BT.601.
    return SWS_CS_ITU601;
}

// High-dynamic-range pictures would need tone mapping, which this decoder does not do.
bool isRefused(const KivoVideoDecoder* decoder, const AVFrame* frame) {
    // The scaler is set up with the size from open, so a change of size in mid-stream cannot be
    // converted.
    return frame->width != decoder->width || frame->height != decoder->height ||
           frame->color_primaries == AVCOL_PRI_BT2020 || frame->color_trc == AVCOL_TRC_SMPTE2084 ||
           frame->color_trc == AVCOL_TRC_ARIB_STD_B67;
}

// Sends the pending packet; EAGAIN keeps it pending.
int sendPending(KivoVideoDecoder* decoder) {
    const int sent = avcodec_send_packet(decoder->codec, decoder->packet);
    // The codec's input is full: frames must be received before the same packet is offered again.
    if (sent == AVERROR(EAGAIN))
        return sent;
    if (sent < 0)
        return sent;
    av_packet_unref(decoder->packet);
    decoder->packetPending = 0;
    return 0;
}

// Feeds the decoder one more video packet, or the end-of-input signal. 0 or EAGAIN go on; other codes end.
int feed(KivoVideoDecoder* decoder) {
    // `packet` has room for one packet, so reading another first would lose the one still waiting.
    if (decoder->packetPending)
        return sendPending(decoder);
    for (;;) {
        const int read = av_read_frame(decoder->format, decoder->packet);
        if (read == AVERROR_EOF) {
            decoder->draining = 1;
            // A null packet tells the codec to hand out the frames it still holds. An end-of-file
            // answer means it was told before, which is no error.
            const int sent = avcodec_send_packet(decoder->codec, nullptr);
            return sent == AVERROR_EOF ? 0 : sent;
        }
        if (read < 0)
            return read;
        if (decoder->packet->stream_index != decoder->streamIndex) {
            av_packet_unref(decoder->packet);
            continue;
        }
        decoder->packetPending = 1;
        return sendPending(decoder);
    }
}

// The frame's time in microseconds from the container's start, or a negative error code in `error`.
bool frameTime(const KivoVideoDecoder* decoder, const AVFrame* frame, int64_t* time, int* error) {
    const AVRational timeBase = decoder->format->streams[decoder->streamIndex]->time_base;
    const AVRational micro{1, 1000000};
    if (frame->best_effort_timestamp != AV_NOPTS_VALUE) {
        // A stamp at the edge of 64 bits (the rescale saturates to INT64_MIN) cannot be counted from the start.
        const int64_t stamp = av_rescale_q(frame->best_effort_timestamp, timeBase, micro);
        if (stamp == AV_NOPTS_VALUE || __builtin_sub_overflow(stamp, decoder->startOffset, time)) {
            *error = AVERROR_INVALIDDATA;
            return false;
        }
        return true;
    }
    // FFmpeg 5.1 names the frame's duration pkt_duration.
    if (decoder->lastTime == AV_NOPTS_VALUE || frame->pkt_duration <= 0) {
        *error = AVERROR_INVALIDDATA;
        return false;
    }
    // A frame without a stamp follows the last returned one: 40000 plus a duration of 40 at 1/1000
    // gives 80000. The first frame after open or seek has nothing to count from and fails above.
    const int64_t step = av_rescale_q(frame->pkt_duration, timeBase, micro);
    if (step <= 0 || decoder->lastTime > std::numeric_limits<int64_t>::max() - step) {
        *error = AVERROR_INVALIDDATA;
        return false;
    }
    *time = decoder->lastTime + step;
    return true;
}

} // namespace

extern "C" {

// All pointers start null, so the decoder can be freed at any stage. The memory comes from calloc,
// so the free function must pair an explicit destructor call with std::free.
KivoVideoDecoder* kivo_video_decoder_create(void) {
    void* memory = std::calloc(1, sizeof(KivoVideoDecoder));
    if (!memory)
        return nullptr;
    auto* decoder = new (memory) KivoVideoDecoder{};
    decoder->lastTime = AV_NOPTS_VALUE;
    decoder->threadCount = 2;
    return decoder;
}

// Works once per decoder. If a step after opening the file fails, the parts made so far stay in
// the decoder until it is freed, and it cannot be opened again.
int kivo_video_decoder_open(KivoVideoDecoder* decoder, const char* path, KivoVideoInfo* info) {
    if (!decoder || !path || !info || decoder->format)
        return AVERROR(EINVAL);
    AVFormatContext* format = avformat_alloc_context();
    if (!format)
        return AVERROR(ENOMEM);
    format->interrupt_callback.callback = stop;
    format->interrupt_callback.opaque = decoder;
    // Local files of the listed containers only: a file must never make FFmpeg reach a URL or another file.
    if (!media::restrictToLocalMediaFiles(format)) {
        avformat_free_context(format);
        return AVERROR(ENOMEM);
    }
    const std::string target = path[0] == '/' ? std::string(path) : "file:" + std::string(path);
    int result = avformat_open_input(&format, target.c_str(), nullptr, nullptr);
    if (result < 0)
        return result; // avformat_open_input frees the context on failure
    // From here the decoder owns the context, so later failures just return.
    decoder->format = format;
    if ((result = kivo_find_stream_info(format)) < 0)
        return result;
    result = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (result < 0)
        return result;
    decoder->streamIndex = result;
    AVStream* stream = format->streams[result];

    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec)
        return AVERROR_DECODER_NOT_FOUND;
    decoder->codec = avcodec_alloc_context3(codec);
    if (!decoder->codec)
        return AVERROR(ENOMEM);
    if ((result = avcodec_parameters_to_context(decoder->codec, stream->codecpar)) < 0)
        return result;
    // The thread count takes effect only when set before the codec is opened.
    decoder->codec->thread_count = decoder->threadCount;
    decoder->codec->pkt_timebase = stream->time_base;
    if ((result = avcodec_open2(decoder->codec, codec, nullptr)) < 0)
        return result;
    decoder->frame = av_frame_alloc();
    decoder->packet = av_packet_alloc();
    if (!decoder->frame || !decoder->packet)
        return AVERROR(ENOMEM);
    decoder->width = decoder->codec->width;
    decoder->height = decoder->codec->height;
    if (!validSide(decoder->width) || !validSide(decoder->height))
        return AVERROR(EINVAL);
    decoder->startOffset = format->start_time != AV_NOPTS_VALUE ? format->start_time : 0;
    decoder->lastTime = AV_NOPTS_VALUE;

    info->width = decoder->width;
    info->height = decoder->height;
    info->duration_ms = format->duration / 1000; // AV_NOPTS_VALUE stays negative
    const AVRational sar = av_guess_sample_aspect_ratio(nullptr, stream, nullptr);
    // An unknown ratio of 0/1 becomes 1:1, square pixels, while 4:3 passes unchanged.
    info->sar_num = sar.num < 2 ? 1 : sar.num;
    info->sar_den = sar.den < 2 ? 1 : sar.den;
    info->rotation = 0;
    size_t size = 0;
    const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (matrix && size >= 36) {
        // The matrix is nine 32-bit values, hence the 36 bytes. A matrix that cannot be inverted
        // gives NaN, which is reported as no rotation.
        const double rotation = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
        info->rotation = std::isfinite(rotation) ? rotation : 0.0;
    }
    return 0;
}

// Returns 1 with a new frame, 0 at the end and a negative code on failure or cancel. `time_us` is
// also written for frames that are skipped, so it counts only with 1.
int kivo_video_decoder_next(KivoVideoDecoder* decoder, int64_t* time_us) {
    if (!decoder || !time_us || !decoder->codec)
        return AVERROR(EINVAL);
    while (decoder->cancel.load(std::memory_order_relaxed) == 0) {
        int result = avcodec_receive_frame(decoder->codec, decoder->frame);
        if (result == AVERROR(EAGAIN)) {
            // After the end of input there is nothing left to feed, so asking again would loop
            // forever.
            if (decoder->draining)
                return AVERROR_INVALIDDATA;
            result = feed(decoder);
            // EAGAIN leaves the packet pending; the next round receives frames first and then
            // offers it again.
            if (result < 0 && result != AVERROR(EAGAIN))
                return result;
            continue;
        }
        if (result == AVERROR_EOF)
            return 0;
        if (result < 0)
            return result;
        if (isRefused(decoder, decoder->frame))
            return AVERROR(ENOSYS);
        int64_t time = 0;
        int error = 0;
        if (!frameTime(decoder, decoder->frame, &time, &error))
            return error;
        *time_us = time;
        // Returned times are never negative and strictly rise until a seek: frames at -40000, 0,
        // 40000, 40000 and 80000 give 0, 40000 and 80000.
        if (time >= 0 && (decoder->lastTime == AV_NOPTS_VALUE || time > decoder->lastTime)) {
            decoder->lastTime = time;
            return 1;
        }
    }
    return AVERROR_EXIT;
}

// Goes to a key frame at or before the time, so the next frames may lie before it and the caller
// steps forward to the one it wants. A failed seek keeps the decoding state.
int kivo_video_decoder_seek(KivoVideoDecoder* decoder, int64_t time_ms) {
    int64_t targetUs = 0;
    if (!decoder || !decoder->codec || !media::detail::videoSeekTarget(time_ms, decoder->startOffset, &targetUs))
        return AVERROR(EINVAL);
    const AVStream* stream = decoder->format->streams[decoder->streamIndex];
    // 2000 ms with a start offset of 1400000 is 3400000 microseconds, or 3400 in a 1/1000 time
    // base.
    const int64_t target = av_rescale_q(targetUs, AVRational{1, 1000000}, stream->time_base);
    const int result = av_seek_frame(decoder->format, decoder->streamIndex, target, AVSEEK_FLAG_BACKWARD);
    if (result < 0)
        return result;
    // Drops frames from the old position and lets a codec that was drained take packets again.
    avcodec_flush_buffers(decoder->codec);
    av_packet_unref(decoder->packet);
    decoder->draining = 0;
    decoder->packetPending = 0;
    // With the old time kept, frames after a backward seek would be skipped as not later than the
    // last one.
    decoder->lastTime = AV_NOPTS_VALUE;
    return 0;
}

// Converts the current frame without moving on, so one frame can be drawn at several sizes. The
// destination must hold `stride` times `height` bytes.
int kivo_video_decoder_bgra_scaled(KivoVideoDecoder* decoder, uint8_t* destination, int32_t stride, int32_t width,
                                   int32_t height) {
    if (!decoder || !destination || !validSide(width) || !validSide(height) ||
        static_cast<int64_t>(stride) < static_cast<int64_t>(width) * 4 || !decoder->frame)
        return AVERROR(EINVAL);
    const AVFrame* frame = decoder->frame;
    // There is no picture before the first frame or after the end of the stream.
    if (!frame->data[0])
        return AVERROR(EINVAL);
    decoder->scaler = sws_getCachedContext(decoder->scaler, decoder->width, decoder->height,
                                           static_cast<AVPixelFormat>(frame->format), width, height,
                                           AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!decoder->scaler)
        return AVERROR(ENOMEM);
    // A scaler made for other sizes or another pixel format has had no details set yet (sws_getCachedContext
    // may hand back a new context at the old address).
    const int64_t shape = (static_cast<int64_t>(width) << 32) | (static_cast<int64_t>(height) << 16) | frame->format;
    // Width, height and pixel format sit in separate bit fields, and sides up to 8192 fit in 16
    // bits. The stored shape starts at 0, which no valid size produces, so the first call resets
    // the details.
    if (shape != decoder->scalerShape) {
        decoder->scalerShape = shape;
        decoder->colourDetails = -1;
    }
    const int matrix = sourceMatrix(decoder, frame);
    const int sourceFull = frame->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
    // Setting the details rebuilds the scaler's tables: only when they change, not for every frame.
    const int32_t details = matrix * 2 + sourceFull;
    // The lowest bit is the range and the rest the matrix, so the value is never negative and -1
    // forces an update.
    if (details != decoder->colourDetails) {
        // The output side is full range; 0 leaves brightness alone, and 1 << 16 is a factor of 1.0
        // for contrast and saturation.
        sws_setColorspaceDetails(decoder->scaler, sws_getCoefficients(matrix), sourceFull,
                                 sws_getCoefficients(SWS_CS_ITU709), 1, 0, 1 << 16, 1 << 16);
        decoder->colourDetails = details;
    }
    uint8_t* planes[4] = {destination, nullptr, nullptr, nullptr};
    const int strides[4] = {stride, 0, 0, 0};
    const int rows = sws_scale(decoder->scaler, frame->data, frame->linesize, 0, decoder->height, planes, strides);
    return rows == height ? 0 : AVERROR_INVALIDDATA;
}

// Uses the size from open; before that it is 0 x 0, which the scaled version refuses.
int kivo_video_decoder_bgra(KivoVideoDecoder* decoder, uint8_t* destination, int32_t stride) {
    if (!decoder)
        return AVERROR(EINVAL);
    return kivo_video_decoder_bgra_scaled(decoder, destination, stride, decoder->width, decoder->height);
}

// Running I/O is told to stop, and next returns AVERROR_EXIT from its next round on.
void kivo_video_decoder_cancel(KivoVideoDecoder* decoder) {
    if (decoder)
        decoder->cancel.exchange(1);
}

// No other thread may still be using the decoder, not even to cancel it.
void kivo_video_decoder_free(KivoVideoDecoder* decoder) {
    if (!decoder)
        return;
    sws_freeContext(decoder->scaler);
    av_frame_free(&decoder->frame);
    av_packet_free(&decoder->packet);
    avcodec_free_context(&decoder->codec);
    avformat_close_input(&decoder->format);
    decoder->~KivoVideoDecoder();
    std::free(decoder);
}

} // extern "C"

namespace media::detail {

// False for a negative time or an overflow. 1500 ms with a start offset of 1400000 gives 2900000.
bool videoSeekTarget(int64_t time_ms, int64_t startOffsetUs, int64_t* targetUs) noexcept {
    int64_t timeUs = 0;
    return time_ms >= 0 && !__builtin_mul_overflow(time_ms, int64_t{1000}, &timeUs) &&
           !__builtin_add_overflow(timeUs, startOffsetUs, targetUs);
}

// Has an effect only before open, because the codec takes its thread count there.
void useEveryCoreForDecoding(KivoVideoDecoder* decoder) noexcept {
    if (decoder && !decoder->codec)
        decoder->threadCount = 0;
}

// Lends the current frame if it is already limited-range BT.709 in planar 4:2:0, otherwise null.
// The decoder keeps ownership, and stepping to the next frame replaces it.
const AVFrame* videoDecoderBt709Frame(const KivoVideoDecoder* decoder) noexcept {
    if (!decoder || !decoder->frame || !decoder->frame->data[0])
        return nullptr;
    const AVFrame* frame = decoder->frame;
    if (frame->format != AV_PIX_FMT_YUV420P || frame->color_range == AVCOL_RANGE_JPEG ||
        sourceMatrix(decoder, frame) != SWS_CS_ITU709)
        return nullptr;
    return frame;
}

// Prefers the average rate over FFmpeg's estimated base rate; 0/1 means unknown or not open, so
// test it before dividing.
AVRational videoDecoderFrameRate(const KivoVideoDecoder* decoder) noexcept {
    if (!decoder || !decoder->format || !decoder->codec)
        return AVRational{0, 1};
    const AVStream* stream = decoder->format->streams[decoder->streamIndex];
    if (stream->avg_frame_rate.num > 0 && stream->avg_frame_rate.den > 0)
        return stream->avg_frame_rate;
    if (stream->r_frame_rate.num > 0 && stream->r_frame_rate.den > 0)
        return stream->r_frame_rate;
    return AVRational{0, 1};
}

} // namespace media::detail
