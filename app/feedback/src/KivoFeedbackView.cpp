/*
 * Shows the feedback page: a ticket list on the left and, on the right, either the fields of a new
 * ticket or a ticket's thread, above one shared message editor. selected_ decides between them,
 * and empty means a new ticket. User actions start coroutines that reach the view through weak
 * pointers, because the page may close first. Changes in the model lead to refresh(), which sets
 * the widgets from the model and the view's own state. A message that was not sent goes to
 * FeedbackDrafts on destruction, and the next page for the same owner takes it back.
 */
#include "app/feedback/KivoFeedbackView.h"

#include "FeedbackViewSupport.h"

#include "app/feedback/FeedbackDraft.h"

#include <app/async/Guards.h>
#include <app/ui/KivoActionButton.h>
#include <app/ui/Theme.h>
#include <base/Cancellation.h>
#include <base/Unicode.h>

#include <QComboBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace kivo::feedback {

namespace {

} // namespace

KivoFeedbackView::KivoFeedbackView(Parts parts, QWidget* parent)
    : QWidget(parent), parts_(std::move(parts)), model_(new FeedbackTicketsModel(parts_.model, this)),
      subject_(QStringLiteral("Other")) {
    setObjectName(QStringLiteral("feedback"));
    if (!parts_.openURL)
        parts_.openURL = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    // Must come before the connections and applyTheme(), because refresh() uses the widgets made
    // here.
    build();
    connect(model_, &FeedbackTicketsModel::changed, this, &KivoFeedbackView::refresh);
    connect(&shell::Theme::instance(), &shell::Theme::schemeChanged, this, &KivoFeedbackView::applyTheme);
    // The thread's cards take their sender's colour from the scheme they were made in.
    connect(&shell::Theme::instance(), &shell::Theme::schemeChanged, this, &KivoFeedbackView::refreshThread);
    applyTheme();
    // Taking a draft removes it from the store, so just one page gets it. It comes last because
    // restoring writes into the finished widgets.
    if (auto draft = FeedbackDrafts::take(model_->owner()))
        restoreDraft(std::move(*draft));
}

// The dialog's destroyed handler writes a member: it must run while the view is still whole, not when the
// widget base deletes its children.
KivoFeedbackView::~KivoFeedbackView() {
    // The child widgets still exist in this body, so message() and email() can be read for the
    // draft below.
    delete fileDialog_;
    // A message that has not reached the service outlives the page, for the next one to show and send.
    if ((unsent_ || model_->isSending()) && !message().trimmed().isEmpty())
        FeedbackDrafts::keep(model_->owner(), FeedbackDraft{selected_, subject_, message(), email(), model_->submission()});
}

void KivoFeedbackView::restoreDraft(FeedbackDraft draft) {
    // Set directly rather than through select(): the page has not been shown yet, and showEvent()
    // loads the thread.
    selected_ = draft.ticket;
    // Kept even if the topic box has no entry for it; then the box stays where it was and the
    // draft's own subject is still used for sending.
    subject_ = draft.subject;
    if (const int index = topic_->findData(subject_); index >= 0)
        topic_->setCurrentIndex(index);
    emailField_->setText(draft.email);
    editor_->setPlainText(draft.message);
    // Brings back the photos, finished uploads and request id, so sending the unchanged draft
    // repeats the earlier request rather than starting a new one.
    model_->resume(std::move(draft.submission));
    // Marks the restored text as unsent at once, so closing the page without another try keeps the
    // draft again.
    unsent_ = true;
    notSentNotice_ = true;
    // resume() has already caused a refresh, but before the notice flag was set; this one shows
    // the notice.
    refresh();
}

const std::vector<QString>& KivoFeedbackView::topics() { return feedbackTopics(); }

QDialog* KivoFeedbackView::openSheet(QWidget* parent, std::optional<std::string> owner) {
    Parts parts;
    parts.model.owner = std::move(owner);
    return openSheet(parent, std::move(parts));
}

