/*
 * Checks what screen reader and keyboard users get from the widgets: roles, names and states read
 * through Qt's accessibility interfaces, key presses sent with QTest, and where focus lands.
 * Colours are judged by contrast: blend flattens a translucent colour, relativeLuminance weighs it
 * and contrastRatio compares two of them. The tests need a running QApplication and build their
 * own widgets, but the theme's scheme is shared, so the focus ring test sets it back to light when
 * it ends.
 */
#include "app/ui/Accessibility.h"
#include "app/ui/KivoActionButton.h"
#include "app/ui/KivoStyle.h"
#include "app/ui/KivoWordmark.h"
#include "app/ui/SidebarButton.h"
#include "app/ui/Theme.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <cmath>
#include <optional>

using namespace kivo::shell;

namespace {

// Qt owns the returned interface, so it must not be deleted here. A missing one records a failure
// and still comes back as null, hence the asserts in tests that read it repeatedly.
QAccessibleInterface* faceOf(QWidget* widget) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
    EXPECT_NE(face, nullptr);
    return face;
}

double relativeLuminance(const QColor& colour) {
    // Undoes the sRGB curve, which is linear near black and a power above it. The weights below
    // add up to 1, so white gives 1 and black 0.
    auto channel = [](double value) { return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

// Runs from 1 for equal colours to 21 for black on white, in either order of arguments. Alpha is
// ignored, so a translucent colour has to go through blend first.
double contrastRatio(const QColor& a, const QColor& b) {
    const double x = relativeLuminance(a), y = relativeLuminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// Treats the lower colour as opaque: white at half alpha over black gives a middle grey of 0.5.
QColor blend(const QColor& colour, const QColor& under) {
    const qreal a = colour.alphaF();
    return QColor::fromRgbF(colour.redF() * a + under.redF() * (1 - a), colour.greenF() * a + under.greenF() * (1 - a),
                            colour.blueF() * a + under.blueF() * (1 - a), 1.0);
}

} // namespace

TEST(AccessibleControls, ASidebarRowIsATabSelectedWithItsPageNeverACheckBox) {
    SidebarButton row(QStringLiteral("Account"), QStringLiteral("person-circle"));
    QAccessibleInterface* face = faceOf(&row);
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->role(), QAccessible::PageTab);
    EXPECT_EQ(face->text(QAccessible::Name), "Account");
    // Ends on false again so that losing the selection is tested as well as gaining it.
    for (const bool current : {false, true, false}) {
        row.setChecked(current);
        const QAccessible::State state = face->state();
        EXPECT_EQ(bool(state.selected), current);
        EXPECT_TRUE(state.selectable);
        EXPECT_FALSE(state.checked);
        EXPECT_FALSE(state.checkable);
    }
    // Pressed by a screen reader as by a click.
    QSignalSpy clicked(&row, &QAbstractButton::clicked);
    ASSERT_NE(face->actionInterface(), nullptr);
    face->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(clicked.count(), 1);
}

TEST(AccessibleControls, DescribedWidgetsReadTheirNameProgressAndHiddenPicturesNot) {
    QWidget bar;
    bar.setAccessibleName(QStringLiteral("In progress"));
    std::optional<double> done;
    AccessibleDescription description;
    description.role = QAccessible::ProgressBar;
    // Captured by reference, so the loop below changes the reported progress just by assigning
    // done, without describing the widget again.
    description.progress = [&] { return done; };
    describeAccessibly(&bar, description);
    QAccessibleInterface* face = faceOf(&bar);
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->role(), QAccessible::ProgressBar);
    EXPECT_EQ(face->text(QAccessible::Name), "In progress");
    ASSERT_NE(face->valueInterface(), nullptr);
    struct Case {
        std::optional<double> done;
        bool busy;
        QVariant percent;
    };
    // No value means busy with no percentage, which is not the same as a known 0. The 0.426 case
    // pins rounding: 42.6 must read 43, where truncation would give 42.
    for (const Case& c : {Case{std::nullopt, true, QVariant()}, Case{0.0, false, 0}, Case{0.426, false, 43},
                          Case{1.0, false, 100}}) {
        done = c.done;
        EXPECT_EQ(bool(face->state().busy), c.busy);
        EXPECT_EQ(face->valueInterface()->currentValue(), c.percent);
    }

    // The wordmark's logo is decoration: not shown to a screen reader, while the name is.
    KivoWordmark mark(false);
    mark.show(); // shown, so only the hiding can keep the logo from a screen reader
    auto* logo = mark.findChild<QLabel*>(QStringLiteral("wordmark.logo"));
    ASSERT_NE(logo, nullptr);
    EXPECT_TRUE(faceOf(logo)->state().invisible);
    EXPECT_FALSE(faceOf(mark.findChild<QLabel*>(QStringLiteral("wordmark.name")))->state().invisible);
}

TEST(AccessibleControls, AnAnnouncedStatusBecomesTheNameOfWhatShowsIt) {
    QLabel label(QStringLiteral("Export ready"));
    announce(&label, label.text());
    EXPECT_EQ(faceOf(&label)->text(QAccessible::Name), "Export ready");
    EXPECT_TRUE(label.accessibleName().isEmpty()) << "a label keeps reading its own text";
    // A plain QWidget has no text to read out, so here the announcement itself has to become the
    // name.
    QWidget region;
    announce(&region, QStringLiteral("Upload failed."));
    EXPECT_EQ(faceOf(&region)->text(QAccessible::Name), "Upload failed.");
}

