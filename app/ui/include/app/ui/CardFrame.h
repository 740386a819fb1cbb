#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include <QWidget>

namespace kivo::shell {

// The card look: the surface colour in a rounded rectangle of radius 22 around content inset by 16.
class CardFrame : public QWidget {
    Q_OBJECT

public:
    explicit CardFrame(QWidget* parent = nullptr);

    // Paints the card shape into `rect` (for delegates that draw cards themselves).
    static void paintCard(QPainter& painter, const QRectF& rect);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace kivo::shell