QDialog* KivoFeedbackView::openSheet(QWidget* parent, Parts parts) {
    auto* sheet = new QDialog(parent);
    sheet->setObjectName(QStringLiteral("feedback.sheet"));
    sheet->setWindowTitle(tr("Feedback"));
    // Closing deletes the sheet and the page in it, which runs the destructor that keeps the
    // draft. Callers must not use the returned pointer after that.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setFixedSize(720, 600);
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* page = new KivoFeedbackView(std::move(parts), sheet);
    layout->addWidget(page);
    connect(page, &KivoFeedbackView::dismissRequested, sheet, &QDialog::accept);
    sheet->show();
    return sheet;
}

void KivoFeedbackView::build() {
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setObjectName(QStringLiteral("feedback.splitter"));
    splitter->setChildrenCollapsible(false);
    outer->addWidget(splitter);

    list_ = new QListWidget(splitter);
    list_->setObjectName(QStringLiteral("feedback.list"));
    list_->setAccessibleName(tr("Your feedback"));
    list_->setMinimumWidth(160);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    connect(list_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* current) {
        // There is no current item when the list is emptied; ignoring that leaves the selection as
        // it is.
        if (!current)
            return;
        if (const auto id = base::Uuid::parse(current->data(Qt::UserRole).toString().toStdString()))
            select(*id);
    });

    auto* detail = new QWidget(splitter);
    detail->setObjectName(QStringLiteral("feedback.detail"));
    detail->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(detail);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);

    auto* header = new QHBoxLayout;
    title_ = plainLabel(QString(), detail, QStringLiteral("feedback.title"));
    QFont titleFont = title_->font();
    titleFont.setPixelSize(18);
    titleFont.setWeight(QFont::DemiBold);
    title_->setFont(titleFont);
    header->addWidget(title_, 1);
    auto* done = new QPushButton(tr("Done"), detail);
    done->setObjectName(QStringLiteral("feedback.done"));
    connect(done, &QPushButton::clicked, this, &KivoFeedbackView::dismissRequested);
    header->addWidget(done);
    column->addLayout(header);

    composeFields_ = new QWidget(detail);
    composeFields_->setObjectName(QStringLiteral("feedback.compose"));
    auto* fields = new QVBoxLayout(composeFields_);
    fields->setContentsMargins(0, 0, 0, 0);
    fields->setSpacing(10);
    auto* topicRow = new QHBoxLayout;
    auto* topicLabel = new QLabel(tr("Topic"), composeFields_);
    topicRow->addWidget(topicLabel);
    topic_ = new QComboBox(composeFields_);
    topicLabel->setBuddy(topic_);
    topic_->setObjectName(QStringLiteral("feedback.topic"));
    // The entry shows the translated topic but carries the English one as data. subject_ and the
    // request use the data, so they do not depend on the interface language.
    for (const QString& topic : topics())
        topic_->addItem(localizedTopic(topic), topic);
    topic_->setCurrentIndex(topic_->findData(subject_));
    connect(topic_, &QComboBox::currentIndexChanged, this, [this](int index) {
        // The index is -1 when nothing is chosen; the last subject is kept then.
        if (index >= 0)
            subject_ = topic_->itemData(index).toString();
    });
    topicRow->addWidget(topic_, 1);
    fields->addLayout(topicRow);
    emailField_ = new QLineEdit(composeFields_);
    emailField_->setObjectName(QStringLiteral("feedback.email"));
    emailField_->setPlaceholderText(tr("Contact email"));
    emailField_->setAccessibleName(tr("Contact email"));
    emailField_->setFixedHeight(40);
    connect(emailField_, &QLineEdit::textChanged, this, [this] { sendButton_->setEnabled(canSend()); });
    fields->addWidget(emailField_);

    // One of the two fills the space above the editor: the new-ticket fields or the thread.
    modes_ = new QStackedWidget(detail);
    modes_->addWidget(composeFields_);

    thread_ = new QScrollArea(detail);
    thread_->setObjectName(QStringLiteral("feedback.thread"));
    thread_->setWidgetResizable(true);
    thread_->setFrameShape(QFrame::NoFrame);
    thread_->setFocusPolicy(Qt::NoFocus); // the messages are read, not reached one by one
    threadContent_ = new QWidget(thread_);
    threadLayout_ = new QVBoxLayout(threadContent_);
    threadLayout_->setContentsMargins(0, 0, 0, 0);
    threadLayout_->setSpacing(16);
    thread_->setWidget(threadContent_);
    modes_->addWidget(thread_);
    column->addWidget(modes_, 1);

    editor_ = new QPlainTextEdit(detail);
    editor_->setObjectName(QStringLiteral("feedback.message"));
    editor_->setAccessibleName(tr("Message"));
    editor_->setTabChangesFocus(true); // Tab moves on to the buttons, as in the other fields
    QFont editorFont = editor_->font();
    editorFont.setPixelSize(13);
    editor_->setFont(editorFont);
    editor_->setMinimumHeight(110);
    editor_->setMaximumHeight(180);
    connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
        // The editor is connected before the send button is created further down.
        if (sendButton_)
            sendButton_->setEnabled(canSend());
    });
    column->addWidget(editor_);

    auto* actions = new QHBoxLayout;
    addImagesButton_ = new shell::KivoActionButton(tr("Add images"), false, 36, detail);
    addImagesButton_->setObjectName(QStringLiteral("feedback.addImages"));
    connect(addImagesButton_, &QAbstractButton::clicked, this, &KivoFeedbackView::addImages);
    actions->addWidget(addImagesButton_);
    photosBox_ = new QWidget(detail);
    photosBox_->setObjectName(QStringLiteral("feedback.photos"));
    photosRow_ = new QHBoxLayout(photosBox_);
    photosRow_->setContentsMargins(6, 0, 0, 0);
    photosRow_->setSpacing(10);
    actions->addWidget(photosBox_);
    actions->addStretch(1);
    sendButton_ = new shell::KivoActionButton(tr("Send"), true, 36, detail);
    sendButton_->setObjectName(QStringLiteral("feedback.send"));
    connect(sendButton_, &QAbstractButton::clicked, this, [this] {
        // Checked again at the click, since the enabled state reflects the last update. The task
        // holds a weak pointer and does nothing if the view has gone by the time it starts.
        if (canSend())
            startTask([self = QPointer(this)] { return self ? self->send() : nothing(); });
    });
    actions->addWidget(sendButton_);
    column->addLayout(actions);

    errorLabel_ = plainLabel(QString(), detail, QStringLiteral("feedback.error"));
    errorLabel_->setWordWrap(true);
    column->addWidget(errorLabel_);

    splitter->addWidget(list_);
    splitter->addWidget(detail);
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    // The sheet is 720 wide, so the list starts at 220 and the detail at 500. With stretch 0 and
    // 1, extra width goes to the detail.
    splitter->setSizes({listWidth, 720 - listWidth});
    editor_->setFocus(Qt::OtherFocusReason); // the sheet opens to write: the keyboard starts in the message
}

