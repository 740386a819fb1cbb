#include "app/ui/Theme.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>

#include <algorithm>

// The style sheet's pictures; resources of a library must be registered by hand.
static void registerFrameResources() {
    static const bool registered = [] {
        Q_INIT_RESOURCE(theme);
        return true;
    }();
    (void)registered;
}

namespace kivo::shell {

namespace {

ColorScheme currentScheme = ColorScheme::light;

QColor withAlpha(QColor color, qreal alpha) {
    color.setAlphaF(alpha);
    return color;
}

QColor whiteLevel(qreal level) { return QColor::fromRgbF(level, level, level, 1.0); }

const ThemeColors& cached(ColorScheme scheme) {
    static const ThemeColors light = Theme::colorsFor(ColorScheme::light);
    static const ThemeColors dark = Theme::colorsFor(ColorScheme::dark);
    return scheme == ColorScheme::dark ? dark : light;
}

// Menus' arrows, scroll bars, check boxes and the message boxes' icons: where a page would otherwise show
// the platform style's own look. The pictures are resources drawn in the token colours they name.
QString controlsSheet(const ThemeColors& c, bool dark) {
    auto hex = [](const QColor& color) { return color.name(QColor::HexArgb); };
    const QString look = dark ? QStringLiteral("dark") : QStringLiteral("light");
    const QString information = QStringLiteral(":/kivo/icons/message-information-%1.svg").arg(look);
    const QString question = QStringLiteral(":/kivo/icons/message-question-%1.svg").arg(look);
    const QString warning = QStringLiteral(":/kivo/icons/message-warning.svg");
    return QStringLiteral(
               // A button's menu is announced by its own icon ("...", a clock), not the style's arrow.
               "QToolButton::menu-indicator { image: none; width: 0; }"
               "QScrollBar:horizontal { background: transparent; border: none; height: 10px; margin: 0; }"
               "QScrollBar:vertical { background: transparent; border: none; width: 10px; margin: 0; }"
               "QScrollBar::handle { background: %1; border-radius: 3px; }"
               "QScrollBar::handle:hover, QScrollBar::handle:pressed { background: %2; }"
               "QScrollBar::handle:horizontal { min-width: 28px; margin: 2px 0; }"
               "QScrollBar::handle:vertical { min-height: 28px; margin: 0 2px; }"
               "QScrollBar::add-line, QScrollBar::sub-line { border: none; background: none; width: 0; height: 0; }"
               "QScrollBar::add-page, QScrollBar::sub-page { background: none; }"
               "QCheckBox { spacing: 8px; }"
               "QCheckBox::indicator { width: 16px; height: 16px; border-radius: 4px; border: 1px solid %3;"
               " background: %4; }"
               "QCheckBox::indicator:hover { border-color: %5; }"
               "QCheckBox::indicator:checked { background: %5; border-color: %5; image: url(:/kivo/icons/check-mark.svg); }"
               "QCheckBox::indicator:disabled { background: %6; border-color: %6; }"
               "QMessageBox { messagebox-information-icon: url(%7); messagebox-question-icon: url(%8);"
               " messagebox-warning-icon: url(%9); messagebox-critical-icon: url(%9); }")
        .arg(hex(c.textTertiary), hex(withAlpha(c.textPrimary, 0.45)), hex(withAlpha(c.textPrimary, 0.35)), hex(c.surface),
             hex(c.accent), hex(c.track), information, question, warning);
}

// The ring around the control that has the keyboard focus, in every appearance. Each ring takes the room of
// padding the control already has, so focusing moves nothing.
QString focusSheet(const ThemeColors& c) {
    const QString ring = c.focusRing.name(QColor::HexArgb);
    return QStringLiteral(
               "QPushButton:focus { border: 2px solid %1; padding: 4px 12px; }"
               "QWidget[kivoSegmented=\"true\"] QPushButton:focus { border: 2px solid %1; padding: 2px 8px; }"
               "QToolButton[kivoPrimary=\"true\"]:focus { border: 2px solid %1; padding: 6px 10px; }"
               "QComboBox:focus { border: 2px solid %1; padding: 2px 8px; }"
               "QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus { border: 2px solid %1; border-radius: 6px; }"
               "QAbstractItemView:focus { border: 2px solid %1; border-radius: 6px; }"
               "QSlider:focus { border: 2px solid %1; border-radius: 6px; }"
               "QCheckBox::indicator:focus { border: 2px solid %1; }")
        .arg(ring);
}

} // namespace

void paintFocusRing(QPainter& painter, const QRectF& edge, qreal radius) {
    const ThemeColors& c = Theme::colors();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    // Two tones: the ring, and inside it a line of the canvas that keeps it apart from any fill.
    painter.setPen(QPen(c.focusRing, 2));
    painter.drawRoundedRect(edge.adjusted(1, 1, -1, -1), radius, radius);
    painter.setPen(QPen(c.canvas, 1));
    painter.drawRoundedRect(edge.adjusted(2.5, 2.5, -2.5, -2.5), std::max<qreal>(radius - 2, 0), std::max<qreal>(radius - 2, 0));
    painter.restore();
}

Theme& Theme::instance() {
    static Theme* theme = new Theme(); // lives for the process, like the application palette
    return *theme;
}

ColorScheme Theme::scheme() { return currentScheme; }

const ThemeColors& Theme::colors() { return cached(currentScheme); }

ThemeColors Theme::colorsFor(ColorScheme scheme) {
    const bool dark = scheme == ColorScheme::dark;
    // The "primary" and "secondary" label colours of the platform, which already follow the scheme. The
    // light secondary is more opaque than the platform's 0.6, which gives only 3.4:1 on a white card: small
    // secondary text needs 4.5:1 on the canvas, cards and row fills.
    const QColor primary = dark ? QColor(245, 245, 247) : QColor(29, 29, 31);
    const QColor secondary = dark ? withAlpha(QColor(235, 235, 245), 0.6) : withAlpha(QColor(60, 60, 67), 0.78);
    ThemeColors colors;
    colors.accent = QColor::fromRgbF(1.0, 138.0 / 255.0, 0.0, 1.0);
    colors.canvas = dark ? whiteLevel(0.075) : whiteLevel(0.965);
    colors.surface = dark ? whiteLevel(0.125) : QColor(Qt::white);
    colors.border = withAlpha(primary, 0.09);
    colors.textPrimary = primary;
    colors.iconPrimary = primary;
    colors.textSecondary = secondary;
    colors.progressTint = primary;
    colors.track = withAlpha(primary, 0.08);
    colors.textTertiary = withAlpha(primary, 0.3);
    // The platform's system red gives only 3.1:1 on the light canvas; a deeper red reads as small text.
    colors.error = dark ? QColor(255, 105, 97) : QColor(200, 30, 30);
    // Blue, apart from the orange accent, so a focused primary button still shows its ring.
    colors.focusRing = dark ? QColor(110, 170, 255) : QColor(0, 86, 196);
    return colors;
}

QPalette Theme::paletteFor(ColorScheme scheme) {
    const ThemeColors c = colorsFor(scheme);
    const bool dark = scheme == ColorScheme::dark;
    auto opaque = [&](const QColor& over, const QColor& under) {
        const qreal a = over.alphaF();
        return QColor::fromRgbF(over.redF() * a + under.redF() * (1 - a), over.greenF() * a + under.greenF() * (1 - a),
                                over.blueF() * a + under.blueF() * (1 - a), 1.0);
    };
    const QColor secondaryOnCanvas = opaque(c.textSecondary, c.canvas);
    QPalette palette;
    palette.setColor(QPalette::Window, c.canvas);
    palette.setColor(QPalette::WindowText, c.textPrimary);
    palette.setColor(QPalette::Base, c.surface);
    palette.setColor(QPalette::AlternateBase, opaque(c.track, c.surface));
    palette.setColor(QPalette::Text, c.textPrimary);
    palette.setColor(QPalette::PlaceholderText, secondaryOnCanvas);
    palette.setColor(QPalette::Button, dark ? whiteLevel(0.18) : whiteLevel(0.99));
    palette.setColor(QPalette::ButtonText, c.textPrimary);
    palette.setColor(QPalette::BrightText, Qt::white);
    palette.setColor(QPalette::ToolTipBase, c.surface);
    palette.setColor(QPalette::ToolTipText, c.textPrimary);
    palette.setColor(QPalette::Highlight, c.accent);
    palette.setColor(QPalette::HighlightedText, QColor::fromRgbF(0.09, 0.09, 0.09));
    palette.setColor(QPalette::Link, c.accent);
    palette.setColor(QPalette::Light, dark ? whiteLevel(0.25) : Qt::white);
    palette.setColor(QPalette::Midlight, dark ? whiteLevel(0.2) : whiteLevel(0.93));
    palette.setColor(QPalette::Mid, dark ? whiteLevel(0.16) : whiteLevel(0.8));
    palette.setColor(QPalette::Dark, dark ? whiteLevel(0.05) : whiteLevel(0.6));
    palette.setColor(QPalette::Shadow, Qt::black);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, secondaryOnCanvas);
    return palette;
}

