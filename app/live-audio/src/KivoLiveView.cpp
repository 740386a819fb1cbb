/*
 * Builds the live translation page and keeps its widgets in step with LivePageModel. Clicks and
 * language choices go to the model; its changed signal and the cue list's cuesChanged signal come
 * back to refresh(), which derives the widget state again from the model. Cue text reaches the
 * list view through LiveCueModel and LiveCueDelegate, while followLastCue() scrolls to a new last
 * cue. Copying goes through the event filter, which serves both the shortcut and the context menu.
 */
#include "app/live-audio/KivoLiveView.h"

#include "app/jobs/VideoLanguageField.h"
#include "app/live-audio/LiveCueList.h"
#include "app/live-audio/LiveCueModel.h"
#include "app/live-audio/LiveIcons.h"
#include "app/live-audio/LivePageModel.h"
#include "app/ui/CardFrame.h"
#include "app/ui/KivoActionButton.h"
#include "app/ui/Theme.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QProgressBar>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace kivo::live_audio {

namespace {

// Plain text format keeps markup characters in a message, such as an error containing "<b>",
// visible as typed instead of being rendered.
QLabel* textLabel(const QString& name, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

KivoLiveView::KivoLiveView(LivePageModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    registerLiveResources();
    setObjectName(QStringLiteral("live.page"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(22);

    // Header
    auto* header = new QHBoxLayout;
    auto* title = textLabel(QStringLiteral("live.title"), this);
    title->setText(tr("Live stream translation"));
    QFont titleFont = title->font();
    titleFont.setPixelSize(24);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    header->addWidget(title);
    header->addStretch(1);
    floating_ = new shell::KivoActionButton(tr("Floating subtitles"), this);
    floating_->setObjectName(QStringLiteral("live.floating"));
    export_ = new shell::KivoActionButton(tr("Export subtitles"), this);
    export_->setObjectName(QStringLiteral("live.export"));
    export_->setIconName(QStringLiteral("live-export"));
    header->addWidget(floating_);
    header->addWidget(export_);
    column->addLayout(header);

    // Controls card
    auto* card = new shell::CardFrame(this);
    card->setObjectName(QStringLiteral("live.controls"));
    auto* controls = new QHBoxLayout(card);
    controls->setContentsMargins(16, 16, 16, 16);
    controls->setSpacing(16);
    auto* languages = new QHBoxLayout;
    languages->setSpacing(16);
    // The pickers get a getter and a setter instead of a value, so the chosen code lives in the
    // model and the page holds no second copy to keep in step.
    sourceField_ = jobs::makeSourceLanguagePicker(
        {[this] { return model_.source(); }, [this](const QString& code) { model_.setSource(code); }}, card);
    sourceField_->setObjectName(QStringLiteral("live.source"));
    targetField_ = jobs::makeLanguagePicker(
        {[this] { return model_.target(); }, [this](const QString& code) { model_.setTarget(code); }},
        /*allowsOriginalOnly=*/false, card);
    targetField_->setObjectName(QStringLiteral("live.target"));
    languages->addWidget(sourceField_);
    languages->addWidget(targetField_);
    controls->addLayout(languages);
    controls->addSpacing(4);
    controls->addStretch(1);
    spinner_ = new QProgressBar(card);
    spinner_->setObjectName(QStringLiteral("live.spinner"));
    // Equal minimum and maximum of 0 put the bar in Qt's busy mode, since connecting has no
    // measurable progress.
    spinner_->setRange(0, 0);
    spinner_->setTextVisible(false);
    spinner_->setFixedSize(48, 6);
    controls->addWidget(spinner_);
    session_ = new shell::KivoActionButton(tr("Start"), /*primary=*/true, 36, card);
    session_->setObjectName(QStringLiteral("live.session"));
    controls->addWidget(session_);
    column->addWidget(card);

    // Error line
    error_ = textLabel(QStringLiteral("live.error"), this);
    error_->setWordWrap(true);
    // Lets the user select an error message with the mouse, for example to quote it.
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(error_);

    // Cue list, or the placeholder while there is none
    content_ = new QStackedWidget(this);
    content_->setObjectName(QStringLiteral("live.content"));
    placeholder_ = new QWidget(content_);
    placeholder_->setObjectName(QStringLiteral("live.placeholder"));
    auto* placeholderColumn = new QVBoxLayout(placeholder_);
    placeholderColumn->setContentsMargins(0, 90, 0, 90);
    placeholderColumn->setSpacing(16);
    placeholderColumn->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    auto* waveform = new QLabel(placeholder_);
    waveform->setObjectName(QStringLiteral("live.placeholder.icon"));
    waveform->setAlignment(Qt::AlignCenter);
    placeholderText_ = textLabel(QStringLiteral("live.placeholder.text"), placeholder_);
    placeholderText_->setAlignment(Qt::AlignCenter);
    placeholderText_->setWordWrap(true);
    QFont hintFont = placeholderText_->font();
    hintFont.setPixelSize(13);
    placeholderText_->setFont(hintFont);
    placeholderNote_ = textLabel(QStringLiteral("live.placeholder.note"), placeholder_);
    placeholderNote_->setText(tr("This app only processes captured system audio data"));
    placeholderNote_->setAlignment(Qt::AlignCenter);
    QFont noteFont = placeholderNote_->font();
    noteFont.setPixelSize(11);
    placeholderNote_->setFont(noteFont);
    placeholderColumn->addWidget(waveform, 0, Qt::AlignHCenter);
    placeholderColumn->addWidget(placeholderText_);
    placeholderColumn->addWidget(placeholderNote_);
    placeholderColumn->addStretch(1);

    list_ = new QListView(content_);
    list_->setObjectName(QStringLiteral("live.cues"));
    list_->setFrameShape(QFrame::NoFrame);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Cue blocks can be several lines tall; scrolling by item would jump a whole block at a time.
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setWordWrap(true); // re-measures the blocks when the width changes
    // With this policy a right click arrives as a QContextMenuEvent, which eventFilter() relies on
    // to open the menu.
    list_->setContextMenuPolicy(Qt::DefaultContextMenu);
    list_->viewport()->setAutoFillBackground(false);
    list_->setAutoFillBackground(false);
    list_->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    cueModel_ = new LiveCueModel(model_.cues(), this);
    delegate_ = new LiveCueDelegate(list_->viewport(), this);
    list_->setModel(cueModel_);
    list_->setItemDelegate(delegate_);
    // Both objects are watched because mouse events reach a scroll area through its viewport,
    // while key presses go to the list that has the focus.
    list_->installEventFilter(this);
    list_->viewport()->installEventFilter(this);

    content_->addWidget(placeholder_);
    content_->addWidget(list_);
    column->addWidget(content_, 1);

    // The colours are baked into the pixmap and the style sheets, so a scheme change does not
    // reach them by itself. This runs once now for the first colours and again on schemeChanged.
    const auto repaintIcons = [this, waveform] {
        const shell::ThemeColors& colors = shell::Theme::colors();
        waveform->setPixmap(shell::iconPixmap(QStringLiteral("live-waveform"), 40, colors.textTertiary, devicePixelRatioF()));
        error_->setStyleSheet(QStringLiteral("color: %1;").arg(colors.error.name(QColor::HexArgb)));
        placeholderText_->setStyleSheet(QStringLiteral("color: %1;").arg(colors.textSecondary.name(QColor::HexArgb)));
        // Small text: the tertiary tone (for chevrons) is too faint to read on the canvas.
        placeholderNote_->setStyleSheet(QStringLiteral("color: %1;").arg(colors.textSecondary.name(QColor::HexArgb)));
    };
    repaintIcons();
    connect(&shell::Theme::instance(), &shell::Theme::schemeChanged, this, repaintIcons);

    connect(session_, &QAbstractButton::clicked, this, [this] {
        // One button serves both directions: while connecting, a click cancels through the same
        // stop() that ends an active session.
        if (model_.active() || model_.connecting()) {
            // The stop runs on; the page follows it through the model's flags.
            LivePageModel* model = &model_;
            // The lambda captures the model and not the view, so the stop itself does not touch
            // this page. The handle is kept in a member because a local one would end with the
            // click handler.
            stopTask_ = async::TaskHandle<void>::start([model] { return model->stop(); });
        } else {
            model_.start();
        }
    });
    connect(floating_, &QAbstractButton::clicked, this, [this] { model_.toggleFloatingSubtitles(); });
    connect(export_, &QAbstractButton::clicked, this, [this] { model_.exportSubtitles(); });
    connect(&model_, &LivePageModel::changed, this, &KivoLiveView::refresh);
    LiveCueList& cues = model_.cues();
    connect(&cues, &LiveCueList::cuesChanged, this, [this] {
        refresh();
        // Results come in bursts and each scroll lays out every row: follow the last cue once per turn of the
        // event loop, before the list paints, not once per result.
        if (followPending_)
            return;
        // Five cuesChanged signals in one turn of the event loop give five refreshes but one
        // queued scroll.
        followPending_ = true;
        // Passing this as the context makes Qt drop the queued call if the view is destroyed
        // first.
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Cleared before scrolling, so a cue change raised during the scroll can queue
                // another one.
                followPending_ = false;
                followLastCue();
            },
            Qt::QueuedConnection);
    });
    // Cues already present when the page opens count as seen; without this, the next change to the
    // list would scroll even if no cue had been added at its end.
    if (const auto last = cues.last())
        lastCueId_ = last->id;
    refresh();
}

KivoLiveView::~KivoLiveView() = default;

// Sets the widgets from the model's present state and not from what changed, so it can run after
// either signal and repeatedly with the same result.
void KivoLiveView::refresh() {
    const bool active = model_.active();
    const bool connecting = model_.connecting();
    const bool hasCues = !model_.cues().empty();

    floating_->setIconName(model_.isFloatingPresented() ? QStringLiteral("live-pip-exit")
                                                        : QStringLiteral("live-pip-enter"));
    floating_->setEnabled(active || hasCues);
    export_->setEnabled(hasCues);
    sourceField_->setEnabled(!active && !connecting);
    targetField_->setEnabled(!active && !connecting);
    // setEnabled() does nothing when the state stays the same, so a repaint is requested
    // explicitly for the case where just the language code changed.
    sourceField_->update();
    targetField_->update();
    spinner_->setVisible(connecting);
    // Connecting takes precedence in the label, so "Cancel" shows even if the model reports active
    // as well. Once both flags are off, the button reads "Start" but stays disabled until the
    // model has finished stopping.
    if (active || connecting) {
        session_->setText(connecting ? tr("Cancel") : tr("Stop translation"));
        session_->setEnabled(true);
    } else {
        session_->setText(tr("Start"));
        session_->setEnabled(!model_.stopping());
    }
    const std::optional<QString> error = model_.error();
    error_->setVisible(error.has_value());
    error_->setText(error.value_or(QString()));

    placeholderText_->setText(active ? tr("Listening…")
                                     : tr("Play a video or live stream in another app, then start translation."));
    placeholderNote_->setVisible(!active);
    // The choice depends on cues and not on the session, so the text of a finished session stays
    // readable. An active session without cues shows the "Listening…" placeholder.
    content_->setCurrentWidget(hasCues ? static_cast<QWidget*>(list_) : placeholder_);
}

// Scrolls when the id of the last cue changes, not when its text does. With "a" remembered, a
// revised "a" leaves the scroll position alone, an added "b" scrolls to the end, and an emptied
// list just clears the memory so that the next cue counts as new.
void KivoLiveView::followLastCue() {
    const auto last = model_.cues().last();
    std::optional<std::string> id = last ? std::optional(last->id) : std::nullopt;
    if (id == lastCueId_)
        return;
    lastCueId_ = std::move(id);
    if (!lastCueId_)
        return;
    // Relies on the model's rows having the same order as the cue list that rowOf() searches.
    const QModelIndex row = cueModel_->index(model_.cues().rowOf(*lastCueId_));
    list_->scrollTo(row, QAbstractItemView::PositionAtBottom);
}

// Joins the selected cues in list order, original above translation, with a blank line between
// cues. If row 1 holds "Hola" and "Hello" and row 3 just "Adiós", the result is
// "Hola\nHello\n\nAdiós", whichever was selected first.
QString KivoLiveView::selectedText() const {
    QModelIndexList rows = list_->selectionModel()->selectedRows();
    // selectedRows() promises no row order, so a selection made from bottom to top could otherwise
    // be copied in reverse.
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    QStringList blocks;
    for (const QModelIndex& row : rows) {
        QStringList texts;
        for (const int role : {LiveCueModel::OriginalRole, LiveCueModel::TranslationRole}) {
            const QString text = row.data(role).toString();
            if (!text.isEmpty())
                texts << text;
        }
        blocks << texts.join(QLatin1Char('\n'));
    }
    return blocks.join(QStringLiteral("\n\n"));
}

void KivoLiveView::copySelection() const {
    const QString text = selectedText();
    // An empty selection leaves the clipboard as it was instead of wiping it.
    if (!text.isEmpty())
        QApplication::clipboard()->setText(text);
}

bool KivoLiveView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ContextMenu && (watched == list_ || watched == list_->viewport())) {
        auto* menuEvent = static_cast<QContextMenuEvent*>(event);
        auto* menu = new QMenu(list_);
        menu->setObjectName(QStringLiteral("live.menu"));
        // popup() returns at once, so the menu has to outlive this function; it deletes itself on
        // closing, or goes with the list if that is destroyed first.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        QAction* copy = menu->addAction(tr("Copy"), this, &KivoLiveView::copySelection);
        copy->setObjectName(QStringLiteral("live.copy"));
        copy->setEnabled(list_->selectionModel()->hasSelection());
        menu->popup(menuEvent->globalPos());
        return true;
    }
    if (event->type() == QEvent::KeyPress && watched == list_ &&
        static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy)) {
        copySelection();
        // Consuming the key keeps QListView from running its own copy, which would put just the
        // current item's display text on the clipboard.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace kivo::live_audio
