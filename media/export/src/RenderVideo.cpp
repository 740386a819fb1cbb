#include "RenderVideo.h"

#include "../../native/src/kivo_video_decoder_internal.h"
#include "DisplayGeometry.h"
#include "ImageDrawing.h"
#include "OutputFile.h"
#include "Progress.h"
#include "StreamJoin.h"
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
#include <libavutil/buffer.h>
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

// H.264 in MP4 from BGRA or 4:2:0 frames stamped in microseconds, optionally with a copied audio stream.
class H264Writer {
public:
    // `created` turns true once the output file exists, so a failure can remove it. `audio` (may be null)
    // is copied beside the video, interleaved by time.
    H264Writer(const std::filesystem::path& path, const Geometry& geometry, AVRational frameRate,
               StreamPackets* audio, bool& created)
        : path_(path), audio_(audio) {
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
        stream_->disposition = AV_DISPOSITION_DEFAULT;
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
        if (audio_)
            audioStream_ = addCopiedStream(output_, audio_->stream());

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

    // A reference-counted picture already in the file's colours, handed to the encoder as it is; `picture`
    // is left empty.
    void appendYuv(AVFrame* picture, std::int64_t timeUs) {
        tag(picture, timeUs);
        const int status = avcodec_send_frame(encoder_, picture);
        av_frame_unref(picture);
        if (status < 0)
            fail(MediaOperationError::outputFailed);
        receivePackets();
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
        // Audio that runs on past the last picture.
        while (audio_ && audio_->holds())
            audio_->writeInto(output_, audioStream_, path_);
        int status = av_write_trailer(output_);
        if (status < 0)
            throwOutputError(status, path_);
        if ((status = avio_closep(&output_->pb)) < 0)
            throwOutputError(status, path_);
    }

private:
    void tag(AVFrame* frame, std::int64_t timeUs) const {
        frame->pts = timeUs;
        // The encoder picks every frame's type itself, whatever the source's frame was.
        frame->pict_type = AV_PICTURE_TYPE_NONE;
        frame->color_primaries = AVCOL_PRI_BT709;
        frame->color_trc = AVCOL_TRC_BT709;
        frame->colorspace = AVCOL_SPC_BT709;
        frame->color_range = AVCOL_RANGE_MPEG;
        frame->sample_aspect_ratio = encoder_->sample_aspect_ratio;
    }

    void sendPicture(std::int64_t timeUs) {
        tag(frame_, timeUs);
        send(frame_);
    }

    void send(const AVFrame* frame) {
        if (avcodec_send_frame(encoder_, frame) < 0)
            fail(MediaOperationError::outputFailed);
        receivePackets();
    }

    void receivePackets() {
        for (;;) {
            int status = avcodec_receive_packet(encoder_, packet_);
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF)
                return;
            if (status < 0)
                fail(MediaOperationError::outputFailed);
            // The audio up to this picture goes first, so the muxer never holds more than a few packets.
            // Packets count in microseconds, as the audio's times do.
            const std::int64_t at = packet_->dts != AV_NOPTS_VALUE ? packet_->dts : packet_->pts;
            while (audio_ && audio_->holds() && at != AV_NOPTS_VALUE && audio_->nextUs() <= at)
                audio_->writeInto(output_, audioStream_, path_);
            packet_->stream_index = stream_->index;
            av_packet_rescale_ts(packet_, encoder_->time_base, stream_->time_base);
            if ((status = av_interleaved_write_frame(output_, packet_)) < 0)
                throwOutputError(status, path_);
        }
    }

    std::filesystem::path path_;
    StreamPackets* audio_ = nullptr;
    AVFormatContext* output_ = nullptr;
    AVCodecContext* encoder_ = nullptr;
    AVStream* stream_ = nullptr;
    const AVStream* audioStream_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    struct Band {
        SwsContext* scaler;
        int top;
        int rows;
    };
    std::vector<Band> bands_;
};

