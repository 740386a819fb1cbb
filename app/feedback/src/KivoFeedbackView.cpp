#include "app/feedback/KivoFeedbackView.h"

#include "app/feedback/FeedbackFailure.h"

#include <app/api/KivoAPI.h>
#include <app/api/KivoFailure.h>
#include <app/async/Guards.h>
#include <app/async/Hops.h>
#include <app/shell/CardFrame.h>
#include <app/shell/KivoActionButton.h>
#include <app/shell/Theme.h>
#include <base/Cancellation.h>
#include <base/Unicode.h>

#include <QComboBox>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace kivo::feedback {

namespace {

constexpr int listWidth = 220;
constexpr int thumbnailSize = 44;
const QColor errorRed(0xE5, 0x39, 0x35);

QCoro::Task<void> nothing() { co_return; }

// The text a failure shows: the fixed message of its code, the feedback text of its case, or the
// generic request text for anything else.
QString describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const api::KivoFailure& failure) {
        return failure.userMessage();
    } catch (const FeedbackFailure& failure) {
        return failure.errorDescription();
    } catch (...) {
        return api::KivoFailure("request_failed").userMessage();
    }
}

// Attachments open only over https, judged on the text as received (QUrl lower-cases schemes).
std::optional<QUrl> openableLink(const std::string& text) {
    if (!text.starts_with("https:"))
        return std::nullopt;
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QStringLiteral("https") || url.host().isEmpty())
        return std::nullopt;
    return url;
}

QLabel* plainLabel(const QString& text, QWidget* parent, const QString& name) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    return label;
}

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

// A square thumbnail: the image scaled to fill, centre-cropped, clipped to a rounded rectangle.
QImage thumbnailImage(const QImage& image, qreal ratio) {
    if (image.isNull())
        return {};
    const int side = static_cast<int>(thumbnailSize * ratio);
    const QImage filled = image.scaled(side, side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    QImage out(side, side, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, side, side), 8 * ratio, 8 * ratio);
    painter.setClipPath(clip);
    painter.drawImage(QPoint((side - filled.width()) / 2, (side - filled.height()) / 2), filled);
    painter.end();
    out.setDevicePixelRatio(ratio);
    return out;
}

struct ImportedFile {
    FeedbackPhoto photo;
    QImage thumbnail;
};

// Reads one chosen file on a worker: measured before it is read, so an oversized file is never loaded.
ImportedFile readImage(const QString& path, qreal ratio) {
    const QFileInfo info(path);
    if (info.size() > FeedbackPhoto::maximumBytes)
        throw FeedbackFailure(FeedbackFailure::Case::imageSize);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("unreadable");
    const QByteArray bytes = file.read(FeedbackPhoto::maximumBytes + 1);
    if (file.error() != QFileDevice::NoError)
        throw std::runtime_error("unreadable");
    FeedbackPhoto photo(bytes);
    QImage decoded = QImage::fromData(photo.data);
    return {std::move(photo), thumbnailImage(decoded, ratio)};
}

} // namespace

KivoFeedbackView::KivoFeedbackView(Parts parts, QWidget* parent)
    : QWidget(parent), parts_(std::move(parts)), model_(new FeedbackTicketsModel(parts_.model, this)),
      subject_(QStringLiteral("Other")) {
    setObjectName(QStringLiteral("feedback"));
    if (!parts_.openURL)
        parts_.openURL = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    build();
    connect(model_, &FeedbackTicketsModel::changed, this, &KivoFeedbackView::refresh);
    connect(&shell::Theme::instance(), &shell::Theme::schemeChanged, this, &KivoFeedbackView::applyTheme);
    // The thread's cards take their sender's colour from the scheme they were made in.
    connect(&shell::Theme::instance(), &shell::Theme::schemeChanged, this, &KivoFeedbackView::refreshThread);
    applyTheme();
}

// The dialog's destroyed handler writes a member: it must run while the view is still whole, not when the
// widget base deletes its children.
KivoFeedbackView::~KivoFeedbackView() { delete fileDialog_; }

