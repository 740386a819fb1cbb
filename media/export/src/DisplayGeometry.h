/*
 * Provides the points, rectangles and affine transforms used to place one picture inside another.
 * Transforms come from the static makers, are chained with then() in the order they take effect,
 * and are inverted to get from a target position back to its source. Coordinates stay doubles
 * throughout; rounding to pixels is left to the caller.
 */
#pragma once

#include <algorithm>
#include <cmath>

// Plane geometry in a y-up space (origin at the bottom left), the space in which display rotations are
// counter-clockwise. x' = a·x + c·y + tx, y' = b·x + d·y + ty.
namespace media::detail {

struct Point {
    double x = 0;
    double y = 0;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
};

// The defaults form the identity, which leaves points where they are.
struct Affine {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

    static Affine scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
    static Affine rotation(double radians) {
        const double cosine = std::cos(radians);
        const double sine = std::sin(radians);
        // A quarter turn, pi / 2, takes (1, 0) to (0, 1) up to rounding.
        return {cosine, sine, -sine, cosine, 0, 0};
    }
    static Affine translation(double x, double y) { return {1, 0, 0, 1, x, y}; }

    Point apply(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }

    // This transform, then `next`.
    Affine then(const Affine& next) const {
        // Order matters: scale(2, 2).then(translation(10, 0)) takes x = 3 to 16, the reverse order
        // to 26.
        return {a * next.a + b * next.c, a * next.b + b * next.d, c * next.a + d * next.c,
                c * next.b + d * next.d, tx * next.a + ty * next.c + next.tx, tx * next.b + ty * next.d + next.ty};
    }

    Affine inverted() const {
        const double det = a * d - b * c;
        // A transform that flattens the plane, such as scale(0, 1), has no inverse and comes back
        // unchanged, without an error.
        if (det == 0)
            return *this;
        const double ia = d / det, ib = -b / det, ic = -c / det, id = a / det;
        return {ia, ib, ic, id, -(tx * ia + ty * ic), -(tx * ib + ty * id)};
    }

    // The smallest upright rectangle holding the transformed one.
    Rect apply(const Rect& r) const {
        // Under rotation any corner can become an extreme, so all four are mapped. A 4 by 2
        // rectangle at the origin, turned a quarter, spans x from -2 to 0 and y from 0 to 4.
        const Point corners[4] = {apply(Point{r.x, r.y}), apply(Point{r.maxX(), r.y}), apply(Point{r.x, r.maxY()}),
                                  apply(Point{r.maxX(), r.maxY()})};
        double minX = corners[0].x, maxX = corners[0].x, minY = corners[0].y, maxY = corners[0].y;
        for (const auto& p : corners) {
            minX = std::min(minX, p.x);
            maxX = std::max(maxX, p.x);
            minY = std::min(minY, p.y);
            maxY = std::max(maxY, p.y);
        }
        return {minX, minY, maxX - minX, maxY - minY};
    }
};

inline constexpr double pi = 3.14159265358979323846;

} // namespace media::detail
