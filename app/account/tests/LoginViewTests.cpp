#include "AccountCloud.h"

#include "app/account/KivoGoogleMark.h"
#include "app/account/KivoLoginView.h"
#include "app/account/KivoSpinner.h"
#include "app/api/KivoKeychain.h"
#include "app/ui/KivoActionButton.h"
#include "app/shell/StandIns.h"
#include "app/ui/Theme.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QAccessible>

namespace kivo::account::testing {
namespace {

using async::testing::spinRounds;
using async::testing::spinUntil;

// Shows a fresh page in login mode for each test. The page is built on references to the model and
// the updates, so both must outlive it.
class LoginViewTest : public AccountCloud {
protected:
    void SetUp() override {
        AccountCloud::SetUp();
        updates = std::make_unique<shell::StandInAppUpdates>(shell::AppUpdates::Configuration{});
        view = std::make_unique<KivoLoginView>(*model, *updates);
        view->resize(900, 760);
        view->show();
        // Focus checks such as hasFocus() need the page's window to be the active one.
        QApplication::setActiveWindow(view.get());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }
    void TearDown() override {
        // The page goes before the base class tears down what it refers to.
        view.reset();
        AccountCloud::TearDown();
    }

    template <typename T = QWidget>
    T* find(const char* name) const {
        // Looks through all descendants by object name and type, so an object of another type
        // under that name counts as not found. A miss records a failure and returns null without
        // ending the test.
        auto* found = view->findChild<T*>(QString::fromLatin1(name));
        EXPECT_TRUE(found) << name;
        return found;
    }
    QLineEdit* field(const char* name) const { return find<QLineEdit>(name); }
    QAbstractButton* button(const char* name) const { return find<QAbstractButton>(name); }
    // Replaces the whole text at once without key events or a change of focus; tests that need
    // focus set it themselves.
    void type(const char* name, const QString& text) { field(name)->setText(text); }
    // Sends a real press and release to the middle of the button, so a disabled button does not
    // react.
    void click(const char* name) { QTest::mouseClick(button(name), Qt::LeftButton); }
    // Expects the page to be in login mode: the same mode button leads from login to register and
    // back again. The assertion leaves this helper alone, not the calling test.
    void enterMode(const QString& mode) {
        if (mode == QLatin1String("register"))
            click("signIn.mode");
        else if (mode == QLatin1String("reset"))
            click("signIn.forgot");
        ASSERT_EQ(view->mode(), mode);
    }

