/*
 * Draws the device list from a shared DevicesController and turns clicks into calls on it. Each
 * changed() signal runs rebuild(), which throws the rows away, makes them anew from the
 * controller's state and then brings the confirmation dialog in line with the pending choice.
 * Signing out therefore takes two steps: a row's button sets the pending session, which opens the
 * dialog, and the dialog's confirming button calls revokePending(). Showing the view starts the
 * controller's appear() sequence, and hiding it cancels that sequence.
 */
#include "app/shell/DevicesView.h"

#include "app/api/KivoFailure.h"
#include "app/ui/CardFrame.h"
#include "app/ui/DialogTitle.h"
#include "app/ui/KivoActionButton.h"
#include "app/ui/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

namespace kivo::shell {

namespace {

QLabel* textLabel(const QString& text, int pixels, QFont::Weight weight, bool secondary, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Device and program names are data, so any markup in them is shown as typed instead of being
    // interpreted.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPixelSize(pixels);
    font.setWeight(weight);
    label->setFont(font);
    if (secondary) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, Theme::colors().textSecondary);
        label->setPalette(palette);
    }
    return label;
}

// The date has a fixed day-month-year order with the locale's month name, while the time follows
// the locale's short format. With an English 24-hour locale, 14:05 local time on 3 March 2024
// becomes "3 Mar 2024, 14:05".
QString signInTime(const QDateTime& time) {
    const QLocale locale;
    const QDateTime local = time.toLocalTime();
    QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
    timeFormat.remove(QStringLiteral(":ss")); // hours and minutes are enough here
    return locale.toString(local.date(), QStringLiteral("d MMM yyyy")) + QStringLiteral(", ") +
           locale.toString(local.time(), timeFormat);
}

} // namespace

