#include "app/account/KivoGoogleMark.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kivo::account {

namespace {

// The ring of the G: centre (12, 12), outer and inner radius; the bar is 4 high around the centre line.
constexpr double centre = 12.0;
constexpr double outer = 10.5;
constexpr double inner = 6.3;
constexpr double barHalf = 2.0;

double degrees(double radians) { return radians * 180.0 / std::numbers::pi; }

QPointF onCircle(double radius, double angle) {
    // Angles as QPainterPath::arcTo counts them: degrees, counter-clockwise on screen.
    const double radians = angle * std::numbers::pi / 180.0;
    return {centre + radius * std::cos(radians), centre - radius * std::sin(radians)};
}

QRectF circle(double radius) { return {centre - radius, centre - radius, 2 * radius, 2 * radius}; }

// A ring sector from `from` to `to` (counter-clockwise): outer arc, inner arc back, closed.
QPainterPath sector(double from, double to) {
    QPainterPath path;
    path.moveTo(onCircle(outer, from));
    path.arcTo(circle(outer), from, to - from);
    path.lineTo(onCircle(inner, to));
    path.arcTo(circle(inner), to, from - to);
    path.closeSubpath();
    return path;
}

} // namespace

QColor GoogleLogoSegment::color() const {
    switch (kind_) {
    case Kind::blue: return QColor(0x42, 0x85, 0xF4);
    case Kind::green: return QColor(0x34, 0xA8, 0x53);
    case Kind::yellow: return QColor(0xFB, 0xBC, 0x05);
    case Kind::red: return QColor(0xEA, 0x43, 0x35);
    }
    return {};
}

QPainterPath GoogleLogoSegment::designPath() const {
    switch (kind_) {
    case Kind::red: return sector(42, 150);    // the top arc, up to the opening at the upper right
    case Kind::yellow: return sector(150, 212); // the left arc
    case Kind::green: return sector(212, 318);  // the bottom arc
    case Kind::blue: {
        // The lower right arc running into the horizontal bar.
        const double outerTop = degrees(std::asin(barHalf / outer));
        const double innerBottom = 360.0 - degrees(std::asin(barHalf / inner));
        QPainterPath path;
        path.moveTo(onCircle(outer, 318));
        path.arcTo(circle(outer), 318, 360 + outerTop - 318);
        path.lineTo(centre, centre - barHalf);
        path.lineTo(centre, centre + barHalf);
        path.lineTo(onCircle(inner, innerBottom));
        path.arcTo(circle(inner), innerBottom, 318 - innerBottom);
        path.closeSubpath();
        return path;
    }
    }
    return {};
}

QTransform GoogleLogoSegment::placement(const QRectF& rect) {
    const double s = std::min(rect.width(), rect.height()) / 24.0;
    const QPointF middle = rect.center();
    return QTransform(s, 0, 0, s, middle.x() - 12 * s, middle.y() - 12 * s);
}

KivoGoogleMark::KivoGoogleMark(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(17, 17);
}

void KivoGoogleMark::paint(QPainter& painter, const QRectF& rect) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    for (auto kind : {GoogleLogoSegment::Kind::blue, GoogleLogoSegment::Kind::green, GoogleLogoSegment::Kind::yellow,
                      GoogleLogoSegment::Kind::red}) {
        const GoogleLogoSegment segment(kind);
        QPainterPath path = segment.path(rect);
        path.setFillRule(Qt::WindingFill);
        painter.fillPath(path, segment.color());
    }
    painter.restore();
}

void KivoGoogleMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QRectF(rect()));
}

} // namespace kivo::account
