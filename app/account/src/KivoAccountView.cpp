/*
 * Builds a scrolling column of rounded cards once, in the constructor, and afterwards changes only
 * what they show. State comes in through refreshBalance, which rewrites the labels from the model
 * whenever one of its change signals arrives; the refresh, sign-out and deletion clicks go out as
 * model coroutines that the page does not wait for. Showing the page starts a refresh task and
 * hiding it cancels that task. Colours follow the theme because the helpers connect to
 * schemeChanged and paint again. The devices sheet and the confirmations are window-modal, delete
 * themselves on closing, and clear the member that points at them from a destroyed handler.
 */
#include "app/account/KivoAccountView.h"

#include "AccountWidgets.h"

#include "AccountResources.h"

#include "app/account/KivoSpinner.h"
#include "app/account/KivoWebPages.h"
#include "app/ui/Accessibility.h"
#include "app/ui/Appearance.h"
#include "app/ui/DialogTitle.h"
#include "app/ui/KivoActionButton.h"
#include "app/shell/Services.h"
#include "app/ui/Theme.h"
#include "app/shell/UpdateStatusView.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QToolButton>
#include <QVBoxLayout>
#include <QShowEvent>

#include <functional>

namespace kivo::account {

namespace {

constexpr int maximumContentWidth = 680;
// The balance card's title until a loaded balance says the account is Pro.
const QString productName = QStringLiteral("Quorvia Video Translator");

using detail::pixelFont;

// Plain text is set explicitly because a QLabel otherwise guesses the format and would render text
// that looks like markup. An empty `name` leaves the object name unset.
QLabel* textLabel(const QString& text, int pixels, QFont::Weight weight, QWidget* parent, const QString& name = {}) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(pixelFont(label->font(), pixels, weight));
    if (!name.isEmpty())
        label->setObjectName(name);
    return label;
}

// Keeps a widget's text colour on a theme colour, or on a fixed one.
void tint(QWidget* widget, std::function<QColor()> color) {
    // Starts from the widget's present palette, so roles other than these three keep their
    // colours. Labels draw with WindowText and buttons with ButtonText, which lets one helper
    // serve both.
    auto paint = [widget, color] {
        QPalette palette = widget->palette();
        palette.setColor(QPalette::WindowText, color());
        palette.setColor(QPalette::ButtonText, color());
        palette.setColor(QPalette::Text, color());
        widget->setPalette(palette);
    };
    paint();
    // The widget is the connection's context, so the connection ends with it and the captured
    // pointer is not used after its deletion.
    QObject::connect(&shell::Theme::instance(), &shell::Theme::schemeChanged, widget, paint);
}

// The near-black ink of the accent-coloured balance card, about 23 of 255 in each channel. It is
// the same in every scheme, so the refresh icon and the spinner take it once and need no
// schemeChanged handler.
QColor cardInk() { return QColor::fromRgbF(0.09, 0.09, 0.09, 1.0); }

QColor faded(QColor color, qreal alpha) {
    color.setAlphaF(color.alphaF() * alpha);
    return color;
}

// A rounded rectangle filled with a theme colour behind its content.
class FilledCard : public QWidget {
public:
    FilledCard(std::function<QColor()> fill, qreal radius, QWidget* parent)
        : QWidget(parent), fill_(std::move(fill)), radius_(radius) {
        // A repaint is enough to follow the scheme, because paintEvent calls `fill_` anew each
        // time and no colour is stored. The overload has to be named since QWidget::update has
        // several.
        connect(&shell::Theme::instance(), &shell::Theme::schemeChanged, this, qOverload<>(&QWidget::update));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), radius_, radius_);
        painter.fillPath(shape, fill_());
    }

private:
    std::function<QColor()> fill_;
    qreal radius_;
};

// A divider line; with `bordered` it carries the border colour, else the platform's default look.
class Divider : public QWidget {
public:
    Divider(bool bordered, QWidget* parent) : QWidget(parent), bordered_(bordered) {
        setFixedHeight(1);
        connect(&shell::Theme::instance(), &shell::Theme::schemeChanged, this, qOverload<>(&QWidget::update));
    }
    bool bordered() const { return bordered_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // The unbordered line takes Mid from the widget's own palette, so it follows palette
        // changes rather than the theme's border colour.
        painter.fillRect(rect(), bordered_ ? shell::Theme::colors().border : palette().color(QPalette::Mid));
    }

private:
    bool bordered_;
};

