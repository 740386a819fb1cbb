#include "RenderVideo.h"

#include "../../native/src/kivo_video_decoder_internal.h"
#include "DisplayGeometry.h"
#include "ImageDrawing.h"
#include "OutputFile.h"
#include "Progress.h"
#include "YuvBlend.h"
#include "media/export/VideoFrameReader.h"
#include "media/subtitles/MediaOperationError.h"
#include "media/subtitles/SubtitleRasterizer.h"
#include "media/subtitles/SubtitleScript.h"

#include <algorithm>
#include <cmath>
#include <array>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace media::exporting {

namespace {

using detail::Affine;
using detail::Rect;

[[noreturn]] void fail(MediaOperationError::Case errorCase) { throw MediaOperationError(errorCase); }

// Where the coded picture lands on screen: pixels stretched by the sample aspect ratio, then turned.
struct Geometry {
    KivoVideoInfo info{};
    Affine toDisplay; // coded frame (y-up) to display space starting at (0, 0)
    Rect display;     // the displayed picture, origin (0, 0)

    explicit Geometry(const KivoVideoInfo& streamInfo) : info(streamInfo) {
        const Affine turned = Affine::scale(static_cast<double>(info.sar_num) / info.sar_den, 1)
                                  .then(Affine::rotation(info.rotation * detail::pi / 180));
        const Rect bounds = turned.apply(Rect{0, 0, static_cast<double>(info.width), static_cast<double>(info.height)});
        toDisplay = turned.then(Affine::translation(-bounds.x, -bounds.y));
        display = Rect{0, 0, bounds.width, bounds.height};
    }
};

// H.264 in MP4 from BGRA frames stamped in microseconds.
class H264Writer {
public:
    // `created` turns true once the output file exists, so a failure can remove it.
    H264Writer(const std::filesystem::path& path, const Geometry& geometry, AVRational frameRate, bool& created)
        : path_(path) {
        const int width = geometry.info.width, height = geometry.info.height;
        if (avformat_alloc_output_context2(&output_, nullptr, "mp4", nullptr) < 0 || !output_)
            fail(MediaOperationError::outputFailed);
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (!codec)
            fail(MediaOperationError::outputFailed);
        encoder_ = avcodec_alloc_context3(codec);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (!encoder_ || !frame_ || !packet_)
            fail(MediaOperationError::outputFailed);

        encoder_->width = width;
        encoder_->height = height;
        encoder_->pix_fmt = AV_PIX_FMT_YUV420P;
        encoder_->time_base = AVRational{1, 1000000};
        // Without the real rate x264 would take the microsecond time base for 1,000,000 frames a second
        // and starve every frame of bits.
        if (frameRate.num > 0 && frameRate.den > 0)
            encoder_->framerate = frameRate;
        encoder_->bit_rate = averageBitRate(width, height);
        encoder_->sample_aspect_ratio = AVRational{geometry.info.sar_num, geometry.info.sar_den};
        encoder_->color_primaries = AVCOL_PRI_BT709;
        encoder_->color_trc = AVCOL_TRC_BT709;
        encoder_->colorspace = AVCOL_SPC_BT709;
        encoder_->color_range = AVCOL_RANGE_MPEG;
        if (output_->oformat->flags & AVFMT_GLOBALHEADER)
            encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "profile", "high", 0);
        const int opened = avcodec_open2(encoder_, codec, &options);
        av_dict_free(&options);
        if (opened < 0)
            fail(MediaOperationError::outputFailed);

