#include "app/shell/StandIns.h"
#include "WidgetFixture.h"

#include "app/ui/Appearance.h"
#include "app/ui/KivoActionButton.h"
#include "app/shell/LibraryView.h"
#include "app/ui/SidebarButton.h"
#include "app/shell/UpdateStatusView.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace kivo::shell;
using namespace kivo::shell::testing;
using kivo::async::testing::spinRounds;
using kivo::async::testing::spinUntil;

TEST(MainWindowShape, StartsAt1120By760AndKeepsAtLeast880By640) {
    WindowFixture f;
    EXPECT_EQ(f.window->size(), QSize(1120, 760));
    EXPECT_EQ(f.window->minimumSize(), QSize(880, 640));
    // Qt clamps a resize to the minimum size, so asking for 400 by 300 must still leave at least
    // 880 by 640.
    f.window->resize(400, 300);
    EXPECT_GE(f.window->width(), 880);
    EXPECT_GE(f.window->height(), 640);
    EXPECT_EQ(f.window->windowTitle(), "Quorvia Video Translator");
    // An assert, since the next line dereferences the action.
    ASSERT_NE(f.window->checkForUpdatesAction(), nullptr);
    EXPECT_EQ(f.window->checkForUpdatesAction()->text(), "Check for Updates…");
}

TEST(MainWindowImport, CtrlOImportsOnlyWhileSignedIn) {
    WindowFixture f(std::nullopt);
    // A window shortcut fires only in the active window. Without this the key press would be
    // ignored for the wrong reason, and the signed-out check below would prove nothing.
    f.window->activateWindow();
    QAction* import = f.window->importAction();
    EXPECT_EQ(import->text(), "Import video…");
    EXPECT_EQ(import->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_O));
    EXPECT_FALSE(import->isEnabled());
    // A disabled action ignores its shortcut, so the file chooser must not be reached.
    QTest::keyClick(f.window.get(), Qt::Key_O, Qt::ControlModifier);
    EXPECT_TRUE(f.chooserCalls.empty());

    f.account.setUser(QStringLiteral("alice")); // signing in enables it without a relaunch
    f.settle();
    EXPECT_TRUE(import->isEnabled());
    QTest::keyClick(f.window.get(), Qt::Key_O, Qt::ControlModifier);
    // Exactly one call: the press made while signed out was dropped, not kept for later.
    EXPECT_EQ(f.chooserCalls.size(), 1u);
}

TEST(RootNavigation, SignedOutShowsOnlyTheSignInPage) {
    WindowFixture f(std::nullopt);
    auto* root = f.window->root();
    EXPECT_EQ(root->currentWidget()->objectName(), "page.signIn");
    // Both outcomes are accepted: the sidebar may not have been made yet, or it may exist hidden
    // behind the sign-in page.
    auto* sidebar = f.find("sidebar");
    EXPECT_TRUE(sidebar == nullptr || !sidebar->isVisible());
    EXPECT_EQ(f.find<LibraryView>("library.home"), nullptr);
    f.model->setError(QStringLiteral("Something failed."));
    // Nothing spins the event loop between the error and this check, so the alert has to show
    // within the setError call itself.
    EXPECT_TRUE(root->alert()->isVisible()) << "the alert also shows while signed out";
}