// Builds the lasting frame once: title, scroll area, card and confirmation dialog. Afterwards only
// the contents of rows_ are replaced.
DevicesView::DevicesView(std::shared_ptr<DevicesController> controller, QWidget* parent)
    : QWidget(parent), controller_(std::move(controller)) {
    setObjectName(QStringLiteral("devices"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(28, 28, 28, 28);
    outer->setSpacing(20);
    auto* title = textLabel(tr("Signed-in devices"), 24, QFont::DemiBold, false, this);
    title->setObjectName(QStringLiteral("devices.title"));
    outer->addWidget(title);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setFocusPolicy(Qt::NoFocus); // the rows' buttons take the focus, not the frame around them
    // Created without a parent, like the canvas below: the canvas layout adopts the card and the
    // scroll area adopts the canvas, and each is deleted with its new parent.
    auto* card = new CardFrame;
    auto* cardColumn = new QVBoxLayout(card);
    cardColumn->setContentsMargins(16, 8, 16, 8);
    auto* rowsHolder = new QWidget(card);
    rows_ = new QVBoxLayout(rowsHolder);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(0);
    cardColumn->addWidget(rowsHolder);
    auto* canvas = new QWidget;
    auto* canvasColumn = new QVBoxLayout(canvas);
    canvasColumn->setContentsMargins(0, 0, 0, 0);
    canvasColumn->addWidget(card);
    // The stretch takes the spare height, so a short list keeps its card at the top instead of
    // being pulled apart.
    canvasColumn->addStretch(1);
    scroll->setWidget(canvas);
    outer->addWidget(scroll, 1);

    auto* reload = new QShortcut(QKeySequence(Qt::Key_F5), this);
    std::shared_ptr<DevicesController> shared = controller_;
    // The task is not awaited; its progress and outcome come back through changed(). The slot's
    // own shared pointer keeps the controller alive as long as the connection exists.
    connect(reload, &QShortcut::activated, this, [shared] { (void)shared->load(true); });

    confirm_ = new QMessageBox(this);
    confirm_->setObjectName(QStringLiteral("devices.confirm"));
    confirm_->setIcon(QMessageBox::Question);
    // No title: the window manager adds the program's name to any (the box is made wide enough for it).
    confirm_->setText(tr("Sign out this device?"));
    confirm_->setTextFormat(Qt::PlainText);
    auto* signOut = confirm_->addButton(tr("Sign Out"), QMessageBox::DestructiveRole);
    signOut->setObjectName(QStringLiteral("devices.confirm.signOut"));
    auto* cancel = confirm_->addButton(tr("Cancel"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("devices.confirm.cancel"));
    // Pressing Escape or closing the window counts as Cancel, so neither can sign a device out.
    confirm_->setEscapeButton(cancel);
    confirm_->setWindowModality(Qt::WindowModal);
    // However the dialog closes, the request is cleared; only the confirming button signs out.
    connect(confirm_, &QMessageBox::buttonClicked, this, [shared, signOut](QAbstractButton* clicked) {
        if (clicked == signOut)
            (void)shared->revokePending();
    });
    connect(confirm_, &QDialog::finished, this, [shared] {
        // setPending() always emits, so the test spares a rebuild when the choice has already been
        // used up.
        if (shared->pending())
            shared->setPending(std::nullopt);
    });

    connect(controller_.get(), &DevicesController::changed, this, &DevicesView::rebuild);
    // The rows take their secondary text, badge and icons from the scheme they were made in.
    connect(&Theme::instance(), &Theme::schemeChanged, this, &DevicesView::rebuild);
    // Shows whatever the controller holds already, before the first show event starts a load.
    rebuild();
}

DevicesView::~DevicesView() = default;

void DevicesView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The task gets its own share of the controller, so the controller outlives the view if the
    // view is destroyed while the sequence is still running.
    std::shared_ptr<DevicesController> controller = controller_;
    // Cancelled when the screen goes away.
    appearance_ = async::TaskHandle<>::start(
        [controller](base::CancellationToken token) { return controller->appear(token); });
}

void DevicesView::hideEvent(QHideEvent* event) {
    // Stops only the sequence begun by showEvent(). Loads started by F5 or by the buttons do not
    // carry its token and run on.
    appearance_.cancel();
    QWidget::hideEvent(event);
}

// Brings the dialog in line with the pending choice in both directions. If the two already agree
// nothing happens, so repeated changed() signals neither reopen the dialog nor disturb one that is
// open.
void DevicesView::confirmPending() {
    if (controller_->pending() && !confirm_->isVisible()) {
        // Named, so that signing out another device never reads as signing out this one.
        confirm_->setInformativeText(
            tr("%1 will be signed out of your account.").arg(controller_->title(*controller_->pending())));
        fitWindowTitle(*confirm_);
        // open() returns at once instead of waiting for the answer, so the rebuild() that led here
        // can finish. The answer arrives through the connections made in the constructor.
        confirm_->open();
    }
    else if (!controller_->pending() && confirm_->isVisible())
        confirm_->hide();
}

// Runs on every changed() and scheme change and starts from nothing each time, so no widget made
// here may be kept in a member or expected to survive the next signal.
void DevicesView::rebuild() {
    while (rows_->count() > 0) {
        QLayoutItem* item = rows_->takeAt(0);
        if (QWidget* widget = item->widget()) {
            // Later, and out of the tree at once: this may run inside a click on that very row.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        // takeAt() hands the layout item to the caller, and deleting the item does not delete its
        // widget; hence the separate deleteLater() above.
        delete item;
    }
    const bool busy = controller_->busy();
    std::shared_ptr<DevicesController> shared = controller_;

    // The message is itself the retry button. It stands above the rows, not in their place, so
    // sessions that are still held stay listed after a failure.
    if (controller_->failure()) {
        // Too many requests: asking again at once would only be refused again, and the text says so.
        auto* retry = new QPushButton(controller_->rateLimited() ? api::KivoFailure("rate_limited").userMessage()
                                                                  : tr("Connection failed, please try again later"));
        retry->setObjectName(QStringLiteral("devices.failure"));
        retry->setFlat(true);
        retry->setEnabled(!busy);
        connect(retry, &QPushButton::clicked, this, [shared] { (void)shared->load(true); });
        rows_->addWidget(retry);
    }

    for (const auto& session : controller_->sessions()) {
        const QString uuid = QString::fromStdString(session.sessionUuid.toString());
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("sessions.row.") + uuid);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 8, 0, 8);
        line->setSpacing(16);
        auto* column = new QVBoxLayout;
        column->setSpacing(7);
        auto* title = textLabel(controller_->title(session), 13, QFont::Medium, false, row);
        title->setObjectName(QStringLiteral("sessions.title"));
        column->addWidget(title);
        auto* subtitle = textLabel(controller_->subtitle(session), 12, QFont::Normal, true, row);
        subtitle->setObjectName(QStringLiteral("sessions.subtitle"));
        column->addWidget(subtitle);
        // The sign-in time is optional; without it the whole line is left out instead of showing
        // an empty value.
        if (session.authTime) {
            auto* signedIn = new QHBoxLayout;
            signedIn->setSpacing(6);
            signedIn->addWidget(textLabel(tr("Signed in"), 11, QFont::Normal, true, row));
            auto* time = textLabel(signInTime(*session.authTime), 11, QFont::Normal, true, row);
            time->setObjectName(QStringLiteral("sessions.signedIn"));
            time->setWordWrap(false);
            signedIn->addWidget(time);
            signedIn->addStretch(1);
            column->addLayout(signedIn);
        }
        if (session.isCurrent) {
            auto* badge = textLabel(tr("This device"), 11, QFont::Medium, false, row);
            badge->setObjectName(QStringLiteral("sessions.current"));
            badge->setWordWrap(false);
            badge->setContentsMargins(8, 3, 8, 3);
            // A label normally leaves its background unpainted; without this the Window colour set
            // below would not show.
            badge->setAutoFillBackground(true);
            QPalette palette = badge->palette();
            palette.setColor(QPalette::Window, Theme::colors().track);
            badge->setPalette(palette);
            column->addWidget(badge, 0, Qt::AlignLeft);
        }
        // The text column takes all the spare width, which keeps the sign-out button at the right
        // edge.
        line->addLayout(column, 1);
        // The current session gets a badge but no sign-out button, so this list offers no way to
        // choose the device in use.
        if (!session.isCurrent) {
            auto* revoke = new QToolButton(row);
            revoke->setObjectName(QStringLiteral("sessions.revoke.") + uuid);
            revoke->setAccessibleName(tr("Sign Out"));
            revoke->setToolTip(tr("Sign Out"));
            revoke->setAutoRaise(true);
            revoke->setFixedSize(44, 44);
            revoke->setIconSize(QSize(18, 18));
            // Rendered for the view's present pixel ratio, so that the icon stays sharp on a
            // scaled display.
            revoke->setIcon(QIcon(iconPixmap(QStringLiteral("sign-out"), 18, Theme::colors().textSecondary,
                                             devicePixelRatioF())));
            revoke->setEnabled(!busy);
            // Copied because the click comes long after this loop has ended, when the controller's
            // list may have been replaced.
            const auto chosen = session;
            // Only marks the session. The changed() it causes rebuilds the rows while this click
            // is still being handled, and then opens the dialog.
            connect(revoke, &QToolButton::clicked, this, [shared, chosen] { shared->setPending(chosen); });
            line->addWidget(revoke, 0, Qt::AlignTop);
        }
        // Disabling a row disables its children as well, so no sign-out can be chosen while a
        // request runs.
        row->setEnabled(!busy);
        rows_->addWidget(row);
    }

    if (controller_->more()) {
        auto* more = new KivoActionButton(tr("Load more"), false, 32);
        more->setObjectName(QStringLiteral("devices.loadMore"));
        more->setEnabled(!busy);
        // Passing false continues from the stored cursor and appends, whereas the failure button
        // and F5 pass true and start over from the first page.
        connect(more, &QAbstractButton::clicked, this, [shared] { (void)shared->load(false); });
        rows_->addWidget(more, 0, Qt::AlignHCenter);
    }
    if (busy) {
        auto* progress = new QProgressBar;
        progress->setObjectName(QStringLiteral("devices.busy"));
        progress->setAccessibleName(tr("Loading"));
        // An equal minimum and maximum turn the bar into a moving busy indicator, as the amount of
        // work is not known.
        progress->setRange(0, 0);
        progress->setTextVisible(false);
        progress->setMaximumHeight(6);
        rows_->addWidget(progress);
    }
    // Every state change ends here, so setting or clearing the pending session is enough to open
    // or close the dialog.
    confirmPending();
}

} // namespace kivo::shell