    // Declared before the page, so it is destroyed after it.
    std::unique_ptr<shell::StandInAppUpdates> updates;
    std::unique_ptr<KivoLoginView> view;
};

TEST_F(LoginViewTest, SignOutAndRevocationBringBackAFormWithoutThePassword) {
    service.addAccount("ann@example.com", "pw", alice);
    type("signIn.email", QStringLiteral("ann@example.com"));
    type("signIn.password", QStringLiteral("pw"));
    click("signIn.submit");
    ASSERT_TRUE(spinUntil([&] { return model->isSignedIn(); }));
    EXPECT_TRUE(field("signIn.password")->text().isEmpty());

    // The session is revoked elsewhere while a password waits in the field.
    type("signIn.password", QStringLiteral("left over"));
    keychain->clear();
    emit api::KivoSessionEvents::shared().sessionInvalidated();
    ASSERT_TRUE(spinUntil([&] { return !model->isSignedIn(); }));
    EXPECT_TRUE(field("signIn.password")->text().isEmpty());
    EXPECT_EQ(model->error(), QStringLiteral("Your session on this device has ended; please sign in again."));
    // The e-mail is still there, but the emptied password is enough to turn the button off.
    EXPECT_FALSE(button("signIn.submit")->isEnabled()) << "pressing Sign in signs nobody in";

    // An explicit sign-out alike.
    model->setError(std::nullopt);
    // Signs in through the model and not through the form, so the text typed next is what the
    // sign-out has to clear.
    run(model->signIn(QStringLiteral("ann@example.com"), QStringLiteral("pw"), std::nullopt));
    ASSERT_TRUE(model->isSignedIn());
    type("signIn.password", QStringLiteral("left over"));
    run(model->signOut());
    EXPECT_FALSE(model->isSignedIn());
    EXPECT_TRUE(field("signIn.password")->text().isEmpty());
    EXPECT_FALSE(model->error());
}

TEST_F(LoginViewTest, CanSubmitTable) {
    struct Row {
        QString mode;
        QString email;
        QString password;
        QString code;
        bool installing;
        bool expected;
    };
    // The names view->mode() returns; enterMode compares against them.
    const QString login = QStringLiteral("login"), reg = QStringLiteral("register"), reset = QStringLiteral("reset");
    // Login needs an e-mail and a password, the other two modes a code as well. An e-mail of white
    // space counts as empty, as the rows with three spaces and with a space and a line break show.
    // An installing update blocks even a complete login.
    const Row rows[] = {
        {login, QStringLiteral("a@b.c"), QStringLiteral("pw"), {}, false, true},
        {login, QStringLiteral("   "), QStringLiteral("pw"), {}, false, false},
        {login, QStringLiteral("a@b.c"), {}, {}, false, false},
        {login, QStringLiteral("a@b.c"), QStringLiteral("pw"), {}, true, false},
        {reg, QStringLiteral("a@b.c"), QStringLiteral("pw"), {}, false, false},
        {reg, QStringLiteral("a@b.c"), QStringLiteral("pw"), QStringLiteral("123"), false, true},
        {reg, QStringLiteral(" \n"), QStringLiteral("pw"), QStringLiteral("123"), false, false},
        {reset, QStringLiteral("a@b.c"), QStringLiteral("new"), {}, false, false},
        {reset, QStringLiteral("a@b.c"), {}, QStringLiteral("123"), false, false},
        {reset, QStringLiteral("a@b.c"), QStringLiteral("new"), QStringLiteral("123"), false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE((row.mode + QLatin1Char('|') + row.email + QLatin1Char('|') + row.password + QLatin1Char('|') + row.code)
                         .toStdString());
        // A new page for every row, as the mode and the typed text would otherwise carry over.
        view = std::make_unique<KivoLoginView>(*model, *updates);
        shell::StandInAppUpdates::State state;
        state.installing = row.installing;
        // Set after the page is built, so the page has to follow the change. The updates object is
        // shared by the rows, and this also takes back the installing state of an earlier row
        // before enterMode clicks anything.
        updates->setState(state);
        enterMode(row.mode);
        type("signIn.email", row.email);
        type("signIn.password", row.password);
        type("signIn.code", row.code);
        EXPECT_EQ(view->canSubmit(), row.expected);
        EXPECT_EQ(button("signIn.submit")->isEnabled(), row.expected);
        // The form as a whole depends on the installing state alone; a row with a missing field
        // turns off just the submit button.
        EXPECT_EQ(find("signIn.form")->isEnabled(), !row.installing);
    }
}

TEST_F(LoginViewTest, BothActionsSendTheTrimmedEmail) {
    enterMode(QStringLiteral("register"));
    type("signIn.email", QStringLiteral("   "));
    EXPECT_FALSE(button("signIn.send")->isEnabled()); // nothing to send the code to
    type("signIn.email", QStringLiteral(" new@example.com "));
    click("signIn.send");
    ASSERT_TRUE(spinUntil([&] { return view->codeSent(); }));
    EXPECT_EQ(button("signIn.send")->text(), QStringLiteral("Resend code"));
    EXPECT_EQ(lastBody(QStringLiteral("identity/email/send-code"))["email"], "new@example.com");

    type("signIn.password", QStringLiteral("pw"));
    // Read after the send has finished, as the code belongs to that send.
    type("signIn.code", QString::fromStdString(service.codeFor("new@example.com")));
    click("signIn.submit");
    ASSERT_TRUE(spinUntil([&] { return model->isSignedIn(); }));
    EXPECT_EQ(lastBody(QStringLiteral("identity/email/verify-and-register"))["email"], "new@example.com");
}

TEST_F(LoginViewTest, ModesChangeWhatTheFormShows) {
    // isVisible() is true only when the ancestors are shown too, so these checks rely on the page
    // SetUp has shown.
    EXPECT_TRUE(find("signIn.providers")->isVisible());
    EXPECT_FALSE(find("signIn.codeRow")->isVisible());
    EXPECT_TRUE(find("signIn.forgot")->isVisible());
    EXPECT_EQ(button("signIn.mode")->text(), QStringLiteral("Create account"));
    EXPECT_EQ(button("signIn.submit")->text(), QStringLiteral("Sign in"));

    type("signIn.email", QStringLiteral("a@b.c"));
    type("signIn.password", QStringLiteral("pw"));
    click("signIn.mode");
    EXPECT_EQ(view->mode(), QStringLiteral("register"));
    EXPECT_TRUE(find("signIn.codeRow")->isVisible());
    EXPECT_TRUE(find("signIn.providers")->isVisible());
    EXPECT_FALSE(find("signIn.forgot")->isVisible());
    EXPECT_EQ(button("signIn.submit")->text(), QStringLiteral("Create account"));
    EXPECT_EQ(field("signIn.password")->placeholderText(), QStringLiteral("Password"));
    // Puts the page in the code-sent state, so that the way back to login has something to reset.
    click("signIn.send");
    ASSERT_TRUE(spinUntil([&] { return view->codeSent(); }));

    click("signIn.mode"); // back to login: the code state goes, the typing stays
    EXPECT_EQ(view->mode(), QStringLiteral("login"));
    EXPECT_FALSE(view->codeSent());
    EXPECT_EQ(field("signIn.email")->text(), QStringLiteral("a@b.c"));
    EXPECT_EQ(field("signIn.password")->text(), QStringLiteral("pw"));

    // Pressed from login, because the register form hides this button.
    click("signIn.forgot");
    EXPECT_EQ(view->mode(), QStringLiteral("reset"));
    EXPECT_FALSE(find("signIn.providers")->isVisible());
    EXPECT_TRUE(find("signIn.codeRow")->isVisible());
    EXPECT_EQ(field("signIn.password")->placeholderText(), QStringLiteral("New password"));
    EXPECT_EQ(button("signIn.submit")->text(), QStringLiteral("Reset password"));
    // The title is back to its first form, so the code sent while registering does not count for a
    // reset.
    EXPECT_EQ(button("signIn.send")->text(), QStringLiteral("Send code"));
    EXPECT_EQ(button("signIn.mode")->text(), QStringLiteral("Sign in"));
}

TEST_F(LoginViewTest, ReturnMovesThroughTheFields) {
    // Login with an empty e-mail: Return in the password field does nothing.
    type("signIn.password", QStringLiteral("pw"));
    QTest::keyClick(field("signIn.password"), Qt::Key_Return);
    // Gives a request started by mistake the time to reach the cloud; without it the empty list
    // would prove nothing.
    spinRounds();
    EXPECT_TRUE(cloud.requests().empty());

    enterMode(QStringLiteral("register"));
    // Setting the text does not move the focus, so the start of the walk is set by hand.
    field("signIn.email")->setFocus();
    type("signIn.email", QStringLiteral("a@b.c"));
    QTest::keyClick(field("signIn.email"), Qt::Key_Return);
    EXPECT_TRUE(field("signIn.password")->hasFocus());
    // Filled in ahead of its turn, so the form could be submitted and the next Return has the
    // chance to do so wrongly.
    type("signIn.code", QStringLiteral("123"));
    QTest::keyClick(field("signIn.password"), Qt::Key_Return); // everything filled: still only to the code
    EXPECT_TRUE(field("signIn.code")->hasFocus());
    spinRounds();
    EXPECT_TRUE(cloud.requestsTo(QStringLiteral("identity/email/verify-and-register")).empty());
    QTest::keyClick(field("signIn.code"), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return cloud.requestsTo(QStringLiteral("identity/email/verify-and-register")).size() == 1; }));

