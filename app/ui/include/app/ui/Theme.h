#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

// The shared look of every page: nine theme colours (canvas and surface follow the light or dark scheme),
// the palette and the application style sheet built from them, the duration text and the bundled icons.
// Colours come from here only: the scheme in force is applied once, to the whole application.

#include <QColor>
#include <QImage>
#include <QObject>
#include <QPalette>
#include <QPixmap>
#include <QString>

#include <cstdint>
#include <functional>

class QAbstractButton;
class QLabel;
class QMenu;
class QPainter;
class QRectF;
class QWidget;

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
    QColor error;         // error text and destructive icons: 4.5:1 on the canvas, cards and row fills
    QColor focusRing;     // the ring around the control that has the keyboard focus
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
    // The application style sheet of a scheme: themed buttons, segmented controls, message boxes and tool
    // tips, all with the scheme's token values.
    static QString styleSheetFor(ColorScheme scheme);

    // The one entry point of an appearance: sets the application palette and style sheet (which polishes
    // every widget again, style-sheeted ones included, so none keeps the old scheme's colours), then
    // announces the change. A no-op when nothing changed.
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

// A bundled icon shown by `target` in a theme colour, drawn again after each scheme switch.
using ThemeToken = std::function<QColor(const ThemeColors&)>;
void showIcon(QLabel* target, const QString& name, int size, ThemeToken tint);
void showIcon(QAbstractButton* target, const QString& name, int size, ThemeToken tint);

// The focus ring of a painted control whose outline is `edge` with corner `radius`.
void paintFocusRing(QPainter& painter, const QRectF& edge, qreal radius);

// Gives `target` text in a theme colour, again after each scheme switch.
void tintText(QWidget* target, ThemeToken tint);

// The dynamic property that makes a row of checkable QPushButtons a segmented control in the style sheet.
inline constexpr char segmentedProperty[] = "kivoSegmented";
// The dynamic property that gives a QToolButton the accent fill of a primary action.
inline constexpr char primaryProperty[] = "kivoPrimary";

// The brand logo at `size` logical pixels, clipped to a rounded square of corner radius `radius`.
QPixmap brandLogo(int size, qreal radius, qreal devicePixelRatio = 1.0);

// Opens `menu` within its owner's window: a menu that would cross the window's right edge lines up with
// its owner's right edge instead (the window, not the screen, is what a user sees of the program).
void keepMenuInWindow(QMenu* menu);

// Doubles "&" so that data shown on a button is never read as a keyboard mnemonic.
QString escapeMnemonic(QString text);

} // namespace kivo::shell