const std::vector<QString>& KivoFeedbackView::topics() { return feedbackTopics(); }

QDialog* KivoFeedbackView::openSheet(QWidget* parent, std::optional<std::string> owner) {
    Parts parts;
    parts.model.owner = std::move(owner);
    return openSheet(parent, std::move(parts));
}

QDialog* KivoFeedbackView::openSheet(QWidget* parent, Parts parts) {
    auto* sheet = new QDialog(parent);
    sheet->setObjectName(QStringLiteral("feedback.sheet"));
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
    list_->setMinimumWidth(160);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    connect(list_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* current) {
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
    topicRow->addWidget(new QLabel(tr("Topic"), composeFields_));
    topic_ = new QComboBox(composeFields_);
    topic_->setObjectName(QStringLiteral("feedback.topic"));
    for (const QString& topic : topics())
        topic_->addItem(localizedTopic(topic), topic);
    topic_->setCurrentIndex(topic_->findData(subject_));
    connect(topic_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index >= 0)
            subject_ = topic_->itemData(index).toString();
    });
    topicRow->addWidget(topic_, 1);
    fields->addLayout(topicRow);
    emailField_ = new QLineEdit(composeFields_);
    emailField_->setObjectName(QStringLiteral("feedback.email"));
    emailField_->setPlaceholderText(tr("Contact email"));
    emailField_->setFixedHeight(40);
    connect(emailField_, &QLineEdit::textChanged, this, [this] { sendButton_->setEnabled(canSend()); });
    fields->addWidget(emailField_);
    fields->addStretch(1);

    // One of the two fills the space above the editor: the new-ticket fields or the thread.
    modes_ = new QStackedWidget(detail);
    modes_->addWidget(composeFields_);

    thread_ = new QScrollArea(detail);
    thread_->setObjectName(QStringLiteral("feedback.thread"));
    thread_->setWidgetResizable(true);
    thread_->setFrameShape(QFrame::NoFrame);
    threadContent_ = new QWidget(thread_);
    threadLayout_ = new QVBoxLayout(threadContent_);
    threadLayout_->setContentsMargins(0, 0, 0, 0);
    threadLayout_->setSpacing(16);
    thread_->setWidget(threadContent_);
    modes_->addWidget(thread_);
    column->addWidget(modes_, 1);

    editor_ = new QPlainTextEdit(detail);
    editor_->setObjectName(QStringLiteral("feedback.message"));
    QFont editorFont = editor_->font();
    editorFont.setPixelSize(13);
    editor_->setFont(editorFont);
    editor_->setMinimumHeight(110);
    editor_->setMaximumHeight(180);
    connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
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
    splitter->setSizes({listWidth, 720 - listWidth});
}

QString KivoFeedbackView::message() const { return editor_->toPlainText(); }
QString KivoFeedbackView::email() const { return emailField_->text(); }

bool KivoFeedbackView::canSend() const {
    if (model_->isSending())
        return false;
    const QString text = message();
    if (text.trimmed().isEmpty() || base::unicode::graphemeCount(text.toStdString()) > maximumMessageLength)
        return false;
    return selected_ || email().contains(u'@');
}

void KivoFeedbackView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (shown_)
        return;
    shown_ = true;
    startTask([model = QPointer(model_)] { return model ? model->load(false) : nothing(); });
    threadTask_ = async::TaskHandle<>::start(
        [self = QPointer(this)](base::CancellationToken token) { return self ? self->loadThread(false, token) : nothing(); });
}

void KivoFeedbackView::startTask(std::function<QCoro::Task<void>()> body) {
    std::erase_if(tasks_, [](const async::TaskHandle<>& task) { return task.isFinished(); });
    tasks_.push_back(async::TaskHandle<>::start(std::move(body)));
}

QCoro::Task<void> KivoFeedbackView::settled() {
    const async::WeakOwner self(this);
    for (;;) {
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
        if (!self.isAlive())
            co_return;
    }
}

