/*
 * Drives the account page through its widgets, over a signed-in model whose requests go to the
 * fake cloud. Tests set the fake's answers, build the page with makeView and click widgets found
 * by object name. Effects arrive through the event loop, so the tests spin until the model, the
 * page or the cloud's request log shows them; before checking that something did not happen, they
 * spin some rounds to give it the chance. The page refers to the model, so it is built after
 * sign-in and destroyed before the base fixture drops the model.
 */
#include "AccountCloud.h"

#include "app/account/KivoAccountView.h"
#include "app/api/KivoFailure.h"
#include "app/ui/Appearance.h"
#include "app/shell/StandIns.h"
#include "app/ui/Theme.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTest>

#include <algorithm>

namespace kivo::account::testing {
namespace {

using async::testing::spinRounds;
using async::testing::spinUntil;

class AccountViewTest : public AccountCloud {
protected:
    void SetUp() override {
        AccountCloud::SetUp();
        // Default-constructed QSettings objects made from here on keep their user file in the
        // temporary folder, so the appearance choice neither reads nor changes the real user's
        // settings.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder.filePath(QStringLiteral("config")));
        QSettings().remove(QStringLiteral("kivo.appearance"));
        updates = std::make_unique<shell::StandInAppUpdates>(shell::AppUpdates::Configuration{});
        // This replaces the model, so it has to come before makeView, which binds the page to the
        // current one.
        storeSignedIn(alice);
    }
    void TearDown() override {
        // The page refers to the model and the updates object, so it goes before the base class
        // resets the model. The scheme belongs to the whole process and would otherwise carry over
        // into the next test.
        view.reset();
        shell::Theme::instance().setScheme(shell::ColorScheme::light);
        AccountCloud::TearDown();
    }

    // With show set to false the page stays hidden, which lets a test look at it before the first
    // showing starts a refresh.
    void makeView(bool show = true) {
        KivoAccountView::Parts parts;
        parts.devicesScreen = [this](QWidget* parent) {
            ++devicesMade;
            auto* screen = new QLabel(QStringLiteral("devices"), parent);
            screen->setObjectName(QStringLiteral("devices.screen"));
            return screen;
        };
        parts.appearance = &appearance;
        // Only notes the user id and finishes at once, so a test can check which account the page
        // asked to have removed.
        parts.removeAccount = [this](QString user) -> QCoro::Task<void> {
            removed.push_back(user);
            co_return;
        };
        // On a second call the new page is built before the assignment destroys the old one, so
        // for a moment both exist over the same model.
        view = std::make_unique<KivoAccountView>(*model, *updates, std::move(parts));
        view->resize(820, 900);
        if (show) {
            view->show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        }
    }

    template <typename T = QWidget>
    T* find(const char* name) const {
        auto* found = view->findChild<T*>(QString::fromLatin1(name));
        EXPECT_TRUE(found) << name;
        return found;
    }
    QString text(const char* name) const { return find<QLabel>(name)->text(); }
    void click(QAbstractButton* button) { QTest::mouseClick(button, Qt::LeftButton); }
    void click(const char* name) { click(find<QAbstractButton>(name)); }
    // Looks in the page's window first and then in the open confirmation, so it works whether or
    // not the box is a child of that window.
    QAbstractButton* dialogButton(const char* name) const {
        auto* found = view->window()->findChild<QAbstractButton*>(QString::fromLatin1(name));
        if (!found && view->confirmation())
            found = view->confirmation()->findChild<QAbstractButton*>(QString::fromLatin1(name));
        EXPECT_TRUE(found) << name;
        return found;
    }

