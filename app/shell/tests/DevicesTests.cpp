/*
 * Tests the device list of an account, from the controller's paging, sign-out and reporting rules
 * up to the rendered view. A fake client answers from scripted pages and writes each request,
 * apart from the owner query, into `calls`, which is what most tests examine. The controller runs
 * on the Qt event loop, so tests start a coroutine and spin until it is done or a request shows
 * up. To freeze a list request halfway, a test puts a fake clock in the client's `gate` and
 * advances it later. Theme is shared by the whole process, so tests that switch the scheme set it
 * back to light.
 */
#include "app/shell/StandIns.h"
#include "TestSupport.h"
#include "WidgetFixture.h"

#include "app/async/Awaits.h"
#include "app/async/FakeClock.h"
#include "app/shell/DevicesView.h"
#include "app/shell/KivoRoot.h"
#include "app/session/SessionAnswerRefused.h"
#include "base/Error.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <map>

using namespace kivo::shell;
using kivo::async::testing::spinRounds;
using kivo::async::testing::spinUntil;
using kivo::session::LumoraDeviceSession;
using kivo::session::LumoraSessionPage;
using namespace std::chrono_literals;

namespace {

// Gives each session its own random ids and otherwise fixed values, so two sessions differ only in
// what a test sets. The defaults deliberately do not match thisDevice(); a test that wants no
// update has to align them first.
LumoraDeviceSession deviceSession(QString name, bool current = false) {
    LumoraDeviceSession s;
    s.sessionUuid = base::Uuid::random();
    s.deviceUuid = base::Uuid::random();
    s.clientId = QStringLiteral("kivo-macos");
    s.deviceName = std::move(name);
    s.deviceType = QStringLiteral("desktop");
    s.osName = QStringLiteral("macOS");
    s.osVersion = QStringLiteral("14.5");
    s.appVersion = QStringLiteral("2.3.1");
    s.lastSeenAt = QDateTime::fromSecsSinceEpoch(1'735'000'000, Qt::UTC);
    s.authTime = QDateTime::fromSecsSinceEpoch(1'734'000'000, Qt::UTC);
    s.isCurrent = current;
    return s;
}

// A sessions client answering from scripted pages; a gate clock holds list answers while set.
class FakeDevicesClient final : public DevicesClient {
public:
    // Null lets list answers through at once. The clock is borrowed, so a test that sets a local
    // one must let the held request finish before that clock goes out of scope.
    kivo::async::Clock* gate = nullptr;
    QString user = QStringLiteral("alice");
    std::map<std::string, LumoraSessionPage> pages; // key: cursor ("" for the first page)
    // Raises a general error. It is checked before `refuseListWith`, so it wins when both are set.
    bool failList = false;
    std::optional<int> refuseListWith; // the server's status of a refused list
    // What retryPendingSignOuts reports: true stands for at least one pending sign-out having gone
    // through.
    bool retryAnswer = false;
    // Requests in the order they were made, each as name(arguments), so tests can check both count
    // and order.
    std::vector<std::string> calls;

    QCoro::Task<QString> owner() override {
        QString current = user; // GCC 12 moves a member named in co_return
        co_return current;
    }
    QCoro::Task<LumoraSessionPage> list(QString owner, std::optional<base::Uuid> cursor) override {
        const std::string key = cursor ? cursor->toString() : std::string();
        // Recorded before the gate and before any failure, so a held or failing request is already
        // visible in `calls`. A first page for user bob reads "list(bob,first)".
        calls.push_back("list(" + owner.toStdString() + "," + (key.empty() ? "first" : key) + ")");
        // With a gate set, the coroutine stays here until the test advances that clock by one
        // second.
        if (gate)
            co_await kivo::async::sleep(*gate, 1s);
        if (failList)
            throw base::Error("bad_server_response", "The server answered with an error.");
        if (refuseListWith)
            throw kivo::session::SessionAnswerRefused(*refuseListWith);
        // A cursor without a scripted page yields a default page through the map's operator[], not
        // an error.
        LumoraSessionPage page = pages[key];
        co_return page;
    }
    QCoro::Task<void> revoke(base::Uuid session, QString owner) override {
        calls.push_back("revoke(" + session.toString() + "," + owner.toStdString() + ")");
        co_return;
    }
    QCoro::Task<void> updateDevice(QString owner, QString name, QString type, QString os, QString version,
                                   QString app) override {
        calls.push_back("update(" + QStringList{owner, name, type, os, version, app}.join(",").toStdString() + ")");
        co_return;
    }
    QCoro::Task<bool> retryPendingSignOuts(QString owner, std::optional<base::Uuid> current) override {
        calls.push_back("retry(" + owner.toStdString() + "," + (current ? current->toString() : "none") + ")");
        co_return retryAnswer;
    }
    int count(const std::string& prefix) const {
        // rfind with position 0 matches only at the start of the string. "list" therefore counts
        // list requests for all users, while "list(bob" narrows it to one.
        return static_cast<int>(std::count_if(calls.begin(), calls.end(),
                                              [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
    }
};

// The values the controller takes for this machine: host name, system, system version and app
// version. They are also the last four arguments an update request should carry, apart from a name
// the service already holds.
ThisDevice thisDevice() { return {QStringLiteral("workstation"), QStringLiteral("Linux"), QStringLiteral("6.1.0"), QStringLiteral("0.1.0")}; }

// The client is declared before the controller because members are initialised in that order and
// the controller's initialiser uses it.
struct DevicesFixture {
    std::shared_ptr<FakeDevicesClient> client = std::make_shared<FakeDevicesClient>();
    std::shared_ptr<DevicesController> controller = std::make_shared<DevicesController>(client, thisDevice());

    // Waits for the end of the task, not for its success, so tests can also run loads that are
    // meant to fail. A timeout leaves only this helper, and the calling test goes on with a
    // recorded failure.
    void run(QCoro::Task<void> task) {
        auto outcome = kivo::async::testing::observe(std::move(task));
        ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    }
};

} // namespace

TEST(DevicesPaging, ANextPageNeitherDuplicatesNorReplacesAListedSession) {
    DevicesFixture f;
    auto a = deviceSession("Alpha"), b = deviceSession("Beta");
    auto cursor = base::Uuid::random();
    // The page's fields are its sessions, the cursor of the next page, whether there are more, and
    // the current session's id.
    f.client->pages[""] = {{a, b}, cursor, true, std::nullopt};
    auto bChanged = b;
    // Same session id but another name, as happens when the list shifts between two requests.
    bChanged.deviceName = QStringLiteral("Beta renamed");
    auto c = deviceSession("Gamma", true);
    f.client->pages[cursor.toString()] = {{bChanged, c}, std::nullopt, false, std::nullopt};
    // load(true) starts from the first page and load(false) continues at the stored cursor. The
    // pages hold Alpha, Beta and Beta, Gamma; the repeated Beta is dropped, which leaves three
    // rows with the first Beta's name.
    f.run(f.controller->load(true));
    f.run(f.controller->load(false));
    const auto& sessions = f.controller->sessions();
    ASSERT_EQ(sessions.size(), 3);
    EXPECT_EQ(sessions[1].deviceName, "Beta");
    EXPECT_EQ(sessions[2].sessionUuid, c.sessionUuid);
    EXPECT_FALSE(f.controller->more());
    // No current_session_uuid on either page: the first listed session marked current, across pages.
    EXPECT_EQ(f.controller->currentSession(), c.sessionUuid);
}

TEST(DevicesPaging, AnotherUserEmptiesTheRowsFirstAndANextPageStartsOver) {
    DevicesFixture f;
    auto cursor = base::Uuid::random();
    f.client->pages[""] = {{deviceSession("Alpha")}, cursor, true, std::nullopt};
    f.run(f.controller->load(true));
    ASSERT_EQ(f.controller->sessions().size(), 1);

    kivo::async::FakeClock gate;
    // Holding the answer opens the window in which the old user's rows could still be seen next to
    // the new user's request.
    f.client->gate = &gate;
    f.client->user = QStringLiteral("bob");
    auto outcome = kivo::async::testing::observe(f.controller->load(false));
    ASSERT_TRUE(spinUntil([&] { return f.client->count("list(bob") == 1; }));
    EXPECT_TRUE(f.controller->sessions().isEmpty()) << "alice's rows are gone before bob's page arrives";
    // The first user's cursor must not be sent for the second: although the call asked for a next
    // page, the request goes to the first one.
    EXPECT_EQ(f.client->calls.back(), "list(bob,first)");
    gate.advance(1s);
    // The held request refers to the local clock, so it has to finish before the test returns.
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    EXPECT_EQ(f.controller->owner(), "bob");
}

TEST(DevicesSignOut, ConfirmedWhileALoadRunsSendsNothing) {
    DevicesFixture f;
    auto other = deviceSession("Tablet");
    f.client->pages[""] = {{other}, std::nullopt, false, std::nullopt};
    f.run(f.controller->load(true));
    kivo::async::FakeClock gate;
    f.client->gate = &gate;
    auto loading = kivo::async::testing::observe(f.controller->load(true));
    // Once the controller reports busy, the second load is known to be waiting at the gate, and
    // the sign-out below really overlaps it.
    ASSERT_TRUE(spinUntil([&] { return f.controller->busy(); }));
    f.controller->setPending(other);
    f.run(f.controller->revokePending());
    // The confirmed device is forgotten rather than queued, so nothing is sent later when the load
    // ends.
    EXPECT_FALSE(f.controller->pending());
    EXPECT_EQ(f.client->count("revoke"), 0);
    gate.advance(1s);
    ASSERT_TRUE(spinUntil([&] { return loading->done; }));
}

TEST(DevicesSignOut, ASuccessRemovesTheRowKeepsPagingAndReloadsNothing) {
    DevicesFixture f;
    auto a = deviceSession("Phone"), b = deviceSession("Laptop");
    f.client->pages[""] = {{a, b}, base::Uuid::random(), true, std::nullopt};
    f.run(f.controller->load(true));
    f.controller->setPending(a);
    f.run(f.controller->revokePending());
    ASSERT_EQ(f.controller->sessions().size(), 1);
    EXPECT_EQ(f.controller->sessions()[0].sessionUuid, b.sessionUuid);
    // Removing a row locally must leave the paging position alone, or the remaining devices could
    // no longer be reached.
    EXPECT_TRUE(f.controller->more());
    EXPECT_TRUE(f.controller->cursor().has_value());
    // The one list request is the initial load; the row went away without asking the service
    // again.
    EXPECT_EQ(f.client->count("list"), 1);
    EXPECT_EQ(f.client->calls.back(), "revoke(" + a.sessionUuid.toString() + ",alice)");
}

TEST(DevicesLoad, AFailureKeepsTheRowsAndTheFailureRowReloadsTheFirstPage) {
    DevicesFixture f;
    auto a = deviceSession("Phone");
    auto cursor = base::Uuid::random();
    f.client->pages[""] = {{a}, cursor, true, std::nullopt};
    f.run(f.controller->load(true));
    f.client->failList = true;
    // Fails while asking for the second page. The row of the first page has to survive, since it
    // is still the last known list.
    f.run(f.controller->load(false));
    EXPECT_TRUE(f.controller->failure());
    EXPECT_EQ(f.controller->sessions().size(), 1);

    QWidget holder;
    auto* view = new DevicesView(f.controller, &holder);
    holder.resize(700, 500);
    holder.show();
    spinRounds();
    f.client->failList = false;
    // Waits for the load the view starts on appearing, so that it cannot mix with the failing one
    // below.
    ASSERT_TRUE(spinUntil([&] { return !f.controller->busy(); }));
    // The view's own appearance load has run; fail again to see the failure row above the rows.
    f.client->failList = true;
    f.run(f.controller->load(true));
    spinRounds();
    auto* failureRow = view->findChild<QPushButton*>("devices.failure");
    ASSERT_NE(failureRow, nullptr);
    EXPECT_EQ(failureRow->text(), "Connection failed, please try again later");
    f.client->failList = false;
    // Clears the log so that front() below is the request caused by the click and not one left
    // from the loads above.
    f.client->calls.clear();
    failureRow->click();
    ASSERT_TRUE(spinUntil([&] { return !f.client->calls.empty() && !f.controller->busy(); }));
    // Although a cursor is stored from the earlier page, the failure row asks for the first page
    // again.
    EXPECT_EQ(f.client->calls.front(), "list(alice,first)");
    EXPECT_FALSE(f.controller->failure());
}

TEST(DevicesLoad, TooManyRequestsHaveTheirOwnSentence) {
    DevicesFixture f;
    QWidget holder;
    auto* view = new DevicesView(f.controller, &holder);
    holder.resize(700, 500);
    holder.show();
    // The load started by showing the view must be over first; otherwise it could interfere with
    // the refused ones.
    ASSERT_TRUE(spinUntil([&] { return !f.controller->busy(); }));
    // Status 429 gets a sentence that asks the user to wait, while 503 falls back to the general
    // connection text. Running both through one view also shows that the second sentence replaces
    // the first.
    for (const auto& [status, text] : {std::pair{429, "Too many requests right now. Please wait a moment and try again."},
                                       std::pair{503, "Connection failed, please try again later"}}) {
        f.client->refuseListWith = status;
        f.run(f.controller->load(true));
        spinRounds();
        auto* failureRow = view->findChild<QPushButton*>("devices.failure");
        ASSERT_NE(failureRow, nullptr) << status;
        EXPECT_EQ(failureRow->text(), QString::fromUtf8(text)) << status;
    }
}

TEST(DevicesCurrentDevice, TheRowHasTheBadgeNoSignOutAndThisMachinesValues) {
    DevicesFixture f;
    auto current = deviceSession("  ", true); // a blank name: the host name stands in
    // The service holds an older system version than this machine has: 5.10.0 against 6.1.0. The
    // row below must show the local value.
    current.osName = QStringLiteral("Linux");
    current.osVersion = QStringLiteral("5.10.0");
    auto other = deviceSession("iPad of Kim");
    other.authTime.reset();
    other.deviceType = QStringLiteral("tablet");
    other.osName = QStringLiteral("iOS");
    // The version already contains the system's name, so the title must read "iOS 17.2" and not
    // repeat "iOS". The spaces around the app version below have to be trimmed as well.
    other.osVersion = QStringLiteral("iOS 17.2");
    other.appVersion = QStringLiteral(" 3.0 ");
    f.client->pages[""] = {{current, other}, std::nullopt, false, current.sessionUuid};

    QWidget holder;
    auto* view = new DevicesView(f.controller, &holder);
    holder.resize(720, 520);
    holder.show();
    // The update is sent after the list has arrived, so waiting for it also ensures that the rows'
    // data is there.
    ASSERT_TRUE(spinUntil([&] { return f.client->count("update") == 1; }));
    spinRounds();

    const QString currentId = QString::fromStdString(current.sessionUuid.toString());
    const QString otherId = QString::fromStdString(other.sessionUuid.toString());
    auto* currentRow = view->findChild<QWidget*>("sessions.row." + currentId);
    auto* otherRow = view->findChild<QWidget*>("sessions.row." + otherId);
    ASSERT_TRUE(currentRow && otherRow);
    EXPECT_NE(currentRow->findChild<QLabel*>("sessions.current"), nullptr);
    // The user must not be able to sign out the session in use from its own row, so the button is
    // absent, not merely disabled.
    EXPECT_EQ(view->findChild<QToolButton*>("sessions.revoke." + currentId), nullptr);
    // The blank stored name is replaced by the host name, and the system and app values come from
    // this machine, not from the scripted session.
    EXPECT_EQ(currentRow->findChild<QLabel*>("sessions.title")->text(), QString::fromUtf8("workstation · Linux 6.1.0"));
    EXPECT_EQ(currentRow->findChild<QLabel*>("sessions.subtitle")->text(),
              QString::fromUtf8("Quorvia Video Translator · 0.1.0"));
    EXPECT_NE(currentRow->findChild<QLabel*>("sessions.signedIn"), nullptr);

    auto* revoke = view->findChild<QToolButton*>("sessions.revoke." + otherId);
    ASSERT_NE(revoke, nullptr);
    EXPECT_EQ(revoke->accessibleName(), "Sign Out");
    EXPECT_EQ(otherRow->findChild<QLabel*>("sessions.title")->text(), QString::fromUtf8("iPad of Kim · iOS 17.2"));
    EXPECT_EQ(otherRow->findChild<QLabel*>("sessions.subtitle")->text(), QString::fromUtf8("Quorvia Video Translator · 3.0"));
    EXPECT_EQ(otherRow->findChild<QLabel*>("sessions.signedIn"), nullptr) << "no sign-in time, no line";

    // The service held no usable name: this machine's name and values are sent once.
    EXPECT_EQ(f.client->calls.back(), "update(alice,workstation,desktop,Linux,6.1.0,0.1.0)");

    // The row's button asks first; Cancel sends nothing, Sign Out signs it out.
    revoke->click();
    spinRounds();
    auto* confirm = view->findChild<QMessageBox*>("devices.confirm");
    ASSERT_TRUE(confirm->isVisible());
    EXPECT_EQ(confirm->text(), "Sign out this device?");
    EXPECT_EQ(confirm->informativeText(),
              QString::fromUtf8("iPad of Kim · iOS 17.2 will be signed out of your account."));
    confirm->findChild<QPushButton*>("devices.confirm.cancel")->click();
    spinRounds();
    // Cancelling has to clear the pending device too, not only close the question, so that a later
    // confirmation cannot act on it.
    EXPECT_FALSE(f.controller->pending());
    EXPECT_EQ(f.client->count("revoke"), 0);
    // The button is looked up again instead of reusing `revoke`, so the test does not depend on
    // the row having survived the first question.
    view->findChild<QToolButton*>("sessions.revoke." + otherId)->click();
    spinRounds();
    confirm->findChild<QPushButton*>("devices.confirm.signOut")->click();
    ASSERT_TRUE(spinUntil([&] { return f.client->count("revoke") == 1; }));
    spinRounds();
    // The row disappears after the request without a new list being scripted; the fake's page
    // would still contain it.
    EXPECT_EQ(view->findChild<QWidget*>("sessions.row." + otherId), nullptr);
}

TEST(DevicesCurrentDevice, ReportsOnlyWhatDiffers) {
    struct Case {
        const char* name;
        std::function<void(LumoraDeviceSession&)> change;
        bool current;
        const char* update; // "" for none
    };
    // Each case changes one thing about a session that otherwise matches this machine. The name
    // "Studio PC" differs from the host name "workstation" in all of them, yet the first case
    // expects no update: a usable stored name is kept, not overwritten.
    const std::vector<Case> cases = {
        {"all equal", [](LumoraDeviceSession&) {}, true, ""},
        {"name with spaces", [](LumoraDeviceSession& s) { s.deviceName = QStringLiteral("  Studio PC \n"); }, true,
         "update(alice,Studio PC,desktop,Linux,6.1.0,0.1.0)"},
        {"no app version", [](LumoraDeviceSession& s) { s.appVersion.reset(); }, true,
         "update(alice,Studio PC,desktop,Linux,6.1.0,0.1.0)"},
        {"no current session", [](LumoraDeviceSession&) {}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DevicesFixture f;
        auto s = deviceSession("Studio PC", c.current);
        s.osName = QStringLiteral("Linux");
        s.osVersion = QStringLiteral("6.1.0");
        s.appVersion = QStringLiteral("0.1.0");
        // Runs after the fields have been aligned with thisDevice(), so the case's change is the
        // only difference left. Trimming "  Studio PC \n" gives "Studio PC", which differs from
        // the stored text and is therefore sent.
        c.change(s);
        f.client->pages[""] = {{s}, std::nullopt, false, std::nullopt};
        f.run(f.controller->appear({}));
        const std::string expected = c.update;
        // Without a current session there is nothing to report on, even though the listed values
        // match; in the other cases at most one update goes out.
        EXPECT_EQ(f.client->count("update"), expected.empty() ? 0 : 1);
        if (!expected.empty()) {
            EXPECT_EQ(f.client->calls.back(), expected);
        }
    }
}

TEST(DevicesAppear, ResendsPendingSignOutsAndReloadsOnceWhenOneWentThrough) {
    DevicesFixture f;
    auto current = deviceSession("Desk", true);
    f.client->pages[""] = {{current}, std::nullopt, false, current.sessionUuid};
    f.client->retryAnswer = true;
    f.run(f.controller->appear({}));
    // One list on appearing, then a second because a pending sign-out went through and the first
    // answer may still contain that device.
    EXPECT_EQ(f.client->count("list"), 2);
    EXPECT_EQ(f.client->count("retry(alice," + current.sessionUuid.toString() + ")"), 1);
    f.client->retryAnswer = false;
    f.client->calls.clear();
    f.run(f.controller->appear({}));
    // Nothing went through this time, so the second list request is left out.
    EXPECT_EQ(f.client->count("list"), 1);
}

TEST(DevicesScreenshots, LightAndDark) {
    for (const auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        Theme::instance().setScheme(scheme);
        DevicesFixture f;
        auto current = deviceSession("Studio PC", true);
        current.osName = QStringLiteral("Linux");
        current.osVersion = QStringLiteral("6.1.0");
        auto phone = deviceSession("Kim's phone");
        phone.deviceType = QStringLiteral("phone");
        phone.osName = QStringLiteral("iOS");
        phone.osVersion = QStringLiteral("17.2");
        f.client->pages[""] = {{current, phone, deviceSession("Office Mac")}, base::Uuid::random(), true,
                               current.sessionUuid};
        QWidget window;
        window.setAutoFillBackground(true);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new DevicesView(f.controller, &window));
        window.resize(760, 560);
        window.show();
        // Either request shows that the view has started its work; the idle controller then means
        // that the rows are ready for the picture.
        ASSERT_TRUE(spinUntil([&] { return f.client->count("update") + f.client->count("list") >= 1 && !f.controller->busy(); }));
        spinRounds(10);
        kivo::shell::testing::saveScreenshot(window, scheme == ColorScheme::dark ? "devices-dark" : "devices-light");
    }
    // The scheme outlives this test, so later ones would otherwise begin in dark.
    Theme::instance().setScheme(ColorScheme::light);
}

// The sheet's screen takes the appearance in force: switched while shown, its rows, badge and buttons look as
// they do on a screen made fresh in that appearance.
TEST(DevicesAppearance, ASwitchWhileShownLooksLikeTheScreenMadeFreshInThatScheme) {
    // Bundles controller, window and view so that the same screen can be built twice. The window
    // is declared after the fixture and is thus destroyed first, before the controller's owner
    // goes.
    struct Shown {
        DevicesFixture f;
        QWidget window;
        explicit Shown() {
            auto current = deviceSession("Studio PC", true);
            f.client->pages[""] = {{current, deviceSession("Kim's phone"), deviceSession("Office Mac")}, base::Uuid::random(),
                                   true, current.sessionUuid};
            window.setAutoFillBackground(true);
            auto* layout = new QVBoxLayout(&window);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->addWidget(new DevicesView(f.controller, &window));
            window.resize(760, 560);
            window.show();
        }
        QImage picture() {
            // EXPECT is needed here because ASSERT returns without a value, which a function
            // returning an image does not allow.
            EXPECT_TRUE(spinUntil([&] { return f.client->count("list") >= 1 && !f.controller->busy(); }));
            spinRounds(10);
            // Both pictures get the same pixel format, so the comparison below is about what was
            // drawn and not about how it is stored.
            return window.grab().toImage().convertToFormat(QImage::Format_RGB32);
        }
    };
    // Both directions are tried, since a colour fixed at creation might go unnoticed in one of
    // them.
    for (auto [from, to] : {std::pair{ColorScheme::light, ColorScheme::dark}, std::pair{ColorScheme::dark, ColorScheme::light}}) {
        SCOPED_TRACE(to == ColorScheme::dark ? "to dark" : "to light");
        Theme::instance().setScheme(to);
        // The temporary screen is gone at the end of this statement, so only its picture remains
        // when the scheme changes.
        const QImage fresh = Shown().picture();
        Theme::instance().setScheme(from);
        // Built and drawn once in the old scheme before the switch, so that colours kept from the
        // first drawing would show up as a difference.
        Shown switched;
        (void)switched.picture();
        Theme::instance().setScheme(to);
        EXPECT_EQ(switched.picture(), fresh);
    }
    Theme::instance().setScheme(ColorScheme::light);
}

// Passes a real devices view through the account page's embedding function and checks that it
// loads and shows its row there.
TEST(DevicesOnTheAccountPage, ThePlaceholderAccountPageEmbedsTheScreen) {
    kivo::shell::testing::ModelFixture f;
    DevicesFixture devices;
    auto current = deviceSession("Desk", true);
    devices.client->pages[""] = {{current}, std::nullopt, false, current.sessionUuid};
    const auto pages = placeholderPages([&devices](QWidget* parent) -> QWidget* {
        return new DevicesView(devices.controller, parent);
    });
    // Made without a parent, so the test owns the page. Being declared last, it is destroyed
    // before the controller and the model it uses.
    std::unique_ptr<QWidget> page(pages.account(*f.model, nullptr));
    page->resize(800, 700);
    page->show();
    ASSERT_NE(page->findChild<DevicesView*>("devices"), nullptr);
    // Exactly one list request is expected, because the fake reports no pending sign-out that went
    // through and so gives no reason to reload.
    ASSERT_TRUE(spinUntil([&] { return devices.client->count("list") == 1 && !devices.controller->busy(); }));
    spinRounds();
    EXPECT_NE(page->findChild<QWidget*>("sessions.row." + QString::fromStdString(current.sessionUuid.toString())), nullptr);
}
