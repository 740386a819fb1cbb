/*
 * Checks the theme by its results: duration texts, colour tokens, icons, and widgets grabbed into
 * images whose pixels are compared with the tokens or with another picture. The helpers split that
 * work: render grabs one widget at its preferred size, shownContrast measures text inside its
 * whole window, and coloursOf with countNear tallies the colours drawn. The scheme of
 * Theme::instance() and the application style outlive a test, so the tests that change them set
 * the light scheme or plain Fusion again as their last step.
 */
#include "app/ui/KivoActionButton.h"
#include "app/ui/KivoStyle.h"
#include "app/ui/Theme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QMenu>
#include <QScrollBar>
#include <QStyleOptionButton>
#include <QToolButton>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>
#include <map>
#include <memory>

using namespace kivo::shell;

// Milliseconds are cut to whole seconds, not rounded: 59'999 stays 0:59. Hours appear only from
// 3'600'000 on, and minutes then take two digits: 43'509'000 is 12 hours plus 309 seconds, so
// 12:05:09. Anything negative shows as 0:00.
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
    // rgb() compares eight bits per channel and drops the alpha, which spares the test the finer
    // rounding of colours built from fractions.
    EXPECT_EQ(light.canvas.rgb(), QColor::fromRgbF(0.965, 0.965, 0.965).rgb());
    EXPECT_EQ(dark.canvas.rgb(), QColor::fromRgbF(0.075, 0.075, 0.075).rgb());
    EXPECT_EQ(light.surface.rgb(), QColor(Qt::white).rgb());
    EXPECT_EQ(dark.surface.rgb(), QColor::fromRgbF(0.125, 0.125, 0.125).rgb());
    // The margin is a little more than one eight-bit alpha step, 1/255 or about 0.004.
    EXPECT_NEAR(light.border.alphaF(), 0.09, 0.005);
    EXPECT_NEAR(light.track.alphaF(), 0.08, 0.005);
}