QString Theme::styleSheetFor(ColorScheme scheme) {
    const ThemeColors c = colorsFor(scheme);
    const QPalette palette = paletteFor(scheme);
    const bool dark = scheme == ColorScheme::dark;
    auto hex = [](const QColor& color) { return color.name(QColor::HexArgb); };
    auto over = [&](const QColor& color, const QColor& under) {
        const qreal a = color.alphaF();
        return QColor::fromRgbF(color.redF() * a + under.redF() * (1 - a), color.greenF() * a + under.greenF() * (1 - a),
                                color.blueF() * a + under.blueF() * (1 - a), 1.0);
    };
    // Buttons sit on the canvas or on a card: a fill of their own keeps them apart from both.
    const QColor button = dark ? whiteLevel(0.2) : whiteLevel(0.9);
    const QColor hover = dark ? whiteLevel(0.24) : whiteLevel(0.86);
    const QColor pressed = dark ? whiteLevel(0.28) : whiteLevel(0.82);
    const QColor segmentTrack = over(withAlpha(c.textPrimary, dark ? 0.12 : 0.08), c.canvas);
    const QColor segmentOn = dark ? whiteLevel(0.36) : QColor(Qt::white);
    const QColor ink = palette.color(QPalette::HighlightedText);
    // Colours of text are left to the palette, so a widget that sets its own text colour keeps it.
    return QStringLiteral(
               "QPushButton { background: %1; border: none; border-radius: 8px; padding: 6px 14px; }"
               "QPushButton:hover { background: %2; }"
               "QPushButton:pressed, QPushButton:checked { background: %3; }"
               "QPushButton:disabled { background: %4; color: %5; }"
               "QPushButton:flat { background: transparent; }"
               "QPushButton:default { background: %6; color: %7; }"
               "QPushButton:default:disabled { background: %4; color: %5; }"
               "QWidget[kivoSegmented=\"true\"] { background: %8; border-radius: 9px; }"
               "QWidget[kivoSegmented=\"true\"] QPushButton { background: transparent; border-radius: 7px;"
               " margin: 2px; padding: 4px 10px; }"
               "QWidget[kivoSegmented=\"true\"] QPushButton:hover { background: %2; }"
               "QWidget[kivoSegmented=\"true\"] QPushButton:checked { background: %9; font-weight: 600; }"
               "QToolButton[kivoPrimary=\"true\"] { background: %6; color: %7; border: none; border-radius: 10px;"
               " padding: 8px 12px; font-weight: 600; }"
               "QToolButton[kivoPrimary=\"true\"]:disabled { background: %4; color: %5; }"
               "QToolButton[kivoPrimary=\"true\"]::menu-indicator { image: none; width: 0; }"
               "QComboBox { background: %1; border: none; border-radius: 8px; padding: 4px 10px; }"
               "QComboBox:hover { background: %2; }"
               "QComboBox:disabled { background: %4; color: %5; }"
               "QComboBox::drop-down { border: none; width: 22px; }"
               "QComboBox::down-arrow { image: url(%14); width: 10px; height: 10px; }"
               "QMessageBox { background: %10; }"
               // Some desktops' platform themes put their own icons on standard dialog buttons.
               "QDialogButtonBox { dialogbuttonbox-buttons-have-icons: 0; }"
               "QToolTip { background: %11; color: %12; border: 1px solid %13; padding: 4px; }")
               .arg(hex(button), hex(hover), hex(pressed), hex(over(c.track, c.canvas)),
                    hex(palette.color(QPalette::Disabled, QPalette::ButtonText)), hex(c.accent), hex(ink),
                    hex(segmentTrack), hex(segmentOn))
               .arg(hex(c.canvas), hex(c.surface), hex(c.textPrimary), hex(over(c.border, c.surface)),
                    // The shell's resources, in the secondary text colour of each scheme.
                    dark ? QStringLiteral(":/kivo/icons/combo-arrow-dark.svg")
                         : QStringLiteral(":/kivo/icons/combo-arrow-light.svg")) +
           controlsSheet(c, dark) + focusSheet(c);
}