    // Login with everything filled: Return in the password field signs in.
    service.addAccount("a@b.c", "pw", alice);
    // The register attempt must be over first: while the model loads the form is disabled and the
    // click on the mode button would be lost. The e-mail and password stay through the change of
    // mode, so the login form is already complete.
    spinUntil([&] { return !model->isLoading(); });
    click("signIn.mode");
    QTest::keyClick(field("signIn.password"), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return model->isSignedIn(); }));
}

TEST_F(LoginViewTest, LoadingDisablesTheFormButNotTheLegalLinks) {
    service.addAccount("a@b.c", "pw", alice);
    // Keeps the reply back so that the loading state lasts while the page is examined.
    service.holdNext(QStringLiteral("identity/login/email"));
    type("signIn.email", QStringLiteral("a@b.c"));
    type("signIn.password", QStringLiteral("pw"));
    click("signIn.submit");
    ASSERT_TRUE(spinUntil([&] { return model->isLoading(); }));
    // A widget passes when it or one of its ancestors is disabled, so it does not matter whether
    // the page turns off the controls one by one or their container.
    for (const char* name : {"signIn.apple", "signIn.google", "signIn.email", "signIn.password", "signIn.submit",
                             "signIn.mode", "signIn.forgot"})
        EXPECT_FALSE(find(name)->isEnabledTo(nullptr) && find(name)->isEnabled()) << name;
    EXPECT_TRUE(find("signIn.progress")->isVisible());
    // The progress indicator takes the place of the title while the model loads.
    EXPECT_TRUE(button("signIn.submit")->text().isEmpty());
    EXPECT_TRUE(button("signIn.privacy")->isEnabled());
    EXPECT_TRUE(button("signIn.terms")->isEnabled());
    // Released once the request has arrived, so there is a reply to let go.
    ASSERT_TRUE(spinUntil([&] { return cloud.requestsTo(QStringLiteral("identity/login/email")).size() == 1; }));
    cloud.releaseHeld();
    ASSERT_TRUE(spinUntil([&] { return model->isSignedIn() && !model->isLoading(); }));

    // An installing update disables the form; the main button keeps its title.
    view = std::make_unique<KivoLoginView>(*model, *updates);
    shell::StandInAppUpdates::State state;
    state.installing = true;
    state.phase = shell::AppUpdates::Phase::installing;
    updates->setState(state);
    EXPECT_FALSE(find("signIn.form")->isEnabled());
    EXPECT_EQ(button("signIn.submit")->text(), QStringLiteral("Sign in"));
    // This second page is never shown, so isVisible() would be false for all its parts. isHidden()
    // tells whether the part itself has been hidden.
    EXPECT_FALSE(find("signIn.updates")->isHidden()); // the update needs attention
}