        stream_ = avformat_new_stream(output_, nullptr);
        if (!stream_ || avcodec_parameters_from_context(stream_->codecpar, encoder_) < 0)
            fail(MediaOperationError::outputFailed);
        stream_->time_base = encoder_->time_base;
        stream_->sample_aspect_ratio = encoder_->sample_aspect_ratio;
        if (frameRate.num > 0 && frameRate.den > 0)
            stream_->avg_frame_rate = frameRate;
        if (geometry.info.rotation != 0) {
            auto* matrix = reinterpret_cast<int32_t*>(
                av_stream_new_side_data(stream_, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
            if (!matrix)
                fail(MediaOperationError::outputFailed);
            // FFmpeg sets clockwise angles and reads counter-clockwise ones: the opposite sign keeps the
            // source's rotation as read.
            av_display_rotation_set(matrix, -geometry.info.rotation);
        }

        // The conversion to YUV runs in horizontal bands, one scaler and one thread each, so the frame loop's
        // one thread does not hold up the encoder's many. Bands start on even rows (4:2:0 chroma rows).
        const int bands = height >= 256 ? 4 : 1;
        for (int band = 0, top = 0; band < bands; ++band) {
            const int bottom = band + 1 == bands ? height : ((height * (band + 1) / bands) & ~1);
            SwsContext* scaler = sws_getContext(width, bottom - top, AV_PIX_FMT_BGRA, width, bottom - top,
                                                AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
            if (!scaler)
                fail(MediaOperationError::outputFailed);
            bands_.push_back({scaler, top, bottom - top});
            // Frames are full-range RGB; the file is limited-range BT.709, as its tags say.
            sws_setColorspaceDetails(scaler, sws_getCoefficients(SWS_CS_ITU709), 1,
                                     sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);
            top = bottom;
        }
        frame_->format = AV_PIX_FMT_YUV420P;
        frame_->width = width;
        frame_->height = height;
        if (av_frame_get_buffer(frame_, 0) < 0)
            fail(MediaOperationError::outputFailed);

        int status = openOutputFile(&output_->pb, path_, false);
        if (status < 0)
            throwOutputError(status, path_);
        created = true;
        if ((status = avformat_write_header(output_, nullptr)) < 0)
            throwOutputError(status, path_);
    }

    ~H264Writer() {
        for (const auto& band : bands_)
            sws_freeContext(band.scaler);
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&encoder_);
        if (output_) {
            avio_closep(&output_->pb);
            avformat_free_context(output_);
        }
    }

    H264Writer(const H264Writer&) = delete;
    H264Writer& operator=(const H264Writer&) = delete;

    // A picture already in the file's colours (see Yuv420Layout): copied, not converted.
    void appendYuv(const std::uint8_t* const planes[3], const int strides[3], std::int64_t timeUs) {
        if (av_frame_make_writable(frame_) < 0)
            fail(MediaOperationError::outputFailed);
        av_image_copy(frame_->data, frame_->linesize, const_cast<const std::uint8_t**>(planes), strides,
                      AV_PIX_FMT_YUV420P, frame_->width, frame_->height);
        sendPicture(timeUs);
    }

    void append(const std::uint8_t* bgra, int stride, std::int64_t timeUs) {
        if (av_frame_make_writable(frame_) < 0)
            fail(MediaOperationError::outputFailed);
        const auto convert = [&](const Band& band) {
            const std::uint8_t* planes[4] = {bgra + static_cast<std::ptrdiff_t>(band.top) * stride, nullptr, nullptr,
                                             nullptr};
            const int strides[4] = {stride, 0, 0, 0};
            std::uint8_t* out[4] = {frame_->data[0] + static_cast<std::ptrdiff_t>(band.top) * frame_->linesize[0],
                                    frame_->data[1] + static_cast<std::ptrdiff_t>(band.top / 2) * frame_->linesize[1],
                                    frame_->data[2] + static_cast<std::ptrdiff_t>(band.top / 2) * frame_->linesize[2],
                                    nullptr};
            sws_scale(band.scaler, planes, strides, 0, band.rows, out, frame_->linesize);
        };
        std::vector<std::future<void>> others;
        for (std::size_t i = 1; i < bands_.size(); ++i)
            others.push_back(std::async(std::launch::async, convert, std::cref(bands_[i])));
        convert(bands_[0]);
        for (auto& other : others)
            other.get();
        sendPicture(timeUs);
    }

    void finish() {
        send(nullptr);
        int status = av_write_trailer(output_);
        if (status < 0)
            throwOutputError(status, path_);
        if ((status = avio_closep(&output_->pb)) < 0)
            throwOutputError(status, path_);
    }

private:
    void sendPicture(std::int64_t timeUs) {
        frame_->pts = timeUs;
        frame_->color_primaries = AVCOL_PRI_BT709;
        frame_->color_trc = AVCOL_TRC_BT709;
        frame_->colorspace = AVCOL_SPC_BT709;
        frame_->color_range = AVCOL_RANGE_MPEG;
        frame_->sample_aspect_ratio = encoder_->sample_aspect_ratio;
        send(frame_);
    }

    void send(const AVFrame* frame) {
        int status = avcodec_send_frame(encoder_, frame);
        if (status < 0)
            fail(MediaOperationError::outputFailed);
        for (;;) {
            status = avcodec_receive_packet(encoder_, packet_);
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF)
                return;
            if (status < 0)
                fail(MediaOperationError::outputFailed);
            packet_->stream_index = stream_->index;
            av_packet_rescale_ts(packet_, encoder_->time_base, stream_->time_base);
            if ((status = av_interleaved_write_frame(output_, packet_)) < 0)
                throwOutputError(status, path_);
        }
    }

