/*
 * Composites one premultiplied picture onto another through an affine transform. drawImage() first
 * offers the job to drawTranslated(), which copies pixels one to one when the transform is a pure
 * whole-pixel shift. Otherwise it walks the target pixels inside the transformed bounds, maps each
 * centre back into the source and mixes the four nearest pixels. Both paths clip to the target,
 * convert between y-up coordinates and top-first rows, and finish in blend().
 */
#include "ImageDrawing.h"

#include <algorithm>
#include <cmath>

namespace media::detail {

namespace {

// Source-over of one premultiplied pixel, given in blue, green, red, alpha order.
inline void blend(std::uint8_t* out, const int (&colour)[4]) {
    // The colour already carries its alpha, so only the target is scaled. Blue 100 with alpha 128
    // over blue 200 gives 100 + (200 * 127 + 127) / 255 = 200. Adding 127 rounds to nearest, and
    // the cap keeps the sum within a byte.
    const int inverse = 255 - colour[3];
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(std::min(255, colour[i] + (out[i] * inverse + 127) / 255));
}

// Exact copy-blend for a transform that only moves by whole pixels (the usual upright, square-pixel case).
bool drawTranslated(const PixelView& source, std::uint8_t* destination, int width, int height, int stride,
                    const Affine& t) {
    // The comparisons are exact, so a scale or rotation that is off by a rounding error takes the
    // general path. Returning false means nothing has been drawn yet.
    if (t.a != 1 || t.b != 0 || t.c != 0 || t.d != 1 || t.tx != std::round(t.tx) || t.ty != std::round(t.ty))
        return false;
    const int left = static_cast<int>(t.tx);
    // With height 100, ty 10 and a source 20 rows high, the top row lands on row 70 and ten rows
    // stay free below.
    const int top = height - (static_cast<int>(t.ty) + source.height); // destination row of the source's top row
    // Only red and blue trade places between the two orders; green is byte 1 and alpha byte 3 in
    // both.
    const int red = source.rgba ? 0 : 2, blue = source.rgba ? 2 : 0;
    // A negative top skips the rows above the target: with -5, drawing starts at source row 5.
    for (int row = std::max(0, -top); row < source.height && top + row < height; ++row) {
        const std::uint8_t* in = source.pixels + static_cast<std::ptrdiff_t>(row) * source.stride;
        std::uint8_t* out = destination + static_cast<std::ptrdiff_t>(top + row) * stride;
        for (int column = std::max(0, -left); column < source.width && left + column < width; ++column) {
            const std::uint8_t* p = in + column * 4;
            // All four bytes are tested because a premultiplied pixel with zero alpha but some
            // colour still adds light.
            if (p[3] == 0 && p[0] == 0 && p[1] == 0 && p[2] == 0)
                continue;
            const int colour[4] = {p[blue], p[1], p[red], p[3]};
            blend(out + (left + column) * 4, colour);
        }
    }
    return true;
}

} // namespace

void drawImage(const PixelView& source, std::uint8_t* destination, int width, int height, int stride,
               const Affine& transform) {
    if (!source.pixels || source.width <= 0 || source.height <= 0 || width <= 0 || height <= 0)
        return;
    if (drawTranslated(source, destination, width, height, stride, transform))
        return;
    const Rect bounds = transform.apply(Rect{0, 0, static_cast<double>(source.width),
                                             static_cast<double>(source.height)});
    // Going from target to source gives each target pixel one sample, so enlarging leaves no gaps.
    const Affine inverse = transform.inverted();
    // Destination rows are counted from the top; y-up coordinates from the bottom.
    const int firstRow = std::max(0, static_cast<int>(std::floor(height - bounds.maxY())));
    // The range is rounded outwards; the test on the mapped centre below drops pixels that miss
    // the source.
    const int lastRow = std::min(height - 1, static_cast<int>(std::ceil(height - bounds.y)));
    const int firstColumn = std::max(0, static_cast<int>(std::floor(bounds.x)));
    const int lastColumn = std::min(width - 1, static_cast<int>(std::ceil(bounds.maxX())));
    const int red = source.rgba ? 0 : 2, blue = source.rgba ? 2 : 0;
    const double sw = source.width, sh = source.height;

    for (int row = firstRow; row <= lastRow; ++row) {
        std::uint8_t* out = destination + static_cast<std::ptrdiff_t>(row) * stride;
        for (int column = firstColumn; column <= lastColumn; ++column) {
            // Samples at pixel centres: row 0 of a target 100 high lies at y = 99.5.
            const Point p = inverse.apply(Point{column + 0.5, height - row - 0.5});
            if (p.x < 0 || p.y < 0 || p.x > sw || p.y > sh)
                continue;
            // Pixel-centre coordinates in the source, rows from the top, held inside the picture.
            const double x = std::clamp(p.x - 0.5, 0.0, sw - 1);
            // With a source 10 high, p.y = 9.8 gives -0.3, held at 0, so the outer half pixel
            // repeats the border row.
            const double y = std::clamp(sh - p.y - 0.5, 0.0, sh - 1);
            const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
            // On the last column or row the neighbour is the pixel itself, which avoids reading
            // past the edge.
            const int x1 = std::min(x0 + 1, source.width - 1), y1 = std::min(y0 + 1, source.height - 1);
            const double fx = x - x0, fy = y - y0;
            const std::uint8_t* r0 = source.pixels + static_cast<std::ptrdiff_t>(y0) * source.stride;
            const std::uint8_t* r1 = source.pixels + static_cast<std::ptrdiff_t>(y1) * source.stride;
            double mixed[4];
            for (int i = 0; i < 4; ++i) {
                // Mixing premultiplied values keeps the hidden colour of transparent neighbours
                // from bleeding into the edges.
                const double top = r0[x0 * 4 + i] * (1 - fx) + r0[x1 * 4 + i] * fx;
                const double bottom = r1[x0 * 4 + i] * (1 - fx) + r1[x1 * 4 + i] * fx;
                mixed[i] = top * (1 - fy) + bottom * fy;
            }
            const int colour[4] = {static_cast<int>(mixed[blue] + 0.5), static_cast<int>(mixed[1] + 0.5),
                                   static_cast<int>(mixed[red] + 0.5), static_cast<int>(mixed[3] + 0.5)};
            if (colour[3] == 0 && colour[0] == 0 && colour[1] == 0 && colour[2] == 0)
                continue;
            blend(out + column * 4, colour);
        }
    }
}

} // namespace media::detail