// Writable 4:2:0 pictures of one size from buffers that return to the pool when the encoder and the frame
// loop are both done with them, so the frame loop never waits for the encoder nor allocates per frame.
class PicturePool {
public:
    PicturePool(int width, int height) : width_(width), height_(height) {
        const int bytes = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, width, height, alignment);
        pool_ = bytes > 0 ? av_buffer_pool_init(static_cast<std::size_t>(bytes), nullptr) : nullptr;
        if (!pool_)
            fail(MediaOperationError::outputFailed);
    }
    ~PicturePool() { av_buffer_pool_uninit(&pool_); } // buffers still in use are freed when released
    PicturePool(const PicturePool&) = delete;
    PicturePool& operator=(const PicturePool&) = delete;

    // Makes the empty `picture` a writable picture of the pool's size; its samples are left as they were.
    void fill(AVFrame* picture) {
        picture->buf[0] = av_buffer_pool_get(pool_);
        if (!picture->buf[0])
            fail(MediaOperationError::outputFailed);
        picture->format = AV_PIX_FMT_YUV420P;
        picture->width = width_;
        picture->height = height_;
        if (av_image_fill_arrays(picture->data, picture->linesize, picture->buf[0]->data, AV_PIX_FMT_YUV420P,
                                 width_, height_, alignment) < 0)
            fail(MediaOperationError::outputFailed);
    }

private:
    static constexpr int alignment = 64;
    int width_;
    int height_;
    AVBufferPool* pool_ = nullptr;
};

// Makes the empty `picture` share the decoded picture's samples (a new reference, no copy), without the
// decoded frame's other properties and side data.
void sharePicture(AVFrame* picture, const AVFrame* decoded) {
    for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
        if (decoded->buf[i] && !(picture->buf[i] = av_buffer_ref(decoded->buf[i])))
            fail(MediaOperationError::outputFailed);
        picture->data[i] = decoded->data[i];
        picture->linesize[i] = decoded->linesize[i];
    }
    picture->format = decoded->format;
    picture->width = decoded->width;
    picture->height = decoded->height;
}

// A bounded hand-off of decoded, drawn frames from the decoding thread to the encoding one. The slots are
// reused in turn. A producer's error is seen only after the frames it delivered before it.
class FrameQueue {
public:
    struct Slot {
        AVFrame* picture = nullptr;       // the 4:2:0 picture to encode as it is, when it holds one
        std::vector<std::uint8_t> pixels; // else a BGRA picture to convert (made on first use)
        std::int64_t time = 0;
    };

