/*
 * Supplies the light and dark colours, the matching Qt palette and two small text helpers.
 * colorsFor() defines the colours of a scheme and paletteFor() derives an application palette from
 * them. setScheme() stores the scheme in a variable shared by the whole process, then applies the
 * palette and emits schemeChanged, so slots that read colors() get the new set.
 */
#include "app/shell/Theme.h"

#include <QApplication>
#include <QGuiApplication>

namespace kivo::shell {

namespace {

ColorScheme currentScheme = ColorScheme::light;

QColor withAlpha(QColor color, qreal alpha) {
    color.setAlphaF(alpha);
    return color;
}

QColor whiteLevel(qreal level) { return QColor::fromRgbF(level, level, level, 1.0); }

// Both sets are built once and kept, so a returned reference stays valid after the scheme changes
// but goes on showing the old scheme's colours.
const ThemeColors& cached(ColorScheme scheme) {
    static const ThemeColors light = Theme::colorsFor(ColorScheme::light);
    static const ThemeColors dark = Theme::colorsFor(ColorScheme::dark);
    return scheme == ColorScheme::dark ? dark : light;
}

} // namespace

Theme& Theme::instance() {
    static Theme* theme = new Theme(); // lives for the process, like the application palette
    return *theme;
}

ColorScheme Theme::scheme() { return currentScheme; }

const ThemeColors& Theme::colors() { return cached(currentScheme); }

ThemeColors Theme::colorsFor(ColorScheme scheme) {
    const bool dark = scheme == ColorScheme::dark;
    // The "primary" and "secondary" label colours of the platform, which already follow the scheme.
    const QColor primary = dark ? QColor(245, 245, 247) : QColor(29, 29, 31);
    const QColor secondary = dark ? withAlpha(QColor(235, 235, 245), 0.6) : withAlpha(QColor(60, 60, 67), 0.6);
    ThemeColors colors;
    colors.accent = QColor::fromRgbF(1.0, 138.0 / 255.0, 0.0, 1.0);
    colors.canvas = dark ? whiteLevel(0.075) : whiteLevel(0.965);
    colors.surface = dark ? whiteLevel(0.125) : QColor(Qt::white);
    // Border, track and tertiary text are the primary colour at low opacity, so they darken a
    // light background and lighten a dark one.
    colors.border = withAlpha(primary, 0.09);
    colors.textPrimary = primary;
    colors.iconPrimary = primary;
    colors.textSecondary = secondary;
    colors.progressTint = primary;
    colors.track = withAlpha(primary, 0.08);
    colors.textTertiary = withAlpha(primary, 0.3);
    return colors;
}

QPalette Theme::paletteFor(ColorScheme scheme) {
    const ThemeColors c = colorsFor(scheme);
    const bool dark = scheme == ColorScheme::dark;
    // Blends a translucent colour over a solid one to get the solid colour it would appear as. The
    // light track has alpha 0.08 and red 29/255, about 0.114; over white that gives 0.114 * 0.08 +
    // 1 * 0.92, about 0.929.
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
    // Nearly black in both schemes, because the highlight behind it is the same orange in both.
    palette.setColor(QPalette::HighlightedText, QColor::fromRgbF(0.09, 0.09, 0.09));
    palette.setColor(QPalette::Link, c.accent);
    palette.setColor(QPalette::Light, dark ? whiteLevel(0.25) : Qt::white);
    palette.setColor(QPalette::Midlight, dark ? whiteLevel(0.2) : whiteLevel(0.93));
    palette.setColor(QPalette::Mid, dark ? whiteLevel(0.16) : whiteLevel(0.8));
    palette.setColor(QPalette::Dark, dark ? whiteLevel(0.05) : whiteLevel(0.6));
    palette.setColor(QPalette::Shadow, Qt::black);
    // Must follow the calls above: setColor() without a group sets the role for all groups, and
    // would overwrite the disabled colours.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, secondaryOnCanvas);
    return palette;
}

// The first call applies the palette even if the scheme is already current, but emits nothing
// then. Without a QApplication the flag stays false, so a later call with the same scheme tries
// again.
void Theme::setScheme(ColorScheme scheme) {
    static bool paletteApplied = false;
    const bool changed = scheme != currentScheme;
    if (!changed && paletteApplied)
        return;
    // Stored before the palette is set, as widgets may repaint or react to that and read colors().
    currentScheme = scheme;
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
        QApplication::setPalette(paletteFor(scheme)); // repaints every widget
        paletteApplied = true;
    }
    if (changed)
        emit schemeChanged(scheme);
}

// Cuts off fractions of a second and shows hours only from one hour on: 59,999 gives "0:59",
// 65,000 gives "1:05" and 3,725,000 gives "1:02:05". Negative values give "0:00"; those from -999
// to -1 reach 0 through the division itself.
QString formatDuration(std::int64_t milliseconds) {
    const std::int64_t seconds = milliseconds < -999 ? 0 : milliseconds / 1000;
    if (milliseconds >= 3'600'000) {
        return QString::asprintf("%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                                 static_cast<long long>((seconds / 60) % 60), static_cast<long long>(seconds % 60));
    }
    return QString::asprintf("%lld:%02lld", static_cast<long long>(seconds / 60), static_cast<long long>(seconds % 60));
}

// Qt reads a single "&" in button text as the mark of a shortcut key, so "Cut & Join" must be
// passed as "Cut && Join" to show as written.
QString escapeMnemonic(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

} // namespace kivo::shell
