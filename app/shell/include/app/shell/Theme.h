#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

// The shared look of every page: nine theme colours (canvas and surface follow the light or dark scheme),
// the palette built from them, the duration text and the bundled icons.

#include <QColor>
#include <QImage>
#include <QObject>
#include <QPalette>
#include <QPixmap>
#include <QString>

#include <cstdint>

namespace kivo::shell {

enum class ColorScheme { light, dark };

struct ThemeColors {
    QColor accent;        // enabled primary buttons, highlights
    QColor canvas;        // page backgrounds
    QColor surface;       // cards
    QColor border;        // separators and thin outlines
    QColor textPrimary;   // main text
    QColor iconPrimary;   // icons in pickers
    QColor textSecondary; // secondary text
    QColor progressTint;  // progress bars
    QColor track;         // secondary and disabled buttons, progress tracks, row fills
    QColor textTertiary;  // small chevrons
};

class Theme : public QObject {
    Q_OBJECT

public:
    // The one instance; it announces scheme changes so custom-painted widgets redraw at once.
    static Theme& instance();

    static ColorScheme scheme();
    static const ThemeColors& colors();
    static ThemeColors colorsFor(ColorScheme scheme);
    static QPalette paletteFor(ColorScheme scheme);

    // Switches the scheme of every theme colour and the application palette; no-op when unchanged.
    void setScheme(ColorScheme scheme);

signals:
    void schemeChanged(kivo::shell::ColorScheme scheme);

private:
    Theme() = default;
};

// "m:ss" below one hour, "h:mm:ss" from one hour; negative times read as zero.
QString formatDuration(std::int64_t milliseconds);

// Bundled icons: the SVG named `name` (house, play-rectangle, person-circle, plus, captions-bubble,
// rectangles, chevron-forward, play-fill, sign-out) drawn at `size` logical pixels in `tint`.
QPixmap iconPixmap(const QString& name, int size, const QColor& tint, qreal devicePixelRatio = 1.0);

// The brand logo at `size` logical pixels, clipped to a rounded square of corner radius `radius`.
QPixmap brandLogo(int size, qreal radius, qreal devicePixelRatio = 1.0);

// Doubles "&" so that data shown on a button is never read as a keyboard mnemonic.
QString escapeMnemonic(QString text);

} // namespace kivo::shell