    std::filesystem::path path_;
    AVFormatContext* output_ = nullptr;
    AVCodecContext* encoder_ = nullptr;
    AVStream* stream_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    struct Band {
        SwsContext* scaler;
        int top;
        int rows;
    };
    std::vector<Band> bands_;
};

// Where the planes of a 4:2:0 picture lie in one buffer: luma rows of `width` bytes, then the two chroma
// planes with rows of half that, rounded up. Never larger than the same picture in BGRA.
struct Yuv420Layout {
    std::uint8_t* planes[3];
    int strides[3];

    Yuv420Layout(std::uint8_t* buffer, int width, int height) {
        const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
        planes[0] = buffer;
        planes[1] = buffer + static_cast<std::ptrdiff_t>(width) * height;
        planes[2] = planes[1] + static_cast<std::ptrdiff_t>(chromaWidth) * chromaHeight;
        strides[0] = width;
        strides[1] = strides[2] = chromaWidth;
    }
};

// A bounded hand-off of decoded, drawn BGRA frames from the decoding thread to the encoding one. The buffers
// are made once and reused in turn. A producer's error is seen only after the frames it delivered before it.
class FrameQueue {
public:
    struct Slot {
        std::vector<std::uint8_t> pixels;
        std::int64_t time = 0;
        bool yuv = false; // pixels hold a Yuv420Layout picture instead of BGRA
    };

    explicit FrameQueue(std::size_t frameBytes) {
        for (auto& slot : slots_)
            slot.pixels.resize(frameBytes);
    }

    // Producer: the next buffer to fill, or null once the consumer has stopped.
    Slot* acquireFree() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || filled_ < depth; });
        return stopped_ ? nullptr : &slots_[(head_ + filled_) % depth];
    }

    void publish() {
        {
            std::lock_guard lock(mutex_);
            ++filled_;
        }
        changed_.notify_all();
    }

    // Producer: no more frames; `error` (when set) is rethrown to the consumer after the delivered frames.
    void finish(std::exception_ptr error) {
        {
            std::lock_guard lock(mutex_);
            error_ = std::move(error);
            finished_ = true;
        }
        changed_.notify_all();
    }

    // Consumer: the oldest delivered frame, null at the end, or the producer's error.
    const Slot* acquireFilled() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return filled_ > 0 || finished_; });
        if (filled_ > 0)
            return &slots_[head_];
        if (error_)
            std::rethrow_exception(error_);
        return nullptr;
    }

    // Consumer: done with the frame from acquireFilled.
    void release() {
        {
            std::lock_guard lock(mutex_);
            head_ = (head_ + 1) % depth;
            --filled_;
        }
        changed_.notify_all();
    }

    // Consumer: no more frames are wanted; wakes a waiting producer.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
    }

