/*
 * Shows the state of the app's updates and offers the actions that fit it. The constructor builds
 * the widgets once; refresh() then sets their text, visibility and enabled state from AppUpdates,
 * at the start and after each change of the updates or the colour scheme. Clicks go straight to
 * AppUpdates, and the view keeps no update state of its own.
 */
#include "app/shell/UpdateStatusView.h"

#include "app/ui/KivoActionButton.h"
#include "app/shell/Services.h"
#include "app/ui/Theme.h"

#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

namespace kivo::shell {

// The view works on the caller's AppUpdates object, which must outlive it. The compact form gets
// no check button and no checkbox, so refresh() tests both pointers before use.
UpdateStatusView::UpdateStatusView(AppUpdates& updates, bool compact, QWidget* parent)
    : QWidget(parent), updates_(updates), compact_(compact) {
    setObjectName(compact ? QStringLiteral("updateStatus.compact") : QStringLiteral("updateStatus.full"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("updateStatus.status"));
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    QFont callout = status_->font();
    callout.setPixelSize(12);
    status_->setFont(callout);
    layout->addWidget(status_);

    progress_ = new QProgressBar(this);
    progress_->setObjectName(QStringLiteral("updateStatus.progress"));
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    progress_->setMaximumHeight(6);
    layout->addWidget(progress_);

    action_ = new KivoActionButton(QString(), false, 32, this);
    action_->setObjectName(QStringLiteral("updateStatus.action"));
    connect(action_, &QAbstractButton::clicked, this, [this] { updates_.install(); });
    layout->addWidget(action_, 0, Qt::AlignLeft);

    if (!compact) {
        check_ = new KivoActionButton(tr("Check for Updates…"), false, 32, this);
        check_->setObjectName(QStringLiteral("updateStatus.check"));
        connect(check_, &QAbstractButton::clicked, this, [this] { updates_.checkForUpdates(); });
        layout->addWidget(check_, 0, Qt::AlignLeft);
    }

    cancel_ = new KivoActionButton(tr("Cancel"), false, 32, this);
    cancel_->setObjectName(QStringLiteral("updateStatus.cancel"));
    connect(cancel_, &QAbstractButton::clicked, this, [this] { updates_.cancel(); });
    layout->addWidget(cancel_, 0, Qt::AlignLeft);

    if (!compact) {
        automatic_ = new QCheckBox(tr("Automatically check for updates"), this);
        automatic_->setObjectName(QStringLiteral("updateStatus.automatic"));
        // Passes on only a value that differs from the stored one, so a toggle that matches the
        // setting causes no second write.
        connect(automatic_, &QCheckBox::toggled, this, [this](bool on) {
            if (on != updates_.automaticallyChecks())
                updates_.setAutomaticChecks(on);
        });
        layout->addWidget(automatic_);
    }

    connect(&updates_, &AppUpdates::changed, this, &UpdateStatusView::refresh);
    connect(&Theme::instance(), &Theme::schemeChanged, this, &UpdateStatusView::refresh);
    refresh();
}

void UpdateStatusView::refresh() {
    const QString status = updates_.status();
    status_->setText(status);
    status_->setVisible(!status.isEmpty());
    // A colour set on the label itself no longer follows the application palette, so it is set
    // again on each refresh, which a scheme change also triggers.
    QPalette palette = status_->palette();
    palette.setColor(QPalette::WindowText, Theme::colors().textSecondary);
    status_->setPalette(palette);

    const auto progress = updates_.progress();
    progress_->setVisible(progress.has_value());
    // Maps the fraction to the bar's 0 to 1000 range: 0.256 gives 256, and 1.3 is held at 1000.
    // With no progress value the bar is hidden and keeps its last position.
    if (progress)
        progress_->setValue(qRound(qBound(0.0, *progress, 1.0) * 1000));

    const bool attention = updates_.needsAttention();
    action_->setVisible(attention);
    if (attention) {
        // The title is plain text, so an "&" in it is doubled to keep it from becoming a shortcut
        // mark.
        action_->setText(escapeMnemonic(updates_.actionTitle()));
        action_->setEnabled(updates_.canInstall());
        action_->updateGeometry();
    }
    if (check_) {
        // The action button takes the place of the check button, so the two are not shown
        // together.
        check_->setVisible(!attention);
        check_->setEnabled(updates_.canCheck() && !updates_.isActive());
    }
    cancel_->setVisible(updates_.canCancel());
    if (automatic_) {
        // setChecked() emits toggled when the value changes; blocking it keeps a refresh from
        // acting like a click by the user.
        const QSignalBlocker blocker(automatic_);
        automatic_->setChecked(updates_.automaticallyChecks());
    }

    // The compact form takes no room at all while it has nothing to show.
    if (compact_)
        setVisible(!status.isEmpty() || progress.has_value() || attention || updates_.canCancel());
}

} // namespace kivo::shell