    std::unique_ptr<shell::StandInAppUpdates> updates;
    shell::Appearance appearance;
    std::unique_ptr<KivoAccountView> view;
    int devicesMade = 0;
    std::vector<QString> removed;
};

TEST_F(AccountViewTest, ShowingThePageRefreshesAndTheCardFollowsTheBalance) {
    service.setBenefits(alice, R"({"is_pro":false,"available_ms":61000,"reserved_ms":0,"consumed_ms":0})");
    makeView(false);
    // Before any balance: the product name and a progress indicator, no figure, no expiry.
    EXPECT_EQ(text("account.balance.title"), QStringLiteral("Quorvia Video Translator"));
    EXPECT_FALSE(find("account.balance.progress")->isHidden());
    EXPECT_TRUE(find("account.balance")->isHidden());
    EXPECT_TRUE(find("account.expiry")->isHidden());
    view->show();
    ASSERT_TRUE(spinUntil([&] { return model->benefits().has_value(); }));
    // 61000 ms is 61 s, one minute and one second; the minutes are not padded.
    EXPECT_EQ(text("account.balance"), QStringLiteral("1:01"));
    EXPECT_TRUE(find("account.balance.progress")->isHidden());
    EXPECT_EQ(text("account.balance.title"), QStringLiteral("Quorvia Video Translator"));

    service.setBenefits(alice, R"({"is_pro":true,"available_ms":5000,"reserved_ms":0,"consumed_ms":0})");
    service.setUserInfo(alice, R"({"level_end_time":1900000000})");
    // Counted after the showing has fetched its balance, so the check below sees only what the
    // button adds.
    const std::size_t before = cloud.requestsTo(QStringLiteral("kivo/benefits")).size();
    click("account.refresh");
    // Balance and expiry come from different endpoints and may arrive in either order, so the wait
    // covers both.
    ASSERT_TRUE(spinUntil([&] { return model->benefits()->isPro && model->membershipExpiration().has_value(); }));
    EXPECT_EQ(cloud.requestsTo(QStringLiteral("kivo/benefits")).size(), before + 1);
    EXPECT_EQ(text("account.balance.title"), QStringLiteral("Pro"));
    EXPECT_FALSE(find("account.expiry")->isHidden());
    EXPECT_TRUE(text("account.expiry").startsWith(QStringLiteral("Valid until ")));
    // Only the prefix and the year are compared, which leaves the date's format and the time zone
    // out of the test.
    EXPECT_TRUE(text("account.expiry").contains(QStringLiteral("2030"))); // 1900000000 s is in March 2030
}

TEST_F(AccountViewTest, AVisitAsksForTheFiguresOnceAndOnlyTheAskedRefreshShowsItsFailure) {
    service.setBenefits(alice, R"({"is_pro":false,"available_ms":61000,"reserved_ms":0,"consumed_ms":0})");
    const auto asked = [&](const char* path) { return cloud.requestsTo(QString::fromLatin1(path)).size(); };
    makeView(false);
    view->show();
    // The page shown again while its figures are on their way (a layout pass, a second page switch).
    QShowEvent again;
    QApplication::sendEvent(view.get(), &again);
    ASSERT_TRUE(spinUntil([&] { return model->benefits().has_value() && asked("users/info") == 1; }));
    // A surplus request would need time to reach the fake; without these rounds the counts of one
    // could pass too early.
    spinRounds(20);
    EXPECT_EQ(asked("kivo/benefits"), 1u);
    EXPECT_EQ(asked("users/info"), 1u);
    // Hiding and showing again makes a new visit, so both counts go from 1 to 2.
    view->hide();
    view->show();
    ASSERT_TRUE(spinUntil([&] { return asked("users/info") == 2; }));
    EXPECT_EQ(asked("kivo/benefits"), 2u);

    // A failing background refresh stays quiet; the one the user asked for says what happened.
    cloud.script("GET", "kivo/benefits", test::FakeCloud::Answer::json(500, R"({"error_code":"server_down"})"));
    // Called on the model directly, so this stands for a refresh nobody asked for. The button
    // below meets the same answer and does set the error.
    run(model->refresh());
    EXPECT_FALSE(model->error());
    cloud.script("GET", "kivo/benefits", test::FakeCloud::Answer::json(500, R"({"error_code":"server_down"})"));
    click("account.refresh");
    ASSERT_TRUE(spinUntil([&] { return model->error().has_value(); }));
    EXPECT_EQ(*model->error(), api::KivoFailure("server_down").userMessage());
}

TEST_F(AccountViewTest, BalanceFigures) {
    makeView();
    // Fractions of a second are cut off, not rounded: 999 ms shows 0:00, and 3599999 ms is 3599
    // whole seconds, 59:59. One millisecond more brings in the hours field. Negative amounts show
    // as zero.
    const std::pair<std::int64_t, const char*> figures[] = {
        {0, "0:00"},         {999, "0:00"},           {-5000, "0:00"},        {61000, "1:01"},
        {3599999, "59:59"},  {3600000, "1:00:00"},    {36000000, "10:00:00"},
    };
    for (const auto& [ms, shown] : figures) {
        service.setBenefits(alice, R"({"is_pro":false,"available_ms":)" + std::to_string(ms) +
                                       R"(,"reserved_ms":0,"consumed_ms":0})");
        run(model->refresh());
        // Read without further spinning, so the label must have followed the model by the time the
        // refresh ends.
        EXPECT_EQ(text("account.balance"), QString::fromLatin1(shown)) << ms;
    }
}

TEST_F(AccountViewTest, AppearanceChoiceRepaintsTheWindowAtOnce) {
    QSettings().setValue(QStringLiteral("kivo.appearance"), QStringLiteral("sepia"));
    makeView();
    auto* combo = find<QComboBox>("account.appearance");
    EXPECT_EQ(combo->currentIndex(), -1); // an unknown value marks no entry
    // Starting from light makes the change to dark below attributable to the choice in the combo
    // box.
    appearance.setDesktopPreference(shell::ColorScheme::light);
    EXPECT_EQ(shell::Theme::scheme(), shell::ColorScheme::light);
    combo->setCurrentIndex(2);
    // Qt emits activated only for a user's choice, not for setCurrentIndex, so the test emits it
    // itself.
    emit combo->activated(2);
    EXPECT_EQ(QSettings().value(QStringLiteral("kivo.appearance")).toString(), QStringLiteral("dark"));
    EXPECT_EQ(shell::Theme::scheme(), shell::ColorScheme::dark);
    // No event loop round lies between the choice and this check: the palette has to change within
    // the signal's handler.
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), shell::Theme::colorsFor(shell::ColorScheme::dark).canvas);
    combo->setCurrentIndex(0);
    emit combo->activated(0);
    EXPECT_EQ(shell::Theme::scheme(), shell::ColorScheme::light);
}

