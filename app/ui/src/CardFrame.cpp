/*
 * Paints a rounded card in the theme's surface colour behind a widget's contents, and repaints
 * when the scheme changes.
 */
#include "app/ui/CardFrame.h"

#include "app/ui/Theme.h"

#include <QPainter>
#include <QPainterPath>

namespace kivo::shell {

CardFrame::CardFrame(QWidget* parent) : QWidget(parent) {
    setContentsMargins(16, 16, 16, 16);
    connect(&Theme::instance(), &Theme::schemeChanged, this, qOverload<>(&QWidget::update));
}

void CardFrame::paintCard(QPainter& painter, const QRectF& rect) {
    // The caller's painter gets its state back, so the antialiasing set here does not leak into
    // later drawing.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(rect, 22, 22);
    painter.fillPath(shape, Theme::colors().surface);
    painter.restore();
}

void CardFrame::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintCard(painter, QRectF(rect()));
}

} // namespace kivo::shell
