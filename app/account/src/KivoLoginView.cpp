/*
 * Builds the sign-in page and moves it between three modes, "login", "register" and "reset", held
 * as a string in mode_. The constructor creates the whole widget tree once; after that refresh()
 * derives visibility, texts and enabled state from mode_, codeSent_, the field texts, the account
 * and the updater. Changes to the fields, the account's loading state and the updater lead back to
 * refresh(). Submitting, sending a code and the provider buttons each start a coroutine on the
 * account. A coroutine that touches the view after waiting first checks that the view still
 * exists.
 */
#include "app/account/KivoLoginView.h"

#include "AccountWidgets.h"

#include "AccountResources.h"

#include "app/account/KivoGoogleMark.h"
#include "app/account/KivoSpinner.h"
#include "app/account/KivoWebPages.h"
#include "app/account/UserViewModel.h"
#include "app/ui/KivoActionButton.h"
#include "app/ui/KivoWordmark.h"
#include "app/shell/Services.h"
#include "app/ui/Theme.h"
#include "app/shell/UpdateStatusView.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace kivo::account {

namespace {

// Also the width of the update status at the foot of the page. The wordmark gets 340 - 2 * 16 =
// 308 pixels of it.
constexpr int columnWidth = 340;
// The least room left between the wordmark and either edge of the column.
constexpr int wordmarkMargin = 16;
// The floor for shrinking the name: at 14 pixels it stays as it is, even if the wordmark is still
// too wide.
constexpr int smallestNamePixels = 14;

using detail::pixelFont;

// Sets both roles because labels draw their text with WindowText and buttons with ButtonText. The
// colour is copied into the palette, so it has to be set again for each new scheme. The widget is
// the context of the connection, which therefore ends with it, and the captured pointer is not
// used after its destruction.
void paintSecondary(QWidget* widget) {
    auto paint = [widget] {
        QPalette palette = widget->palette();
        palette.setColor(QPalette::WindowText, shell::Theme::colors().textSecondary);
        palette.setColor(QPalette::ButtonText, shell::Theme::colors().textSecondary);
        widget->setPalette(palette);
    };
    paint();
    QObject::connect(&shell::Theme::instance(), &shell::Theme::schemeChanged, widget, paint);
}

// A plain text button in the secondary colour (mode row, legal links).
QPushButton* textButton(const QString& text, const QString& name, int pixels, QWidget* parent) {
    auto* button = detail::plainTextButton(text, name, pixels, parent);
    paintSecondary(button);
    return button;
}

// A hairline filled with the border colour.
class Hairline : public QWidget {
public:
    explicit Hairline(QWidget* parent) : QWidget(parent) {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // The colour is read at paint time, so a repaint is enough here. qOverload<> picks the
        // update() without arguments.
        connect(&shell::Theme::instance(), &shell::Theme::schemeChanged, this, qOverload<>(&QWidget::update));
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), shell::Theme::colors().border); }
};

// The Google button: the action look with the four-colour mark in the glyph's place.
class GoogleButton : public shell::KivoActionButton {
public:
    GoogleButton(const QString& text, QWidget* parent) : KivoActionButton(text, false, 44, parent) {
        setIconName(QStringLiteral("blank"));
    }

protected:
    // The base class paints the button first, then the mark goes on top of it with a painter of
    // its own.
    void paintEvent(QPaintEvent* event) override {
        KivoActionButton::paintEvent(event);
        const QFontMetrics metrics(font());
        const int glyph = 14;
        // The content is the text, a 14 pixel glyph slot and a 6 pixel gap, centred but never
        // starting left of 16. With a button 340 wide and a text of 140, content is 160 and x is
        // 90. The mark is 17 wide, so it starts 1.5 further left, at 88.5, and shares its centre,
        // 97, with the slot.
        const int content = metrics.horizontalAdvance(text()) + glyph + 6;
        const int x = qMax(16, (width() - content) / 2);
        QPainter painter(this);
        KivoGoogleMark::paint(painter, QRectF(x - 1.5, (height() - 17) / 2.0, 17, 17));
    }
};