namespace {

QImage render(QWidget& widget) {
    // Polishing comes before the size hint because a style may change the font or margins the hint
    // is worked out from.
    widget.ensurePolished();
    widget.resize(widget.sizeHint());
    // One common format, so that comparing two renders compares their pixels and not how each grab
    // was stored.
    return widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

} // namespace

TEST(KivoActionButtonPaint, ADisabledPrimaryLooksLikeADisabledSecondary) {
    KivoActionButton primary(QStringLiteral("Import video"), true);
    KivoActionButton secondary(QStringLiteral("Import video"), false);
    // Kept from before the button is disabled, since the fill check at the end needs the enabled
    // picture.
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
    // setDown gives the pressed look without a mouse event, so no click is sent.
    button.setDown(true);
    EXPECT_NE(render(button), idle);
    button.setDown(false);
    button.setEnabled(false);
    const QImage disabled = render(button);
    // A disabled button can still be marked as down, so its painting has to ignore that state.
    button.setDown(true);
    EXPECT_EQ(render(button), disabled);
}

TEST(Icons, EveryBundledIconDrawsInItsTint) {
    for (const char* name : {"house", "play-rectangle", "person-circle", "plus", "captions-bubble", "rectangles",
                             "chevron-forward", "play-fill", "sign-out"}) {
        // A missing or unreadable SVG draws nothing and leaves the image transparent, so the
        // search below finds no pixel and names the icon.
        const QImage image = iconPixmap(QString::fromLatin1(name), 24, Qt::red).toImage();
        bool drawn = false;
        // One nearly opaque, nearly pure red pixel is enough. The limits leave room for soft
        // edges, and the search stops at the first hit.
        for (int y = 0; y < image.height() && !drawn; ++y)
            for (int x = 0; x < image.width() && !drawn; ++x)
                drawn = image.pixelColor(x, y).alpha() > 200 && image.pixelColor(x, y).red() > 200 &&
                        image.pixelColor(x, y).green() < 30;
        EXPECT_TRUE(drawn) << name;
    }
    const QImage logo = brandLogo(48, 13).toImage();
    EXPECT_EQ(logo.pixelColor(0, 0).alpha(), 0) << "clipped to a rounded square";
    // With a radius of 13 the top edge is straight from x 13 to 35, so this point lies inside the
    // shape, while the corner pixel above is cut away.
    EXPECT_EQ(logo.pixelColor(24, 4).alpha(), 255);
}

namespace {

double luminance(const QColor& colour) {
    auto channel = [](double value) { return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

// Gives 1 for equal colours and 21 for black on white, whichever comes first. Alpha plays no part,
// so it suits pixels of an opaque image.
double contrast(const QColor& a, const QColor& b) {
    const double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// The contrast of the text drawn inside `area` of `widget`'s window as it shows now: the background is
// the colour of the area's corner, the text the pixel that stands out most from it.
double shownContrast(QWidget& widget, QRect area = {}) {
    // The whole window is grabbed, because a label's background is often painted by a parent and
    // would be absent from a grab of the label alone.
    QWidget* window = widget.window();
    const QImage image = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // Without an area the whole widget is measured. The mapped rectangle indexes the image
    // directly, which holds at a device pixel ratio of 1.
    const QRect rect = (area.isNull() ? widget.rect() : area).translated(widget.mapTo(window, QPoint(0, 0)));
    const QColor background = image.pixelColor(rect.topLeft());
    // Starts at the lowest possible ratio, so an area with no text returns 1 and fails the
    // readability limits.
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
        // The surface is read from the theme at each paint but the pen from the widget's palette.
        // If the palette lagged behind a scheme change, the two would clash and the contrast would
        // drop.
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
    // Must stay the first member: the widgets below are made with it as parent, and members are
    // initialised in the order they are declared. It also deletes them, so the raw pointers need
    // no cleanup.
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
        // The transparent row lets the page show through behind rowTitle, whose palette has to
        // come down through a parent with a style sheet.
        row->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
        row->setMinimumSize(200, 30);
        (new QHBoxLayout(row))->addWidget(rowTitle);
        QFont small = secondary->font();
        // Makes the text smaller by a fixed share: 10 points become 8.5.
        small.setPointSizeF(small.pointSizeF() * 0.85);
        secondary->setFont(small);
        // Also connects the label to later scheme changes, so the switched cases test that path
        // too.
        tintText(secondary, [](const ThemeColors& colours) { return colours.textSecondary; });
        (new QHBoxLayout(secondaryCard))->addWidget(secondary);
        for (QWidget* widget : std::initializer_list<QWidget*>{plain, row, card, button, secondaryCard})
            column->addWidget(widget);
        page.resize(320, 300);
        page.show();
        // open() returns at once where exec() would block the test. The box is a window of its
        // own, so it is not in the column.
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
        // The scheme is set before the page is built. For a switched dark case the widgets are
        // therefore made in light and change only below, while shown.
        Theme::instance().setScheme(c.switched ? (c.scheme == ColorScheme::dark ? ColorScheme::light : ColorScheme::dark)
                                               : c.scheme);
        PalettePage p;
        if (c.switched) {
            Theme::instance().setScheme(c.scheme);
            // Lets the queued palette changes and repaints happen before anything is measured.
            QApplication::processEvents();
        }
        EXPECT_GE(shownContrast(*p.plain), 4.5) << "plain label";
        EXPECT_GE(shownContrast(*p.rowTitle), 4.5) << "label in a style-sheeted button";
        EXPECT_GE(shownContrast(*p.card), 4.5) << "custom-painted widget";
        // Inset so that the top-left pixel, which shownContrast takes as the background, falls on
        // the button's fill and not on its border or rounded corner.
        EXPECT_GE(shownContrast(*p.button, p.button->rect().adjusted(6, 4, -6, -4)), 4.5) << "themed button";
        EXPECT_GE(shownContrast(*p.secondary), 4.5) << "secondary text on a card";
        // The object name Qt itself gives to the text label inside a QMessageBox.
        QLabel* boxText = p.box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        ASSERT_NE(boxText, nullptr);
        EXPECT_GE(shownContrast(*boxText), 4.5) << "message box";
        // The text colour follows the scheme in force, not the one the widgets were made in.
        const QColor expected = Theme::colorsFor(c.scheme).textPrimary;
        // Contrast alone could pass with some other readable colour, so the palette is compared
        // with the exact token as well.
        EXPECT_EQ(p.rowTitle->palette().color(QPalette::WindowText).rgb(), expected.rgb());
        EXPECT_EQ(p.box->palette().color(QPalette::WindowText).rgb(), expected.rgb());
    }
    Theme::instance().setScheme(ColorScheme::light);
}

namespace {

// A style that asks for icons on standard dialog buttons, as some desktops' platform themes do.
class ButtonIconsStyle final : public QProxyStyle {
public:
    // The proxy takes ownership of the Fusion style it is given.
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
    // The application takes ownership of the style. It is installed before any box is made,
    // because the buttons are set up under the style in force at that time.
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

namespace {

// Fusion, counting the standard icons it is asked for.
class CountingStyle : public QProxyStyle {
public:
    CountingStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
    QIcon standardIcon(StandardPixmap which, const QStyleOption* option, const QWidget* widget) const override {
        ++asked[which];
        return QProxyStyle::standardIcon(which, option, widget);
    }
    // Mutable because standardIcon is const. Reading an absent key through [] adds it with 0, so
    // an icon that was not requested compares equal to 0.
    mutable std::map<StandardPixmap, int> asked;
};

} // namespace

TEST(KivoStyle, ExtensionArrowsAreAskedForOnFirstUseAndLookLikeTheBaseStyles) {
    // The pointer is kept to read the tallies after the style has been handed to KivoStyle.
    auto* counting = new CountingStyle;
    KivoStyle style(counting);
    std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    for (const auto which : {QStyle::SP_ToolBarHorizontalExtensionButton, QStyle::SP_ToolBarVerticalExtensionButton}) {
        const QIcon icon = style.standardIcon(which);
        // Having the icon in hand must not yet have reached the base style; the requests for
        // pixmaps below are the first use.
        EXPECT_EQ(counting->asked[which], 0) << which;
        const QIcon expected = fusion->standardIcon(which);
        // The two arrows are tried at two sizes each, so an icon that kept only one rendered size
        // would show up as a difference.
        for (const QSize size : {QSize(8, 16), QSize(16, 32)}) {
            EXPECT_EQ(icon.pixmap(size).toImage(), expected.pixmap(size).toImage()) << which;
            EXPECT_EQ(icon.actualSize(size), expected.actualSize(size)) << which;
            // On a high-density screen too.
            const QPixmap dense = icon.pixmap(size, 2.0);
            const QPixmap denseExpected = expected.pixmap(size, 2.0);
            EXPECT_EQ(dense.toImage(), denseExpected.toImage()) << which;
            // Compared separately, because the right pixels with the wrong ratio would still be
            // laid out at the wrong size.
            EXPECT_EQ(dense.devicePixelRatio(), denseExpected.devicePixelRatio()) << which;
        }
        EXPECT_FALSE(icon.isNull());
        // By now six requests have been made, three for each of two sizes, and all of them must
        // have shared one read of the base icon.
        EXPECT_EQ(counting->asked[which], 1) << which << ": asked once, then kept";
        // A copy that is detached (given a pixmap) keeps what was read.
        QIcon copy = icon;
        // Copies of a QIcon share their data until one is changed. Adding a pixmap forces the
        // split, and the separated copy must carry the icon already read instead of asking again.
        copy.addPixmap(QPixmap(4, 4));
        EXPECT_EQ(counting->asked[which], 1) << which;
    }
    // Other icons are the base style's, asked for at once.
    EXPECT_FALSE(style.standardIcon(QStyle::SP_DialogOkButton).isNull());
    EXPECT_EQ(counting->asked[QStyle::SP_DialogOkButton], 1);

    // A main window's menu bar, made under the style, asks for no arrow until it needs one.
    auto* applied = new CountingStyle;
    // Installed on the application this time, so that the menu bar picks it up by itself when it
    // is made.
    QApplication::setStyle(new KivoStyle(applied));
    {
        QMainWindow window;
        window.menuBar()->addMenu(QStringLiteral("&File"));
        EXPECT_EQ(applied->asked[QStyle::SP_ToolBarHorizontalExtensionButton], 0);
        // The menu bar's own button for menus that do not fit. It exists from the start, even with
        // a single menu, which is why its icon could be requested too early.
        auto* extension = window.menuBar()->findChild<QToolButton*>();
        ASSERT_NE(extension, nullptr);
        // Asking for a pixmap stands in for the button being painted, and this is what triggers
        // the one request counted next.
        EXPECT_FALSE(extension->icon().pixmap(QSize(16, 16)).isNull());
        EXPECT_EQ(applied->asked[QStyle::SP_ToolBarHorizontalExtensionButton], 1);
    }
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
}

namespace {

// The colours drawn in `image` (opaque pixels only), with how often each shows.
std::map<QRgb, int> coloursOf(const QImage& image) {
    // Partly transparent pixels are left out: soft edges mix with whatever lies behind and would
    // add shades that are no drawn colour.
    std::map<QRgb, int> seen;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) == 255)
                ++seen[image.pixel(x, y) | 0xff000000u];
    return seen;
}

// The limit applies to each channel and is inclusive: with 3, a red of 10 matches 13 but not 14.
// Alpha is not compared.
bool near(QRgb a, QRgb b, int tolerance = 3) {
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// Adds up pixels, not distinct shades: two close shades seen 5 and 7 times count as 12.
int countNear(const std::map<QRgb, int>& seen, const QColor& colour) {
    int count = 0;
    for (const auto& [rgb, n] : seen)
        if (near(rgb, colour.rgb()))
            count += n;
    return count;
}

} // namespace

TEST(ThemedControls, CheckBoxesScrollBarsMenuButtonsAndMessageBoxIconsDrawInTheTokensOfEachScheme) {
    for (const auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        SCOPED_TRACE(scheme == ColorScheme::dark ? "dark" : "light");
        Theme::instance().setScheme(scheme);
        const ThemeColors c = Theme::colorsFor(scheme);

        // A check box's box: the surface when clear, the accent when checked; no platform bevel.
        QWidget page;
        page.setAutoFillBackground(true);
        auto* check = new QCheckBox(QStringLiteral("Bold"), &page);
        check->move(10, 10);
        page.resize(120, 40);
        page.show();
        QApplication::processEvents();
        QStyleOptionButton option;
        option.initFrom(check);
        option.text = check->text();
        // The style is asked where it draws the box, so the test does not depend on the
        // indicator's size or margin.
        const QRect box = check->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, check);
        // Grabs anew on each call, which is how the same lambda gives the clear box first and the
        // checked one later.
        auto boxImage = [&] { return check->grab(box).toImage().convertToFormat(QImage::Format_ARGB32); };
        const QImage clear = boxImage();
        EXPECT_TRUE(near(clear.pixel(clear.width() / 2, clear.height() / 2), c.surface.rgb())) << "clear box";
        check->setChecked(true);
        const QImage checked = boxImage();
        // Near the left edge at half height the accent fill is expected, while the mark may cover
        // the centre that was sampled for the clear box.
        EXPECT_TRUE(near(checked.pixel(3, checked.height() / 2), c.accent.rgb())) << "checked box";
        // The mark's soft edges blend into the accent, so only a few pixels need to come close to
        // the ink itself.
        EXPECT_GT(countNear(coloursOf(checked), QColor::fromRgb(0x17, 0x17, 0x17)), 2) << "its mark in the accent's ink";

        // A scroll bar: a slim handle in the tertiary colour from its very start, no arrow buttons.
        QWidget holder;
        holder.setAutoFillBackground(true);
        auto* bar = new QScrollBar(Qt::Horizontal, &holder);
        // With the page step of 20 the handle should take about 20/120 of the 200 pixel bar, some
        // 33 pixels from the left at value 0. So x 8 falls on the handle and x 195 on empty track.
        bar->setRange(0, 100);
        bar->setPageStep(20);
        EXPECT_LE(bar->sizeHint().height(), 10);
        bar->setGeometry(0, 0, 200, 10);
        holder.setGeometry(400, 400, 200, 10); // away from the pointer, which would light the handle up
        holder.show();
        QApplication::processEvents();
        // The tertiary token is translucent, so what shows is its mix with the canvas behind; the
        // bare token would not match the grabbed pixel.
        const QColor handleColour = [&] {
            const qreal a = c.textTertiary.alphaF();
            return QColor::fromRgbF(c.textTertiary.redF() * a + c.canvas.redF() * (1 - a),
                                    c.textTertiary.greenF() * a + c.canvas.greenF() * (1 - a),
                                    c.textTertiary.blueF() * a + c.canvas.blueF() * (1 - a));
        }();
        const QImage barImage = holder.grab().toImage().convertToFormat(QImage::Format_ARGB32);
        EXPECT_TRUE(near(barImage.pixel(8, 5), handleColour.rgb())) << "the handle at the start";
        // A style with arrow buttons would draw one here, in the last pixels of the bar.
        EXPECT_TRUE(near(barImage.pixel(195, 5), c.canvas.rgb())) << "no arrow button at the end";

        // A button with a menu shows only what it is given: the same picture as without the menu.
        QToolButton plain;
        plain.setText(QStringLiteral("..."));
        plain.setAutoRaise(true);
        QToolButton withMenu;
        withMenu.setText(QStringLiteral("..."));
        withMenu.setAutoRaise(true);
        QMenu menu;
        menu.addAction(QStringLiteral("Cancel"));
        withMenu.setMenu(&menu);
        withMenu.setPopupMode(QToolButton::InstantPopup);
        // Checked ahead of the pictures, because render sizes each button by its hint and a
        // difference in room is clearer to read than two unequal images.
        EXPECT_EQ(withMenu.sizeHint(), plain.sizeHint()) << "room kept for the style's menu arrow";
        EXPECT_EQ(render(withMenu), render(plain));

        // Message boxes: the theme's own monochrome icons in the tokens' colours.
        struct Icon {
            QMessageBox::Icon kind;
            QColor colour;
        };
        // Flattened over the canvas in the same way, since only opaque pixels are compared below.
        const QColor secondary = [&] {
            const qreal a = c.textSecondary.alphaF();
            return QColor::fromRgbF(c.textSecondary.redF() * a + c.canvas.redF() * (1 - a),
                                    c.textSecondary.greenF() * a + c.canvas.greenF() * (1 - a),
                                    c.textSecondary.blueF() * a + c.canvas.blueF() * (1 - a));
        }();
        for (const Icon icon : {Icon{QMessageBox::Information, secondary}, Icon{QMessageBox::Question, secondary},
                                Icon{QMessageBox::Warning, c.accent}, Icon{QMessageBox::Critical, c.accent}}) {
            SCOPED_TRACE(static_cast<int>(icon.kind));
            QMessageBox box(icon.kind, QString(), QStringLiteral("Restore this subtitle version?"), QMessageBox::Ok);
            // The pixmap is read from the box directly, so the box does not have to be shown.
            const QImage picture = box.iconPixmap().toImage().convertToFormat(QImage::Format_ARGB32);
            ASSERT_FALSE(picture.isNull());
            const auto drawn = coloursOf(picture);
            // An empty tally would let the loop below pass without checking a single pixel.
            ASSERT_FALSE(drawn.empty());
            // Every opaque pixel is the one colour: no platform picture with its own shading.
            for (const auto& [rgb, n] : drawn)
                EXPECT_TRUE(near(rgb, icon.colour.rgb(), 4)) << QColor(rgb).name().toStdString() << " x" << n;
        }
    }
    Theme::instance().setScheme(ColorScheme::light);
}

TEST(ThemedControls, AMenuThatWouldCrossTheWindowsRightEdgeLinesUpWithItsOwnersRightEdge) {
    QWidget window;
    window.resize(400, 300);
    auto* button = new QPushButton(QStringLiteral("Export"), &window);
    // Covers x 310 to 389 in a window 400 wide, so a menu opened at its left edge has only 90
    // pixels before the window ends.
    button->setGeometry(310, 10, 80, 30);
    window.show();
    QApplication::processEvents();
    QMenu menu(button);
    // The long text makes the menu wider than that, which the first case depends on. It must also
    // fit within the 390 pixels up to the button's right edge, or the left limit would fail.
    menu.addAction(QStringLiteral("Video with subtitles burned in, for every player"));
    // Called once, before the menu is first shown, and expected to work for both openings in the
    // loop.
    keepMenuInWindow(&menu);
    // In global coordinates, because a popup menu is a window of its own and reports its position
    // on the screen.
    const QRect inWindow(window.mapToGlobal(QPoint()), window.size());
    struct Case {
        const char* name;
        QPoint at;
        bool moved;
    };
    // Both points are 40 pixels below the window's top: the button starts at 10 and is 30 high.
    // Only the horizontal position differs, so only that decides whether the menu moves.
    for (const Case c : {Case{"under the button at the right edge", button->mapToGlobal(QPoint(0, 30)), true},
                         Case{"with room to spare", window.mapToGlobal(QPoint(0, 40)), false}}) {
        SCOPED_TRACE(c.name);
        // popup() returns at once, unlike exec(), so the menu can be measured while it is open.
        menu.popup(c.at);
        QApplication::processEvents();
        ASSERT_TRUE(menu.isVisible());
        EXPECT_EQ(menu.y(), c.at.y()) << "stays under where it was opened";
        if (c.moved) {
            // QRect::right() is the last column inside, hence width - 1: the button's is 310 + 80
            // - 1 = 389.
            EXPECT_EQ(menu.geometry().right(), button->mapToGlobal(QPoint(button->width() - 1, 0)).x());
        } else {
            EXPECT_EQ(menu.x(), c.at.x());
        }
        EXPECT_GE(menu.x(), inWindow.left());
        EXPECT_LE(menu.geometry().right(), inWindow.right());
        // Closed so that the next case is a fresh opening and not a move of a visible menu.
        menu.hide();
    }
}
