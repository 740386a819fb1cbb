#pragma once

#include "base/Cancellation.h"
#include "media/export/MediaOperations.h"
#include "media/export/VideoSubtitleOverlay.h"
#include "media/input/MediaURL.h"

#include <cstdint>
#include <optional>

namespace media::exporting {

// Average bit rate of a re-encode: 6 bits per pixel of one frame, held to 2 ... 40 Mbit/s.
std::int64_t averageBitRate(std::int32_t width, std::int32_t height) noexcept;

// Decodes every frame of the source's video, draws `overlay` into it when given (laid out on the displayed
// picture, after the pixel shape and the rotation), and encodes the frames as H.264 (High profile, BT.709
// tags, the source's pixel shape, rotation and frame rate) into an MP4 at `destination`, a fresh
// path chosen by the caller. Progress is the decoded time over the container's duration, not reported when
// the container gives none. Throws MediaOperationError (unsupportedMedia for an unreadable, empty or
// high-dynamic-range video; outputFailed when the encoder cannot be made), the rasterizer's error, an output
// error, or base::Cancelled; every failure removes what it wrote at the destination.
// Upright videos of square pixels whose pictures are already 8-bit 4:2:0 limited-range BT.709 get their
// subtitles blended straight into the decoded planes, with no conversion through RGB; `displaySpace` keeps
// every frame on the RGB route (tests compare the two).
// With `audioStream` (a container index of the source) that stream is copied into the file beside the
// video, packet for packet, moved onto the video's time line (which counts from the container's start);
// an audio stream that cannot be read fails with unsupportedMedia.
enum class OverlayBlending { automatic, displaySpace };

void renderVideo(const MediaURL& source, const MediaURL& destination, const std::optional<VideoSubtitleOverlay>& overlay,
                 const ProgressHandler& progress, const base::CancellationToken& cancellation,
                 OverlayBlending blending = OverlayBlending::automatic, std::optional<int> audioStream = std::nullopt);

} // namespace media::exporting
