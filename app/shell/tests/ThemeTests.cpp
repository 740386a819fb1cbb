/*
 * Checks the shared look: the text for durations, the colours of both schemes, how the action
 * button paints itself, and the icons. The painting tests render widgets and icons to images and
 * compare pixels, so they need a QApplication to exist before the first widget is made.
 */
#include "app/shell/KivoActionButton.h"
#include "app/shell/Theme.h"

#include <gtest/gtest.h>

#include <QApplication>

using namespace kivo::shell;

// Milliseconds are cut off, not rounded, so 1,999 is still 0:01. Hours appear from 3,600,000 on,
// and the minutes then take two digits: 43,509,000 is 12 h, 5 min and 9 s, shown as 12:05:09.
// Negative values count as zero.
TEST(FormatDuration, Table) {
    const std::vector<std::pair<std::int64_t, const char*>> cases = {
        {0, "0:00"},          {999, "0:00"},           {1'000, "0:01"},        {1'999, "0:01"},
        {59'999, "0:59"},     {187'000, "3:07"},       {3'599'999, "59:59"},   {3'600'000, "1:00:00"},
        {43'509'000, "12:05:09"}, {36'000'000, "10:00:00"}, {-1, "0:00"},      {-999, "0:00"},
        {-1'000, "0:00"},     {-5'000, "0:00"},
    };
    for (const auto& [ms, text] : cases)
        EXPECT_EQ(formatDuration(ms), text) << ms;
}

TEST(ThemeColors, CanvasAndSurfaceFollowTheSchemeAndAccentStaysOrange) {
    const auto light = Theme::colorsFor(ColorScheme::light);
    const auto dark = Theme::colorsFor(ColorScheme::dark);
    EXPECT_EQ(light.accent, QColor::fromRgbF(1.0, 138.0 / 255.0, 0.0));
    EXPECT_EQ(dark.accent, light.accent);
    // rgb() compares 8 bits a channel and leaves alpha out, so tiny differences in the stored
    // fractions do not matter.
    EXPECT_EQ(light.canvas.rgb(), QColor::fromRgbF(0.965, 0.965, 0.965).rgb());
    EXPECT_EQ(dark.canvas.rgb(), QColor::fromRgbF(0.075, 0.075, 0.075).rgb());
    EXPECT_EQ(light.surface.rgb(), QColor(Qt::white).rgb());
    EXPECT_EQ(dark.surface.rgb(), QColor::fromRgbF(0.125, 0.125, 0.125).rgb());
    // The tolerance is a little wider than one step of an 8-bit alpha, 1/255 or about 0.004.
    EXPECT_NEAR(light.border.alphaF(), 0.09, 0.005);
    EXPECT_NEAR(light.track.alphaF(), 0.08, 0.005);
}

namespace {

// The style is applied before the size hint is read, since it can change the size. The common
// pixel format lets two images be compared directly.
QImage render(QWidget& widget) {
    widget.ensurePolished();
    widget.resize(widget.sizeHint());
    return widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

} // namespace

TEST(KivoActionButtonPaint, ADisabledPrimaryLooksLikeADisabledSecondary) {
    // Both buttons carry the same text, so a difference between the images comes from the paint
    // and not from the label.
    KivoActionButton primary(QStringLiteral("Import video"), true);
    KivoActionButton secondary(QStringLiteral("Import video"), false);
    const QImage enabledPrimary = render(primary);
    EXPECT_NE(enabledPrimary, render(secondary)) << "enabled primary and secondary must differ";
    primary.setEnabled(false);
    secondary.setEnabled(false);
    EXPECT_EQ(render(primary), render(secondary));
    // The enabled primary fill is the accent.
    const QColor middleLeft = enabledPrimary.pixelColor(4, enabledPrimary.height() / 2);
    // Four pixels in at half height is beside the label and away from the corners, so only the
    // fill is seen.
    EXPECT_EQ(middleLeft.rgb(), Theme::colors().accent.rgb());
}

TEST(KivoActionButtonPaint, DimsWhilePressedOnlyWhenEnabled) {
    KivoActionButton button(QStringLiteral("Go"), true);
    const QImage idle = render(button);
    button.setDown(true);
    EXPECT_NE(render(button), idle);
    button.setDown(false);
    button.setEnabled(false);
    const QImage disabled = render(button);
    // setDown works on a disabled button too, so it is the painting that must ignore the pressed
    // state here.
    button.setDown(true);
    EXPECT_EQ(render(button), disabled);
}

TEST(Icons, EveryBundledIconDrawsInItsTint) {
    for (const char* name : {"house", "play-rectangle", "person-circle", "plus", "captions-bubble", "rectangles",
                             "chevron-forward", "play-fill", "sign-out"}) {
        // One nearly opaque, clearly red pixel is enough, and the search stops there. An icon that
        // could not be loaded has none.
        const QImage image = iconPixmap(QString::fromLatin1(name), 24, Qt::red).toImage();
        bool drawn = false;
        for (int y = 0; y < image.height() && !drawn; ++y)
            for (int x = 0; x < image.width() && !drawn; ++x)
                drawn = image.pixelColor(x, y).alpha() > 200 && image.pixelColor(x, y).red() > 200 &&
                        image.pixelColor(x, y).green() < 30;
        EXPECT_TRUE(drawn) << name;
    }
    const QImage logo = brandLogo(48, 13).toImage();
    EXPECT_EQ(logo.pixelColor(0, 0).alpha(), 0) << "clipped to a rounded square";
    // The top edge is not rounded at its middle, so this pixel must be solid; it shows that a
    // picture was drawn at all.
    EXPECT_EQ(logo.pixelColor(24, 4).alpha(), 255);
}