TEST_F(LoginViewTest, ASkippedSendKeepsSendCode) {
    enterMode(QStringLiteral("register"));
    type("signIn.email", QStringLiteral("a@b.c"));
    // Makes the model turn down new work, so the click on the send button ends without a request.
    model->canBeginWork = [] { return false; };
    click("signIn.send");
    // A skipped send leaves no event to wait for, so the loop turns a fixed number of rounds
    // before the checks that nothing happened.
    spinRounds(20);
    EXPECT_FALSE(view->codeSent());
    EXPECT_EQ(button("signIn.send")->text(), QStringLiteral("Send code"));
    EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(LoginViewTest, AResetReturnsToLoginWithTheCodeCleared) {
    service.addAccount("ann@example.com", "old", alice);
    enterMode(QStringLiteral("reset"));
    type("signIn.email", QStringLiteral("ann@example.com"));
    click("signIn.send");
    ASSERT_TRUE(spinUntil([&] { return view->codeSent(); }));
    // Asking for the code must leave the key out altogether; contains() would be true for a null
    // value as well.
    EXPECT_FALSE(lastBody(QStringLiteral("identity/password/reset/request")).contains("new_password"));

    // A wrong code: the page stays as typed.
    type("signIn.password", QStringLiteral("fresh"));
    type("signIn.code", QStringLiteral("wrong"));
    click("signIn.submit");
    ASSERT_TRUE(spinUntil([&] { return model->error().has_value(); }));
    // The error can show before the loading ends. The next click on submit needs the form enabled
    // again.
    spinUntil([&] { return !model->isLoading(); });
    EXPECT_EQ(view->mode(), QStringLiteral("reset"));
    EXPECT_EQ(field("signIn.code")->text(), QStringLiteral("wrong"));
    model->setError(std::nullopt);

    type("signIn.code", QString::fromStdString(service.codeFor("ann@example.com")));
    click("signIn.submit");
    // The page goes back to login by itself once the reset succeeds; no button is pressed for it.
    ASSERT_TRUE(spinUntil([&] { return view->mode() == QLatin1String("login"); }));
    EXPECT_TRUE(field("signIn.code")->text().isEmpty());
    EXPECT_FALSE(view->codeSent());
    EXPECT_EQ(field("signIn.email")->text(), QStringLiteral("ann@example.com"));
    // The new password stays in the field, so together with the kept e-mail the login form can be
    // submitted at once.
    EXPECT_EQ(field("signIn.password")->text(), QStringLiteral("fresh"));
    EXPECT_TRUE(button("signIn.submit")->isEnabled());
    EXPECT_EQ(service.passwordOf("ann@example.com"), "fresh");
}

TEST_F(LoginViewTest, TheWordmarkFitsTheColumnWithAMargin) {
    const QWidget* column = find("signIn.column");
    const QWidget* wordmark = find("wordmark");
    const auto* name = find<QLabel>("wordmark.name");
    // Stops here if a part is missing, as the lines below dereference all three.
    ASSERT_TRUE(column && wordmark && name);
    // The wordmark may sit several levels below the column, so its corner is mapped into the
    // column's coordinates.
    const QRect placed(wordmark->mapTo(column, QPoint(0, 0)), wordmark->size());
    EXPECT_GE(placed.left(), 16);
    // QRect::right() is the last pixel inside, one less than left plus width. In a column 400 wide
    // that pixel may be at most 383, which leaves the 16 pixels 384 to 399 free.
    EXPECT_LE(placed.right(), column->width() - 1 - 16);
    // The whole name shows: nothing cut at the label's right edge.
    const QFontMetrics metrics(name->font());
    EXPECT_LE(metrics.horizontalAdvance(name->text()), name->width());
    // Keeps the name from fitting merely because its font became tiny. pixelSize() is -1 for a
    // font sized in points, so the size has to be set in pixels.
    EXPECT_GE(name->font().pixelSize(), 14);
}

TEST(GoogleMark, FitsAndCentresTheDesignSquare) {
    // The design square is 24 by 24. The smaller ratio, 20/24, gives the scale, so the mark is 20
    // wide and (40 - 20) / 2 = 10 is left on each side: 0 maps to 10 and 24 to 30.
    const QRectF wide(0, 0, 40, 20);
    const QTransform placement = GoogleLogoSegment::placement(wide);
    EXPECT_EQ(placement.map(QPointF(0, 0)), QPointF(10, 0));
    EXPECT_EQ(placement.map(QPointF(24, 24)), QPointF(30, 20));
    EXPECT_DOUBLE_EQ(placement.m11(), 20.0 / 24.0);
    for (auto kind : {GoogleLogoSegment::Kind::blue, GoogleLogoSegment::Kind::green, GoogleLogoSegment::Kind::yellow,
                      GoogleLogoSegment::Kind::red}) {
        // Every segment has to stay inside the centred square, not just inside the wide rectangle.
        // The tiny tolerance takes up floating-point rounding.
        const QRectF bounds = GoogleLogoSegment(kind).path(wide).boundingRect();
        EXPECT_GE(bounds.left(), 10 - 1e-9);
        EXPECT_LE(bounds.right(), 30 + 1e-9);
        EXPECT_GE(bounds.top(), -1e-9);
        EXPECT_LE(bounds.bottom(), 20 + 1e-9);
    }

    // Drawn large: the bar and the lower right arc blue, the bottom green, the left yellow, the top red,
    // the middle of the ring's left half empty and the opening at the upper right empty.
    QImage image(240, 240, QImage::Format_ARGB32);
    // A new QImage holds undefined pixels, and the empty places are checked by their alpha below.
    image.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the pixels are read.
        QPainter painter(&image);
        KivoGoogleMark::paint(painter, QRectF(0, 0, 240, 240));
    }
    // Takes design units: 240 pixels for 24 units is 10 pixels a unit, so (20.2, 7.5) reads pixel
    // (202, 75).
    const auto at = [&](double x, double y) { return image.pixelColor(qRound(x * 10), qRound(y * 10)); };
    // An exact match needs a pixel wholly covered by one segment, as a smoothed edge would give a
    // blended colour.
    EXPECT_EQ(at(18, 12), QColor(0x42, 0x85, 0xF4));   // bar
    EXPECT_EQ(at(19, 17), QColor(0x42, 0x85, 0xF4));   // lower right arc
    EXPECT_EQ(at(12, 20.4), QColor(0x34, 0xA8, 0x53)); // bottom
    EXPECT_EQ(at(3.6, 12), QColor(0xFB, 0xBC, 0x05));  // left
    EXPECT_EQ(at(12, 3.6), QColor(0xEA, 0x43, 0x35));  // top
    EXPECT_EQ(at(9, 12).alpha(), 0);                    // inside the ring
    EXPECT_EQ(at(20.2, 7.5).alpha(), 0);                // the opening
}