// The platform's semibold face can run much wider than the design's, and translations longer: the name
// steps down from its regular size until the wordmark keeps its margin in the column, on one line.
void fitWordmark(QWidget* wordmark, int available) {
    // The label is looked up by object name; without one the wordmark keeps its size.
    auto* name = wordmark->findChild<QLabel*>(QStringLiteral("wordmark.name"));
    if (!name)
        return;
    QFont font = name->font();
    // Each round measures the whole wordmark again with the smaller font. A font sized in points
    // reports a pixel size of -1, so the loop leaves it alone.
    while (wordmark->sizeHint().width() > available && font.pixelSize() > smallestNamePixels) {
        font.setPixelSize(font.pixelSize() - 1);
        name->setFont(font);
    }
}

} // namespace

KivoAuthField::KivoAuthField(const QString& placeholder, QWidget* parent) : QLineEdit(parent) {
    setPlaceholderText(placeholder);
    // The native frame is off because paintEvent draws the rounded box; the side margins keep the
    // text clear of its corners.
    setFrame(false);
    setFixedHeight(44);
    setTextMargins(14, 0, 14, 0);
    setFont(pixelFont(font(), 14));
    // Turns off the macOS focus ring, since paintEvent draws one that follows the rounded shape.
    setAttribute(Qt::WA_MacShowFocusRect, false);
    connect(&shell::Theme::instance(), &shell::Theme::schemeChanged, this, qOverload<>(&QWidget::update));
}

// Draws the box, border and focus ring, then lets QLineEdit draw text and cursor over them. The
// inner scope ends the first painter before the base class opens its own on the same widget.
void KivoAuthField::paintEvent(QPaintEvent* event) {
    const shell::ThemeColors& colors = shell::Theme::colors();
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        // The half pixel inset puts the one pixel border on pixel centres, so it fills whole
        // pixels and is not cut off at the widget's edge.
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
        painter.fillPath(shape, colors.surface);
        painter.setPen(QPen(colors.border, 1));
        painter.drawPath(shape);
        if (hasFocus())
            shell::paintFocusRing(painter, QRectF(rect()), 12);
    }
    // The text itself over a transparent base.
    QPalette palette = this->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    // Setting a palette asks for another repaint, so it is set only when it differs; otherwise
    // every paint would cause the next.
    if (this->palette() != palette)
        setPalette(palette);
    QLineEdit::paintEvent(event);
}

// The ring depends on hasFocus(), so gaining or losing focus has to repaint the whole field, not
// just the cursor.
void KivoAuthField::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    update();
}

void KivoAuthField::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    update();
}

