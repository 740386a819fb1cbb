#include "ImageDrawing.h"
#include "YuvBlend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

namespace media::detail {
namespace {

// A 4:2:0 picture with its own planes.
struct Picture {
    int width, height;
    std::vector<std::uint8_t> y, u, v;

    Picture(int w, int h)
        : width(w), height(h), y(static_cast<std::size_t>(w) * h),
          u(static_cast<std::size_t>((w + 1) / 2) * ((h + 1) / 2)), v(u.size()) {}

    Yuv420View view() { return {{y.data(), u.data(), v.data()}, {width, (width + 1) / 2, (width + 1) / 2}, width, height}; }
};

// Smooth colour ramps in every plane, inside the RGB gamut (no clipping on the RGB route, no steps for the
// scalers' filters to smear).
Picture ramps(int width, int height) {
    Picture picture(width, height);
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column)
            picture.y[static_cast<std::size_t>(row) * width + column] = static_cast<std::uint8_t>(100 + (row + column) / 3);
    const int cw = (width + 1) / 2;
    for (int row = 0; row < (height + 1) / 2; ++row)
        for (int column = 0; column < cw; ++column) {
            picture.u[static_cast<std::size_t>(row) * cw + column] = static_cast<std::uint8_t>(118 + column / 3);
            picture.v[static_cast<std::size_t>(row) * cw + column] = static_cast<std::uint8_t>(138 - row / 3);
        }
    return picture;
}

// What the RGB route makes of the picture: to full-range BGRA with the BT.709 matrix, the drawing, and back.
Picture throughRgb(Picture picture, const PixelView& image, int left, int top) {
    const int w = picture.width, h = picture.height, stride = w * 4;
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(stride) * h);
    SwsContext* toRgb = sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    SwsContext* toYuv = sws_getContext(w, h, AV_PIX_FMT_BGRA, w, h, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    sws_setColorspaceDetails(toRgb, sws_getCoefficients(SWS_CS_ITU709), 0, sws_getCoefficients(SWS_CS_ITU709), 1, 0,
                             1 << 16, 1 << 16);
    sws_setColorspaceDetails(toYuv, sws_getCoefficients(SWS_CS_ITU709), 1, sws_getCoefficients(SWS_CS_ITU709), 0, 0,
                             1 << 16, 1 << 16);
    const Yuv420View in = picture.view();
    std::uint8_t* rgbPlanes[4] = {bgra.data(), nullptr, nullptr, nullptr};
    int rgbStrides[4] = {stride, 0, 0, 0};
    sws_scale(toRgb, in.planes, in.strides, 0, h, rgbPlanes, rgbStrides);
    drawImage(image, bgra.data(), w, h, stride, Affine::translation(left, h - (top + image.height)));
    Picture out(w, h);
    const Yuv420View view = out.view();
    const std::uint8_t* rgbIn[4] = {bgra.data(), nullptr, nullptr, nullptr};
    sws_scale(toYuv, rgbIn, rgbStrides, 0, h, view.planes, view.strides);
    sws_freeContext(toRgb);
    sws_freeContext(toYuv);
    return out;
}

// A premultiplied RGBA picture: an opaque block, a half-covered block and a clear strip.
std::vector<std::uint8_t> sticker(int width, int height) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4, 0);
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column) {
            std::uint8_t* p = &pixels[(static_cast<std::size_t>(row) * width + column) * 4];
            if (column < width / 3) { // opaque orange
                p[0] = 250, p[1] = 140, p[2] = 20, p[3] = 255;
            } else if (column < 2 * width / 3) { // white at half coverage
                p[0] = p[1] = p[2] = 128, p[3] = 128;
            }
        }
    return pixels;
}

int largestDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    int largest = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        largest = std::max(largest, std::abs(a[i] - b[i]));
    return largest;
}

// Which of the sticker's regions (0 opaque, 1 half covered, 2 clear; 3 outside it) a frame pixel shows.
int regionAt(int x, int y, int left, int top, int width, int height) {
    if (x < left || y < top || x >= left + width || y >= top + height)
        return 3;
    const int column = x - left;
    return column < width / 3 ? 0 : column < 2 * width / 3 ? 1 : 2;
}

