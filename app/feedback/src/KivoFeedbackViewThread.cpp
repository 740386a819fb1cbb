/*
 * Loads one ticket's messages, shows them as cards and opens their attachments. loadThread fetches
 * a page, merges it into messages_, keeps the next page's cursor in cursor_ and has refreshThread
 * rebuild the cards; afterwards it reports the last message as read. Buttons built by
 * refreshThread start loadThread or openAttachment as tasks. After a fetch the coroutines check
 * that the view still exists before they touch a member, and a failed fetch, unless cancelled, is
 * shown through model_->setError.
 */
#include "app/feedback/KivoFeedbackView.h"

#include "FeedbackViewSupport.h"
#include "app/feedback/FeedbackFailure.h"

#include <app/api/KivoAPI.h>
#include <app/api/KivoFailure.h>
#include <app/async/Guards.h>
#include <app/ui/CardFrame.h>
#include <app/ui/Theme.h>
#include <base/Cancellation.h>

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kivo::feedback {

namespace {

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
    // "https:page" passes the prefix test but has no host, so it is refused here.
    if (!url.isValid() || url.scheme() != QStringLiteral("https") || url.host().isEmpty())
        return std::nullopt;
    return url;
}

} // namespace

QCoro::Task<void> KivoFeedbackView::loadThread(bool earlier, base::CancellationToken token) {
    if (!selected_) {
        detail_.reset();
        messages_.clear();
        cursor_.reset();
        refreshThread();
        refresh();
        co_return;
    }
    // Copied because selected_ can change while the request runs; the answer is compared with this
    // copy.
    const base::Uuid requested = *selected_;
    std::string query = "?limit=50";
    // With cursor 120 the query becomes "?cursor=120&limit=50"; a fresh load leaves the cursor out
    // and gets the first page.
    if (earlier && cursor_)
        query = "?cursor=" + std::to_string(*cursor_) + "&limit=50";
    const std::string ticketPath = "/tickets/" + requested.toString();
    const std::string path = ticketPath + query;
    const async::WeakOwner self(this);
    // Taken before the first suspension: the API object stays alive through both requests, and
    // both are made for the same owner.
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
    // isAlive comes first, since nothing of the view may be read once it is gone. A cancelled load
    // leaves the shown thread as it is.
    if (!self.isAlive() || token.isCancelled())
        co_return;
    if (failure) {
        if (!base::isCancellation(failure))
            model_->setError(describe(failure));
        co_return;
    }
    if (selected_ != requested)
        co_return; // an answer for a ticket no longer shown

    // The page is taken out before the rest of the answer moves into detail_, and copied back
    // before its items are moved on. detail_ thus holds the latest page, while messages_ gathers
    // the pages since the last fresh load.
    FeedbackPage<FeedbackMessage> page = std::move(answer->data.messages);
    detail_ = std::move(answer->data);
    detail_->messages = page;
    // An earlier page goes in front: messages 51 to 100 on screen and 1 to 50 received become 1 to
    // 100. The last element stays the same, so the read mark below doesn't move back.
    if (earlier) {
        std::vector<FeedbackMessage> combined = std::move(page.items);
        combined.insert(combined.end(), messages_.begin(), messages_.end());
        messages_ = std::move(combined);
    } else {
        messages_ = std::move(page.items);
    }
    // Moving the items out leaves nextCursor intact. When it is empty, refreshThread leaves out
    // the button for earlier replies.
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
        // Nothing of the view is used after this await, so no alive check follows.
        co_await std::move(call);
    } catch (...) {
    }
}

// Each click asks the server for a link and passes it on only if openableLink accepts it; any
// other link shows the unavailable text.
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

void KivoFeedbackView::refreshThread() {
    // The stretch at the end is taken out as well; its widget() is null, and deleting null does
    // nothing.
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
        // Any sender other than exactly "user" is shown as support.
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
            // The attachment is captured by value, because messages_ may be replaced while the
            // button exists.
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
