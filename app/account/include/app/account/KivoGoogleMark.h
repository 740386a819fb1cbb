#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include <QColor>
#include <QPainterPath>
#include <QRectF>
#include <QTransform>
#include <QWidget>

namespace kivo::account {

// One coloured part of the four-colour G mark, drawn in a 24 × 24 design square (origin top left, y down)
// that is scaled uniformly by min(width, height) / 24 and centred in the rectangle it is given.
class GoogleLogoSegment {
public:
    enum class Kind { blue, green, yellow, red };

    explicit GoogleLogoSegment(Kind kind) : kind_(kind) {}

    Kind kind() const { return kind_; }
    QColor color() const;
    // The closed outline in design coordinates.
    QPainterPath designPath() const;
    // The outline placed in `rect`.
    QPainterPath path(const QRectF& rect) const { return placement(rect).map(designPath()); }

    // Design square to `rect`: scale s = min(w, h) / 24, (x, y) -> (midX - 12s + s x, midY - 12s + s y).
    static QTransform placement(const QRectF& rect);

private:
    Kind kind_;
};

// The four segments layered blue, green, yellow, red, filled (non-zero, antialiased), square and fitted.
class KivoGoogleMark : public QWidget {
    Q_OBJECT

public:
    explicit KivoGoogleMark(QWidget* parent = nullptr);

    static void paint(QPainter& painter, const QRectF& rect);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace kivo::account