// The account and the updater are held by reference and must outlive the view.
KivoLoginView::KivoLoginView(UserViewModel& account, shell::AppUpdates& updates, QWidget* parent)
    : QWidget(parent), account_(account), updates_(updates) {
    registerAccountResources();
    setObjectName(QStringLiteral("page.signIn"));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);

    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    // This stretch and the equal one below the column centre it in the height left over by the
    // update status; the fixed 32 pixels remain when the window is low.
    page->addStretch(1);
    page->addSpacing(32);

    auto* column = new QWidget(this);
    column->setObjectName(QStringLiteral("signIn.column"));
    column->setFixedWidth(columnWidth);
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(28);
    auto* wordmark = new shell::KivoWordmark(false, column);
    fitWordmark(wordmark, columnWidth - 2 * wordmarkMargin);
    // Polished again for a new scheme, the name gets back the font it was made with: fitted again.
    connect(&shell::Theme::instance(), &shell::Theme::schemeChanged, wordmark,
            [wordmark] { fitWordmark(wordmark, columnWidth - 2 * wordmarkMargin); });
    columnLayout->addWidget(wordmark, 0, Qt::AlignHCenter);

    form_ = new QWidget(column);
    form_->setObjectName(QStringLiteral("signIn.form"));
    auto* form = new QVBoxLayout(form_);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(12);

    // Apple, Google and the divider share one parent so that refresh() can hide them together in
    // "reset" mode.
    providers_ = new QWidget(form_);
    providers_->setObjectName(QStringLiteral("signIn.providers"));
    auto* providerColumn = new QVBoxLayout(providers_);
    providerColumn->setContentsMargins(0, 0, 0, 0);
    providerColumn->setSpacing(10);
    auto* apple = new shell::KivoActionButton(tr("Continue with Apple"), false, 44, providers_);
    apple->setObjectName(QStringLiteral("signIn.apple"));
    apple->setIconName(QStringLiteral("apple-logo"));
    apple->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    providerColumn->addWidget(apple);
    auto* google = new GoogleButton(tr("Continue with Google"), providers_);
    google->setObjectName(QStringLiteral("signIn.google"));
    google->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    providerColumn->addWidget(google);
    auto* divider = new QWidget(providers_);
    divider->setObjectName(QStringLiteral("signIn.divider"));
    auto* dividerRow = new QHBoxLayout(divider);
    dividerRow->setContentsMargins(0, 6, 0, 6);
    dividerRow->setSpacing(12);
    dividerRow->addWidget(new Hairline(divider), 1, Qt::AlignVCenter);
    auto* orText = new QLabel(tr("or"), divider);
    orText->setFont(pixelFont(orText->font(), 12));
    paintSecondary(orText);
    dividerRow->addWidget(orText);
    dividerRow->addWidget(new Hairline(divider), 1, Qt::AlignVCenter);
    providerColumn->addWidget(divider);
    form->addWidget(providers_);

    email_ = new KivoAuthField(tr("Email"), form_);
    email_->setObjectName(QStringLiteral("signIn.email"));
    // Hints only guide input methods such as on-screen keyboards; they do not check what is typed.
    email_->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    email_->setAccessibleName(tr("Email"));
    form->addWidget(email_);
    password_ = new KivoAuthField(tr("Password"), form_);
    password_->setObjectName(QStringLiteral("signIn.password"));
    password_->setEchoMode(QLineEdit::Password);
    form->addWidget(password_);

    codeRow_ = new QWidget(form_);
    codeRow_->setObjectName(QStringLiteral("signIn.codeRow"));
    auto* codeLayout = new QHBoxLayout(codeRow_);
    codeLayout->setContentsMargins(0, 0, 0, 0);
    codeLayout->setSpacing(10);
    code_ = new KivoAuthField(tr("Verification code"), codeRow_);
    code_->setObjectName(QStringLiteral("signIn.code"));
    code_->setInputMethodHints(Qt::ImhDigitsOnly);
    code_->setAccessibleName(tr("Verification code"));
    codeLayout->addWidget(code_, 1);
    send_ = new shell::KivoActionButton(tr("Send code"), false, 44, codeRow_);
    send_->setObjectName(QStringLiteral("signIn.send"));
    codeLayout->addWidget(send_);
    form->addWidget(codeRow_);

    form->addSpacing(2);
    submit_ = new shell::KivoActionButton(tr("Sign in"), true, 44, form_);
    submit_->setObjectName(QStringLiteral("signIn.submit"));
    submit_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The spinner lies on the button without a layout, so refresh() has to place it.
    spinner_ = new KivoSpinner(16, submit_);
    spinner_->setObjectName(QStringLiteral("signIn.progress"));
    spinner_->hide();
    form->addWidget(submit_);

    auto* modeRow = new QHBoxLayout;
    modeRow->setContentsMargins(0, 4, 0, 0);
    modeButton_ = textButton(tr("Create account"), QStringLiteral("signIn.mode"), 12, form_);
    modeRow->addWidget(modeButton_);
    modeRow->addStretch(1);
    forgot_ = textButton(tr("Forgot password?"), QStringLiteral("signIn.forgot"), 12, form_);
    modeRow->addWidget(forgot_);
    form->addLayout(modeRow);
    columnLayout->addWidget(form_);

    auto* legal = new QHBoxLayout;
    legal->setSpacing(10);
    legal->addStretch(1);
    // QT_TR_NOOP only marks the titles for translation; tr(title) in the loop looks them up.
    const std::pair<const char*, const char*> links[] = {
        {QT_TR_NOOP("Privacy Policy"), KivoWebPages::privacyPolicy},
        {QT_TR_NOOP("Terms of Use"), KivoWebPages::termsOfUse},
    };
    bool first = true;
    for (const auto& [title, path] : links) {
        if (!first) {
            auto* dot = new QLabel(QStringLiteral("\u00B7"), column);
            dot->setFont(pixelFont(dot->font(), 11));
            paintSecondary(dot);
            legal->addWidget(dot);
        }
        first = false;
        // Compares the pointers, not the characters, which works because the table entry was
        // filled from the same constant.
        auto* link = textButton(tr(title), QStringLiteral("signIn.") + (path == KivoWebPages::privacyPolicy
                                                                            ? QStringLiteral("privacy")
                                                                            : QStringLiteral("terms")),
                                11, column);
        const auto target = KivoWebPages::page(path);
        // A link without a page stays visible but disabled and gets no click handler. The address
        // is copied into the handler, as target ends with this round of the loop.
        link->setEnabled(target.has_value());
        if (target)
            connect(link, &QAbstractButton::clicked, link, [url = *target] { QDesktopServices::openUrl(url); });
        legal->addWidget(link);
    }
    legal->addStretch(1);
    columnLayout->addLayout(legal);

    auto* centre = new QHBoxLayout;
    centre->addStretch(1);
    centre->addWidget(column);
    centre->addStretch(1);
    page->addLayout(centre);
    page->addSpacing(32);
    page->addStretch(1);

    auto* status = new shell::UpdateStatusView(updates_, true, this);
    status->setFixedWidth(columnWidth);
    // The wrapper carries the bottom margin of 20, so hiding it frees that room as well.
    updateStatus_ = new QWidget(this);
    updateStatus_->setObjectName(QStringLiteral("signIn.updates"));
    auto* statusRow = new QHBoxLayout(updateStatus_);
    statusRow->setContentsMargins(0, 0, 0, 20);
    statusRow->addStretch(1);
    statusRow->addWidget(status);
    statusRow->addStretch(1);
    page->addWidget(updateStatus_);

    // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
    // handle.
    connect(apple, &QAbstractButton::clicked, this, [this] { (void)runProvider(QStringLiteral("apple")); });
    connect(google, &QAbstractButton::clicked, this, [this] { (void)runProvider(QStringLiteral("google")); });
    connect(send_, &QAbstractButton::clicked, this, &KivoLoginView::sendCode);
    connect(submit_, &QAbstractButton::clicked, this, &KivoLoginView::submit);
    // Leads from "login" to "register", and from either other mode back to "login".
    connect(modeButton_, &QAbstractButton::clicked, this,
            [this] { setMode(mode_ == QLatin1String("login") ? QStringLiteral("register") : QStringLiteral("login")); });
    connect(forgot_, &QAbstractButton::clicked, this, [this] { setMode(QStringLiteral("reset")); });
    connect(email_, &QLineEdit::returnPressed, this, [this] { password_->setFocus(); });
    connect(password_, &QLineEdit::returnPressed, this, &KivoLoginView::passwordReturn);
    connect(code_, &QLineEdit::returnPressed, this, &KivoLoginView::submit);
    for (QLineEdit* field : {static_cast<QLineEdit*>(email_), static_cast<QLineEdit*>(password_),
                             static_cast<QLineEdit*>(code_)})
        connect(field, &QLineEdit::textChanged, this, &KivoLoginView::refresh);
    connect(&account_, &shell::UserViewModel::loadingChanged, this, &KivoLoginView::refresh);
    // A password or code typed for one sign-in never waits in the form for the next person.
    connect(&account_, &shell::UserViewModel::userChanged, this, [this] {
        // Clearing a filled field emits textChanged, which runs refresh(), so the buttons follow
        // without a call here. The email stays.
        password_->clear();
        code_->clear();
    });
    connect(&updates_, &shell::AppUpdates::changed, this, &KivoLoginView::refresh);
    // Must come after all widgets exist, because refresh() uses them without null checks.
    refresh();
}