TEST(RootNavigation, SidebarButtonsStopLiveVideoCloseTheProjectAndShowTheirPage) {
    WindowFixture f;
    auto* home = f.find<SidebarButton>("sidebar.home");
    auto* videos = f.find<SidebarButton>("sidebar.videos");
    auto* account = f.find<SidebarButton>("sidebar.account");
    ASSERT_TRUE(home && videos && account);
    EXPECT_TRUE(home->isChecked());
    EXPECT_NE(f.find<LibraryView>("library.home"), nullptr);

    // Opening a project leaves Home highlighted; pressing Home closes it.
    const auto project = base::Uuid::random();
    // Opening a project leaves the selection alone, which is why Home can stay highlighted while
    // the project page shows.
    f.model->setOpened(project);
    spinRounds();
    EXPECT_NE(f.find("page.project"), nullptr);
    EXPECT_TRUE(home->isChecked());
    // Set by hand to stand for a running live video; the click below has to turn it off.
    f.factory.live->activeFlag = true;
    f.factory.log.entries.clear();
    // The selection is already "home", so this click does not change its value. Closing the
    // project therefore cannot depend on a change of selection alone.
    QTest::mouseClick(home, Qt::LeftButton);
    spinRounds();
    EXPECT_FALSE(f.model->opened());
    EXPECT_FALSE(f.factory.live->activeFlag);
    EXPECT_EQ(f.model->selection(), "home");
    EXPECT_NE(f.find<LibraryView>("library.home"), nullptr);
    // The page already selected keeps its highlight, on this click and on the next.
    EXPECT_TRUE(home->isChecked());
    // Clicking a checked checkable button would normally uncheck it. The highlight must follow the
    // selection instead, so a repeated click leaves it on.
    QTest::mouseClick(home, Qt::LeftButton);
    spinRounds();
    EXPECT_TRUE(home->isChecked());
    EXPECT_FALSE(videos->isChecked());

    QTest::mouseClick(videos, Qt::LeftButton);
    spinRounds();
    EXPECT_TRUE(videos->isChecked());
    // Checking both buttons shows that the highlight moved, not that a second one was added.
    EXPECT_FALSE(home->isChecked());
    EXPECT_NE(f.find<LibraryView>("library.videos"), nullptr);

    QTest::mouseClick(account, Qt::LeftButton);
    spinRounds();
    EXPECT_NE(f.find("page.account"), nullptr);
}

TEST(RootNavigation, LiveAndUnknownPagesHighlightNoButton) {
    struct Case {
        const char* selection;
        const char* page;
    };
    // A selection the window does not know falls back to the videos list, yet leaves the Videos
    // button unhighlighted, because the button follows the selection's own value and not the page
    // shown.
    for (const Case c : {Case{"live", "page.live"}, Case{"elsewhere", "library.videos"}}) {
        SCOPED_TRACE(c.selection);
        // Made afresh for each case, so the selection of the first does not carry over into the
        // second.
        WindowFixture f;
        f.model->setSelection(QString::fromLatin1(c.selection));
        spinRounds();
        EXPECT_NE(f.find(QString::fromLatin1(c.page)), nullptr);
        for (const char* name : {"sidebar.home", "sidebar.videos", "sidebar.account"})
            EXPECT_FALSE(f.find<SidebarButton>(QString::fromLatin1(name))->isChecked()) << name;
    }
}

TEST(RootNavigation, AChangeOfSelectionFromOutsideAlsoClosesTheProject) {
    WindowFixture f;
    f.model->setOpened(base::Uuid::random());
    f.factory.live->activeFlag = true;
    // The home page's "See all" button.
    spinRounds();
    // Closes the project again so that the home page, which holds the button looked up next, is
    // back.
    f.model->setOpened(std::nullopt);
    spinRounds();
    auto* seeAll = f.find<QPushButton>("library.seeAll");
    ASSERT_NE(seeAll, nullptr);
    f.model->setOpened(base::Uuid::random());
    // No button is pressed here, so the project has to close in answer to the model's change of
    // selection. Both changes are made before the loop runs, so the project may not have its page
    // yet.
    f.model->setSelection(QStringLiteral("videos"));
    spinRounds();
    EXPECT_FALSE(f.model->opened());
    EXPECT_FALSE(f.factory.live->activeFlag);
    EXPECT_NE(f.find<LibraryView>("library.videos"), nullptr);
}