private:
    static constexpr std::size_t depth = 3;
    std::array<Slot, depth> slots_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t head_ = 0;
    std::size_t filled_ = 0;
    bool finished_ = false;
    bool stopped_ = false;
    std::exception_ptr error_;
};

// Runs the producer and joins it on every way out, stopping it first so a consumer's failure never waits for
// the rest of the source to be decoded.
class ProducerThread {
public:
    template <typename Body>
    ProducerThread(FrameQueue& queue, Body& body) : queue_(queue), thread_(body) {}
    ~ProducerThread() {
        queue_.stop();
        thread_.join();
    }
    ProducerThread(const ProducerThread&) = delete;
    ProducerThread& operator=(const ProducerThread&) = delete;

private:
    FrameQueue& queue_;
    std::thread thread_;
};

void renderBody(KivoVideoDecoder* decoder, const std::filesystem::path& source, const std::filesystem::path& output,
                const std::optional<VideoSubtitleOverlay>& overlay, const ProgressHandler& progress,
                const base::CancellationToken& cancellation, OverlayBlending blending, bool& created) {
    KivoVideoInfo info{};
    detail::useEveryCoreForDecoding(decoder);
    if (kivo_video_decoder_open(decoder, source.c_str(), &info) < 0)
        fail(MediaOperationError::unsupportedMedia);
    const Geometry geometry(info);

    std::unique_ptr<SubtitleRasterizer> rasterizer;
    if (overlay) {
        const std::string script = SubtitleScript::ass(overlay->cues, overlay->style, overlay->overrides,
                                                       geometry.display.width / geometry.display.height,
                                                       overlay->independentLayers);
        rasterizer = std::make_unique<SubtitleRasterizer>(script);
    }

    H264Writer writer(output, geometry, detail::videoDecoderFrameRate(decoder), created);
    cancellation.throwIfCancelled();

    const int stride = info.width * 4;
    const Affine toCoded = geometry.toDisplay.inverted();
    // An upright picture of square pixels is its own displayed picture: subtitles can be blended straight
    // into the decoded planes, when those are already in the file's colours.
    const bool blendsDecoded = blending == OverlayBlending::automatic && info.rotation == 0 &&
                               info.sar_num == info.sar_den;
    FrameQueue queue(static_cast<std::size_t>(stride) * info.height);
    // Decoding, the conversion to BGRA and the drawing run a few frames ahead on their own thread, so they
    // overlap the encoder instead of waiting for it. Its failures reach this thread in frame order.
    const auto produce = [&] {
        try {
            for (;;) {
                FrameQueue::Slot* slot = queue.acquireFree();
                if (!slot)
                    return; // the encoding side stopped
                std::int64_t time = 0;
                const int next = kivo_video_decoder_next(decoder, &time);
                if (next < 0) {
                    cancellation.throwIfCancelled();
                    fail(MediaOperationError::unsupportedMedia);
                }
                if (next == 0)
                    break;
                const AVFrame* decoded = blendsDecoded ? detail::videoDecoderBt709Frame(decoder) : nullptr;
                slot->yuv = decoded != nullptr;
                if (decoded) {
                    Yuv420Layout layout(slot->pixels.data(), info.width, info.height);
                    av_image_copy(layout.planes, layout.strides,
                                  const_cast<const std::uint8_t**>(decoded->data), decoded->linesize,
                                  AV_PIX_FMT_YUV420P, info.width, info.height);
                    const auto bitmap = rasterizer ? rasterizer->render(time / 1000, info.width, info.height)
                                                   : std::nullopt;
                    if (bitmap && bitmap->image) {
                        const auto& image = *bitmap->image;
                        detail::blendOverYuv420(
                            {image.pixels.data(), image.width, image.height, image.stride, true},
                            static_cast<int>(std::lround(bitmap->rect.x)), static_cast<int>(std::lround(bitmap->rect.y)),
                            {{layout.planes[0], layout.planes[1], layout.planes[2]},
                             {layout.strides[0], layout.strides[1], layout.strides[2]},
                             info.width,
                             info.height});
                    }
                    slot->time = time;
                    queue.publish();
                    continue;
                }
                if (kivo_video_decoder_bgra(decoder, slot->pixels.data(), stride) < 0)
                    fail(MediaOperationError::unsupportedMedia);
                if (rasterizer) {
                    const auto bitmap = rasterizer->render(time / 1000, geometry.display.width, geometry.display.height);
                    if (bitmap && bitmap->image) {
                        // The rasterizer's rectangle counts from the top left of the displayed picture; bring it to
                        // the display's y-up space, then back into the coded frame.
                        const Affine placed = Affine::translation(bitmap->rect.x, geometry.display.height -
                                                                                      (bitmap->rect.y + bitmap->rect.height))
                                                  .then(toCoded);
                        const auto& image = *bitmap->image;
                        detail::drawImage({image.pixels.data(), image.width, image.height, image.stride, true},
                                          slot->pixels.data(), info.width, info.height, stride, placed);
                    }
                }
                slot->time = time;
                queue.publish();
            }
            queue.finish(nullptr);
        } catch (...) {
            queue.finish(std::current_exception());
        }
    };
    ProducerThread producer(queue, produce);

    std::int64_t last = -1;
    while (const FrameQueue::Slot* slot = queue.acquireFilled()) {
        const std::int64_t time = slot->time;
        if (slot->yuv) {
            const Yuv420Layout layout(const_cast<std::uint8_t*>(slot->pixels.data()), info.width, info.height);
            writer.appendYuv(layout.planes, layout.strides, time);
        } else {
            writer.append(slot->pixels.data(), stride, time);
        }
        queue.release();
        if (info.duration_ms > 0)
            report(progress, std::min(static_cast<double>(time) / (static_cast<double>(info.duration_ms) * 1000.0), 1.0));
        cancellation.throwIfCancelled();
        last = time;
    }
    if (last < 0)
        fail(MediaOperationError::unsupportedMedia);
    cancellation.throwIfCancelled();
    writer.finish();
}

} // namespace