void KivoLoginView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // An empty email gets the focus; with an email but no password, the password gets it. When
    // both are filled, the focus stays where it is.
    QLineEdit* first = email_->text().trimmed().isEmpty() ? email_ : password_;
    if (password_->text().isEmpty() || first == email_)
        first->setFocus(Qt::OtherFocusReason);
}

bool KivoLoginView::canSubmit() const {
    // The email is judged trimmed, but the password as typed, since spaces may belong to it.
    // Outside "login" a code is needed too: "register" with an empty code gives false.
    return !email_->text().trimmed().isEmpty() && !password_->text().isEmpty() &&
           (mode_ == QLatin1String("login") || !code_->text().isEmpty()) && !account_.isLoading() &&
           !updates_.installing();
}

// Sets everything from the current state, so it can be called at any time and repeatedly. It
// changes no field's text, so it does not trigger itself through textChanged.
void KivoLoginView::refresh() {
    const bool login = mode_ == QLatin1String("login");
    const bool reset = mode_ == QLatin1String("reset");
    const bool loading = account_.isLoading();
    // Disabling the form disables everything inside it; a child enabled further down stays
    // unusable until the form is enabled again.
    form_->setEnabled(!loading && !updates_.installing());
    providers_->setVisible(!reset);
    password_->setPlaceholderText(reset ? tr("New password") : tr("Password"));
    password_->setAccessibleName(password_->placeholderText());
    codeRow_->setVisible(!login);
    send_->setText(codeSent_ ? tr("Resend code") : tr("Send code"));
    send_->setEnabled(!email_->text().trimmed().isEmpty());
    // The visible text makes way for the spinner while loading; the accessible name below keeps
    // saying what the button does.
    submit_->setText(loading ? QString() : login ? tr("Sign in") : reset ? tr("Reset password") : tr("Create account"));
    submit_->setAccessibleName(login ? tr("Sign in") : reset ? tr("Reset password") : tr("Create account"));
    submit_->setEnabled(canSubmit());
    spinner_->setVisible(loading);
    // Centred by hand: a spinner of 16 in a button of 340 by 44 goes to (162, 14). The
    // loadingChanged signal also leads here, so the position is worked out from the button's size
    // at that moment.
    spinner_->move((submit_->width() - spinner_->width()) / 2, (submit_->height() - spinner_->height()) / 2);
    modeButton_->setText(login ? tr("Create account") : tr("Sign in"));
    forgot_->setVisible(login);
    updateStatus_->setVisible(updates_.needsAttention());
}