void KivoFeedbackView::select(std::optional<base::Uuid> ticket) {
    if (ticket == selected_)
        return;
    selected_ = ticket;
    refresh();
    if (!shown_)
        return;
    // Only the newest selection's thread matters: the previous load is cancelled.
    threadTask_ = async::TaskHandle<>::start(
        [self = QPointer(this)](base::CancellationToken token) { return self ? self->loadThread(false, token) : nothing(); });
}

void KivoFeedbackView::startNewFeedback() {
    detail_.reset();
    messages_.clear();
    select(std::nullopt);
    refreshThread();
    refresh();
}

QCoro::Task<void> KivoFeedbackView::loadThread(bool earlier, base::CancellationToken token) {
    if (!selected_) {
        detail_.reset();
        messages_.clear();
        cursor_.reset();
        refreshThread();
        refresh();
        co_return;
    }
    const base::Uuid requested = *selected_;
    std::string query = "?limit=50";
    if (earlier && cursor_)
        query = "?cursor=" + std::to_string(*cursor_) + "&limit=50";
    const std::string ticketPath = "/tickets/" + requested.toString();
    const std::string path = ticketPath + query;
    const async::WeakOwner self(this);
    const std::shared_ptr<api::KivoAPI> api = model_->api();
    const std::optional<std::string> owner = model_->owner();

    std::optional<FeedbackEnvelope<FeedbackDetail>> answer;
    std::exception_ptr failure;
    try {
        const QByteArray method = "GET";
        const std::optional<api::Json> body;
        auto call = api->feedback<FeedbackEnvelope<FeedbackDetail>>(path, method, body, owner, token);
        FeedbackEnvelope<FeedbackDetail> received = co_await std::move(call);
        answer = std::move(received);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self.isAlive() || token.isCancelled())
        co_return;
    if (failure) {
        if (!base::isCancellation(failure))
            model_->setError(describe(failure));
        co_return;
    }
    if (selected_ != requested)
        co_return; // an answer for a ticket no longer shown

    FeedbackPage<FeedbackMessage> page = std::move(answer->data.messages);
    detail_ = std::move(answer->data);
    detail_->messages = page;
    if (earlier) {
        std::vector<FeedbackMessage> combined = std::move(page.items);
        combined.insert(combined.end(), messages_.begin(), messages_.end());
        messages_ = std::move(combined);
    } else {
        messages_ = std::move(page.items);
    }
    cursor_ = page.nextCursor;
    refreshThread();
    refresh();

    if (messages_.empty())
        co_return;
    // The read mark's failure shows nothing: the thread is on screen either way.
    try {
        const QByteArray method = "POST";
        const std::optional<api::Json> body = api::Json{{"sequence", messages_.back().sequence}};
        const std::string readPath = ticketPath + "/read";
        auto call = api->feedback<std::optional<FeedbackEnvelope<bool>>>(readPath, method, body, owner, token);
        co_await std::move(call);
    } catch (...) {
    }
}

QCoro::Task<void> KivoFeedbackView::openAttachment(Attachment attachment) {
    const async::WeakOwner self(this);
    const std::shared_ptr<api::KivoAPI> api = model_->api();
    const std::optional<std::string> owner = model_->owner();
    std::optional<FeedbackEnvelope<FeedbackDownload>> answer;
    std::exception_ptr failure;
    try {
        const QByteArray method = "GET";
        const std::optional<api::Json> body;
        const std::string path = "/attachments/" + attachment.id.toString();
        auto call = api->feedback<FeedbackEnvelope<FeedbackDownload>>(path, method, body, owner);
        FeedbackEnvelope<FeedbackDownload> received = co_await std::move(call);
        answer = std::move(received);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self.isAlive())
        co_return;
    if (failure) {
        if (!base::isCancellation(failure))
            model_->setError(describe(failure));
        co_return;
    }
    const std::optional<QUrl> link = openableLink(answer->data.url);
    if (!link) {
        model_->setError(FeedbackFailure(FeedbackFailure::Case::unavailable).errorDescription());
        co_return;
    }
    parts_.openURL(*link);
}