QString KivoFeedbackView::message() const { return editor_->toPlainText(); }
QString KivoFeedbackView::email() const { return emailField_->text(); }

// A reply needs just a valid text, while a new ticket also needs an email containing "@". Nothing
// can be sent while a send is running.
bool KivoFeedbackView::canSend() const {
    if (model_->isSending())
        return false;
    const QString text = message();
    // Blank text is judged after trimming, but the length counts the whole text as typed. It
    // counts graphemes, so an emoji built from several code points is one character.
    if (text.trimmed().isEmpty() || base::unicode::graphemeCount(text.toStdString()) > maximumMessageLength)
        return false;
    return selected_ || email().contains(u'@');
}

void KivoFeedbackView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Qt sends a show event each time the page reappears; only the first one starts the loads.
    if (shown_)
        return;
    shown_ = true;
    startTask([model = QPointer(model_)] { return model ? model->load(false) : nothing(); });
    // Kept apart from tasks_ because it is replaced, and so cancelled, when another ticket is
    // selected.
    threadTask_ = async::TaskHandle<>::start(
        [self = QPointer(this)](base::CancellationToken token) { return self ? self->loadThread(false, token) : nothing(); });
}

void KivoFeedbackView::startTask(std::function<QCoro::Task<void>()> body) {
    // Finished handles are dropped first, so the list does not grow with each action.
    std::erase_if(tasks_, [](const async::TaskHandle<>& task) { return task.isFinished(); });
    tasks_.push_back(async::TaskHandle<>::start(std::move(body)));
}

