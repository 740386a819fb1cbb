#include "app/ui/KivoActionButton.h"
#include "app/ui/Theme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

using namespace kivo::shell;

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
    EXPECT_EQ(light.canvas.rgb(), QColor::fromRgbF(0.965, 0.965, 0.965).rgb());
    EXPECT_EQ(dark.canvas.rgb(), QColor::fromRgbF(0.075, 0.075, 0.075).rgb());
    EXPECT_EQ(light.surface.rgb(), QColor(Qt::white).rgb());
    EXPECT_EQ(dark.surface.rgb(), QColor::fromRgbF(0.125, 0.125, 0.125).rgb());
    EXPECT_NEAR(light.border.alphaF(), 0.09, 0.005);
    EXPECT_NEAR(light.track.alphaF(), 0.08, 0.005);
}

namespace {

QImage render(QWidget& widget) {
    widget.ensurePolished();
    widget.resize(widget.sizeHint());
    return widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

} // namespace

TEST(KivoActionButtonPaint, ADisabledPrimaryLooksLikeADisabledSecondary) {
    KivoActionButton primary(QStringLiteral("Import video"), true);
    KivoActionButton secondary(QStringLiteral("Import video"), false);
    const QImage enabledPrimary = render(primary);
    EXPECT_NE(enabledPrimary, render(secondary)) << "enabled primary and secondary must differ";
    primary.setEnabled(false);
    secondary.setEnabled(false);
    EXPECT_EQ(render(primary), render(secondary));
    // The enabled primary fill is the accent.
    const QColor middleLeft = enabledPrimary.pixelColor(4, enabledPrimary.height() / 2);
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
    button.setDown(true);
    EXPECT_EQ(render(button), disabled);
}

TEST(Icons, EveryBundledIconDrawsInItsTint) {
    for (const char* name : {"house", "play-rectangle", "person-circle", "plus", "captions-bubble", "rectangles",
                             "chevron-forward", "play-fill", "sign-out"}) {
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
    EXPECT_EQ(logo.pixelColor(24, 4).alpha(), 255);
}

namespace {

double luminance(const QColor& colour) {
    auto channel = [](double value) { return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

double contrast(const QColor& a, const QColor& b) {
    const double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// The contrast of the text drawn inside `area` of `widget`'s window as it shows now: the background is
// the colour of the area's corner, the text the pixel that stands out most from it.
double shownContrast(QWidget& widget, QRect area = {}) {
    QWidget* window = widget.window();
    const QImage image = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRect rect = (area.isNull() ? widget.rect() : area).translated(widget.mapTo(window, QPoint(0, 0)));
    const QColor background = image.pixelColor(rect.topLeft());
    double best = 1.0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            best = std::max(best, contrast(image.pixelColor(x, y), background));
    return best;
}

// Custom painting as the pages do it: text from its own palette over a theme surface.
class PaintedCard final : public QWidget {
public:
    explicit PaintedCard(QWidget* parent) : QWidget(parent) { setFixedSize(160, 40); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), Theme::colors().surface);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(rect().adjusted(8, 0, 0, 0), Qt::AlignVCenter, QStringLiteral("Queued"));
    }
};

// A card's surface, painted as the job card paints it.
class SurfaceCard final : public QWidget {
public:
    explicit SurfaceCard(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Theme::colors().surface); }
};

// A page holding the kinds of widget whose colours have gone wrong before.
struct PalettePage {
    QWidget page;
    QLabel* plain = new QLabel(QStringLiteral("Create subtitles"), &page);
    QPushButton* row = new QPushButton(&page);
    QLabel* rowTitle = new QLabel(QStringLiteral("Signed-in devices"), row);
    PaintedCard* card = new PaintedCard(&page);
    QPushButton* button = new QPushButton(QStringLiteral("Translate live"), &page);
    QMessageBox* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Restore"),
                                       QStringLiteral("Restore this subtitle version?"), QMessageBox::Cancel, &page);
    // Small secondary text on a card, as the job card's second line.
    SurfaceCard* secondaryCard = new SurfaceCard(&page);
    QLabel* secondary = new QLabel(QStringLiteral("The request could not be completed."), secondaryCard);

    PalettePage() {
        auto* column = new QVBoxLayout(&page);
        page.setAutoFillBackground(true);
        row->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
        row->setMinimumSize(200, 30);
        (new QHBoxLayout(row))->addWidget(rowTitle);
        QFont small = secondary->font();
        small.setPointSizeF(small.pointSizeF() * 0.85);
        secondary->setFont(small);
        tintText(secondary, [](const ThemeColors& colours) { return colours.textSecondary; });
        (new QHBoxLayout(secondaryCard))->addWidget(secondary);
        for (QWidget* widget : std::initializer_list<QWidget*>{plain, row, card, button, secondaryCard})
            column->addWidget(widget);
        page.resize(320, 300);
        page.show();
        box->open();
        QApplication::processEvents();
    }
};

} // namespace

TEST(AppearancePalette, TextStaysReadableInBothSchemesAtStartAndAfterASwitchWhileShown) {
    struct Case {
        ColorScheme scheme;
        bool switched; // made in the other scheme, then switched while shown
    };
    for (const Case c : {Case{ColorScheme::light, false}, Case{ColorScheme::dark, false},
                         Case{ColorScheme::light, true}, Case{ColorScheme::dark, true}}) {
        const char* name = c.scheme == ColorScheme::dark ? "dark" : "light";
        SCOPED_TRACE(std::string(name) + (c.switched ? " after a switch" : " at start"));
        Theme::instance().setScheme(c.switched ? (c.scheme == ColorScheme::dark ? ColorScheme::light : ColorScheme::dark)
                                               : c.scheme);
        PalettePage p;
        if (c.switched) {
            Theme::instance().setScheme(c.scheme);
            QApplication::processEvents();
        }
        EXPECT_GE(shownContrast(*p.plain), 4.5) << "plain label";
        EXPECT_GE(shownContrast(*p.rowTitle), 4.5) << "label in a style-sheeted button";
        EXPECT_GE(shownContrast(*p.card), 4.5) << "custom-painted widget";
        EXPECT_GE(shownContrast(*p.button, p.button->rect().adjusted(6, 4, -6, -4)), 4.5) << "themed button";
        EXPECT_GE(shownContrast(*p.secondary), 4.5) << "secondary text on a card";
        QLabel* boxText = p.box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        ASSERT_NE(boxText, nullptr);
        EXPECT_GE(shownContrast(*boxText), 4.5) << "message box";
        // The text colour follows the scheme in force, not the one the widgets were made in.
        const QColor expected = Theme::colorsFor(c.scheme).textPrimary;
        EXPECT_EQ(p.rowTitle->palette().color(QPalette::WindowText).rgb(), expected.rgb());
        EXPECT_EQ(p.box->palette().color(QPalette::WindowText).rgb(), expected.rgb());
    }
    Theme::instance().setScheme(ColorScheme::light);
}

namespace {

// A style that asks for icons on standard dialog buttons, as some desktops' platform themes do.
class ButtonIconsStyle final : public QProxyStyle {
public:
    ButtonIconsStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returned) const override {
        if (hint == SH_DialogButtonBox_ButtonsHaveIcons)
            return 1;
        return QProxyStyle::styleHint(hint, option, widget, returned);
    }
};

} // namespace

TEST(AppearanceDialogs, StandardButtonsOfMessageBoxesCarryNoDesktopIcons) {
    QApplication::setStyle(new ButtonIconsStyle);
    for (const auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        Theme::instance().setScheme(scheme);
        // Without the theme's rule the style would put its icon on the button.
        EXPECT_EQ(QApplication::style()->styleHint(QStyle::SH_DialogButtonBox_ButtonsHaveIcons), 1);
        QMessageBox box(QMessageBox::Information, QString(), QStringLiteral("Your export was saved."), QMessageBox::Ok);
        ASSERT_NE(box.button(QMessageBox::Ok), nullptr);
        EXPECT_TRUE(box.button(QMessageBox::Ok)->icon().isNull());
    }
    Theme::instance().setScheme(ColorScheme::light);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
}