// The page takes the appearance in force: switched while shown, each of its forms looks as it does on a page
// made fresh in that appearance.
TEST_F(LoginViewTest, ASwitchWhileShownLooksLikeThePageMadeFreshInThatScheme) {
    // Each form with the buttons that lead to it from login, the mode a new page starts in.
    const std::vector<std::pair<const char*, std::vector<const char*>>> forms = {
        {"login", {}}, {"register", {"signIn.mode"}}, {"reset", {"signIn.forgot"}}};
    // Builds the page in the scheme in force at that moment; callers set the scheme first.
    auto make = [&](const std::vector<const char*>& presses) {
        view = std::make_unique<KivoLoginView>(*model, *updates);
        view->resize(900, 760);
        view->show();
        type("signIn.email", QStringLiteral("ann@example.com"));
        for (const char* press : presses)
            click(press);
    };
    // Lets pending events run before the grab, so that a restyle still in the queue is in the
    // picture. The conversion gives both images the same format without alpha for the comparison.
    auto picture = [&] {
        spinRounds();
        return view->grab().toImage().convertToFormat(QImage::Format_RGB32);
    };
    // A blinking caret would differ between two pictures: it stays on.
    const int flash = QApplication::cursorFlashTime();
    QApplication::setCursorFlashTime(0);
    for (const auto& [form, presses] : forms) {
        for (auto [from, to] : {std::pair{shell::ColorScheme::light, shell::ColorScheme::dark},
                                std::pair{shell::ColorScheme::dark, shell::ColorScheme::light}}) {
            SCOPED_TRACE(std::string(form) + (to == shell::ColorScheme::dark ? ", to dark" : ", to light"));
            shell::Theme::instance().setScheme(to);
            make(presses);
            const QImage fresh = picture();
            shell::Theme::instance().setScheme(from);
            // The page is drawn once in the old scheme before the switch, so whatever it prepared
            // for that drawing has to be renewed. The picture itself is not needed.
            make(presses);
            (void)picture();
            shell::Theme::instance().setScheme(to);
            EXPECT_EQ(picture(), fresh);
        }
    }
    // The caret time and the theme belong to the whole application and would carry over into later
    // tests.
    QApplication::setCursorFlashTime(flash);
    shell::Theme::instance().setScheme(shell::ColorScheme::light);
}