// Three objects can hold an error: the account, the library and the app model. The alert shows one
// text at a time, but dismissing it has to empty all three, or a text left behind could bring it
// up again.
TEST(RootAlert, ShowsTheFirstTextAndOkClearsAllThreeEvenOneThatArrivedWhileOpen) {
    WindowFixture f;
    QMessageBox* alert = f.window->root()->alert();
    EXPECT_FALSE(alert->isVisible());

    f.account.setError(QStringLiteral("Your session has expired."));
    ASSERT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->windowTitle(), "Error");
    EXPECT_EQ(alert->text(), "Your session has expired.");

    // The library's text is copied into the app model's, which comes first.
    f.factory.library->setError(QStringLiteral("The library could not be read."));
    EXPECT_EQ(f.model->error(), "The library could not be read.");
    // The alert is already open with the account's text, so the new error has to replace the text
    // in place.
    EXPECT_EQ(alert->text(), "The library could not be read.");
    saveScreenshot(*f.window, QStringLiteral("alert-light"));

    alert->button(QMessageBox::Ok)->click();
    spinRounds();
    EXPECT_FALSE(alert->isVisible());
    EXPECT_FALSE(f.model->error());
    EXPECT_FALSE(f.account.error());
    EXPECT_FALSE(f.factory.library->error());

    // Closing it any other way clears them as well.
    f.model->setError(QStringLiteral("This video could not be read."));
    ASSERT_TRUE(alert->isVisible());
    // This is the path of Escape or the title bar's close button, which does not go through a
    // click on OK.
    alert->reject();
    spinRounds();
    EXPECT_FALSE(f.model->error());
    EXPECT_FALSE(alert->isVisible());
}

