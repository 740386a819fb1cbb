/*
 * Draws one subtitle task as a rounded card: title and options menu, progress bar, caption,
 * failure text and retry buttons. A new status goes through setStatus() to rebuild(), which
 * derives texts and visibility from SubtitleTaskStatus and then announces the change. Progress
 * takes a shorter path: the shared progress state signals a change and showProgress() moves the
 * bar alone. Clicks leave through the two callbacks given at construction; the card never changes
 * its own status in response.
 */
#include "app/jobs/SubtitleTaskProgressView.h"

#include "app/jobs/TaskProgressBar.h"
#include "app/ui/Accessibility.h"
#include "app/ui/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace kivo::jobs {

namespace {

// Used for both sides of the square options button and as the least height of the two retry
// buttons.
constexpr int minimumControlHeight = 44;

// Plain text keeps markup in a failure message from being interpreted, and word wrap lets a long
// one grow downwards. The font is scaled from the label's own, so 10 pt becomes 8.5 pt.
QLabel* secondaryLabel(QWidget* parent, const QString& name) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    shell::tintText(label, [](const shell::ThemeColors& colours) { return colours.textSecondary; });
    return label;
}

} // namespace

// Creates the widgets once and ends with rebuild(), which needs all of them to exist. A null
// progress and empty callbacks are accepted, as each use tests for them first.
SubtitleTaskProgressView::SubtitleTaskProgressView(SubtitleTaskStatus status,
                                                   std::shared_ptr<async::ViewState<double>> progress,
                                                   std::function<void()> cancel, std::function<void()> retry,
                                                   QWidget* parent)
    : QWidget(parent), status_(std::move(status)), progress_(std::move(progress)), cancel_(std::move(cancel)),
      retry_(std::move(retry)) {
    setObjectName(QStringLiteral("subtitles.task.progress"));
    // paintEvent() fills the rounded shape itself, so a style sheet background is not wanted here.
    setAttribute(Qt::WA_StyledBackground, false);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(16);

    auto* header = new QHBoxLayout();
    title_ = new QLabel(this);
    title_->setObjectName(QStringLiteral("subtitles.task.title"));
    title_->setTextFormat(Qt::PlainText);
    QFont headline = title_->font();
    headline.setBold(true);
    title_->setFont(headline);
    header->addWidget(title_);
    header->addStretch(1);
    options_ = new QToolButton(this);
    options_->setObjectName(QStringLiteral("subtitles.task.options"));
    options_->setText(QStringLiteral("\u2026"));
    options_->setAccessibleName(tr("Task options"));
    options_->setFixedSize(minimumControlHeight, minimumControlHeight);
    options_->setPopupMode(QToolButton::InstantPopup);
    options_->setAutoRaise(true);
    // Parented to the button because setMenu() does not take ownership.
    auto* menu = new QMenu(options_);
    QAction* cancelAction = menu->addAction(tr("Cancel task"));
    cancelAction->setObjectName(QStringLiteral("subtitles.task.cancel"));
    connect(cancelAction, &QAction::triggered, this, [this] {
        if (cancel_)
            cancel_();
    });
    options_->setMenu(menu);
    header->addWidget(options_);
    column->addLayout(header);

    bar_ = new TaskProgressBar(std::nullopt, this);
    column->addWidget(bar_);
    caption_ = secondaryLabel(this, QStringLiteral("subtitles.task.caption"));
    column->addWidget(caption_);
    failure_ = secondaryLabel(this, QStringLiteral("subtitles.task.failure"));
    column->addWidget(failure_);

    // Runs the same callback as the menu entry. A status made by SubtitleTaskStatus::from() has
    // canCancel false in "cancel_failed", which hides the menu, so this button is then the way to
    // ask again.
    retryCancelButton_ = new QPushButton(tr("Retry cancellation"), this);
    retryCancelButton_->setObjectName(QStringLiteral("subtitles.task.retry_cancellation"));
    retryCancelButton_->setMinimumHeight(minimumControlHeight);
    connect(retryCancelButton_, &QPushButton::clicked, this, [this] {
        if (cancel_)
            cancel_();
    });
    // Created without text: rebuild() sets it, as the wording depends on the phase.
    retryButton_ = new QPushButton(this);
    retryButton_->setObjectName(QStringLiteral("subtitles.task.retry"));
    retryButton_->setMinimumHeight(minimumControlHeight);
    connect(retryButton_, &QPushButton::clicked, this, [this] {
        if (retry_)
            retry_();
    });
    auto* actions = new QHBoxLayout();
    actions->addWidget(retryCancelButton_);
    actions->addWidget(retryButton_);
    actions->addStretch(1);
    column->addLayout(actions);

    if (progress_)
        connect(progress_.get(), &async::ViewStateSignals::changed, this, [this] { showProgress(); });
    // Colours are read at each paint, so a repaint is enough to follow a new scheme. The empty
    // qOverload picks the update() that takes no arguments.
    connect(&shell::Theme::instance(), &shell::Theme::schemeChanged, this, qOverload<>(&QWidget::update));
    rebuild();
}

SubtitleTaskProgressView::~SubtitleTaskProgressView() = default;

// An equal status stops here, so a repeated update neither touches the widgets nor makes a screen
// reader repeat the phase.
void SubtitleTaskProgressView::setStatus(SubtitleTaskStatus status) {
    if (status == status_)
        return;
    status_ = std::move(status);
    rebuild();
}

void SubtitleTaskProgressView::rebuild() {
    const std::string& phase = status_.phase;
    title_->setText(SubtitleTaskStatus::title(phase));
    options_->setVisible(status_.canCancel);
    bar_->setVisible(SubtitleTaskStatus::showsProgress(phase));
    showProgress();
    const QString caption = SubtitleTaskStatus::caption(phase);
    caption_->setText(caption);
    caption_->setVisible(!caption.isEmpty());
    failure_->setText(status_.failure ? QString::fromStdString(*status_.failure) : QString());
    failure_->setVisible(status_.failure.has_value());
    // A failed cancellation outranks an ordinary retry. With a retryable job in "cancel_failed",
    // canRetry is true, yet only "Retry cancellation" is shown, so the two buttons never appear
    // together.
    const bool cancelFailed = phase == "cancel_failed";
    retryCancelButton_->setVisible(cancelFailed);
    retryButton_->setVisible(!cancelFailed && status_.canRetry);
    retryButton_->setText(SubtitleTaskStatus::retryTitle(phase));
    // The eye sees the card change; a screen reader hears the new phase, and the failure when there is one.
    shell::announce(status_.failure ? failure_ : title_, status_.failure ? failure_->text() : title_->text());
}

// Called by rebuild() and by each progress signal, and it reads isDeterminate every time: a signal
// arriving in a phase without a known amount leaves the bar without a value. A determinate status
// with no progress object shows 0.
void SubtitleTaskProgressView::showProgress() {
    if (status_.isDeterminate)
        bar_->setValue(progress_ ? progress_->value() : 0.0);
    else
        bar_->setValue(std::nullopt);
}

void SubtitleTaskProgressView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 14, 14);
    painter.fillPath(shape, shell::Theme::colors().surface);
}

} // namespace kivo::jobs
