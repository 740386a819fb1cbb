/*
 * Draws a three-quarter arc that turns clockwise while the widget is visible, with the timer
 * running only between show and hide.
 */
#include "app/account/KivoSpinner.h"

#include "app/ui/Theme.h"

#include <QPainter>
#include <QTimerEvent>

namespace kivo::account {

KivoSpinner::KivoSpinner(int size, QWidget* parent) : QWidget(parent) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void KivoSpinner::setColor(const QColor& color) {
    color_ = color;
    update();
}

void KivoSpinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor color = color_.isValid() ? color_ : shell::Theme::colors().textSecondary;
    // One eighth of the width but at least 1.5: size 16 gives 2, size 8 gives 1.5.
    QPen pen(color, qMax(1.5, width() / 8.0));
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    const qreal inset = pen.widthF();
    // Qt counts arcs in sixteenths of a degree, counter-clockwise, hence the minus sign.
    painter.drawArc(QRectF(rect()).adjusted(inset, inset, -inset, -inset), -angle_ * 16, 270 * 16);
}

void KivoSpinner::showEvent(QShowEvent*) { timer_.start(50, this); }

void KivoSpinner::hideEvent(QHideEvent*) { timer_.stop(); }

void KivoSpinner::timerEvent(QTimerEvent* event) {
    if (event->timerId() != timer_.timerId())
        return;
    // Twelve steps of 50 ms make a full turn in 600 ms.
    angle_ = (angle_ + 30) % 360;
    update();
}

} // namespace kivo::account