void KivoLoginView::setMode(const QString& mode) {
    mode_ = mode;
    // A code sent in one mode does not count in another, so the button offers "Send code" again.
    // The typed texts are kept.
    codeSent_ = false;
    refresh();
}

void KivoLoginView::passwordReturn() {
    // In "login" mode the code row is hidden, so Return submits directly; otherwise the code is
    // still to be entered.
    if (mode_ == QLatin1String("login"))
        submit();
    else
        code_->setFocus();
}

void KivoLoginView::submit() {
    // Return in a field gets here without passing the button, so its disabled state alone would
    // not stop a submission.
    if (!canSubmit())
        return;
    (void)runSubmit(email_->text().trimmed(), password_->text(), code_->text(), mode_);
}

void KivoLoginView::sendCode() {
    // The code goes to the address the main action then uses: trimmed alike.
    const QString email = email_->text().trimmed();
    // The form is disabled while the account is loading or an update installs, so this check
    // covers both.
    if (email.isEmpty() || !form_->isEnabled())
        return;
    (void)runSend(email, mode_);
}

// The parameters are taken by value because the coroutine can outlive its caller; references could
// dangle after the first wait.
QCoro::Task<void> KivoLoginView::runSubmit(QString email, QString password, QString code, QString mode) {
    QPointer<KivoLoginView> self(this);
    if (mode != QLatin1String("reset")) {
        // Stays empty for "login", even if the hidden code field still holds text from another
        // mode.
        std::optional<QString> given;
        if (mode == QLatin1String("register"))
            given = code;
        co_await account_.signIn(email, password, given);
        co_return;
    }
    std::optional<QString> given = code;
    const OperationOutcome outcome = co_await account_.resetPassword(email, given, password);
    // The view is checked first, because account_ is reached through it. After a skipped or failed
    // reset, the mode and the fields stay as they are for another try.
    if (!self || outcome != OperationOutcome::ran || account_.error())
        co_return;
    // Back to "login" with the email and new password still filled in. The mode changes before the
    // code is cleared, as clearing can already run refresh().
    mode_ = QStringLiteral("login");
    codeSent_ = false;
    code_->clear();
    refresh();
}

QCoro::Task<void> KivoLoginView::runSend(QString email, QString mode) {
    QPointer<KivoLoginView> self(this);
    OperationOutcome outcome = OperationOutcome::skipped;
    if (mode == QLatin1String("reset")) {
        // Without a code, resetPassword is the request for one; runSubmit calls the same method
        // with the code and the new password.
        const std::optional<QString> none;
        outcome = co_await account_.resetPassword(email, none, QString());
    } else {
        outcome = co_await account_.sendRegistrationCode(email);
    }
    if (!self)
        co_return;
    // Only a send that actually ran and succeeded counts; a skipped one sent nothing.
    codeSent_ = outcome == OperationOutcome::ran && !account_.error();
    // Also needed after a failed send, which sets codeSent_ to false and turns "Resend code" back
    // into "Send code".
    refresh();
}

// Touches nothing of the view after the wait, so it needs no check that the view still exists.
QCoro::Task<void> KivoLoginView::runProvider(QString provider) { co_await account_.signIn(provider); }

} // namespace kivo::account