TEST_F(AccountViewTest, EveryRowsIconAndTitleLineUpAndManagementOpensInPlace) {
    makeView();
    // Where a row's icon and title begin, in the page's coordinates.
    auto starts = [&](const char* row) {
        std::vector<int> xs;
        // Only the row's own labels count, and empty ones are skipped. After sorting by x, entry 0
        // is the icon and entry 1 the title.
        for (auto* label : find<QWidget>(row)->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
            if (!label->pixmap().isNull() || !label->text().isEmpty())
                xs.push_back(label->mapTo(view.get(), QPoint(0, 0)).x());
        std::sort(xs.begin(), xs.end());
        return xs;
    };
    // One row serves as the yardstick for the others, so the test fixes no pixel positions and
    // holds when the margins change for all rows together.
    const std::vector<int> reference = starts("account.feedback");
    ASSERT_GE(reference.size(), 2u);
    for (const char* row : {"account.invite", "account.devices", "account.management"}) {
        const std::vector<int> xs = starts(row);
        ASSERT_GE(xs.size(), 2u) << row;
        EXPECT_EQ(xs[0], reference[0]) << row << "'s icon";
        EXPECT_EQ(xs[1], reference[1]) << row << "'s title";
    }
    EXPECT_FALSE(find("account.management.content")->isVisible());
    click("account.management");
    EXPECT_TRUE(find("account.management.content")->isVisible());
    click("account.management");
    EXPECT_FALSE(find("account.management.content")->isVisible());
}

TEST_F(AccountViewTest, CopyPutsTheUserIdOrNothingOnTheClipboard) {
    makeView();
    click("account.management");
    EXPECT_TRUE(find("account.management.content")->isVisible());
    EXPECT_EQ(text("account.userID"), QString::fromLatin1(alice));
    click("account.copy");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromLatin1(alice));

    // The clipboard still holds the id from the first copy. Finding it empty afterwards shows that
    // the click replaced the text and did not simply do nothing.
    run(model->signOut());
    EXPECT_TRUE(text("account.userID").isEmpty());
    click("account.copy");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString());
}

