#pragma once

#include "ImageDrawing.h"

#include <cstdint>
#include <vector>

namespace media::detail {

// An 8-bit 4:2:0 picture, limited-range BT.709: full-size luma, chroma halved both ways (rounded up).
struct Yuv420View {
    std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    int strides[3] = {0, 0, 0};
    int width = 0;
    int height = 0;
};

// A premultiplied picture placed on frames of one size, turned once into what it adds to each luma and
// chroma sample it covers, so that a still overlay costs one pass of integer blending per frame instead of
// a colour conversion of every pixel.
class Yuv420Overlay {
public:
    // `source` with its top-left pixel at (left, top) of a frameWidth x frameHeight frame, clipped to it.
    Yuv420Overlay(const PixelView& source, int left, int top, int frameWidth, int frameHeight);

    // Blends into a frame of the size given above; see blendOverYuv420.
    void apply(const Yuv420View& frame) const;

private:
    // One plane's samples from (left, top), `width` a row: the source's colour in 1/65536 of a code value,
    // premultiplied by its coverage (0 ... 255).
    struct Plane {
        int left = 0, top = 0, width = 0, height = 0;
        std::vector<std::int32_t> premultiplied;
        std::vector<std::uint8_t> coverage;
    };
    static void blend(const Plane& plane, std::uint8_t* samples, int stride);

    int frameWidth_ = 0;
    int frameHeight_ = 0;
    Plane luma_;
    Plane blue_;
    Plane red_;
};

// Draws `source` (premultiplied) over `frame` with source-over blending, its top-left pixel at (left, top)
// of the frame, clipped to the frame. Luma blends per pixel; each chroma sample blends the averaged colour
// and coverage of the 2x2 pixels it stands for. Equal, up to rounding, to converting the frame to RGB,
// drawing there and converting back, without the two conversions.
void blendOverYuv420(const PixelView& source, int left, int top, const Yuv420View& frame);

} // namespace media::detail