// The largest chroma difference over samples whose 2x2 pixels all show one region. A sample on a region's
// edge mixes two colours, and sws filters those with wider taps than a 2x2 average, so it is left out.
int largestUniformChromaDifference(const Picture& a, const Picture& b, bool blue, int left, int top, int width,
                                   int height) {
    const int cw = (a.width + 1) / 2;
    int largest = 0;
    for (int cy = 0; cy < (a.height + 1) / 2; ++cy)
        for (int cx = 0; cx < cw; ++cx) {
            const int region = regionAt(cx * 2, cy * 2, left, top, width, height);
            bool uniform = true;
            for (int dy = -1; dy <= 2; ++dy)
                for (int dx = -1; dx <= 2; ++dx)
                    uniform = uniform && regionAt(cx * 2 + dx, cy * 2 + dy, left, top, width, height) == region;
            if (!uniform)
                continue;
            const std::size_t i = static_cast<std::size_t>(cy) * cw + cx;
            largest = std::max(largest, std::abs((blue ? a.u[i] : a.v[i]) - (blue ? b.u[i] : b.v[i])));
        }
    return largest;
}

TEST(YuvBlend, MatchesDrawingInRgbUpToRounding) {
    struct Case {
        const char* name;
        int left, top;
    };
    // Even and odd places (chroma samples then straddle the picture's edge), and places clipped by the frame.
    const Case cases[] = {{"even", 16, 20}, {"odd", 17, 21}, {"clipped left top", -7, -5}, {"clipped right bottom", 90, 60}};
    const int width = 48, height = 24;
    const auto pixels = sticker(width, height);
    const PixelView image{pixels.data(), width, height, width * 4, true};
    for (const auto& c : cases) {
        const Picture source = ramps(112, 72);
        const Picture expected = throughRgb(source, image, c.left, c.top);
        Picture blended = source;
        blendOverYuv420(image, c.left, c.top, blended.view());
        // The RGB route's two conversions alone move values by a step or two.
        EXPECT_LE(largestDifference(blended.y, expected.y), 3) << c.name;
        EXPECT_LE(largestUniformChromaDifference(blended, expected, true, c.left, c.top, width, height), 3) << c.name;
        EXPECT_LE(largestUniformChromaDifference(blended, expected, false, c.left, c.top, width, height), 3) << c.name;
    }
}

TEST(YuvBlend, OpaqueAndClearPixelsGiveExactValues) {
    Picture picture = ramps(8, 4);
    const Picture before = picture;
    // Opaque pure white over the left 4x4, fully clear over the right 4x4.
    std::vector<std::uint8_t> pixels(8 * 4 * 4, 0);
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column)
            for (int channel = 0; channel < 4; ++channel)
                pixels[(row * 8 + column) * 4 + channel] = 255;
    blendOverYuv420({pixels.data(), 8, 4, 32, true}, 0, 0, picture.view());
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 8; ++column) {
            const std::size_t i = static_cast<std::size_t>(row) * 8 + column;
            EXPECT_EQ(picture.y[i], column < 4 ? 235 : before.y[i]) << row << "," << column;
        }
    for (std::size_t i = 0; i < picture.u.size(); ++i) {
        const bool covered = i % 4 < 2;
        EXPECT_EQ(picture.u[i], covered ? 128 : before.u[i]) << i;
        EXPECT_EQ(picture.v[i], covered ? 128 : before.v[i]) << i;
    }
}

TEST(YuvBlend, NothingHappensOutsideTheFrame) {
    Picture picture = ramps(16, 16);
    const Picture before = picture;
    const auto pixels = sticker(8, 8);
    const PixelView image{pixels.data(), 8, 8, 32, true};
    for (const auto& [left, top] : std::vector<std::pair<int, int>>{{-8, 0}, {16, 0}, {0, -8}, {0, 16}, {-100, -100}})
        blendOverYuv420(image, left, top, picture.view());
    EXPECT_EQ(picture.y, before.y);
    EXPECT_EQ(picture.u, before.u);
    EXPECT_EQ(picture.v, before.v);
}

} // namespace
} // namespace media::detail
