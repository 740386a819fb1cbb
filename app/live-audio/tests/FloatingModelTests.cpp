/*
 * Runs the translation model, its page model and the live view together with real floating
 * windows. The tests open the subtitle window through the model or the page button, close it in
 * several ways, and check that the presented flag, the visible top-level windows and the window
 * object's lifetime agree. Cues are put straight into the model's list, so the window's text can
 * be followed without a session.
 */
#include "app/live-audio/FloatingPanelFactory.h"
#include "app/live-audio/KivoFloatingSubtitlePanel.h"
#include "app/live-audio/KivoLiveView.h"
#include "app/live-audio/LiveCueList.h"
#include "app/live-audio/SystemTranslationPageModel.h"

#include "LiveViewTestSupport.h"
#include "TestSupport.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace kivo::live_audio {
namespace {

// The real model opening real floating windows; nothing is started, so no service is needed.
class FloatingWithModel : public ::testing::Test {
protected:
    FloatingWithModel() : model(parts()), page(model) {}

    // Only the parts these tests reach are filled in: a target language and the panel factory,
    // which makes toggling open a real window.
    static KivoSystemTranslation::Parts parts() {
        KivoSystemTranslation::Parts parts;
        parts.defaultTarget = [] { return QStringLiteral("de"); };
        parts.makePanel = floatingPanelFactory();
        return parts;
    }
    // The open windows that have not been closed.
    static std::vector<KivoFloatingSubtitlePanel*> openWindows() {
        std::vector<KivoFloatingSubtitlePanel*> open;
        // Closing hides a window before it is deleted, so a hidden panel may still be listed here;
        // isVisible() leaves it out.
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* panel = qobject_cast<KivoFloatingSubtitlePanel*>(widget); panel && panel->isVisible())
                open.push_back(panel);
        }
        return open;
    }

    // Declared first so that the settings object is in place before the model is built and
    // outlasts it.
    testing::PrivateSettings settings;
    KivoSystemTranslation model;
    SystemTranslationPageModel page;
};

TEST_F(FloatingWithModel, EveryWayOfClosingLeavesNoWindowAndClearsTheFlag) {
    const std::function<void(KivoFloatingSubtitlePanel&)> closers[] = {
        [](KivoFloatingSubtitlePanel& window) { QTest::keyClick(&window, Qt::Key_Escape); },
        [](KivoFloatingSubtitlePanel& window) { window.findChild<QToolButton*>("floatingClose")->click(); },
        [this](KivoFloatingSubtitlePanel&) { model.closeFloatingSubtitles(); },
        [this](KivoFloatingSubtitlePanel&) { model.toggleFloatingSubtitles(); },
    };
    QSignalSpy pageChanges(&page, &LivePageModel::changed);
    for (const auto& closeIt : closers) {
        model.toggleFloatingSubtitles();
        ASSERT_TRUE(page.isFloatingPresented());
        std::vector<KivoFloatingSubtitlePanel*> open = openWindows();
        ASSERT_EQ(open.size(), 1u);
        // A weak pointer, since closing leads to the window's deletion and the isNull() check
        // below needs to see that.
        QPointer<KivoFloatingSubtitlePanel> window(open.front());
        closeIt(*window);
        // The flag must fall at once, before any further event is processed.
        EXPECT_FALSE(page.isFloatingPresented());
        async::testing::spinRounds();
        EXPECT_TRUE(openWindows().empty());
        // Deferred deletions posted outside any event handler wait for a running loop; run them here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(window.isNull()) << "the window is released";
    }
    // Four closers, each with one open and one close, give at least 4 * 2 = 8 signals.
    EXPECT_GE(pageChanges.count(), 8) << "the page hears every open and close";
}

TEST_F(FloatingWithModel, TheWindowShowsTheLastCueAsResultsArrive) {
    model.cues().apply({"1", 0, 900, "First", "Erste"});
    model.toggleFloatingSubtitles();
    std::vector<KivoFloatingSubtitlePanel*> open = openWindows();
    ASSERT_EQ(open.size(), 1u);
    KivoFloatingSubtitleView& view = *open.front()->view();
    EXPECT_EQ(view.shownTexts(), (QStringList{"First", "Erste"}));
    model.cues().apply({"2", 1000, 1900, "Second", "Zweite"});
    EXPECT_EQ(view.shownTexts(), (QStringList{"Second", "Zweite"}));
    model.cues().clear();
    EXPECT_EQ(view.shownTexts(), QStringList{"Listening…"});
    model.closeFloatingSubtitles();
}

TEST_F(FloatingWithModel, PageButtonOpensAndClosesTheWindow) {
    KivoLiveView view(page);
    model.cues().apply({"1", 0, 900, "First", "Erste"});
    auto* button = view.findChild<QAbstractButton*>("live.floating");
    ASSERT_TRUE(button->isEnabled());
    button->click();
    EXPECT_TRUE(model.isFloatingPresented());
    EXPECT_EQ(openWindows().size(), 1u);
    button->click();
    EXPECT_FALSE(model.isFloatingPresented());
    async::testing::spinRounds();
    EXPECT_TRUE(openWindows().empty());
}

} // namespace
} // namespace kivo::live_audio