    FrameQueue() {
        for (auto& slot : slots_)
            slot.picture = av_frame_alloc();
        if (std::any_of(slots_.begin(), slots_.end(), [](const Slot& slot) { return !slot.picture; })) {
            freePictures();
            fail(MediaOperationError::outputFailed);
        }
    }
    ~FrameQueue() { freePictures(); }
    FrameQueue(const FrameQueue&) = delete;
    FrameQueue& operator=(const FrameQueue&) = delete;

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
    Slot* acquireFilled() {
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
    void freePictures() noexcept {
        for (auto& slot : slots_)
            av_frame_free(&slot.picture);
    }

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

// The subtitles' picture turned into what it adds to the 4:2:0 planes, made again only when the picture or
// its place changes: between cue changes every frame reuses it.
class CachedYuvOverlay {
public:
    const detail::Yuv420Overlay& overlayFor(const SubtitleBitmap& bitmap, int frameWidth, int frameHeight) {
        const int left = static_cast<int>(std::lround(bitmap.rect.x));
        const int top = static_cast<int>(std::lround(bitmap.rect.y));
        if (!overlay_ || image_ != bitmap.image || left != left_ || top != top_) {
            const auto& image = *bitmap.image;
            overlay_.emplace(detail::PixelView{image.pixels.data(), image.width, image.height, image.stride, true},
                             left, top, frameWidth, frameHeight);
            // Held so that a later picture can never come back at the same address unnoticed.
            image_ = bitmap.image;
            left_ = left;
            top_ = top;
        }
        return *overlay_;
    }

private:
    std::optional<detail::Yuv420Overlay> overlay_;
    std::shared_ptr<const RGBAImage> image_;
    int left_ = 0;
    int top_ = 0;
};

void renderBody(KivoVideoDecoder* decoder, const std::filesystem::path& source, const std::filesystem::path& output,
                const std::optional<VideoSubtitleOverlay>& overlay, const ProgressHandler& progress,
                const base::CancellationToken& cancellation, OverlayBlending blending, std::optional<int> audioStream,
                bool& created) {
    // Loading the fonts takes a while; it runs while the source and the encoder are opened and the first
    // frames decoded.
    std::future<std::unique_ptr<SubtitleRasterizer>> pendingRasterizer;
    if (overlay)
        pendingRasterizer = std::async(std::launch::async, [] { return std::make_unique<SubtitleRasterizer>(); });

    KivoVideoInfo info{};
    detail::useEveryCoreForDecoding(decoder);
    if (kivo_video_decoder_open(decoder, source.c_str(), &info) < 0)
        fail(MediaOperationError::unsupportedMedia);
    const Geometry geometry(info);

    std::string script;
    if (overlay)
        script = SubtitleScript::ass(overlay->cues, overlay->style, overlay->overrides,
                                     geometry.display.width / geometry.display.height, overlay->independentLayers);

    // The chosen audio is copied beside the video, on the video's time line (from the container's start).
    std::optional<StreamPackets> audio;
    if (audioStream)
        audio.emplace(JoinedStream{source, *audioStream, true}, cancellation);
    H264Writer writer(output, geometry, detail::videoDecoderFrameRate(decoder), audio ? &*audio : nullptr, created);
    cancellation.throwIfCancelled();

    const int stride = info.width * 4;
    const Affine toCoded = geometry.toDisplay.inverted();
    // An upright picture of square pixels is its own displayed picture: subtitles can be blended straight
    // into the decoded planes, when those are already in the file's colours.
    const bool blendsDecoded = blending == OverlayBlending::automatic && info.rotation == 0 &&
                               info.sar_num == info.sar_den;
    PicturePool pictures(info.width, info.height);
    FrameQueue queue;
    // Decoding, the drawing and (off the direct route) the conversion to BGRA run a few frames ahead on their
    // own thread, so they overlap the encoder instead of waiting for it. Its failures reach this thread in
    // frame order.
    const auto produce = [&] {
        try {
            std::unique_ptr<SubtitleRasterizer> rasterizer;
            CachedYuvOverlay yuvOverlay;
            // The subtitles showing at `time` for a frame of width x height; none without an overlay.
            const auto subtitles = [&](std::int64_t time, double width, double height) -> std::optional<SubtitleBitmap> {
                if (!overlay)
                    return std::nullopt;
                if (!rasterizer) {
                    rasterizer = pendingRasterizer.get();
                    rasterizer->update(script);
                }
                return rasterizer->render(time / 1000, width, height);
            };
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
                slot->time = time;
                const AVFrame* decoded = blendsDecoded ? detail::videoDecoderBt709Frame(decoder) : nullptr;
                if (decoded) {
                    const auto bitmap = subtitles(time, info.width, info.height);
                    const bool drawn = bitmap && bitmap->image;
                    if (drawn || !decoded->buf[0]) {
                        // The decoder still refers to its picture: the subtitles go on a copy.
                        AVFrame* picture = slot->picture;
                        pictures.fill(picture);
                        av_image_copy(picture->data, picture->linesize, const_cast<const std::uint8_t**>(decoded->data),
                                      decoded->linesize, AV_PIX_FMT_YUV420P, info.width, info.height);
                        if (drawn)
                            yuvOverlay.overlayFor(*bitmap, info.width, info.height)
                                .apply({{picture->data[0], picture->data[1], picture->data[2]},
                                        {picture->linesize[0], picture->linesize[1], picture->linesize[2]},
                                        info.width,
                                        info.height});
                    } else {
                        sharePicture(slot->picture, decoded);
                    }
                    queue.publish();
                    continue;
                }
                slot->pixels.resize(static_cast<std::size_t>(stride) * info.height);
                if (kivo_video_decoder_bgra(decoder, slot->pixels.data(), stride) < 0)
                    fail(MediaOperationError::unsupportedMedia);
                const auto bitmap = subtitles(time, geometry.display.width, geometry.display.height);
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
                queue.publish();
            }
            queue.finish(nullptr);
        } catch (...) {
            queue.finish(std::current_exception());
        }
    };
    ProducerThread producer(queue, produce);

    std::int64_t last = -1;
    while (FrameQueue::Slot* slot = queue.acquireFilled()) {
        const std::int64_t time = slot->time;
        if (slot->picture->buf[0])
            writer.appendYuv(slot->picture, time);
        else
            writer.append(slot->pixels.data(), stride, time);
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
                 OverlayBlending blending, std::optional<int> audioStream) {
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
                   audioStream, created);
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