// Completes once a pass finds no running task. It has to loop, because work that starts during the
// waiting adds handles the earlier pass did not see.
QCoro::Task<void> KivoFeedbackView::settled() {
    const async::WeakOwner self(this);
    for (;;) {
        // The waits are gathered before the first co_await, since tasks_ can change while this
        // coroutine is suspended.
        std::vector<QCoro::Task<void>> waits;
        for (const auto& task : tasks_)
            if (!task.isFinished())
                waits.push_back(task.finished());
        if (threadTask_ && !threadTask_.isFinished())
            waits.push_back(threadTask_.finished());
        if (waits.empty())
            co_return;
        for (auto& wait : waits)
            co_await std::move(wait);
        // tasks_ is read again on the next pass, which requires the view to exist.
        if (!self.isAlive())
            co_return;
    }
}

void KivoFeedbackView::select(std::optional<base::Uuid> ticket) {
    // Choosing the ticket already shown must not restart its load. Callers that need a redraw in
    // that case ask for it themselves.
    if (ticket == selected_)
        return;
    selected_ = ticket;
    refresh();
    // Before the first show no load is started; showEvent() will load whatever is selected by
    // then.
    if (!shown_)
        return;
    // Only the newest selection's thread matters: the previous load is cancelled.
    threadTask_ = async::TaskHandle<>::start(
        [self = QPointer(this)](base::CancellationToken token) { return self ? self->loadThread(false, token) : nothing(); });
}

void KivoFeedbackView::startNewFeedback() {
    // Cleared before select(), whose refresh() takes the title from detail_ and would otherwise
    // show the old ticket's.
    detail_.reset();
    messages_.clear();
    select(std::nullopt);
    // select() returns early when no ticket was selected, so both redraws are requested here as
    // well.
    refreshThread();
    refresh();
}

QCoro::Task<void> KivoFeedbackView::send() {
    const async::WeakOwner self(this);
    const QString subject = detail_ ? QString::fromStdString(detail_->ticket.subject) : subject_;
    // Text, email and ticket are copied before the wait, because the user can go on typing or pick
    // another ticket while the message is on its way.
    const QString text = message();
    const QString mail = email();
    const std::optional<base::Uuid> ticket = selected_;
    notSentNotice_ = false; // from here on the send reports its own outcome
    auto sending = model_->send(subject, text, mail, ticket);
    std::optional<FeedbackDetail> result = co_await std::move(sending);
    if (!self.isAlive())
        co_return;
    if (!result) {
        // The editor keeps its text, and the flag makes the destructor save it if the page closes
        // before a successful retry.
        unsent_ = true;
        co_return;
    }
    unsent_ = false;
    // Text typed while the message was on its way stays in the editor.
    if (editor_->toPlainText() == text)
        editor_->clear();
    // Read before `result` is moved into detail_ below.
    const base::Uuid id = result->ticket.id;
    messages_ = result->messages.items;
    detail_ = std::move(result);
    // Moves the page to the ticket just written to, even if another was picked meanwhile. For a
    // reply to the ticket still selected it does nothing, so the refreshes below are needed.
    select(id);
    refreshThread();
    refresh();
}