TEST_F(AccountViewTest, DeletionAsksFirstAndCancelChangesNothing) {
    makeView();
    click("account.management");
    click("account.delete");
    ASSERT_TRUE(view->confirmation());
    EXPECT_EQ(view->confirmation()->objectName(), QStringLiteral("account.deleteDialog"));
    EXPECT_EQ(view->confirmation()->text(), QStringLiteral("Delete your Quorvia account?"));
    click(dialogButton("account.deleteDialog.cancel"));
    ASSERT_TRUE(spinUntil([&] { return !view->confirmation(); }));
    // Gives a deletion sent by mistake time to show up in the request log before the test checks
    // that there is none.
    spinRounds();
    EXPECT_TRUE(cloud.requestsTo(QStringLiteral("users/deactivate")).empty());
    EXPECT_TRUE(model->isSignedIn());

    // Holding the answer keeps the deletion half done, so the test can see the state in between:
    // dialog gone, one request sent, user still signed in. releaseHeld then lets it finish.
    service.holdNext(QStringLiteral("users/deactivate"));
    click("account.delete");
    QMessageBox* second = view->confirmation();
    ASSERT_TRUE(second);
    click(dialogButton("account.deleteDialog.confirm"));
    // The dialog closes before the deletion has finished.
    ASSERT_TRUE(spinUntil([&] { return !view->confirmation(); }));
    ASSERT_TRUE(spinUntil([&] { return cloud.requestsTo(QStringLiteral("users/deactivate")).size() == 1; }));
    EXPECT_TRUE(model->isSignedIn());
    cloud.releaseHeld();
    ASSERT_TRUE(spinUntil([&] { return !model->isSignedIn(); }));
    // Comparing the whole list checks both the id and that the callback ran once. The id has to be
    // the deleted user's, although the model is signed out by now.
    EXPECT_EQ(removed, (std::vector<QString>{QString::fromLatin1(alice)}));
}

TEST_F(AccountViewTest, SignOutAsksFirst) {
    makeView();
    click("account.management");
    click("account.signOut");
    ASSERT_TRUE(view->confirmation());
    EXPECT_EQ(view->confirmation()->text(), QStringLiteral("Sign out?"));
    click(dialogButton("account.signOutDialog.cancel"));
    // A sign-out started by Cancel would get its chance to run here, before the check that the
    // user is still signed in.
    spinRounds();
    EXPECT_TRUE(model->isSignedIn());
    click("account.signOut");
    click(dialogButton("account.signOutDialog.confirm"));
    ASSERT_TRUE(spinUntil([&] { return !model->isSignedIn(); }));
}

// The window manager titles the box with the program's name, beside an icon and three buttons: the short
// question alone made the box too narrow for it, and the title was cut.
TEST_F(AccountViewTest, TheSignOutQuestionIsWideEnoughForItsTitleBar) {
    // The display name is shared by the whole process, so the old one is kept and put back at the
    // end.
    const QString previous = QGuiApplication::applicationDisplayName();
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Quorvia Video Translator"));
    makeView();
    click("account.management");
    click("account.signOut");
    QMessageBox* box = view->confirmation();
    ASSERT_TRUE(box);
    // The box gets its final size when it is shown and laid out, so the width is measured only
    // after that.
    ASSERT_TRUE(spinUntil([&] { return box->isVisible(); }));
    spinRounds();
    QFont bold = box->font();
    bold.setBold(true);
    const QFontMetrics metrics(bold);
    // The title is measured in bold, and four line heights are added for the icon and buttons: a
    // 200 px title in a font 20 px high asks for at least 280 px.
    EXPECT_GE(box->width(), metrics.horizontalAdvance(QGuiApplication::applicationDisplayName()) + 4 * metrics.height());
    click(dialogButton("account.signOutDialog.cancel"));
    QGuiApplication::setApplicationDisplayName(previous);
}