void KivoFeedbackView::addImages() {
    if (fileDialog_)
        return;
    fileDialog_ = new QFileDialog(this, tr("Add images"));
    fileDialog_->setObjectName(QStringLiteral("feedback.imageDialog"));
    fileDialog_->setAttribute(Qt::WA_DeleteOnClose);
    fileDialog_->setFileMode(QFileDialog::ExistingFiles);
    fileDialog_->setOption(QFileDialog::DontUseNativeDialog, qEnvironmentVariable("QT_QPA_PLATFORM") == "offscreen");
    connect(fileDialog_, &QFileDialog::filesSelected, this, &KivoFeedbackView::importImages);
    connect(fileDialog_, &QObject::destroyed, this, [this] { fileDialog_ = nullptr; });
    fileDialog_->setModal(false);
    fileDialog_->show();
}

void KivoFeedbackView::importImages(const QStringList& files) {
    startTask([self = QPointer(this), files] { return self ? self->importFiles(files) : nothing(); });
}

QCoro::Task<void> KivoFeedbackView::importFiles(QStringList files) {
    const async::WeakOwner self(this);
    const int room = std::max(0, maximumPhotos - static_cast<int>(model_->photos().size()));
    const qreal ratio = devicePixelRatioF();
    for (int i = 0; i < std::min<int>(room, static_cast<int>(files.size())); ++i) {
        const QString path = files[i];
        auto reading = [path, ratio] { return readImage(path, ratio); };
        std::optional<ImportedFile> imported;
        std::exception_ptr failure;
        try {
            ImportedFile read = co_await async::onPool(std::move(reading));
            imported = std::move(read);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self.isAlive())
            co_return;
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const FeedbackFailure& rejected) {
                model_->setError(rejected.errorDescription());
            } catch (...) {
                model_->setError(tr("The file couldn't be read."));
            }
            co_return; // the files after a failure are not read
        }
        thumbnails_[imported->photo.id] = QPixmap::fromImage(imported->thumbnail);
        model_->appendPhoto(std::move(imported->photo));
    }
}

void KivoFeedbackView::removePhoto(const base::Uuid& id) {
    thumbnails_.erase(id);
    model_->removePhoto(id);
}

QCoro::Task<void> KivoFeedbackView::send() {
    const async::WeakOwner self(this);
    const QString subject = detail_ ? QString::fromStdString(detail_->ticket.subject) : subject_;
    const QString text = message();
    const QString mail = email();
    const std::optional<base::Uuid> ticket = selected_;
    auto sending = model_->send(subject, text, mail, ticket);
    std::optional<FeedbackDetail> result = co_await std::move(sending);
    if (!self.isAlive() || !result)
        co_return;
    // Text typed while the message was on its way stays in the editor.
    if (editor_->toPlainText() == text)
        editor_->clear();
    const base::Uuid id = result->ticket.id;
    messages_ = result->messages.items;
    detail_ = std::move(result);
    select(id);
    refreshThread();
    refresh();
}

QPixmap KivoFeedbackView::thumbnail(const FeedbackPhoto& photo) {
    auto known = thumbnails_.find(photo.id);
    if (known == thumbnails_.end())
        known = thumbnails_.emplace(photo.id, QPixmap::fromImage(thumbnailImage(QImage::fromData(photo.data),
                                                                                 devicePixelRatioF())))
                    .first;
    return known->second;
}

void KivoFeedbackView::applyTheme() {
    const shell::ThemeColors& colors = shell::Theme::colors();
    if (auto* detail = findChild<QWidget*>(QStringLiteral("feedback.detail"))) {
        QPalette palette = detail->palette();
        palette.setColor(QPalette::Window, colors.canvas);
        detail->setPalette(palette);
    }
    const QString surface = colors.surface.name(QColor::HexArgb);
    const QString border = colors.border.name(QColor::HexArgb);
    emailField_->setStyleSheet(
        QStringLiteral("QLineEdit { background: %1; border: 1px solid %2; border-radius: 10px; padding: 0 12px; }")
            .arg(surface, border));
    editor_->setStyleSheet(
        QStringLiteral("QPlainTextEdit { background: %1; border: 1px solid %2; border-radius: 12px; padding: 10px; }")
            .arg(surface, border));
    setTextColor(errorLabel_, errorRed);
    listSignature_.clear(); // rows pick up the new secondary colour
    refresh();
}