QLabel* rowIcon(const QString& name, QWidget* parent) {
    auto* icon = new QLabel(parent);
    // The column is wider than the 16-pixel icon, so icons of different shapes stay centred and
    // the titles line up: with the row's spacing of 12, each title starts 22 + 12 = 34 pixels from
    // the row's left edge.
    icon->setFixedWidth(22);
    icon->setAlignment(Qt::AlignCenter);
    shell::hideFromAccessibility(icon); // the row's title says what it is
    // The colour is baked into the pixmap, so a scheme change needs a new pixmap and not just a
    // repaint. `name` is captured by value because the handler outlives this call.
    auto paint = [icon, name] {
        icon->setPixmap(shell::iconPixmap(name, 16, shell::Theme::colors().textSecondary, icon->devicePixelRatioF()));
    };
    paint();
    QObject::connect(&shell::Theme::instance(), &shell::Theme::schemeChanged, icon, paint);
    return icon;
}

// A navigation row: icon, title, flexible space and a chevron; the whole row takes clicks.
QPushButton* navigationRow(const QString& icon, const QString& title, const QString& name, QWidget* parent,
                           bool chevronShown = true) {
    // The button has no text of its own; its icon, title and chevron are child widgets in a
    // layout. That is why the accessible name is set by hand: a screen reader would otherwise find
    // an unnamed button.
    auto* row = new QPushButton(parent);
    row->setObjectName(name);
    row->setAccessibleName(title);
    row->setFlat(true);
    row->setCursor(Qt::PointingHandCursor);
    row->setMinimumHeight(46);
    // Its own sheet keeps the row flat; the focus ring, in the scheme's colour, is drawn into its padding.
    auto sheet = [row] {
        // The ring colour is written into the sheet as text, so the whole sheet is built again
        // when the scheme changes. The selectors name QPushButton, which keeps the border off the
        // labels inside the row.
        row->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; text-align: left; }"
                                          "QPushButton:focus { border: 2px solid %1; border-radius: 8px; }")
                               .arg(shell::Theme::colors().focusRing.name()));
    };
    sheet();
    QObject::connect(&shell::Theme::instance(), &shell::Theme::schemeChanged, row, sheet);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(rowIcon(icon, row));
    auto* text = textLabel(title, 13, QFont::Normal, row);
    // Lets presses on the title reach the button underneath, so the text is not a dead spot in the
    // row.
    text->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(text);
    layout->addStretch(1);
    // Returning here leaves the row complete: the stretch already added keeps the icon and title
    // at the left edge, with or without a chevron.
    if (!chevronShown)
        return row;
    auto* chevron = new QLabel(row);
    shell::hideFromAccessibility(chevron);
    auto paint = [chevron] {
        chevron->setPixmap(
            shell::iconPixmap(QStringLiteral("chevron-forward"), 10, shell::Theme::colors().textTertiary, chevron->devicePixelRatioF()));
    };
    paint();
    QObject::connect(&shell::Theme::instance(), &shell::Theme::schemeChanged, chevron, paint);
    layout->addWidget(chevron);
    return row;
}


QPushButton* webLink(const QString& text, const QString& name, const char* path, QWidget* parent) {
    auto* link = detail::plainTextButton(text, name, 11, parent);
    // The address is worked out once, when the page is built. When the web host is refused the
    // link stays visible but disabled and has no click handler; otherwise the handler keeps its
    // own copy of the address.
    const auto url = KivoWebPages::page(path);
    link->setEnabled(url.has_value());
    if (url)
        QObject::connect(link, &QAbstractButton::clicked, link, [target = *url] { QDesktopServices::openUrl(target); });
    return link;
}

} // namespace