std::int64_t averageBitRate(std::int32_t width, std::int32_t height) noexcept {
    const std::int64_t bits = 6 * static_cast<std::int64_t>(width) * static_cast<std::int64_t>(height);
    return std::clamp<std::int64_t>(bits, 2'000'000, 40'000'000);
}

void renderVideo(const MediaURL& source, const MediaURL& destination, const std::optional<VideoSubtitleOverlay>& overlay,
                 const ProgressHandler& progress, const base::CancellationToken& cancellation,
                 OverlayBlending blending) {
    if (!source.isFileURL() || !destination.isFileURL())
        fail(MediaOperationError::unsupportedMedia);
    const auto handle = std::make_shared<VideoDecoderHandle>(kivo_video_decoder_create());
    if (!handle->pointer())
        fail(MediaOperationError::outputFailed);
    // A cancel also stops a decode in progress.
    const auto registration = cancellation.onCancel([handle] { kivo_video_decoder_cancel(handle->pointer()); });

    bool created = false;
    try {
        renderBody(handle->pointer(), source.path(), destination.path(), overlay, progress, cancellation, blending,
                   created);
        cancellation.throwIfCancelled();
    } catch (...) {
        // Only a file this run made is removed: a caller's mistaken path never costs an existing file.
        if (created) {
            std::error_code ignored;
            std::filesystem::remove(destination.path(), ignored);
        }
        throw;
    }
}

} // namespace media::exporting