void Theme::setScheme(ColorScheme scheme) {
    registerFrameResources();
    static bool applied = false;
    const bool changed = scheme != currentScheme;
    if (!changed && applied)
        return;
    currentScheme = scheme;
    if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        QApplication::setPalette(paletteFor(scheme));
        // Setting the sheet polishes every widget again: a style-sheeted widget otherwise keeps the palette
        // it was first polished with.
        application->setStyleSheet(styleSheetFor(scheme));
        applied = true;
    }
    if (changed)
        emit schemeChanged(scheme);
}

QString formatDuration(std::int64_t milliseconds) {
    const std::int64_t seconds = milliseconds < -999 ? 0 : milliseconds / 1000;
    if (milliseconds >= 3'600'000) {
        return QString::asprintf("%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                                 static_cast<long long>((seconds / 60) % 60), static_cast<long long>(seconds % 60));
    }
    return QString::asprintf("%lld:%02lld", static_cast<long long>(seconds / 60), static_cast<long long>(seconds % 60));
}

namespace {

class MenuInWindow final : public QObject {
public:
    using QObject::QObject;

protected:
    // On show, before the menu's window is mapped: moved then, it never flashes at the first place.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Show)
            return false;
        auto* menu = static_cast<QMenu*>(watched);
        QWidget* owner = menu->parentWidget();
        if (!owner || !owner->window()->isVisible())
            return false;
        const QRect window = owner->window()->geometry();
        const int ownerRight = owner->mapToGlobal(QPoint(owner->width() - 1, 0)).x();
        QRect shown = menu->geometry();
        if (shown.right() > window.right())
            shown.moveRight(std::min(window.right(), ownerRight));
        if (shown.left() < window.left())
            shown.moveLeft(window.left());
        if (shown.topLeft() != menu->pos())
            menu->move(shown.topLeft());
        return false;
    }
};

} // namespace

void keepMenuInWindow(QMenu* menu) { menu->installEventFilter(new MenuInWindow(menu)); }

QString escapeMnemonic(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

} // namespace kivo::shell
