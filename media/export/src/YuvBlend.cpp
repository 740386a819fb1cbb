/*
 * Converts a premultiplied picture once into limited-range luma and chroma terms, then blends them
 * onto 4:2:0 frames with integer arithmetic. Construction clips the picture to the frame and fills
 * three planes, each holding a colour term and a coverage per sample. Applying reads those planes
 * without changing them, so one overlay can serve many frames of its size. A picture with no pixel
 * inside the frame leaves the planes empty, and applying it does nothing.
 */
#include "YuvBlend.h"

#include <algorithm>

namespace media::detail {

namespace {

// Limited-range BT.709 from full-range RGB, in 1/65536: luma spans 219 steps above 16, chroma 224 steps
// around 128.
constexpr int shift = 16;
constexpr int half = 1 << (shift - 1);
// Rounds to nearest; the cast cuts towards zero, so negative values need -0.5. For example, 16/255
// becomes 4112.
constexpr int fixed(double value) { return static_cast<int>(value * (1 << shift) + (value < 0 ? -0.5 : 0.5)); }

constexpr double lumaScale = 219.0 / 255.0, chromaScale = 224.0 / 255.0;
// Opaque white checks the sum: 255 * (11966 + 40254 + 4064 + 4112) is 15400980, which is 235 in
// 1/65536 steps.
constexpr int yR = fixed(0.2126 * lumaScale), yG = fixed(0.7152 * lumaScale), yB = fixed(0.0722 * lumaScale);
// 1.8556 is 2 * (1 - 0.0722) and 1.5748 below is 2 * (1 - 0.2126), which brings each colour
// difference into -0.5 ... 0.5.
constexpr int uR = fixed(-0.2126 / 1.8556 * chromaScale), uG = fixed(-0.7152 / 1.8556 * chromaScale),
              uB = fixed(0.5 * chromaScale);
constexpr int vR = fixed(0.5 * chromaScale), vG = fixed(-0.7152 / 1.5748 * chromaScale),
              vB = fixed(-0.0722 / 1.5748 * chromaScale);
// The black level and the chroma zero, per unit of coverage (0 ... 255).
constexpr int lumaOffset = fixed(16.0 / 255.0), chromaOffset = fixed(128.0 / 255.0);

// Black at coverage 128 over 235 gives 16 * 128/255 + 235 * 127/255 = 125.07, so 125. The sum
// needs 64 bits, as 255 * 255 * 65536 exceeds 32. The clamp matters where colour exceeds its
// coverage, since such a pixel adds light.
inline std::uint8_t over(int premultiplied, int destination, int coverage) {
    // premultiplied counts 1/65536 of a code value; the destination keeps (255 - coverage) / 255 of itself.
    const long long value = static_cast<long long>(premultiplied) * 255 +
                            static_cast<long long>(destination) * (255 - coverage) * (1 << shift);
    const long long rounded = (value + 255LL * half) / (255LL << shift);
    return static_cast<std::uint8_t>(std::clamp<long long>(rounded, 0, 255));
}

} // namespace

Yuv420Overlay::Yuv420Overlay(const PixelView& source, int left, int top, int frameWidth, int frameHeight)
    : frameWidth_(frameWidth), frameHeight_(frameHeight) {
    if (!source.pixels || source.width <= 0 || source.height <= 0 || frameWidth <= 0 || frameHeight <= 0)
        return;
    // Green and alpha are bytes 1 and 3 in both orders; only red and blue trade places.
    const int red = source.rgba ? 0 : 2, blue = source.rgba ? 2 : 0;
    // The frame pixels the picture covers.
    const int x0 = std::max(0, left), x1 = std::min(frameWidth, left + source.width);
    const int y0 = std::max(0, top), y1 = std::min(frameHeight, top + source.height);
    if (x0 >= x1 || y0 >= y1)
        return;
    // Takes frame coordinates inside the clipped range: with `left` at -10, frame column 0 reads
    // source column 10.
    const auto pixel = [&](int x, int y) {
        return source.pixels + static_cast<std::ptrdiff_t>(y - top) * source.stride + (x - left) * 4;
    };
    const auto size = [](Plane& plane, int planeLeft, int planeTop, int width, int height) {
        plane.left = planeLeft;
        plane.top = planeTop;
        plane.width = width;
        plane.height = height;
        plane.premultiplied.assign(static_cast<std::size_t>(width) * height, 0);
        plane.coverage.assign(plane.premultiplied.size(), 0);
    };

    size(luma_, x0, y0, x1 - x0, y1 - y0);
    for (int y = y0; y < y1; ++y) {
        const std::size_t row = static_cast<std::size_t>(y - y0) * luma_.width;
        for (int x = x0; x < x1; ++x) {
            const std::uint8_t* p = pixel(x, y);
            const int a = p[3];
            // The black level is weighted by alpha because the colours already are; adding it
            // whole would brighten transparent pixels.
            luma_.premultiplied[row + (x - x0)] = a * lumaOffset + yR * p[red] + yG * p[1] + yB * p[blue];
            luma_.coverage[row + (x - x0)] = static_cast<std::uint8_t>(a);
        }
    }

    // Each chroma sample stands for the 2x2 frame pixels from (2cx, 2cy); pixels outside the picture add
    // nothing to its colour or coverage.
    const int cx0 = x0 / 2, cx1 = (x1 + 1) / 2, cy0 = y0 / 2, cy1 = (y1 + 1) / 2;
    // The start rounds down and the end up, so odd edges keep their chroma: columns 5 to 8 (x1 =
    // 9) need samples 2, 3 and 4.
    size(blue_, cx0, cy0, cx1 - cx0, cy1 - cy0);
    size(red_, cx0, cy0, cx1 - cx0, cy1 - cy0);
    for (int cy = cy0; cy < cy1; ++cy) {
        const int rowEnd = std::min(cy * 2 + 2, frameHeight);
        for (int cx = cx0; cx < cx1; ++cx) {
            const int columnEnd = std::min(cx * 2 + 2, frameWidth);
            int r = 0, g = 0, b = 0, a = 0;
            for (int y = std::max(cy * 2, y0); y < std::min(rowEnd, y1); ++y) {
                for (int x = std::max(cx * 2, x0); x < std::min(columnEnd, x1); ++x) {
                    const std::uint8_t* p = pixel(x, y);
                    r += p[red];
                    g += p[1];
                    b += p[blue];
                    a += p[3];
                }
            }
            // Counts the frame pixels of the block, not the covered ones: 4, or fewer at the edge
            // of an odd-sized frame. One opaque pixel in a full block gives a coverage of (255 +
            // 2) / 4 = 64.
            const int count = (rowEnd - cy * 2) * (columnEnd - cx * 2);
            // Averages in 1/count steps: scale the offsets alike and divide once.
            const auto coverage = static_cast<std::uint8_t>((a + count / 2) / count);
            const long long u = static_cast<long long>(a) * chromaOffset + static_cast<long long>(uR) * r +
                                static_cast<long long>(uG) * g + static_cast<long long>(uB) * b;
            const long long v = static_cast<long long>(a) * chromaOffset + static_cast<long long>(vR) * r +
                                static_cast<long long>(vG) * g + static_cast<long long>(vB) * b;
            const std::size_t i = static_cast<std::size_t>(cy - cy0) * blue_.width + (cx - cx0);
            blue_.premultiplied[i] = static_cast<std::int32_t>(u / count);
            red_.premultiplied[i] = static_cast<std::int32_t>(v / count);
            blue_.coverage[i] = red_.coverage[i] = coverage;
        }
    }
}

void Yuv420Overlay::blend(const Plane& plane, std::uint8_t* samples, int stride) {
    for (int row = 0; row < plane.height; ++row) {
        std::uint8_t* line = samples + static_cast<std::ptrdiff_t>(plane.top + row) * stride + plane.left;
        const std::int32_t* premultiplied = plane.premultiplied.data() + static_cast<std::size_t>(row) * plane.width;
        const std::uint8_t* coverage = plane.coverage.data() + static_cast<std::size_t>(row) * plane.width;
        for (int column = 0; column < plane.width; ++column) {
            // Nothing drawn there leaves the sample exactly as it is.
            if (coverage[column] == 0 && premultiplied[column] == 0)
                continue;
            line[column] = over(premultiplied[column], line[column], coverage[column]);
        }
    }
}

void Yuv420Overlay::apply(const Yuv420View& frame) const {
    // The planes were clipped for one frame size, so on a smaller frame their rows would run past
    // its samples.
    if (luma_.premultiplied.empty() || frame.width != frameWidth_ || frame.height != frameHeight_)
        return;
    blend(luma_, frame.planes[0], frame.strides[0]);
    blend(blue_, frame.planes[1], frame.strides[1]);
    blend(red_, frame.planes[2], frame.strides[2]);
}

// Repeats the conversion on each call; for a still picture over many frames, keep a Yuv420Overlay
// and apply that.
void blendOverYuv420(const PixelView& source, int left, int top, const Yuv420View& frame) {
    Yuv420Overlay(source, left, top, frame.width, frame.height).apply(frame);
}

} // namespace media::detail
