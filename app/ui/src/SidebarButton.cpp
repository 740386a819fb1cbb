/*
 * A checkable sidebar row that paints its own icon, title, hover and selection, and describes
 * itself to assistive tools as a page tab. The checked state drives both: painting reads it
 * directly, and each toggle sends a state change so that tools ask for it again.
 */
#include "app/ui/SidebarButton.h"

#include "app/ui/Accessibility.h"
#include "app/ui/Theme.h"

#include <QPainter>
#include <QPainterPath>

namespace kivo::shell {

SidebarButton::SidebarButton(const QString& title, const QString& iconName, QWidget* parent)
    : QAbstractButton(parent), iconName_(iconName) {
    setText(title);
    setCheckable(true);
    // Checking one row does not uncheck its siblings; whoever owns the rows has to keep a single
    // one checked.
    setAutoExclusive(false);
    setFixedHeight(38);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(&Theme::instance(), &Theme::schemeChanged, this, qOverload<>(&QWidget::update));
    // The current page's row reads as the selected tab, not as a checked check box.
    AccessibleDescription description;
    description.role = QAccessible::PageTab;
    // The callback may hold this pointer because the description is stored in a child of the
    // button.
    description.selected = [this] { return isChecked(); };
    describeAccessibly(this, std::move(description));
    connect(this, &QAbstractButton::toggled, this, [this] { notifyAccessibleChange(this, QAccessible::StateChanged); });
}

QSize SidebarButton::sizeHint() const { return {160, 38}; }

void SidebarButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void SidebarButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void SidebarButton::paintEvent(QPaintEvent*) {
    const ThemeColors& colors = Theme::colors();
    const bool selected = isChecked();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Selection wins over hover: a selected row keeps the stronger fill of 0.07 under the pointer.
    if (selected || hovered_) {
        QColor fill = colors.textPrimary;
        fill.setAlphaF(selected ? 0.07 : 0.04);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 10, 10);
        painter.fillPath(shape, fill);
    }
    const int x = 12;
    const QPixmap icon = iconPixmap(iconName_, 16, selected ? colors.accent : colors.textSecondary, devicePixelRatioF());
    // The 16-pixel icon starts at 12 + 3 = 15, which leaves 3 on either side within the 22.
    painter.drawPixmap(QPointF(x + 3, (height() - 16) / 2.0), icon); // centred in a 22-point frame
    QFont font = this->font();
    font.setPixelSize(13);
    font.setWeight(selected ? QFont::DemiBold : QFont::Normal);
    painter.setFont(font);
    painter.setPen(colors.textPrimary);
    // The text starts at 12 + 22 + 10 = 44 and takes the rest of the width: 116 of 160.
    painter.drawText(QRect(x + 22 + 10, 0, width() - x - 32, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    if (hasFocus())
        paintFocusRing(painter, QRectF(rect()), 10);
}

} // namespace kivo::shell
