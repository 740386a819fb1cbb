#pragma once

#include "media/input/MediaURL.h"
#include "media/native/kivo_video_decoder.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace media {

// A picture in memory: 4 bytes per pixel in the order blue, green, red, alpha (premultiplied; decoded frames
// are opaque), rows of `stride` bytes, top row first.
struct VideoFrameImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t stride = 0;
    std::vector<std::uint8_t> pixels;
};

// Owns one native video decoder and frees it when the last owner lets go, so an export can keep it alive
// and reachable from its cancellation path.
class VideoDecoderHandle {
public:
    explicit VideoDecoderHandle(KivoVideoDecoder* pointer) noexcept : pointer_(pointer) {}
    ~VideoDecoderHandle() { kivo_video_decoder_free(pointer_); }
    VideoDecoderHandle(const VideoDecoderHandle&) = delete;
    VideoDecoderHandle& operator=(const VideoDecoderHandle&) = delete;

    KivoVideoDecoder* pointer() const noexcept { return pointer_; }

private:
    KivoVideoDecoder* pointer_;
};

// Single frames of a video file, for thumbnails. Not for concurrent use: every image() seeks the one decoder.
class VideoFrameReader {
public:
    // Throws MediaOperationError::unsupportedMedia when the URL is not a file URL or the file has no
    // decodable video stream.
    explicit VideoFrameReader(const MediaURL& source);

    const KivoVideoInfo& info() const noexcept { return info_; }

    // The frame at `timeMs`, its longer side scaled to `maximumSize` (clamped to 16 ... 1024), then shown the
    // way the stream asks: pixels stretched by the sample aspect ratio and turned by the display rotation.
    // Throws MediaOperationError: unsupportedMedia for a time outside the stream or a frame that cannot be
    // decoded, outputFailed when the conversion fails.
    VideoFrameImage image(std::int64_t timeMs, int maximumSize);

    // Orientation step alone (exposed for tests): `image` drawn with its pixels stretched by sarNum / sarDen
    // along x and turned counter-clockwise by `rotationDegrees`.
    static VideoFrameImage oriented(const VideoFrameImage& image, double rotationDegrees, int sarNum, int sarDen);

private:
    std::shared_ptr<VideoDecoderHandle> handle_;
    KivoVideoInfo info_{};
};

} // namespace media