// By default a message box guesses the format from the text and would render these tags as bold.
// Plain text keeps whatever the server sends readable as it was sent.
TEST(RootAlert, ServerTextIsShownAsPlainText) {
    WindowFixture f;
    f.model->setError(QStringLiteral("<b>bold</b> & more"));
    QMessageBox* alert = f.window->root()->alert();
    EXPECT_EQ(alert->textFormat(), Qt::PlainText);
    // The name Qt itself gives the label inside a message box. That label does the painting, so
    // its format matters as much as the box's own.
    auto* label = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

namespace {

// One row of the table: the state handed to the update block and what the block must then show.
struct UpdateCase {
    const char* name;
    StandInAppUpdates::State state;
    const char* status;       // "" for no status line
    const char* action;       // "" for no action button
    // Compared only when `action` is not empty.
    bool actionEnabled;
    bool progress;
    bool cancel;
    // Applies to the full form alone; the compact form has no check button at all.
    bool checkShownInFull;
};

std::vector<UpdateCase> updateCases() {
    using Phase = AppUpdates::Phase;
    // Returns a new state by value on each call, so flags set for one case do not leak into the
    // next. Checks are possible in all of them, which means a hidden check button is due to the
    // phase.
    auto state = [](Phase phase) {
        StandInAppUpdates::State s;
        s.phase = phase;
        s.canCheck = true;
        return s;
    };
    std::vector<UpdateCase> cases;
    cases.push_back({"idle", state(Phase::idle), "", "", false, false, false, true});
    auto checking = state(Phase::checking);
    // Checking can be cancelled but has no known fraction, so it shows the cancel button without a
    // progress bar. The action is visible but disabled, since there is nothing to install yet.
    checking.cancellable = true;
    cases.push_back({"checking", checking, "Checking for updates…", "Update now", false, false, true, false});
    auto available = state(Phase::available);
    available.versionKnown = true;
    // In the available and ready phases the updater is waiting for the user's decision, and the
    // action button is enabled to give it.
    available.awaitingAnswer = true;
    cases.push_back({"available", available, "Update available", "Update now", true, false, false, false});
    auto downloading = state(Phase::downloading);
    downloading.versionKnown = true;
    downloading.progress = 0.4;
    downloading.cancellable = true;
    cases.push_back({"downloading", downloading, "Downloading update…", "Update now", false, true, true, false});
    auto extracting = state(Phase::extracting);
    extracting.versionKnown = true;
    extracting.progress = 0.9;
    extracting.cancellable = true; // not cancellable in this phase whatever the handler says
    cases.push_back({"extracting", extracting, "Preparing update…", "Update now", false, true, false, false});
    auto ready = state(Phase::ready);
    ready.versionKnown = true;
    ready.awaitingAnswer = true;
    cases.push_back({"ready", ready, "Ready to restart", "Restart to update", true, false, false, false});
    auto waiting = state(Phase::waiting);
    waiting.versionKnown = true;
    // Waiting and installing carry the same flags and differ in phase alone, so the phase must
    // pick the status text. The action stays disabled because the user has already agreed.
    waiting.installing = true;
    cases.push_back({"waiting", waiting, "Waiting for your current task to finish…", "Update now", false, false, false, false});
    auto installing = state(Phase::installing);
    installing.versionKnown = true;
    installing.installing = true;
    cases.push_back({"installing", installing, "Restarting Quorvia Video Translator…", "Update now", false, false, false, false});
    cases.push_back({"upToDate", state(Phase::upToDate), "You're up to date", "", false, false, false, true});
    cases.push_back({"failed", state(Phase::failed), "Could not update. Try again.", "Retry update", true, false, false, false});
    auto failedText = state(Phase::failed);
    // A specific reason takes the place of the general failure sentence; the retry button stays
    // the same.
    failedText.failureText = QStringLiteral("Finish your translation or export first.");
    cases.push_back({"failed with text", failedText, "Finish your translation or export first.", "Retry update", true, false, false, false});
    auto information = state(Phase::available);
    information.versionKnown = true;
    // Same phase and status as an ordinary available update; this flag alone turns "Update now"
    // into "View update".
    information.informationOnly = true;
    information.awaitingAnswer = true;
    cases.push_back({"information only", information, "Update available", "View update", true, false, false, false});
    return cases;
}

} // namespace

// Runs the 12 cases in the compact and the full form, 24 combinations in all. The trace names the
// case and form in a failure message.
TEST(UpdateStatusBlock, EveryPhaseInBothForms) {
    for (const auto& c : updateCases()) {
        for (const bool compact : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (compact ? " compact" : " full"));
            StandInAppUpdates updates({QStringLiteral("Restarting Quorvia Video Translator…"), {}, {}});
            // Set before the view exists, so the view has to read the current state when it is
            // built and not wait for a change.
            updates.setState(c.state);
            // Declared after `updates`, so it is destroyed first and takes its child view with it
            // while the updates object still exists.
            QWidget holder;
            auto* view = new UpdateStatusView(updates, compact, &holder);
            // A child of a hidden window reports itself as not visible, so the visibility checks
            // below need the holder shown.
            holder.show();
            auto* status = view->findChild<QLabel*>("updateStatus.status");
            auto* progress = view->findChild<QProgressBar*>("updateStatus.progress");
            auto* action = view->findChild<KivoActionButton*>("updateStatus.action");
            auto* cancel = view->findChild<KivoActionButton*>("updateStatus.cancel");
            auto* check = view->findChild<KivoActionButton*>("updateStatus.check");
            auto* toggle = view->findChild<QCheckBox*>("updateStatus.automatic");
            // Compared as std::string: comparing the raw pointer with a literal would compare
            // addresses, not text.
            const bool hasStatus = std::string(c.status) != "";
            EXPECT_EQ(status->isVisible(), hasStatus);
            if (hasStatus) {
                EXPECT_EQ(status->text(), QString::fromUtf8(c.status));
            }
            EXPECT_EQ(progress->isVisible(), c.progress);
            const bool hasAction = std::string(c.action) != "";
            EXPECT_EQ(action->isVisible(), hasAction);
            if (hasAction) {
                EXPECT_EQ(action->text(), QString::fromUtf8(c.action));
                EXPECT_EQ(action->isEnabled(), c.actionEnabled);
            }
            EXPECT_EQ(cancel->isVisible(), c.cancel);
            if (compact) {
                EXPECT_EQ(check, nullptr);
                // The compact form never creates these two controls, so null is expected rather
                // than a hidden widget.
                EXPECT_EQ(toggle, nullptr);
                // Idle with nothing known: the compact block takes no room.
                EXPECT_EQ(view->isVisible(), hasStatus || hasAction || c.progress || c.cancel);
            } else {
                // Guards the dereferences below; in the full form both controls must exist even
                // when the check button is hidden.
                ASSERT_TRUE(check && toggle);
                EXPECT_EQ(check->isVisible(), c.checkShownInFull);
                EXPECT_TRUE(toggle->isVisible());
                EXPECT_TRUE(toggle->isChecked());
            }
        }
    }
}

