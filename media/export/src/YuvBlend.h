#pragma once

#include "ImageDrawing.h"

#include <cstdint>

namespace media::detail {

// An 8-bit 4:2:0 picture, limited-range BT.709: full-size luma, chroma halved both ways (rounded up).
struct Yuv420View {
    std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    int strides[3] = {0, 0, 0};
    int width = 0;
    int height = 0;
};

// Draws `source` (premultiplied) over `frame` with source-over blending, its top-left pixel at (left, top)
// of the frame, clipped to the frame. Luma blends per pixel; each chroma sample blends the averaged colour
// and coverage of the 2x2 pixels it stands for. Equal, up to rounding, to converting the frame to RGB,
// drawing there and converting back, without the two conversions.
void blendOverYuv420(const PixelView& source, int left, int top, const Yuv420View& frame);

} // namespace media::detail