TEST_F(LoginViewTest, Screenshots) {
    // The macro has to be a string literal, as it is joined with other literals here and below.
    QDir().mkpath(QStringLiteral(KIVO_SCREENSHOT_DIR));
    const auto shoot = [&](const QString& name) {
        spinRounds();
        const QImage shot = view->grab().toImage();
        // Leaves the lambda alone; the loop goes on with the next picture.
        ASSERT_FALSE(shot.isNull());
        EXPECT_TRUE(shot.save(QStringLiteral(KIVO_SCREENSHOT_DIR "/") + name + QStringLiteral(".png")));
    };
    for (auto scheme : {shell::ColorScheme::light, shell::ColorScheme::dark}) {
        shell::Theme::instance().setScheme(scheme);
        const QString suffix = scheme == shell::ColorScheme::dark ? QStringLiteral("-dark") : QStringLiteral("-light");
        // Built after the scheme is set, so each round of three pictures shows a page made in its
        // own scheme.
        view = std::make_unique<KivoLoginView>(*model, *updates);
        view->resize(900, 760);
        view->show();
        type("signIn.email", QStringLiteral("ann@example.com"));
        shoot(QStringLiteral("sign-in-login") + suffix);
        click("signIn.mode");
        shoot(QStringLiteral("sign-in-register") + suffix);
        // Back to login, where the button for the reset form can be pressed.
        click("signIn.mode");
        click("signIn.forgot");
        shoot(QStringLiteral("sign-in-reset") + suffix);
    }
    shell::Theme::instance().setScheme(shell::ColorScheme::light);
}

TEST_F(LoginViewTest, ShownThePageStartsTheKeyboardInTheFirstEmptyFieldAndNamesEachField) {
    EXPECT_EQ(view->focusWidget(), field("signIn.email"));
    // Shown again with the e-mail known and no password, as after a sign-in that ended: the password.
    view->hide();
    // Both fields change while the page is hidden, so the choice of field has to be made when it
    // is shown and not once at construction.
    type("signIn.email", QStringLiteral("ada@example.com"));
    field("signIn.password")->clear();
    view->show();
    QApplication::setActiveWindow(view.get());
    spinRounds(2);
    EXPECT_EQ(view->focusWidget(), field("signIn.password"));
    // The code field is asked as well although its row is hidden in login mode: the name does not
    // depend on the mode.
    for (const auto& [name, spoken] : std::vector<std::pair<const char*, QString>>{
             {"signIn.email", "Email"}, {"signIn.password", "Password"}, {"signIn.code", "Verification code"}})
        EXPECT_EQ(QAccessible::queryAccessibleInterface(field(name))->text(QAccessible::Name), spoken) << name;
}

} // namespace
} // namespace kivo::account::testing