TEST_F(AccountViewTest, TheDevicesSheetIsMadeFreshEachTime) {
    makeView();
    click("account.devices");
    QDialog* first = view->devicesSheet();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), QSize(600, 500));
    EXPECT_TRUE(first->findChild<QWidget*>(QStringLiteral("devices.screen")));
    EXPECT_EQ(devicesMade, 1);
    // The QPointer turns null when the dialog is destroyed, so the wait below proves deletion and
    // not mere hiding. After it, first no longer points to a live object.
    QPointer<QDialog> closed(first);
    click(first->findChild<QAbstractButton*>(QStringLiteral("account.devicesSheet.done")));
    ASSERT_TRUE(spinUntil([&] { return closed.isNull(); }));
    EXPECT_FALSE(view->devicesSheet());
    click("account.devices");
    ASSERT_TRUE(view->devicesSheet());
    // The second opening called the factory again, so the sheet does not reuse the earlier screen.
    EXPECT_EQ(devicesMade, 2);
}

TEST_F(AccountViewTest, ASwitchWhileShownLooksLikeThePageMadeFreshInThatScheme) {
    service.setBenefits(alice, R"({"is_pro":true,"available_ms":5025000,"reserved_ms":0,"consumed_ms":0})");
    // Waits for the balance and lets pending layout and painting finish, so that both pictures
    // show the same content. The common format matters because QImage's comparison also takes the
    // format into account.
    auto shown = [&] {
        EXPECT_TRUE(spinUntil([&] { return model->benefits().has_value(); }));
        spinRounds();
        return view->grab().toImage().convertToFormat(QImage::Format_RGB32);
    };
    for (auto [from, to] : {std::pair{shell::ColorScheme::light, shell::ColorScheme::dark},
                            std::pair{shell::ColorScheme::dark, shell::ColorScheme::light}}) {
        SCOPED_TRACE(to == shell::ColorScheme::dark ? "to dark" : "to light");
        shell::Theme::instance().setScheme(to);
        makeView();
        // The reference picture: a page that has known no scheme but the target one.
        const QImage fresh = shown();
        view.reset();
        shell::Theme::instance().setScheme(from);
        makeView();
        (void)shown();
        // The page is live and already painted in the other scheme, so a colour it fails to update
        // shows up as a pixel difference from the reference.
        shell::Theme::instance().setScheme(to);
        const QImage switched = shown();
        QDir().mkpath(QStringLiteral(KIVO_SCREENSHOT_DIR "/window"));
        const QString name = to == shell::ColorScheme::dark ? QStringLiteral("dark") : QStringLiteral("light");
        // Saved before the comparison, so the picture is there to look at when the images differ.
        EXPECT_TRUE(switched.save(QStringLiteral(KIVO_SCREENSHOT_DIR "/window/account-switched-to-%1.png").arg(name)));
        EXPECT_EQ(switched, fresh);
        view.reset();
    }
}

TEST_F(AccountViewTest, Screenshots) {
    // 5025000 ms is 5025 s, or 1:23:45, which fills the hours, minutes and seconds of the figure.
    service.setBenefits(alice, R"({"is_pro":true,"available_ms":5025000,"reserved_ms":0,"consumed_ms":0})");
    service.setUserInfo(alice, R"({"level_end_time":1900000000})");
    QDir().mkpath(QStringLiteral(KIVO_SCREENSHOT_DIR));
    for (auto scheme : {shell::ColorScheme::light, shell::ColorScheme::dark}) {
        shell::Theme::instance().setScheme(scheme);
        makeView();
        // The expiry comes with its own answer, so the first picture waits for it. In the second
        // round the model already has it and the wait ends at once.
        ASSERT_TRUE(spinUntil([&] { return model->membershipExpiration().has_value(); }));
        // Each round has a new page whose management section starts folded, so one click opens it
        // for the picture.
        click("account.management");
        spinRounds();
        const QImage shot = view->grab().toImage();
        const QString name = scheme == shell::ColorScheme::dark ? QStringLiteral("account-dark") : QStringLiteral("account-light");
        EXPECT_TRUE(shot.save(QStringLiteral(KIVO_SCREENSHOT_DIR "/") + name + QStringLiteral(".png")));
    }
}

} // namespace
} // namespace kivo::account::testing