void KivoFeedbackView::applyTheme() {
    const shell::ThemeColors& colors = shell::Theme::colors();
    if (auto* detail = findChild<QWidget*>(QStringLiteral("feedback.detail"))) {
        QPalette palette = detail->palette();
        palette.setColor(QPalette::Window, colors.canvas);
        detail->setPalette(palette);
    }
    // HexArgb writes the alpha as well, as in #80FFFFFF; the default form of name() would drop it
    // and make a translucent colour solid.
    const QString surface = colors.surface.name(QColor::HexArgb);
    const QString border = colors.border.name(QColor::HexArgb);
    // Focused, the ring takes the border's place and a pixel of the padding, so nothing moves.
    const QString ring = colors.focusRing.name(QColor::HexArgb);
    // Border and padding add up to the same in both states: 1 + 12 and 2 + 11 are 13 here, and 1 +
    // 10 and 2 + 9 are 11 in the editor.
    emailField_->setStyleSheet(
        QStringLiteral("QLineEdit { background: %1; border: 1px solid %2; border-radius: 10px; padding: 0 12px; }"
                       "QLineEdit:focus { border: 2px solid %3; padding: 0 11px; }")
            .arg(surface, border, ring));
    editor_->setStyleSheet(
        QStringLiteral("QPlainTextEdit { background: %1; border: 1px solid %2; border-radius: 12px; padding: 10px; }"
                       "QPlainTextEdit:focus { border: 2px solid %3; padding: 9px; }")
            .arg(surface, border, ring));
    setTextColor(errorLabel_, colors.error);
    listSignature_.clear(); // rows pick up the new secondary colour
    refresh();
}

// Derives the visible state afresh on each call instead of tracking what changed, so it can be
// called after any change, in any order.
void KivoFeedbackView::refresh() {
    modes_->setCurrentWidget(selected_ ? static_cast<QWidget*>(thread_) : composeFields_);
    // Writing a new ticket, the message box takes the room under the fields (no empty band between them);
    // reading a thread, the thread takes it. The hidden page's size does not count.
    const bool reading = static_cast<bool>(selected_);
    thread_->setSizePolicy(QSizePolicy::Preferred, reading ? QSizePolicy::Expanding : QSizePolicy::Ignored);
    composeFields_->setSizePolicy(QSizePolicy::Preferred, reading ? QSizePolicy::Ignored : QSizePolicy::Maximum);
    // Exactly one of the two gets the column's spare height: the thread when reading, the editor
    // when writing.
    if (auto* column = qobject_cast<QVBoxLayout*>(modes_->parentWidget()->layout())) {
        column->setStretchFactor(modes_, reading ? 1 : 0);
        column->setStretchFactor(editor_, reading ? 0 : 1);
    }
    // The limit of 180 holds beside a thread; QWIDGETSIZE_MAX lifts it so the editor can fill the
    // space.
    editor_->setMaximumHeight(reading ? 180 : QWIDGETSIZE_MAX);
    // The title is the ticket's once its detail is there; until then, and for a new ticket, it is
    // the general heading.
    title_->setText(detail_ ? detail_->ticket.title() : tr("Feedback"));

    // Photos restored with a draft count towards the limit too, as the model's list is what is
    // measured.
    addImagesButton_->setEnabled(static_cast<int>(model_->photos().size()) < maximumPhotos);
    sendButton_->setText(model_->isSending() ? tr("Sending…") : tr("Send"));
    sendButton_->setEnabled(canSend());

    // The model's own failures come first; a message brought back from an earlier page says it was not sent.
    std::optional<QString> error = model_->error();
    if (!error && notSentNotice_ && !model_->isSending())
        error = tr("This message was not sent. Please try again.");
    // The label is hidden without an error, so it takes no room in the column.
    errorLabel_->setVisible(error.has_value());
    errorLabel_->setText(error.value_or(QString()));

    refreshList();
    refreshPhotos();
}

} // namespace kivo::feedback
