/*
 * Opens a local video once and then makes still pictures from it: a request seeks, decodes forward
 * to the wanted time, scales the decoded picture to a bounded size and turns it the way a player
 * shows it. The decoder handle and the description filled in at opening serve later requests too,
 * so a request moves the decoder's position and leaves it there. Trouble with opening, seeking or
 * decoding ends in unsupportedMedia, a failed pixel conversion in outputFailed.
 */
#include "media/export/VideoFrameReader.h"

#include "DisplayGeometry.h"
#include "ImageDrawing.h"
#include "media/subtitles/MediaOperationError.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace media {

namespace {

// The largest time that can be multiplied by 1000 below without overflowing 64 bits.
constexpr std::int64_t maximumTimeMs = std::numeric_limits<std::int64_t>::max() / 1000;
// Bounds the forward decoding after a seek; once it is used up, the picture comes from the last
// frame decoded.
constexpr int maximumFramesAfterSeek = 600;

// At least 1, so the short side of a very long picture survives: 2000x1 scaled to 16 gives 0.008,
// which becomes 1.
int roundedSide(double value) {
    return std::max(1, static_cast<int>(std::round(value))); // std::round takes halves away from zero
}

} // namespace

VideoFrameReader::VideoFrameReader(const MediaURL& source) {
    if (!source.isFileURL())
        throw MediaOperationError(MediaOperationError::unsupportedMedia);
    handle_ = std::make_shared<VideoDecoderHandle>(kivo_video_decoder_create());
    if (!handle_->pointer())
        throw MediaOperationError(MediaOperationError::unsupportedMedia);
    if (kivo_video_decoder_open(handle_->pointer(), source.path().c_str(), &info_) < 0)
        throw MediaOperationError(MediaOperationError::unsupportedMedia);
}

VideoFrameImage VideoFrameReader::image(std::int64_t timeMs, int maximumSize) {
    if (timeMs < 0 || timeMs > maximumTimeMs)
        throw MediaOperationError(MediaOperationError::unsupportedMedia);
    KivoVideoDecoder* decoder = handle_->pointer();
    if (kivo_video_decoder_seek(decoder, timeMs) < 0)
        throw MediaOperationError(MediaOperationError::unsupportedMedia);
    const std::int64_t wanted = timeMs * 1000;
    for (int decoded = 0; decoded < maximumFramesAfterSeek; ++decoded) {
        std::int64_t time = 0;
        // Reaching the end before the wanted time is an error too; the last frame is not used
        // instead.
        if (kivo_video_decoder_next(decoder, &time) <= 0)
            throw MediaOperationError(MediaOperationError::unsupportedMedia);
        // Stops at the first frame at or after the wanted time: for 250 ms and frames every 100
        // ms, that is the one at 300000, not 200000.
        if (time >= wanted)
            break;
    }

    const int side = std::clamp(maximumSize, 16, 1024);
    // The longer side becomes `side`, enlarging small pictures as well: 1920x1080 with 480 gives a
    // scale of 0.25 and 480x270.
    const double scale = static_cast<double>(side) / std::max(info_.width, info_.height);
    VideoFrameImage image;
    image.width = roundedSide(info_.width * scale);
    image.height = roundedSide(info_.height * scale);
    image.stride = image.width * 4;
    image.pixels.assign(static_cast<std::size_t>(image.stride) * image.height, 0);
    if (kivo_video_decoder_bgra_scaled(decoder, image.pixels.data(), image.stride, image.width, image.height) < 0)
        throw MediaOperationError(MediaOperationError::outputFailed);
    for (std::size_t i = 3; i < image.pixels.size(); i += 4)
        image.pixels[i] = 255; // the decoded picture is opaque

    // Square pixels and a turn of at most 0.01 radian, about half a degree, need no second
    // resampling.
    if (std::abs(info_.rotation * detail::pi / 180) <= 0.01 && info_.sar_num == info_.sar_den)
        return image;
    return oriented(image, info_.rotation, info_.sar_num, info_.sar_den);
}

VideoFrameImage VideoFrameReader::oriented(const VideoFrameImage& image, double rotationDegrees, int sarNum,
                                           int sarDen) {
    using detail::Affine;
    // The pixel shape stretches the coded rows, so it must come before the turn: 240x240 at 4:3
    // becomes 320x240, and only then rotates.
    const Affine t = Affine::scale(static_cast<double>(sarNum) / sarDen, 1)
                         .then(Affine::rotation(rotationDegrees * detail::pi / 180));
    // Turning about the origin can move the picture to negative coordinates; the translation in
    // the draw call brings its corner back to (0, 0).
    const detail::Rect bounds = t.apply(detail::Rect{0, 0, static_cast<double>(image.width),
                                                     static_cast<double>(image.height)});
    VideoFrameImage result;
    result.width = static_cast<int>(std::round(std::abs(bounds.width)));
    result.height = static_cast<int>(std::round(std::abs(bounds.height)));
    if (result.width < 1 || result.height < 1 || result.width > 16384 || result.height > 16384)
        return image; // no picture of that size can be made: the unturned one stands
    result.stride = result.width * 4;
    result.pixels.assign(static_cast<std::size_t>(result.stride) * result.height, 0);
    detail::drawImage({image.pixels.data(), image.width, image.height, image.stride, false}, result.pixels.data(),
                      result.width, result.height, result.stride,
                      t.then(Affine::translation(-bounds.x, -bounds.y)));
    return result;
}

} // namespace media
