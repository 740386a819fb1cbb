/*
 * Tests the floating subtitle window in three layers. The presentation tests write values to the
 * settings and build a fresh object for the check, so what is compared has come back from storage.
 * The placement tests are tables of pure geometry and need no window. The window tests drive a
 * real panel by its buttons and keys, then look at its text, colours, saved place and close
 * callback.
 */
#include "app/live-audio/KivoFloatingSubtitlePanel.h"
#include "app/live-audio/KivoFloatingSubtitlePresentation.h"

#include "LiveViewTestSupport.h"
#include "TestSupport.h"

#include <QAbstractButton>
#include <QLabel>
#include <QSettings>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kivo::live_audio {
namespace {

using Mode = KivoFloatingSubtitleMode;

media::SubtitleCue cue(std::string id, std::string original, std::string translation) {
    return {std::move(id), 0, 1, std::move(original), std::move(translation)};
}

class FloatingSettings : public ::testing::Test {
protected:
    testing::PrivateSettings settings;
    void store(const char* key, const QVariant& value) { QSettings().setValue(QString::fromLatin1(key), value); }
};

TEST_F(FloatingSettings, StoredModeReadsOnlyExactRawValues) {
    // Matching is exact and case-sensitive: anything else, a number or a missing key included,
    // falls back to bilingual.
    const struct {
        QVariant stored;
        Mode expected;
    } cases[] = {
        {QVariant(), Mode::bilingual},
        {"translation", Mode::translation},
        {"original", Mode::original},
        {"bilingual", Mode::bilingual},
        {"Bilingual", Mode::bilingual},
        {"Translation", Mode::bilingual},
        {"subtitles", Mode::bilingual},
        {3, Mode::bilingual},
    };
    for (const auto& c : cases) {
        store(KivoFloatingSubtitlePresentation::modeKey, c.stored);
        // Storing an invalid variant is not the same as having no key, so the key is removed to
        // test true absence.
        if (!c.stored.isValid())
            QSettings().remove(QString::fromLatin1(KivoFloatingSubtitlePresentation::modeKey));
        EXPECT_EQ(KivoFloatingSubtitlePresentation(std::nullopt).mode(), c.expected) << c.stored.toString().toStdString();
    }
}

TEST_F(FloatingSettings, StoredFontSizeIsAFiniteNumberClampedTo14To40) {
    // A finite number is kept or clamped, 100 to 40 and 3 to 14. Text counts only if all of it is
    // a number, so "30" gives 30 while "30 pt" and "2,5" give the default of 24. NaN and infinity
    // also become 24 and are not clamped to a bound.
    const struct {
        QVariant stored;
        double expected;
    } cases[] = {
        {QVariant(), 24},
        {100, 40},
        {3, 14},
        {15, 15},
        {15.5, 15.5},
        {"30", 30}, // the settings file keeps text only: a number written earlier reads back as text
        {"30 pt", 24},
        {"2,5", 24},
        {"", 24},
        {std::numeric_limits<double>::quiet_NaN(), 24},
        {std::numeric_limits<double>::infinity(), 24},
        {QByteArray("\x01\x02"), 24},
    };
    for (const auto& c : cases) {
        if (c.stored.isValid())
            store(KivoFloatingSubtitlePresentation::fontSizeKey, c.stored);
        else
            QSettings().remove(QString::fromLatin1(KivoFloatingSubtitlePresentation::fontSizeKey));
        EXPECT_EQ(KivoFloatingSubtitlePresentation(std::nullopt).fontSize(), c.expected)
            << c.stored.toString().toStdString();
    }
}

TEST_F(FloatingSettings, ChoicesAreWrittenAtOnceAndReadByTheNextWindow) {
    KivoFloatingSubtitlePresentation first(std::nullopt);
    first.setMode(Mode::translation);
    first.setFontSize(33.5);
    // A second object built while the first is still alive shows that the setters write without
    // waiting for a close.
    KivoFloatingSubtitlePresentation next(std::nullopt);
    EXPECT_EQ(next.mode(), Mode::translation);
    EXPECT_EQ(next.fontSize(), 33.5);
    EXPECT_EQ(QSettings().value(QString::fromLatin1(KivoFloatingSubtitlePresentation::modeKey)).toString(), "translation");

    // The setter keeps the same limits as the reader: 13.9 rises to 14, 41 falls to 40, and values
    // that are not finite become 24 instead of the nearer bound. Both the live value and the
    // stored one are checked.
    const struct {
        double given, kept;
    } sizes[] = {{13.9, 14}, {40, 40}, {41, 40}, {std::nan(""), 24}, {-std::numeric_limits<double>::infinity(), 24}};
    for (const auto& s : sizes) {
        first.setFontSize(s.given);
        EXPECT_EQ(first.fontSize(), s.kept) << s.given;
        EXPECT_EQ(KivoFloatingSubtitlePresentation(std::nullopt).fontSize(), s.kept) << s.given;
    }
}

TEST_F(FloatingSettings, LinesFollowTheModeAndLeaveOutEmptyTexts) {
    using Lines = std::vector<FloatingSubtitleLine>;
    // The bool marks the original text (true) against the translation (false). A mode that picks
    // an empty text gives no lines and does not fall back to the other one: with only "Hallo"
    // present, original mode is empty.
    const struct {
        std::optional<media::SubtitleCue> cue;
        Mode mode;
        Lines expected;
    } cases[] = {
        {std::nullopt, Mode::bilingual, {}},
        {cue("1", "Hello", "Hallo"), Mode::bilingual, {{"Hello", true}, {"Hallo", false}}},
        {cue("1", "Hello", "Hallo"), Mode::original, {{"Hello", true}}},
        {cue("1", "Hello", "Hallo"), Mode::translation, {{"Hallo", false}}},
        {cue("1", "", ""), Mode::bilingual, {}},
        {cue("1", "", "Hallo"), Mode::original, {}},
        {cue("1", " ", ""), Mode::bilingual, {{" ", true}}}, // blank text still counts as text
    };
    for (const auto& c : cases) {
        KivoFloatingSubtitlePresentation presentation(c.cue);
        presentation.setMode(c.mode);
        EXPECT_EQ(presentation.lines(), c.expected) << rawValue(c.mode).toStdString();
    }
    EXPECT_EQ(floatingSubtitleMode("original"), Mode::original);
    EXPECT_EQ(floatingSubtitleMode("ORIGINAL"), std::nullopt);
}

TEST(FloatingPlacement, KeepOnScreenTable) {
    // The minimum raises a small frame, 300 x 100 to 420 x 150, but the screen area has the last
    // word: on a 400 x 120 area the result is 400 x 120.
    const QSize minimum(420, 150);
    const QRect left(0, 0, 1000, 800);
    const QRect right(1000, 0, 1000, 800);
    // The screen with the largest overlap wins, and the frame is shifted inside it. At x = 900 the
    // left screen covers 100 of the 560 wide frame and the right one 460, so x moves to 1000. At x
    // = 720 both cover 280 and the order of the list decides. With no overlap the primary is used:
    // x = 2000 - 560 = 1440, y = 800 - 220 = 580.
    const struct {
        const char* name;
        QRect frame;
        std::vector<QRect> screens;
        std::optional<QRect> primary;
        QRect expected;
    } cases[] = {
        {"inside stays", {100, 100, 560, 220}, {left}, left, {100, 100, 560, 220}},
        {"straddling snaps into the larger overlap", {900, 100, 560, 220}, {left, right}, left, {1000, 100, 560, 220}},
        {"straddling the other way", {600, 100, 560, 220}, {left, right}, right, {440, 100, 560, 220}},
        {"a tie goes to the screen listed first", {720, 100, 560, 220}, {left, right}, right, {440, 100, 560, 220}},
        {"a tie, screens listed the other way", {720, 100, 560, 220}, {right, left}, left, {1000, 100, 560, 220}},
        {"no overlap moves into the primary", {5000, 5000, 560, 220}, {left, right}, right, {1440, 580, 560, 220}},
        {"no overlap and no primary", {-900, -900, 560, 220}, {}, std::nullopt, {0, 0, 560, 220}},
        {"too wide shrinks to the area", {50, 50, 900, 220}, {{0, 0, 800, 600}}, std::nullopt, {0, 50, 800, 220}},
        {"below the minimum grows", {10, 10, 300, 100}, {left}, left, {10, 10, 420, 150}},
        {"an area under the minimum wins", {0, 0, 560, 220}, {{0, 0, 400, 120}}, std::nullopt, {0, 0, 400, 120}},
        {"off the bottom edge", {100, 700, 560, 220}, {left}, left, {100, 580, 560, 220}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keepOnScreen(c.frame, minimum, c.screens, c.primary), c.expected) << c.name;
}

TEST(FloatingPlacement, DefaultPlaceIsCentred60AboveTheBottom) {
    // x centres the 560 wide frame, (1440 - 560) / 2 = 440; y is the lower edge less the height
    // and the gap, 875 - 220 - 60 = 595. The second area starts at y = 25, which moves the result
    // down by 25.
    EXPECT_EQ(defaultFloatingFrame(QRect(0, 0, 1440, 875)), QRect(440, 595, 560, 220));
    EXPECT_EQ(defaultFloatingFrame(QRect(0, 25, 1440, 875)), QRect(440, 620, 560, 220));
    // The fixed place without a screen equals that of a 1200 x 800 area at the origin: (1200 -
    // 560) / 2 = 320 and 800 - 220 - 60 = 520.
    EXPECT_EQ(defaultFloatingFrame(std::nullopt), QRect(320, 520, 560, 220));
}

class FloatingWindow : public ::testing::Test {
protected:
    testing::PrivateSettings settings;

    std::unique_ptr<KivoFloatingSubtitlePanel> open(std::optional<media::SubtitleCue> start) {
        auto panel = std::make_unique<KivoFloatingSubtitlePanel>(
            std::make_unique<KivoFloatingSubtitlePresentation>(std::move(start)));
        panel->onClose = [this] { ++closes; };
        return panel;
    }
    template <typename T = QWidget>
    static T* child(QWidget& root, const QString& name) {
        T* found = root.findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }
    // The step buttons share one object name, so they are told apart by their "step" property, 2
    // or -2.
    static QAbstractButton* step(QWidget& root, int delta) {
        for (auto* button : root.findChildren<QToolButton*>(QStringLiteral("floatingStep"))) {
            if (button->property("step").toInt() == delta)
                return button;
        }
        ADD_FAILURE() << "no step " << delta;
        return nullptr;
    }

    int closes = 0;
};

TEST_F(FloatingWindow, StepperMovesByTwoWithinBoundsAndShowsTheIntegerPart) {
    QSettings().setValue(QString::fromLatin1(KivoFloatingSubtitlePresentation::fontSizeKey), 15);
    auto panel = open(cue("1", "a", "b"));
    auto* value = child<QLabel>(*panel, "floating.fontSize.value");
    EXPECT_EQ(value->text(), "15");
    step(*panel, 2)->click();
    EXPECT_EQ(value->text(), "17");
    EXPECT_EQ(panel->presentation()->fontSize(), 17);
    EXPECT_EQ(QSettings().value(QString::fromLatin1(KivoFloatingSubtitlePresentation::fontSizeKey)).toDouble(), 17);
    // From 17, the twelfth press would reach 41 and is cut to 40, where the rest must stay. Going
    // down, thirteen steps of 2 from 40 end at exactly 14.
    for (int i = 0; i < 20; ++i)
        step(*panel, 2)->click();
    EXPECT_EQ(panel->presentation()->fontSize(), 40);
    for (int i = 0; i < 20; ++i)
        step(*panel, -2)->click();
    EXPECT_EQ(panel->presentation()->fontSize(), 14);

    QSettings().setValue(QString::fromLatin1(KivoFloatingSubtitlePresentation::fontSizeKey), 15.5);
    auto second = open(std::nullopt);
    // 15.5 shows as 15: the label drops the fraction and does not round up to 16.
    EXPECT_EQ(child<QLabel>(*second, "floating.fontSize.value")->text(), "15");
}

TEST_F(FloatingWindow, ShowsTheCueInTheChosenModeAndListeningOtherwise) {
    auto panel = open(std::nullopt);
    KivoFloatingSubtitleView& view = *panel->view();
    EXPECT_EQ(view.shownTexts(), QStringList{"Listening…"});

    panel->presentation()->setCue(cue("7", "Good morning", "Guten Morgen"));
    EXPECT_EQ(view.shownTexts(), (QStringList{"Good morning", "Guten Morgen"}));
    auto colourOf = [&](const char* name) {
        QLabel* label = child<QLabel>(view, name);
        // A style applied on polish could still be pending, so the label is polished before its
        // palette is read.
        label->ensurePolished();
        return label->palette().color(QPalette::WindowText);
    };
    EXPECT_EQ(colourOf("floating.line.original").alpha(), qRound(0.72 * 255)); // dimmed beside the translation
    EXPECT_EQ(colourOf("floating.line.translation").alpha(), 255);

    for (auto* button : view.findChildren<QToolButton*>(QStringLiteral("floatingMode"))) {
        if (button->property("mode") == "original")
            button->click();
    }
    EXPECT_EQ(panel->presentation()->mode(), Mode::original);
    EXPECT_EQ(view.shownTexts(), QStringList{"Good morning"});
    // Alone, the original is at full strength: the dimming belongs to the pair, not to the label.
    EXPECT_EQ(colourOf("floating.line.original").alpha(), 255);

    // A cue whose chosen text is empty is treated like no cue; the translation is not shown in its
    // place.
    panel->presentation()->setCue(cue("8", "", "Nur Übersetzung"));
    EXPECT_EQ(view.shownTexts(), QStringList{"Listening…"});
    panel->presentation()->setCue(std::nullopt);
    EXPECT_EQ(view.shownTexts(), QStringList{"Listening…"});
}

TEST_F(FloatingWindow, EscapeAndTheCloseButtonRunOnCloseOnce) {
    const std::function<void(KivoFloatingSubtitlePanel&)> closers[] = {
        [](KivoFloatingSubtitlePanel& panel) { QTest::keyClick(&panel, Qt::Key_Escape); },
        [](KivoFloatingSubtitlePanel& panel) { panel.findChild<QToolButton*>("floatingClose")->click(); },
    };
    for (const auto& closeIt : closers) {
        closes = 0;
        auto panel = open(cue("1", "a", "b"));
        panel->present();
        ASSERT_TRUE(panel->isVisible());
        closeIt(*panel);
        EXPECT_FALSE(panel->isVisible());
        EXPECT_EQ(closes, 1);
        // A second close on an already closed panel must not report again.
        panel->close();
        EXPECT_EQ(closes, 1);
        // The content is released through the event loop, so rounds are run before the view is
        // checked.
        async::testing::spinRounds();
        EXPECT_EQ(panel->view(), nullptr) << "the content goes with the close";
    }
}

TEST_F(FloatingWindow, ClosingWithoutOnCloseReportsNothing) {
    auto panel = open(std::nullopt);
    panel->present();
    panel->onClose = nullptr;
    panel->close();
    EXPECT_EQ(closes, 0);
}

TEST_F(FloatingWindow, PlaceIsSavedOnCloseAndRestoredByTheNextWindow) {
    auto first = open(std::nullopt);
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // With no saved place, the window starts at the default frame of the primary screen.
    EXPECT_EQ(first->geometry(), defaultFloatingFrame(available));
    first->present();
    const QRect moved(available.x() + 30, available.y() + 40, 600, 260);
    first->setGeometry(moved);
    first->close();
    EXPECT_EQ(QSettings().value(QString::fromLatin1(KivoFloatingSubtitlePanel::autosaveName)).toRect(), moved);

    auto second = open(std::nullopt);
    EXPECT_EQ(second->geometry(), moved);
    // A place saved on a screen that is gone comes back onto a screen once the window opens.
    second->setGeometry(available.right() + 5000, available.bottom() + 5000, 600, 260);
    second->keepOnScreen();
    EXPECT_TRUE(available.contains(second->geometry())) << second->geometry().x() << "," << second->geometry().y();
}

TEST_F(FloatingWindow, ScreenshotsOfEachMode) {
    QSettings().setValue(QString::fromLatin1(KivoFloatingSubtitlePresentation::fontSizeKey), 22);
    auto panel = open(cue("3", "The quick brown fox jumps over the lazy dog near the river bank.",
                          "Der schnelle braune Fuchs springt über den faulen Hund am Flussufer."));
    panel->present();
    for (const auto mode : allFloatingSubtitleModes) {
        panel->presentation()->setMode(mode);
        // Lets the mode change be laid out and painted before the image is taken.
        async::testing::spinRounds();
        testing::saveScreenshot(*panel, "live-floating-" + rawValue(mode));
    }
    panel->presentation()->setCue(std::nullopt);
    async::testing::spinRounds();
    testing::saveScreenshot(*panel, "live-floating-listening");
    EXPECT_EQ(panel->view()->shownTexts(), QStringList{"Listening…"});
}

} // namespace
} // namespace kivo::live_audio
