#pragma once

#include "DisplayGeometry.h"

#include <cstdint>

namespace media::detail {

// A picture of 4 bytes per pixel, premultiplied alpha, top row first. `rgba` tells the channel order of
// the first three bytes (red first) against the frame order (blue first).
struct PixelView {
    const std::uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
    bool rgba = false;
};

// Draws `source` over `destination` (blue, green, red, alpha; premultiplied) with source-over blending and
// bilinear sampling. `transform` maps the source's y-up space, where it covers (0, 0, width, height), into
// the destination's y-up space.
void drawImage(const PixelView& source, std::uint8_t* destination, int width, int height, int stride,
               const Affine& transform);

} // namespace media::detail