void KivoFeedbackView::refresh() {
    modes_->setCurrentWidget(selected_ ? static_cast<QWidget*>(thread_) : composeFields_);
    title_->setText(detail_ ? detail_->ticket.title() : tr("Feedback"));

    addImagesButton_->setEnabled(static_cast<int>(model_->photos().size()) < maximumPhotos);
    sendButton_->setText(model_->isSending() ? tr("Sending…") : tr("Send"));
    sendButton_->setEnabled(canSend());

    const auto& error = model_->error();
    errorLabel_->setVisible(error.has_value());
    errorLabel_->setText(error.value_or(QString()));

    refreshList();
    refreshPhotos();
}

void KivoFeedbackView::refreshList() {
    QString signature = model_->hasMore() ? QStringLiteral("more|") : QStringLiteral("end|");
    for (const FeedbackTicket& ticket : model_->tickets())
        signature += QString::fromStdString(ticket.id.toString()) + ticket.title() +
                     QString::fromStdString(ticket.lastMessage) + u'\x1F';
    if (signature != listSignature_) {
        listSignature_ = signature;
        const QSignalBlocker blocker(list_);
        list_->clear();

        auto* newItem = new QListWidgetItem(list_);
        newItem->setFlags(Qt::ItemIsEnabled);
        auto* newButton = new QPushButton(tr("New feedback"), list_);
        newButton->setObjectName(QStringLiteral("feedback.new"));
        newButton->setFlat(true);
        connect(newButton, &QPushButton::clicked, this, &KivoFeedbackView::startNewFeedback);
        newItem->setSizeHint(newButton->sizeHint());
        list_->setItemWidget(newItem, newButton);

        for (const FeedbackTicket& ticket : model_->tickets()) {
            const QString id = QString::fromStdString(ticket.id.toString());
            auto* item = new QListWidgetItem(list_);
            item->setData(Qt::UserRole, id);
            auto* row = new QWidget(list_);
            row->setObjectName(QStringLiteral("feedback.ticket.") + id);
            auto* rowLayout = new QVBoxLayout(row);
            rowLayout->setContentsMargins(8, 6, 8, 6);
            rowLayout->setSpacing(2);
            auto* rowTitle = plainLabel(ticket.title(), row, QStringLiteral("feedback.ticket.title"));
            QFont headline = rowTitle->font();
            headline.setWeight(QFont::DemiBold);
            rowTitle->setFont(headline);
            rowLayout->addWidget(rowTitle);
            auto* last = plainLabel(QString::fromStdString(ticket.lastMessage), row,
                                    QStringLiteral("feedback.ticket.lastMessage"));
            last->setWordWrap(true);
            last->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            const int lines = last->fontMetrics().lineSpacing();
            last->setFixedHeight(std::clamp(last->heightForWidth(listWidth - 24), lines, lines * 2)); // two lines at most
            setTextColor(last, shell::Theme::colors().textSecondary);
            rowLayout->addWidget(last);
            item->setSizeHint(QSize(1, row->sizeHint().height()));
            list_->setItemWidget(item, row);
        }

        if (model_->hasMore()) {
            auto* moreItem = new QListWidgetItem(list_);
            moreItem->setFlags(Qt::ItemIsEnabled);
            auto* more = new QPushButton(tr("Load more"), list_);
            more->setObjectName(QStringLiteral("feedback.loadMore"));
            more->setFlat(true);
            connect(more, &QPushButton::clicked, this, [this] {
                startTask([model = QPointer(model_)] { return model ? model->load(true) : nothing(); });
            });
            moreItem->setSizeHint(more->sizeHint());
            list_->setItemWidget(moreItem, more);
        }
    }
    // Keep the list's selection in step with the page's.
    const QSignalBlocker blocker(list_);
    const QString wanted = selected_ ? QString::fromStdString(selected_->toString()) : QString();
    QListWidgetItem* match = nullptr;
    for (int i = 0; i < list_->count(); ++i)
        if (!wanted.isEmpty() && list_->item(i)->data(Qt::UserRole).toString() == wanted)
            match = list_->item(i);
    if (match) {
        list_->setCurrentItem(match);
    } else {
        // No current row either: a click on the ticket last read must count as a change.
        list_->setCurrentItem(nullptr);
        list_->clearSelection();
    }
}