// The label, spinner and combo box members have no initialisers in the class, so they must all be
// assigned here before the closing refreshBalance call, which writes to most of them. The
// connections to the model are also made only after the widgets exist.
KivoAccountView::KivoAccountView(UserViewModel& account, shell::AppUpdates& updates, Parts parts, QWidget* parent)
    : QScrollArea(parent), account_(account), updates_(updates), parts_(std::move(parts)) {
    // Comes before the widgets, since resources in a static library cannot be found until they are
    // registered. Calling it again for another page does nothing, as the registration is held in a
    // function-local static.
    registerAccountResources();
    setObjectName(QStringLiteral("page.account"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::NoFocus); // the page's rows take the focus, not the frame around them

    auto* canvas = new QWidget(this);
    canvas->setObjectName(QStringLiteral("account.canvas"));
    canvas->setAutoFillBackground(true);
    canvas->setBackgroundRole(QPalette::Window);
    auto* centre = new QHBoxLayout(canvas);
    centre->setContentsMargins(0, 0, 0, 0);
    auto* content = new QWidget(canvas);
    content->setObjectName(QStringLiteral("account.content"));
    content->setMaximumWidth(maximumContentWidth);
    centre->addStretch(1);
    // The stretches 1 : 100 : 1 give the content nearly the full width until it reaches its
    // maximum, then share the rest equally. A canvas 600 wide leaves about 588 for the content;
    // one 1200 wide stops it at 680 with 260 on each side. The column's margins of 28 then leave
    // the cards at most 680 - 56 = 624.
    centre->addWidget(content, 100);
    centre->addStretch(1);
    setWidget(canvas);

    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(28, 28, 28, 28);
    stack->setSpacing(24);
    stack->addWidget(textLabel(tr("Account"), 24, QFont::DemiBold, content, QStringLiteral("account.title")));

    // Balance card.
    auto* balanceCard = new FilledCard([] { return shell::Theme::colors().accent; }, 22, content);
    balanceCard->setObjectName(QStringLiteral("account.balanceCard"));
    auto* balanceColumn = new QVBoxLayout(balanceCard);
    balanceColumn->setContentsMargins(22, 22, 22, 22);
    balanceColumn->setSpacing(12);
    auto* header = new QHBoxLayout;
    title_ = textLabel(productName, 15, QFont::DemiBold, balanceCard, QStringLiteral("account.balance.title"));
    header->addWidget(title_);
    header->addStretch(1);
    auto* refresh = new QToolButton(balanceCard);
    refresh->setObjectName(QStringLiteral("account.refresh"));
    refresh->setToolTip(tr("Refresh"));
    refresh->setAccessibleName(tr("Refresh"));
    refresh->setAutoRaise(true);
    refresh->setCursor(Qt::PointingHandCursor);
    refresh->setIcon(QIcon(shell::iconPixmap(QStringLiteral("refresh"), 13, cardInk(), devicePixelRatioF())));
    header->addWidget(refresh);
    balanceColumn->addLayout(header);
    balance_ = textLabel(QString(), 34, QFont::DemiBold, balanceCard, QStringLiteral("account.balance"));
    QFont figures = balance_->font();
    // The hint only matters when the label's font family is not available and Qt has to choose a
    // substitute.
    figures.setStyleHint(QFont::SansSerif);
    balance_->setFont(figures);
    balanceColumn->addWidget(balance_);
    caption_ = textLabel(tr("Available translation time"), 12, QFont::Normal, balanceCard,
                         QStringLiteral("account.balance.caption"));
    balanceColumn->addWidget(caption_);
    // Shares the column with the balance and its caption; refreshBalance shows either the spinner
    // or those two, never both.
    progress_ = new KivoSpinner(16, balanceCard);
    progress_->setObjectName(QStringLiteral("account.balance.progress"));
    progress_->setColor(cardInk());
    balanceColumn->addWidget(progress_);
    expiry_ = textLabel(QString(), 12, QFont::Normal, balanceCard, QStringLiteral("account.expiry"));
    balanceColumn->addWidget(expiry_);
    for (QLabel* label : {title_, balance_})
        tint(label, [] { return cardInk(); });
    for (QLabel* label : {caption_, expiry_})
        tint(label, [] { return faded(cardInk(), 0.75); });
    stack->addWidget(balanceCard);

    // Preferences card.
    auto* preferences = new FilledCard([] { return shell::Theme::colors().surface; }, 18, content);
    preferences->setObjectName(QStringLiteral("account.preferences"));
    auto* preferenceColumn = new QVBoxLayout(preferences);
    preferenceColumn->setContentsMargins(16, 4, 16, 4);
    preferenceColumn->setSpacing(0);
    auto* appearanceRow = new QWidget(preferences);
    appearanceRow->setMinimumHeight(46);
    auto* appearanceLayout = new QHBoxLayout(appearanceRow);
    appearanceLayout->setContentsMargins(0, 0, 0, 0);
    appearanceLayout->setSpacing(12);
    appearanceLayout->addWidget(rowIcon(QStringLiteral("appearance"), appearanceRow));
    auto* appearanceLabel = textLabel(tr("Appearance"), 13, QFont::Normal, appearanceRow);
    appearanceLayout->addWidget(appearanceLabel);
    appearanceLayout->addStretch(1);
    appearance_ = new QComboBox(appearanceRow);
    appearanceLabel->setBuddy(appearance_); // a screen reader ties the row's label to its value
    appearance_->setObjectName(QStringLiteral("account.appearance"));
    appearance_->setAccessibleName(tr("Appearance"));
    appearance_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // The second argument is the value that is stored and compared, so the visible text can be
    // translated without affecting the setting.
    appearance_->addItem(tr("System"), QStringLiteral("system"));
    appearance_->addItem(tr("Light"), QStringLiteral("light"));
    appearance_->addItem(tr("Dark"), QStringLiteral("dark"));
    // Without an appearance object the page reads the same key that the combo box handler below
    // writes, so the choice is still there when the page is built again.
    const QString stored = parts_.appearance ? parts_.appearance->setting()
                                             : QSettings().value(QStringLiteral("kivo.appearance"), QStringLiteral("system")).toString();
    appearance_->setCurrentIndex(appearance_->findData(stored)); // an unknown value marks no entry
    appearanceLayout->addWidget(appearance_);
    preferenceColumn->addWidget(appearanceRow);
    preferenceColumn->addWidget(new Divider(true, preferences));
    auto* feedback = navigationRow(QStringLiteral("bubble-left"), tr("Feedback"), QStringLiteral("account.feedback"),
                                   preferences);
    feedback->setEnabled(static_cast<bool>(parts_.openFeedback));
    preferenceColumn->addWidget(feedback);
    preferenceColumn->addWidget(new Divider(true, preferences));
    auto* invite = navigationRow(QStringLiteral("share"), tr("Invite friends"), QStringLiteral("account.invite"),
                                 preferences);
    // As with the web links, a refused host leaves the row visible but disabled. The menu and its
    // actions are then not created at all, so the address is dereferenced only where it exists.
    const auto productPage = KivoWebPages::page(KivoWebPages::product);
    invite->setEnabled(productPage.has_value());
    if (productPage) {
        auto* menu = new QMenu(invite);
        menu->setObjectName(QStringLiteral("account.invite.menu"));
        QAction* copy = menu->addAction(tr("Copy link"));
        copy->setObjectName(QStringLiteral("account.invite.copy"));
        connect(copy, &QAction::triggered, this, [url = *productPage] {
            QGuiApplication::clipboard()->setText(url.toString());
        });
        QAction* open = menu->addAction(tr("Open in browser"));
        open->setObjectName(QStringLiteral("account.invite.open"));
        connect(open, &QAction::triggered, this, [url = *productPage] { QDesktopServices::openUrl(url); });
        // Opens the menu at the row's lower left corner: the point (0, height) in the row's
        // coordinates, so 46 pixels below the top of a row at its minimum height. popup returns at
        // once, unlike exec, which would run a nested event loop.
        connect(invite, &QAbstractButton::clicked, this,
                [invite, menu] { menu->popup(invite->mapToGlobal(QPoint(0, invite->height()))); });
    }
    preferenceColumn->addWidget(invite);
    stack->addWidget(preferences);

    // Account card.
    auto* accountCard = new FilledCard([] { return shell::Theme::colors().surface; }, 18, content);
    accountCard->setObjectName(QStringLiteral("account.accountCard"));
    auto* accountColumn = new QVBoxLayout(accountCard);
    accountColumn->setContentsMargins(16, 4, 16, 4);
    accountColumn->setSpacing(0);
    auto* devices = navigationRow(QStringLiteral("laptop-phone"), tr("Signed-in devices"), QStringLiteral("account.devices"),
                                  accountCard);
    accountColumn->addWidget(devices);
    accountColumn->addWidget(new Divider(false, accountCard));
    // Built as the rows above it, so its icon and title line up with theirs; no chevron, since it opens in place.
    auto* disclosure = navigationRow(QStringLiteral("person-circle"), tr("Account management"),
                                     QStringLiteral("account.management"), accountCard, false);
    // Makes the row a toggle: each click flips its checked state, and the toggled signal carries
    // that state straight to the visibility of the block below.
    disclosure->setCheckable(true);
    accountColumn->addWidget(disclosure);
    auto* management = new QWidget(accountCard);
    management->setObjectName(QStringLiteral("account.management.content"));
    auto* managementColumn = new QVBoxLayout(management);
    managementColumn->setContentsMargins(0, 12, 0, 12);
    managementColumn->setSpacing(14);
    auto* idRow = new QHBoxLayout;
    userID_ = new QLabel(management);
    userID_->setObjectName(QStringLiteral("account.userID"));
    userID_->setTextFormat(Qt::PlainText);
    // Lets the user select part of the id with the mouse, besides copying all of it with the
    // button.
    userID_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(11);
    userID_->setFont(mono);
    tint(userID_, [] { return shell::Theme::colors().textSecondary; });
    idRow->addWidget(userID_);
    idRow->addStretch(1);
    auto* copy = detail::plainTextButton(tr("Copy"), QStringLiteral("account.copy"), 11, management);
    idRow->addWidget(copy);
    managementColumn->addLayout(idRow);
    auto* actionRow = new QHBoxLayout;
    auto* signOut = new shell::KivoActionButton(tr("Sign out"), false, 36, management);
    signOut->setObjectName(QStringLiteral("account.signOut"));
    actionRow->addWidget(signOut);
    actionRow->addStretch(1);
    auto* remove = detail::plainTextButton(tr("Delete account"), QStringLiteral("account.delete"), 13, management);
    // A fixed red, so the deletion action looks the same in every scheme; tint is still needed to
    // put it into the button's palette.
    tint(remove, [] { return QColor(0xE5, 0x39, 0x35); });
    actionRow->addWidget(remove);
    managementColumn->addLayout(actionRow);
    // Has to match the unchecked state the row starts in. If the block began visible, the first
    // click would check the row and change nothing on screen.
    management->setVisible(false);
    accountColumn->addWidget(management);
    connect(disclosure, &QAbstractButton::toggled, management, &QWidget::setVisible);
    stack->addWidget(accountCard);

    // Update card.
    auto* updateCard = new FilledCard([] { return shell::Theme::colors().surface; }, 18, content);
    updateCard->setObjectName(QStringLiteral("account.updates"));
    auto* updateColumn = new QVBoxLayout(updateCard);
    updateColumn->setContentsMargins(18, 18, 18, 18);
    updateColumn->setSpacing(14);
    updateColumn->addWidget(textLabel(tr("App updates"), 14, QFont::DemiBold, updateCard));
    updateColumn->addWidget(new shell::UpdateStatusView(updates_, false, updateCard));
    stack->addWidget(updateCard);

    // About line.
    auto* about = new QHBoxLayout;
    // The version is read once, so the application must have set it before this page is built.
    auto* name = textLabel(tr("Quorvia Video Translator") + QLatin1Char(' ') + QCoreApplication::applicationVersion(), 11,
                           QFont::Normal, content, QStringLiteral("account.about"));
    about->addWidget(name);
    about->addStretch(1);
    about->addWidget(webLink(tr("Privacy Policy"), QStringLiteral("account.privacy"), KivoWebPages::privacyPolicy, content));
    about->addWidget(textLabel(QStringLiteral("\u00B7"), 11, QFont::Normal, content));
    about->addWidget(webLink(tr("Terms of Use"), QStringLiteral("account.terms"), KivoWebPages::termsOfUse, content));
    // Goes through the layout's items rather than a list of names, so a widget added to this line
    // gets the same colour. The stretch is an item without a widget, and the null check skips it.
    for (int i = 0; i < about->count(); ++i)
        if (QWidget* widget = about->itemAt(i)->widget())
            tint(widget, [] { return shell::Theme::colors().textTertiary; });
    stack->addLayout(about);
    stack->addStretch(1);

    // A QCoro task starts running when it is called and goes on after its handle is dropped, so
    // the result can be discarded. The button uses refreshAsked, which reports a failed balance; a
    // visit to the page uses the silent refresh.
    connect(refresh, &QAbstractButton::clicked, this, [this] { (void)account_.refreshAsked(); });
    // activated is emitted only for a choice made by the user, unlike currentIndexChanged, so
    // marking an entry from code does not write the setting back.
    connect(appearance_, &QComboBox::activated, this, [this](int index) {
        const QString value = appearance_->itemData(index).toString();
        if (parts_.appearance)
            parts_.appearance->setSetting(value);
        else
            QSettings().setValue(QStringLiteral("kivo.appearance"), value);
    });
    connect(feedback, &QAbstractButton::clicked, this, [this] {
        if (parts_.openFeedback)
            parts_.openFeedback(window());
    });
    connect(devices, &QAbstractButton::clicked, this, &KivoAccountView::openDevices);
    connect(copy, &QAbstractButton::clicked, this, &KivoAccountView::copyUserID);
    connect(signOut, &QAbstractButton::clicked, this, &KivoAccountView::confirmSignOut);
    connect(remove, &QAbstractButton::clicked, this, &KivoAccountView::confirmDeletion);
    // All three signals lead to the same full rewrite, which makes their order unimportant:
    // whichever comes last leaves the labels on the model's current state.
    connect(&account_, &UserViewModel::benefitsChanged, this, &KivoAccountView::refreshBalance);
    connect(&account_, &UserViewModel::membershipChanged, this, &KivoAccountView::refreshBalance);
    connect(&account_, &UserViewModel::userChanged, this, &KivoAccountView::refreshBalance);
    refreshBalance();
}

// The dialogs' destroyed handlers write members: they must run while the view is still whole, not when the
// widget base deletes its children.
KivoAccountView::~KivoAccountView() {
    // Either pointer may be null, which delete ignores. While a dialog is being deleted its
    // destroyed handler sets the member back to null.
    delete devicesSheet_;
    delete confirmation_;
}

// Reads everything again from the model and keeps nothing, so it can be called at any time and any
// number of times. A missing balance counts as still loading: the title falls back to the product
// name and the spinner replaces the figures. The membership end is handled separately, since it
// arrives on its own and may be absent while the balance is known.
void KivoAccountView::refreshBalance() {
    const auto& benefits = account_.benefits();
    title_->setText(benefits && benefits->isPro ? tr("Pro") : productName);
    balance_->setVisible(benefits.has_value());
    caption_->setVisible(benefits.has_value());
    progress_->setVisible(!benefits.has_value());
    if (benefits)
        balance_->setText(shell::formatDuration(benefits->availableMs));
    const auto& expiration = account_.membershipExpiration();
    expiry_->setVisible(expiration.has_value());
    if (expiration) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(expiration->time_since_epoch()).count();
        // The day is the one in the user's time zone: an end at 02:00 UTC shows as the previous
        // day in a zone five hours behind. The locale supplies the month's name, while the order
        // of the parts is fixed by the pattern.
        const QDate date = QDateTime::fromSecsSinceEpoch(seconds).toLocalTime().date();
        expiry_->setText(tr("Valid until ") + QLocale().toString(date, QStringLiteral("MMM d, yyyy")));
    }
    // Signed out there is no id, and the label is emptied so that the last user's id does not stay
    // on the page.
    userID_->setText(account_.userID().value_or(QString()));
}

