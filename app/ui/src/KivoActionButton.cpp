/*
 * A push button that paints itself in the theme's colours, with an optional icon before its text.
 * Setters store what to show and ask for a repaint; the size hint and the painting measure the
 * text and icon in the same way, so they have to change together. Clicks are limited to the
 * rounded shape that is painted, and Return and Enter press the button as well.
 */
#include "app/ui/KivoActionButton.h"

#include "app/ui/Theme.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

namespace kivo::shell {

namespace {

constexpr int horizontalPadding = 16;
constexpr qreal cornerRadius = 12;
constexpr int glyphSize = 14;
constexpr int iconSpacing = 6;

QFont actionFont(QFont font) {
    font.setPixelSize(13);
    font.setWeight(QFont::Medium);
    return font;
}

} // namespace

KivoActionButton::KivoActionButton(const QString& text, QWidget* parent) : KivoActionButton(text, false, 36, parent) {}

KivoActionButton::KivoActionButton(const QString& text, bool primary, int height, QWidget* parent)
    : QAbstractButton(parent), primary_(primary), height_(height) {
    setText(text);
    setFont(actionFont(font()));
    setCursor(Qt::PointingHandCursor);
    // The button may shrink but does not grow wider than its size hint.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    setFocusPolicy(Qt::StrongFocus);
    connect(&Theme::instance(), &Theme::schemeChanged, this, qOverload<>(&QWidget::update));
}

void KivoActionButton::setPrimary(bool primary) {
    primary_ = primary;
    update();
}

void KivoActionButton::setIconName(const QString& name) {
    iconName_ = name;
    // The icon changes the size hint, so the layout must be asked again besides the repaint.
    updateGeometry();
    update();
}

QSize KivoActionButton::sizeHint() const {
    const QFontMetrics metrics(font());
    // A doubled ampersand is drawn as one, so it is measured as one. Text 50 pixels wide with an
    // icon gives 50 + 14 + 6 + 2 * 16 = 102.
    int width = metrics.horizontalAdvance(QString(text()).replace(QStringLiteral("&&"), QStringLiteral("&")));
    if (!iconName_.isEmpty())
        width += glyphSize + iconSpacing;
    return {width + 2 * horizontalPadding, qMax(height_, metrics.height())};
}

QSize KivoActionButton::minimumSizeHint() const { return sizeHint(); }

bool KivoActionButton::hitButton(const QPoint& position) const {
    // The whole rounded shape takes clicks, not only the text.
    QPainterPath shape;
    // A click in a corner outside the curve misses; the radius has to match the one used in
    // painting.
    shape.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    return shape.contains(position);
}

// QAbstractButton itself handles Space. The keypad modifier is masked out because the keypad's
// Enter carries it, and a held key does not press repeatedly.
void KivoActionButton::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier &&
        !event->isAutoRepeat()) {
        if (isEnabled())
            click();
        event->accept();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void KivoActionButton::paintEvent(QPaintEvent*) {
    const ThemeColors& colors = Theme::colors();
    const bool enabled = isEnabled();
    QColor foreground;
    QColor background;
    // A disabled primary button falls through to the plain colours, so it loses its accent.
    if (enabled && primary_) {
        foreground = QColor::fromRgbF(0.09, 0.09, 0.09, 1.0);
        background = colors.accent;
    } else {
        foreground = enabled ? colors.textPrimary : colors.textSecondary;
        background = colors.track;
    }

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Set before anything is drawn, so the fill, ring, icon and text of a pressed button all fade
    // together.
    if (enabled && isDown())
        painter.setOpacity(0.7);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    painter.fillPath(shape, background);
    if (hasFocus() && focusPolicy() != Qt::NoFocus)
        paintFocusRing(painter, QRectF(rect()), cornerRadius);

    const QFontMetrics metrics(font());
    const QString shown = QString(text()).replace(QStringLiteral("&&"), QStringLiteral("&"));
    int contentWidth = metrics.horizontalAdvance(shown);
    if (!iconName_.isEmpty())
        contentWidth += glyphSize + iconSpacing;
    // Centres the content but keeps the left padding: content of 70 starts at 65 in a width of
    // 200, and at 16 rather than 10 in a width of 90.
    int x = qMax(horizontalPadding, (width() - contentWidth) / 2);
    if (!iconName_.isEmpty()) {
        const QPixmap icon = iconPixmap(iconName_, glyphSize, foreground, devicePixelRatioF());
        painter.drawPixmap(QPointF(x, (height() - glyphSize) / 2.0), icon);
        x += glyphSize + iconSpacing;
    }
    painter.setPen(foreground);
    painter.setFont(font());
    // Drawn from the raw text, since the mnemonic flag turns "&&" into "&" and underlines the
    // marked letter by itself.
    painter.drawText(QRect(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextShowMnemonic,
                     text());
}

} // namespace kivo::shell