TEST(UpdateStatusBlock, TheCheckButtonFollowsCanCheckAndIsActive) {
    StandInAppUpdates updates({});
    QWidget holder;
    auto* view = new UpdateStatusView(updates, false, &holder);
    holder.show();
    auto* check = view->findChild<KivoActionButton*>("updateStatus.check");
    EXPECT_FALSE(check->isEnabled()) << "no updater: checks are not possible";
    StandInAppUpdates::State state;
    state.canCheck = true;
    // Here the state changes after the view was built, which tests that the view follows the
    // updater. The button must react within the call, as no event loop runs before the check.
    updates.setState(state);
    EXPECT_TRUE(check->isEnabled());
}

TEST(Appearance, DarkAndLightRepaintCanvasAndSurface) {
    WindowFixture f;
    // One row is enough to give the list a card whose surface colour can be sampled.
    f.catalog().setRows({videoRow(0)});
    spinRounds();
    auto* detail = f.find("detail");
    auto* list = f.find("library.list");
    ASSERT_TRUE(detail && list);
    // Grabs the window anew on each call, so the same two points can be compared before and after
    // the switch.
    auto pixels = [&] {
        const QImage window = f.window->grab().toImage();
        // Six pixels in from the bottom right corner, where the bare canvas shows. The points are
        // logical coordinates used as pixel positions, which agree at a device pixel ratio of 1.
        const QPoint canvasPoint = detail->mapTo(f.window.get(), QPoint(detail->width() - 6, detail->height() - 6));
        // Halfway across the list and 8 pixels down, inside the first card's surface.
        const QPoint cardPoint = list->mapTo(f.window.get(), QPoint(list->width() / 2, 8));
        return std::pair(window.pixelColor(canvasPoint).rgb(), window.pixelColor(cardPoint).rgb());
    };
    const auto [lightCanvas, lightSurface] = pixels();
    EXPECT_EQ(lightCanvas, Theme::colorsFor(ColorScheme::light).canvas.rgb());
    EXPECT_EQ(lightSurface, Theme::colorsFor(ColorScheme::light).surface.rgb());
    saveScreenshot(*f.window, QStringLiteral("home-light"));

    Theme::instance().setScheme(ColorScheme::dark);
    spinRounds();
    const auto [darkCanvas, darkSurface] = pixels();
    EXPECT_EQ(darkCanvas, Theme::colorsFor(ColorScheme::dark).canvas.rgb());
    EXPECT_EQ(darkSurface, Theme::colorsFor(ColorScheme::dark).surface.rgb());
    // The theme outlives the fixture, so later tests would otherwise start dark. The asserts that
    // could leave the test early all come before the switch.
    Theme::instance().setScheme(ColorScheme::light);
}

TEST(AppearanceSetting, OnlyExactDarkOrLightForceAScheme) {
    EXPECT_EQ(Appearance::forcedScheme("dark"), ColorScheme::dark);
    EXPECT_EQ(Appearance::forcedScheme("light"), ColorScheme::light);
    // Near misses matter here: the setting is neither trimmed nor compared without regard to case,
    // so "Dark" and " dark" force nothing.
    for (const char* other : {"", "system", "Dark", "LIGHT", " dark", "auto"})
        EXPECT_FALSE(Appearance::forcedScheme(QString::fromLatin1(other))) << other;
    EXPECT_EQ(Appearance::desktopScheme(1), ColorScheme::dark);
    EXPECT_EQ(Appearance::desktopScheme(2), ColorScheme::light);
    EXPECT_FALSE(Appearance::desktopScheme(0));
}

TEST(Screenshots, SignInPlaceholder) {
    WindowFixture f(std::nullopt);
    auto* page = f.find("page.signIn");
    ASSERT_NE(page, nullptr);
    auto* logo = f.find("wordmark.logo");
    ASSERT_NE(logo, nullptr);
    // A card too short for its content would squeeze the logo below its 48 pixels.
    EXPECT_EQ(logo->height(), 48) << "the card is tall enough for its content";
    saveScreenshot(*f.window, QStringLiteral("signin-light"));
}

