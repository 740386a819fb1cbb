#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace media {

// An immutable picture: 8 bits per component, 4 bytes per pixel in the order red, green, blue, alpha, colours
// premultiplied by alpha, top row first. Shared, never copied: an application image type can wrap `pixels`
// directly while it holds the pointer that owns it.
struct RGBAImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t stride = 0; // bytes per row
    std::vector<std::uint8_t> pixels;
};

// Where a bitmap lies in the frame, in pixels, origin top-left, y downwards.
struct SubtitleRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    friend bool operator==(const SubtitleRect&, const SubtitleRect&) = default;
};

// The subtitles showing at one time: the picture of their bounding box and its place in the frame.
struct SubtitleBitmap {
    std::shared_ptr<const RGBAImage> image;
    SubtitleRect rect;
};

} // namespace media