void KivoAccountView::showEvent(QShowEvent* event) {
    QScrollArea::showEvent(event);
    // The window coming back (un-minimised, another desktop) is not a new visit of the page, and a page
    // shown again while its figures are on their way asks once.
    if (event->spontaneous() || (!pageTask_.isFinished() && !pageTask_.isCancelled()))
        return;
    // The task is given the model and not the view, so the refresh itself touches no member of the
    // page; its results come back through the model's signals.
    UserViewModel* account = &account_;
    pageTask_ = async::TaskHandle<>::start([account]() -> QCoro::Task<void> { co_await account->refresh(); });
}

void KivoAccountView::hideEvent(QHideEvent* event) {
    QScrollArea::hideEvent(event);
    // Also what lets the next visit load again: showEvent skips a task that is still running, but
    // not one that was cancelled.
    pageTask_.cancel();
}

// Builds a new sheet for each opening, so the devices screen starts fresh and nothing from an
// earlier visit is kept.
void KivoAccountView::openDevices() {
    auto* sheet = new QDialog(window());
    sheet->setObjectName(QStringLiteral("account.devicesSheet"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setWindowTitle(tr("Signed-in devices"));
    sheet->setFixedSize(600, 500);
    auto* column = new QVBoxLayout(sheet);
    auto* bar = new QHBoxLayout;
    bar->addStretch(1);
    auto* done = new QPushButton(tr("Done"), sheet);
    done->setObjectName(QStringLiteral("account.devicesSheet.done"));
    bar->addWidget(done);
    column->addLayout(bar);
    // The stretch of 1 gives the screen all the height left under the bar. Without a factory the
    // sheet holds only the Done button.
    if (parts_.devicesScreen)
        column->addWidget(parts_.devicesScreen(sheet), 1);
    // Accepting closes the dialog, and with WA_DeleteOnClose set that also deletes it, together
    // with the screen inside.
    connect(done, &QPushButton::clicked, sheet, &QDialog::accept);
    devicesSheet_ = sheet;
    QPointer<KivoAccountView> self(this);
    // Deletion after closing is deferred to the event loop, so a new sheet may already be stored
    // when the old one goes. The comparison keeps the old one from clearing the newer pointer.
    // `sheet` is only compared as an address here and must not be dereferenced, because its
    // QDialog part is already destroyed.
    connect(sheet, &QObject::destroyed, this, [this, sheet] {
        if (devicesSheet_ == sheet)
            devicesSheet_ = nullptr;
    });
    // open shows the sheet and returns at once, so the page goes on handling the model's signals
    // while the sheet is up.
    sheet->open();
}

void KivoAccountView::confirmSignOut() {
    auto* dialog = new QMessageBox(window());
    dialog->setObjectName(QStringLiteral("account.signOutDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setTextFormat(Qt::PlainText);
    dialog->setText(tr("Sign out?"));
    QPushButton* confirm = dialog->addButton(tr("Sign out"), QMessageBox::DestructiveRole);
    confirm->setObjectName(QStringLiteral("account.signOutDialog.confirm"));
    // As the only button with the reject role, Cancel is also what Escape triggers.
    QPushButton* cancel = dialog->addButton(tr("Cancel"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("account.signOutDialog.cancel"));
    // Return on the freshly opened dialog therefore cancels, and signing out takes a deliberate
    // choice.
    dialog->setDefaultButton(cancel);
    UserViewModel* account = &account_;
    // The receiver is the model and the lambda holds only the model, so nothing in the sign-out
    // depends on this page still existing. Any other way of closing the dialog leaves the session
    // alone.
    connect(confirm, &QAbstractButton::clicked, &account_, [account] { (void)account->signOut(); });
    shell::fitWindowTitle(*dialog);
    confirmation_ = dialog;
    // The same guard as for the devices sheet. It matters here because sign-out and deletion share
    // `confirmation_`, so the dialog that goes may not be the one stored.
    connect(dialog, &QObject::destroyed, this, [this, dialog] {
        if (confirmation_ == dialog)
            confirmation_ = nullptr;
    });
    dialog->open();
}

// Follows the steps of confirmSignOut, with a warning icon and a text that spells out the
// consequences. Nothing is sent until the destructive button is clicked.
void KivoAccountView::confirmDeletion() {
    auto* dialog = new QMessageBox(window());
    dialog->setObjectName(QStringLiteral("account.deleteDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setIcon(QMessageBox::Warning);
    dialog->setTextFormat(Qt::PlainText);
    dialog->setText(tr("Delete your Quorvia account?"));
    dialog->setInformativeText(tr("Your account and its data will be permanently deleted. This affects your shared "
                                  "Quorvia account. Active App Store subscriptions must be cancelled separately."));
    QPushButton* confirm = dialog->addButton(tr("Delete account"), QMessageBox::DestructiveRole);
    confirm->setObjectName(QStringLiteral("account.deleteDialog.confirm"));
    QPushButton* cancel = dialog->addButton(tr("Cancel"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("account.deleteDialog.cancel"));
    dialog->setDefaultButton(cancel);
    UserViewModel* account = &account_;
    // Copied out of the page's parts, so the deletion keeps its own removal function and does not
    // reach back into a view that may be gone by then.
    AccountRemoval removal = parts_.removeAccount;
    // The model outlives the page: the deletion goes on after the page has gone.
    connect(confirm, &QAbstractButton::clicked, &account_, [account, removal] { (void)account->deleteAccount(removal); });
    confirmation_ = dialog;
    connect(dialog, &QObject::destroyed, this, [this, dialog] {
        if (confirmation_ == dialog)
            confirmation_ = nullptr;
    });
    dialog->open();
}

// Takes the id from the model rather than from the label, so a selection or a change in how the
// label shows it does not matter. Signed out, the clipboard gets an empty text and loses what it
// held before.
void KivoAccountView::copyUserID() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(account_.userID().value_or(QString()));
}

} // namespace kivo::account
