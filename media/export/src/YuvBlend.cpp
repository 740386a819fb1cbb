#include "YuvBlend.h"

#include <algorithm>

namespace media::detail {

namespace {

// Limited-range BT.709 from full-range RGB, in 1/65536: luma spans 219 steps above 16, chroma 224 steps
// around 128.
constexpr int shift = 16;
constexpr int half = 1 << (shift - 1);
constexpr int fixed(double value) { return static_cast<int>(value * (1 << shift) + (value < 0 ? -0.5 : 0.5)); }

constexpr double lumaScale = 219.0 / 255.0, chromaScale = 224.0 / 255.0;
constexpr int yR = fixed(0.2126 * lumaScale), yG = fixed(0.7152 * lumaScale), yB = fixed(0.0722 * lumaScale);
constexpr int uR = fixed(-0.2126 / 1.8556 * chromaScale), uG = fixed(-0.7152 / 1.8556 * chromaScale),
              uB = fixed(0.5 * chromaScale);
constexpr int vR = fixed(0.5 * chromaScale), vG = fixed(-0.7152 / 1.5748 * chromaScale),
              vB = fixed(-0.0722 / 1.5748 * chromaScale);
// The black level and the chroma zero, per unit of coverage (0 ... 255).
constexpr int lumaOffset = fixed(16.0 / 255.0), chromaOffset = fixed(128.0 / 255.0);

inline std::uint8_t over(int premultiplied, int destination, int coverage) {
    // premultiplied counts 1/65536 of a code value; the destination keeps (255 - coverage) / 255 of itself.
    const long long value = static_cast<long long>(premultiplied) * 255 +
                            static_cast<long long>(destination) * (255 - coverage) * (1 << shift);
    const long long rounded = (value + 255LL * half) / (255LL << shift);
    return static_cast<std::uint8_t>(std::clamp<long long>(rounded, 0, 255));
}

} // namespace

void blendOverYuv420(const PixelView& source, int left, int top, const Yuv420View& frame) {
    if (!source.pixels || source.width <= 0 || source.height <= 0 || frame.width <= 0 || frame.height <= 0)
        return;
    const int red = source.rgba ? 0 : 2, blue = source.rgba ? 2 : 0;
    // The frame pixels the picture covers.
    const int x0 = std::max(0, left), x1 = std::min(frame.width, left + source.width);
    const int y0 = std::max(0, top), y1 = std::min(frame.height, top + source.height);
    if (x0 >= x1 || y0 >= y1)
        return;
    const auto pixel = [&](int x, int y) {
        return source.pixels + static_cast<std::ptrdiff_t>(y - top) * source.stride + (x - left) * 4;
    };

    for (int y = y0; y < y1; ++y) {
        std::uint8_t* luma = frame.planes[0] + static_cast<std::ptrdiff_t>(y) * frame.strides[0];
        for (int x = x0; x < x1; ++x) {
            const std::uint8_t* p = pixel(x, y);
            const int a = p[3];
            if (a == 0 && p[0] == 0 && p[1] == 0 && p[2] == 0)
                continue;
            const int premultiplied = a * lumaOffset + yR * p[red] + yG * p[1] + yB * p[blue];
            luma[x] = over(premultiplied, luma[x], a);
        }
    }

    // Each chroma sample stands for the 2x2 frame pixels from (2cx, 2cy); pixels outside the picture add
    // nothing to its colour or coverage.
    for (int cy = y0 / 2; cy * 2 < y1; ++cy) {
        std::uint8_t* cb = frame.planes[1] + static_cast<std::ptrdiff_t>(cy) * frame.strides[1];
        std::uint8_t* cr = frame.planes[2] + static_cast<std::ptrdiff_t>(cy) * frame.strides[2];
        const int rowEnd = std::min(cy * 2 + 2, frame.height);
        for (int cx = x0 / 2; cx * 2 < x1; ++cx) {
            const int columnEnd = std::min(cx * 2 + 2, frame.width);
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
            if (a == 0 && r == 0 && g == 0 && b == 0)
                continue;
            const int count = (rowEnd - cy * 2) * (columnEnd - cx * 2);
            // Averages in 1/count steps: scale the offsets alike and divide once.
            const int coverage = (a + count / 2) / count;
            const long long u = static_cast<long long>(a) * chromaOffset + static_cast<long long>(uR) * r +
                                static_cast<long long>(uG) * g + static_cast<long long>(uB) * b;
            const long long v = static_cast<long long>(a) * chromaOffset + static_cast<long long>(vR) * r +
                                static_cast<long long>(vG) * g + static_cast<long long>(vB) * b;
            cb[cx] = over(static_cast<int>(u / count), cb[cx], coverage);
            cr[cx] = over(static_cast<int>(v / count), cr[cx], coverage);
        }
    }
}

} // namespace media::detail