TEST(Screenshots, HomeVideosAndAnAlertInLightAndDark) {
    for (const auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        const QString suffix = scheme == ColorScheme::dark ? QStringLiteral("-dark") : QStringLiteral("-light");
        WindowFixture f;
        Theme::instance().setScheme(scheme);
        std::vector<LibraryRow> rows;
        const char* names[] = {"Interview with the harbour master", "Café opening night", "Team sync — March",
                               "Conference keynote (full length recording with questions)", "Drone flight over the fjord"};
        for (int i = 0; i < 5; ++i)
            rows.push_back(videoRow(i, QString::fromUtf8(names[i])));
        // Each row from here on shows a different state, while row 0 stays plain for comparison.
        rows[1].hasPendingSubtitleTask = true;
        rows[2].hasCompleteSubtitles = true;
        // 5,025,000 ms is 5,025 s, or 1 h 23 min 45 s, so this row covers the long form,
        // "1:23:45".
        rows[3].durationMs = 5'025'000;
        rows[4].subtitlesFailed = true;
        f.catalog().setRows(rows);
        spinRounds(20);
        saveScreenshot(*f.window, QStringLiteral("home") + suffix);
        f.model->setSelection(QStringLiteral("videos"));
        spinRounds(20);
        saveScreenshot(*f.window, QStringLiteral("videos") + suffix);
        f.model->setError(QStringLiteral("This video could not be read."));
        spinRounds(20);
        saveScreenshot(*f.window, QStringLiteral("alert") + suffix);
        // Dismisses the alert so that it does not cover the account page in the next picture.
        f.window->root()->alert()->accept();
        f.model->setSelection(QStringLiteral("account"));
        spinRounds(20);
        saveScreenshot(*f.window, QStringLiteral("account") + suffix);
        Theme::instance().setScheme(ColorScheme::light);
        EXPECT_TRUE(QFile::exists(QStringLiteral(KIVO_SCREENSHOT_DIR "/home%1.png").arg(suffix)));
    }
}

TEST(RootStartup, ShowsTheCanvasUntilTheStoredAccountIsReadThenItsPage) {
    struct Case {
        const char* name;
        std::optional<QString> stored;
        const char* page;
    };
    for (const Case& c : {Case{"signed in", QStringLiteral("alice"), "split"}, Case{"signed out", std::nullopt, "page.signIn"}}) {
        SCOPED_TRACE(c.name);
        // Built by hand, so that the test itself decides when the account is read. The order
        // matters: the window is destroyed before the model, and the model before the account,
        // factory and clock it was given.
        kivo::async::FakeClock clock;
        FakeFactory factory(clock);
        // The lambda keeps its own copy of the stored name and does not refer to the loop's case.
        StoredCredentialsAccount account([stored = c.stored] { return stored; });
        KivoModel model(factory, account, clock);
        MainWindow window(model, placeholderPages(), clock);
        window.show();
        spinRounds();
        // Nothing has called refresh yet, so whether someone is signed in is unknown and neither
        // the sign-in page nor the library may flash up.
        EXPECT_EQ(window.root()->currentWidget()->objectName(), "page.starting");
        EXPECT_EQ(window.findChild<QWidget*>("page.signIn"), nullptr) << "pages are made when first needed";
        // The signed-in pages are made and laid out while the account is read, and none of them shows.
        auto* split = window.findChild<QWidget*>("split");
        ASSERT_NE(split, nullptr);
        EXPECT_FALSE(split->isVisible());
        auto* home = window.findChild<QWidget*>("library.home");
        ASSERT_NE(home, nullptr);
        EXPECT_FALSE(home->isVisible());
        // The hidden pages already have their final size, so showing them later needs no first
        // layout.
        EXPECT_EQ(split->size(), window.root()->size());
        EXPECT_GT(home->width(), 0) << "laid out before it shows";
        auto read = kivo::async::testing::observe(account.refresh());
        ASSERT_TRUE(spinUntil([&] { return read->done; }));
        // The read being done does not mean the window has reacted; these rounds let the change of
        // page happen.
        spinRounds();
        EXPECT_TRUE(account.isResolved());
        EXPECT_EQ(window.root()->currentWidget()->objectName(), QString::fromLatin1(c.page));
        EXPECT_EQ(window.importAction()->isEnabled(), c.stored.has_value());
        // The split exists in both cases by now, so the signed-out case checks that it stays
        // hidden, not that it is missing.
        EXPECT_EQ(split->isVisible(), c.stored.has_value());
        EXPECT_EQ(home->isVisible(), c.stored.has_value());
    }
}