void KivoFeedbackView::refreshPhotos() {
    QStringList wanted;
    for (const FeedbackPhoto& photo : model_->photos())
        wanted << QString::fromStdString(photo.id.toString());
    if (photosBox_->property("photoIds").toStringList() == wanted)
        return;
    photosBox_->setProperty("photoIds", wanted);
    while (QLayoutItem* item = photosRow_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const FeedbackPhoto& photo : model_->photos()) {
        const QPixmap image = thumbnail(photo);
        if (image.isNull())
            continue; // undecodable: the photo stays listed and is sent, without a thumbnail
        auto* tile = new QWidget(photosBox_);
        tile->setObjectName(QStringLiteral("feedback.photo"));
        tile->setFixedSize(thumbnailSize + 5, thumbnailSize + 5);
        auto* picture = new QLabel(tile);
        picture->setPixmap(image);
        picture->setGeometry(0, 5, thumbnailSize, thumbnailSize);
        auto* remove = new QToolButton(tile);
        remove->setObjectName(QStringLiteral("feedback.photo.delete"));
        remove->setToolTip(tr("Delete"));
        remove->setText(QStringLiteral("×"));
        remove->setAutoRaise(true);
        remove->setGeometry(thumbnailSize - 11, 0, 16, 16);
        const base::Uuid id = photo.id;
        connect(remove, &QToolButton::clicked, this, [this, id] { removePhoto(id); });
        photosRow_->addWidget(tile);
    }
}

void KivoFeedbackView::refreshThread() {
    while (QLayoutItem* item = threadLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    if (cursor_) {
        auto* earlier = new QPushButton(tr("Load earlier replies"), threadContent_);
        earlier->setObjectName(QStringLiteral("feedback.loadEarlier"));
        connect(earlier, &QPushButton::clicked, this, [this] {
            startTask([self = QPointer(this)] { return self ? self->loadThread(true) : nothing(); });
        });
        threadLayout_->addWidget(earlier, 0, Qt::AlignLeft);
    }
    for (const FeedbackMessage& message : messages_) {
        auto* card = new shell::CardFrame(threadContent_);
        card->setObjectName(QStringLiteral("feedback.card"));
        auto* cardLayout = new QVBoxLayout(card);
        cardLayout->setSpacing(8);
        const QString sender = message.sender == "user" ? tr("You") : tr("Quorvia Support");
        auto* from = plainLabel(sender, card, QStringLiteral("feedback.card.sender"));
        setTextColor(from, shell::Theme::colors().textSecondary);
        cardLayout->addWidget(from);
        auto* text = plainLabel(QString::fromStdString(message.message), card, QStringLiteral("feedback.card.text"));
        text->setWordWrap(true);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        cardLayout->addWidget(text);
        for (const Attachment& attachment : message.attachments) {
            auto* view = new QPushButton(tr("View attachment"), card);
            view->setObjectName(QStringLiteral("feedback.card.attachment"));
            connect(view, &QPushButton::clicked, this, [this, attachment] {
                startTask([self = QPointer(this), attachment] { return self ? self->openAttachment(attachment) : nothing(); });
            });
            cardLayout->addWidget(view, 0, Qt::AlignLeft);
        }
        threadLayout_->addWidget(card);
    }
    threadLayout_->addStretch(1);
}

} // namespace kivo::feedback