TEST(KeyboardPaths, ReturnAndEnterPressAnActionButtonAsSpaceDoesOnlyWhileItIsEnabled) {
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool enabled;
        int clicks;
    };
    // Keypad Enter arrives with KeypadModifier, which must not block the press, while Control
    // must. Checking for no modifiers at all would fail the second case.
    for (const Case& c : {Case{Qt::Key_Return, Qt::NoModifier, true, 1}, Case{Qt::Key_Enter, Qt::KeypadModifier, true, 1},
                          Case{Qt::Key_Space, Qt::NoModifier, true, 1}, Case{Qt::Key_Return, Qt::NoModifier, false, 0},
                          Case{Qt::Key_Return, Qt::ControlModifier, true, 0}}) {
        KivoActionButton button(QStringLiteral("Sign in"), true, 44);
        button.setEnabled(c.enabled);
        QSignalSpy clicked(&button, &QAbstractButton::clicked);
        QTest::keyClick(&button, c.key, c.modifiers);
        EXPECT_EQ(clicked.count(), c.clicks) << c.key << " enabled " << c.enabled;
    }
}

TEST(KeyboardPaths, PushButtonsAnswerReturnOutsideDialogsAsInside) {
    KivoStyle style;
    QWidget page;
    auto* save = new QPushButton(QStringLiteral("Save"), &page);
    // Polished by hand because the style is not installed on the application. By itself a
    // QPushButton answers Return only as a default or auto-default button, which outside a dialog
    // it is not.
    style.polish(save);
    QSignalSpy clicked(save, &QPushButton::clicked);
    QTest::keyClick(save, Qt::Key_Return);
    EXPECT_EQ(clicked.count(), 1);

    // A dialog's own choice stands: a button it keeps from Return stays so.
    QDialog dialog;
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), &dialog);
    // Set before polishing, so the test shows that the style leaves an explicit choice alone.
    cancel->setAutoDefault(false);
    style.polish(cancel);
    EXPECT_FALSE(cancel->autoDefault());
}

TEST(KeyboardPaths, AShownPageFocusesItsMarkedControlElseItsFirstInTheTabOrder) {
    for (const bool marked : {true, false}) {
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        // The disabled button and the hidden field come before the first usable control in the tab
        // order, so focus lands rightly only if both are passed over.
        auto* disabled = new QPushButton(QStringLiteral("Disabled"), &window);
        disabled->setEnabled(false);
        auto* hidden = new QLineEdit(&window);
        hidden->hide();
        auto* first = new QPushButton(QStringLiteral("First"), &window);
        auto* chosen = new QPushButton(QStringLiteral("Chosen"), &window);
        // In the second round the property exists but is false, which must count as unmarked.
        chosen->setProperty(initialFocusProperty, marked);
        for (QWidget* widget : std::initializer_list<QWidget*>{disabled, hidden, first, chosen})
            column->addWidget(widget);
        window.show();
        QApplication::setActiveWindow(&window);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        focusFirstUseful(&window);
        QApplication::processEvents();
        // Asks the window which child holds its focus, an answer that does not depend on the
        // window being the active one.
        EXPECT_EQ(window.focusWidget(), marked ? chosen : first) << (marked ? "marked" : "unmarked");
    }
}

TEST(ThemeColors, ErrorTextAndTheFocusRingStandOutInBothSchemes) {
    for (const auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        SCOPED_TRACE(scheme == ColorScheme::dark ? "dark" : "light");
        const ThemeColors c = Theme::colorsFor(scheme);
        // The track colour is translucent, so it is flattened over the surface before its contrast
        // is measured.
        const QColor rowFill = blend(c.track, c.surface);
        for (const QColor& under : {c.canvas, c.surface, rowFill}) {
            // The WCAG minimums: 4.5 for normal text, 3 for the visible parts of a control.
            EXPECT_GE(contrastRatio(c.error, under), 4.5) << "error text on " << under.name().toStdString();
            EXPECT_GE(contrastRatio(c.focusRing, under), 3.0) << "focus ring on " << under.name().toStdString();
        }
    }
}

TEST(FocusRing, AFocusedControlShowsTheRingInTheSchemesColour) {
    for (const auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        SCOPED_TRACE(scheme == ColorScheme::dark ? "dark" : "light");
        Theme::instance().setScheme(scheme);
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        auto* painted = new KivoActionButton(QStringLiteral("Sign in"), true, 44, &window);
        auto* field = new QLineEdit(&window);
        auto* themed = new QPushButton(QStringLiteral("Apply"), &window);
        themed->setDefault(true);
        for (QWidget* widget : std::initializer_list<QWidget*>{painted, field, themed})
            column->addWidget(widget);
        window.show();
        QApplication::setActiveWindow(&window);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // Looks for one pixel close to the ring in both brightness and hue. Contrast alone would
        // accept another colour of equal luminance, and hue alone a much paler or darker shade.
        auto ringShown = [&](QWidget* widget) {
            const QImage image = widget->grab().toImage();
            const QColor ring = Theme::colors().focusRing;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    if (contrastRatio(image.pixelColor(x, y), ring) < 1.1 &&
                        std::abs(image.pixelColor(x, y).hue() - ring.hue()) < 12)
                        return true;
            return false;
        };
        for (QWidget* widget : std::initializer_list<QWidget*>{painted, field, themed}) {
            // The Tab reason makes this keyboard focus, which a style may draw differently from
            // focus gained by a click.
            widget->setFocus(Qt::TabFocusReason);
            QApplication::processEvents();
            ASSERT_TRUE(widget->hasFocus());
            EXPECT_TRUE(ringShown(widget)) << widget->metaObject()->className() << " focused";
            // Focus is taken away and the widget grabbed again: had the first match come from the
            // control's usual colours, it would be found here too.
            window.setFocus();
            widget->clearFocus();
            QApplication::processEvents();
            EXPECT_FALSE(ringShown(widget)) << widget->metaObject()->className() << " not focused";
        }
    }
    Theme::instance().setScheme(ColorScheme::light);
}