// The open project's page leaves writes behind (its viewport, its pending edits): the window closes only
// once the project has closed and the library has let them end.
TEST(MainWindowClosing, ClosesTheOpenProjectThenWaitsForTheLibraryToEndItsWrites) {
    WindowFixture f;
    f.model->setOpened(base::Uuid::random());
    f.model->projectControllerID = base::Uuid::random(); // the project's controller, open
    // A clock separate from the fixture's, so that the library's close stays pending until the
    // test advances this one.
    kivo::async::FakeClock libraryGate;
    f.factory.library->gate = &libraryGate;
    QSignalSpy closed(f.window.get(), &MainWindow::closed);
    // Drops what the set-up logged, so the entries below come from the close alone.
    f.factory.log.entries.clear();
    f.window->close();
    ASSERT_TRUE(spinUntil([&] { return !f.model->opened(); })) << "the project is closed";
    spinRounds();
    EXPECT_EQ(std::count(f.factory.log.entries.begin(), f.factory.log.entries.end(), "library.close"), 0)
        << "not before the project's controller has closed";
    f.model->projectControllerID.reset(); // as its page goes
    ASSERT_TRUE(spinUntil([&] { return f.factory.log.last() == "library.close"; }));
    spinRounds();
    EXPECT_EQ(closed.count(), 0) << "the library's writes are still running";
    EXPECT_TRUE(f.window->isVisible());
    // Lets the library's pending close finish, the last thing the window was waiting for.
    libraryGate.advance(std::chrono::seconds(1));
    ASSERT_TRUE(spinUntil([&] { return closed.count() == 1; }));
    EXPECT_EQ(f.factory.log.last(), "library.closed");
}

TEST(MainWindowClosing, StopsLiveVideoThenWaitsAtMostFiveSecondsForSystemAudio) {
    struct Case {
        const char* name;
        std::chrono::seconds stopTakes;
        std::chrono::seconds closedAfter;
    };
    // The window closes after the stop time or five seconds, whichever is shorter: a 30 s stop is
    // cut off at 5 s, while a 2 s stop is waited for in full.
    for (const Case c : {Case{"slow stop", std::chrono::seconds(30), std::chrono::seconds(5)},
                         Case{"quick stop", std::chrono::seconds(2), std::chrono::seconds(2)}}) {
        SCOPED_TRACE(c.name);
        WindowFixture f;
        // The stop runs on the same clock the test advances, so no real time passes.
        f.factory.system->stopClock = &f.clock;
        f.factory.system->stopDelay = c.stopTakes;
        f.factory.live->activeFlag = true;
        QSignalSpy closed(f.window.get(), &MainWindow::closed);
        f.factory.log.entries.clear();
        f.window->close();
        ASSERT_TRUE(spinUntil([&] { return f.factory.log.last() == "system.stop"; }));
        // Live video has to stop first, before the system-audio stop whose entry was just awaited.
        EXPECT_EQ(f.factory.log.entries.front(), "live.stop");
        EXPECT_TRUE(f.window->isVisible()) << "the window waits for the system-audio stop";
        // Advances to one second before the expected close: four steps for the slow case, one for
        // the quick. The rounds after each step let anything that came due run before the clock
        // moves again.
        for (auto waited = std::chrono::seconds(0); waited < c.closedAfter - std::chrono::seconds(1); waited += std::chrono::seconds(1)) {
            f.clock.advance(std::chrono::seconds(1));
            spinRounds();
        }
        EXPECT_EQ(closed.count(), 0);
        // The last second reaches the expected moment, 5 s or 2 s, and the window must close now
        // and not sooner.
        f.clock.advance(std::chrono::seconds(1));
        ASSERT_TRUE(spinUntil([&] { return closed.count() == 1; }));
        EXPECT_FALSE(f.window->isVisible());
        // The stop the window no longer waits for still ends.
        f.clock.advance(c.stopTakes);
        // Searches the whole log, because other entries may follow this one. In the slow case the
        // clock now stands at 35 s, past the 30 s the stop takes, although the window closed at 5
        // s.
        ASSERT_TRUE(spinUntil([&] {
            const auto& entries = f.factory.log.entries;
            return std::find(entries.begin(), entries.end(), "system.stopped") != entries.end();
        }));
    }
}
