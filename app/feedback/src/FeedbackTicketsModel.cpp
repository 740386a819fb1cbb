/*
 * Keeps the list of feedback tickets and the photos of the message being written, and talks to the
 * feedback service and the photo storage. load() fetches pages into tickets_; send() uploads
 * photos that have no recorded upload, posts the message and then reloads the list. For a photo,
 * upload() hashes the bytes, asks for a slot, lets put() transfer them and completes the upload.
 * The photos, upload records, request id and fingerprint outlive a failed send, so a retry
 * continues from them. The model can be destroyed during a co_await, so the coroutines check for
 * that before using members again.
 */
#include "app/feedback/FeedbackTicketsModel.h"

#include "app/feedback/FeedbackFailure.h"

#include <app/api/KivoAPI.h>
#include <app/api/KivoConfiguration.h>
#include <app/async/Awaits.h>
#include <app/async/Guards.h>
#include <app/async/Hops.h>
#include <app/session/TlsTrust.h>
#include <base/Digest.h>

#include <QCoreApplication>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QSysInfo>
#include <QUrl>

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace kivo::feedback {

namespace {

using TicketsEnvelope = FeedbackEnvelope<FeedbackPage<FeedbackTicket>>;
using DetailEnvelope = FeedbackEnvelope<FeedbackDetail>;

std::string upper(const base::Uuid& id) { return id.toString(); }

// Header fields the transport owns; a slot that names them must not steer the request's framing.
bool isTransportHeader(const QByteArray& name) {
    const QByteArray lower = name.toLower();
    return lower == "host" || lower == "content-length" || lower == "transfer-encoding" || lower == "connection";
}

// A line break would end the header early and start another one, so put() refuses a slot that has
// one in a name or value.
bool hasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// A presigned link is used only as https to a host under the storage suffix, judged on the text as sent
// (QUrl lower-cases a scheme while parsing).
bool isUsableUploadLink(const std::string& text, const QString& suffix) {
    // The leading dot makes the later suffix match stop at a label boundary: with ".b.c", the host
    // "a.b.c" passes, while "ab.c" and "b.c" do not.
    if (!text.starts_with("https:") || suffix.size() < 2 || !suffix.startsWith(u'.'))
        return false;
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QStringLiteral("https"))
        return false;
    const QString host = url.host().toLower();
    return !host.isEmpty() && host.endsWith(suffix.toLower());
}

void appendField(base::Digest& digest, const QByteArray& field) {
    const std::uint64_t length = static_cast<std::uint64_t>(field.size());
    unsigned char prefix[8];
    // The length is written with the high byte first: 258 (0x0102) becomes six zero bytes, then 1
    // and 2. The result does not depend on the machine's byte order.
    for (int i = 0; i < 8; ++i)
        prefix[i] = static_cast<unsigned char>(length >> (8 * (7 - i)));
    digest.update(prefix, sizeof prefix);
    digest.update(field.constData(), static_cast<std::size_t>(field.size()));
}

} // namespace

// Parts that were left out fall back to the shared API, the configured storage suffix, the
// application's version and the steady clock. Only a network manager created here is parented to
// the model; one passed in keeps its owner.
FeedbackTicketsModel::FeedbackTicketsModel(Parts parts, QObject* parent)
    : QObject(parent),
      api_(parts.api ? std::move(parts.api) : api::KivoAPI::shared()),
      owner_(std::move(parts.owner)),
      network_(parts.network),
      storageHostSuffix_(parts.storageHostSuffix.isEmpty() ? configuredStorageHostSuffix() : parts.storageHostSuffix),
      appVersion_(parts.appVersion ? *parts.appVersion : QCoreApplication::applicationVersion()),
      clock_(parts.clock ? parts.clock : &async::Clock::steady()) {
    if (!network_)
        network_ = new QNetworkAccessManager(this);
}

FeedbackTicketsModel::~FeedbackTicketsModel() = default;

QString FeedbackTicketsModel::configuredStorageHostSuffix() {
    // A stored setting replaces the default. If it is shorter than two characters or lacks the
    // leading dot, isUsableUploadLink() rejects every link and put() fails with it.
    return QSettings().value(QString::fromLatin1(storageHostSuffixKey), QString::fromLatin1(defaultStorageHostSuffix))
        .toString();
}

QString FeedbackTicketsModel::deviceInfo() {
    return QStringLiteral("app=kivo; client=%1; %2, %3 (kernel %4)")
        .arg(QString::fromLatin1(api::KivoConfiguration::clientID), QSysInfo::currentCpuArchitecture(),
             QSysInfo::prettyProductName(), QSysInfo::kernelVersion());
}

void FeedbackTicketsModel::setError(std::optional<QString> error) {
    error_ = std::move(error);
    emit changed();
}

void FeedbackTicketsModel::appendPhoto(FeedbackPhoto photo) {
    photos_.push_back(std::move(photo));
    emit changed();
}

void FeedbackTicketsModel::removePhoto(const base::Uuid& id) {
    // An upload record for this photo stays in uploaded_ until a successful send prunes it. Photo
    // ids are part of the fingerprint, so removing one also gives the next send a new request id.
    std::erase_if(photos_, [&](const FeedbackPhoto& photo) { return photo.id == id; });
    emit changed();
}

FeedbackTicketsModel::Submission FeedbackTicketsModel::submission() const {
    // Returns copies, so they stay valid after the model is gone. Taken during a send, the
    // snapshot has just the uploads recorded so far.
    return Submission{photos_, uploaded_, submissionID_, submissionFingerprint_};
}

// The id and fingerprint must be restored together with the photos: if the text is unchanged too,
// the next send computes the same fingerprint and repeats the earlier request id.
void FeedbackTicketsModel::resume(Submission submission) {
    photos_ = std::move(submission.photos);
    uploaded_ = std::move(submission.uploaded);
    submissionID_ = submission.id;
    submissionFingerprint_ = std::move(submission.fingerprint);
    emit changed();
}

// With `more` false the first page replaces the list; with `more` true the next page is appended.
// A call made while another load runs returns at once and is not queued.
QCoro::Task<void> FeedbackTicketsModel::load(bool more) {
    if (isLoading_)
        co_return;
    // An empty list passes this test even when hasMore_ is false, so asking for more can also
    // serve as the first load.
    if (more && !tickets_.empty() && !hasMore_)
        co_return;
    isLoading_ = true;
    emit changed();

    std::string path = "/tickets?limit=" + std::to_string(pageSize);
    if (more && cursor_)
        path += "&cursor=" + std::to_string(*cursor_);
    const async::WeakOwner self(this);
    std::optional<TicketsEnvelope> answer;
    try {
        const QByteArray method = "GET";
        const std::optional<api::Json> body;
        auto call = api_->feedback<TicketsEnvelope>(path, method, body, owner_);
        TicketsEnvelope received = co_await std::move(call);
        answer = std::move(received);
    } catch (...) {
        // Every failure of the list shows the one load text below.
    }
    if (!self.isAlive())
        co_return;

    // On failure the tickets, cursor and hasMore_ keep their old values, so the same page can be
    // asked for again.
    if (!answer) {
        error_ = FeedbackTexts::localized(FeedbackTexts::loadFailed);
        isLoading_ = false;
        emit changed();
        co_return;
    }
    FeedbackPage<FeedbackTicket>& page = answer->data;
    if (!more) {
        tickets_ = std::move(page.items);
    } else {
        for (FeedbackTicket& ticket : page.items) {
            // Pages can overlap when the list shifts between two requests. A ticket already listed
            // keeps its entry and place, and the repeated one is dropped.
            const bool listed = std::any_of(tickets_.begin(), tickets_.end(),
                                            [&](const FeedbackTicket& existing) { return existing.id == ticket.id; });
            if (!listed)
                tickets_.push_back(std::move(ticket));
        }
    }
    cursor_ = page.nextCursor;
    hasMore_ = page.hasMore;
    error_.reset();
    isLoading_ = false;
    emit changed();
}

QString FeedbackTicketsModel::fingerprint(const std::optional<base::Uuid>& ticket, const QString& subject,
                                          const QString& message, const QString& email) const {
    // Length-prefixed fields, so moving text between fields always changes the fingerprint.
    base::Digest digest(base::Digest::Algorithm::sha256);
    // A new ticket contributes an empty field, a reply the ticket's id, so the same text sent to
    // two places gives different fingerprints. Photo ids follow in order, so reordering the photos
    // changes it as well.
    appendField(digest, ticket ? QByteArray::fromStdString(upper(*ticket)) : QByteArray());
    appendField(digest, subject.toUtf8());
    appendField(digest, message.toUtf8());
    appendField(digest, email.toUtf8());
    for (const FeedbackPhoto& photo : photos_)
        appendField(digest, QByteArray::fromStdString(upper(photo.id)));
    return QString::fromStdString(digest.finalHex());
}

QCoro::Task<std::optional<FeedbackDetail>> FeedbackTicketsModel::send(QString subject, QString message, QString email,
                                                                      std::optional<base::Uuid> ticket) {
    // Nothing is returned both here and after a failed send, but only the failed send sets error_.
    if (isSending_)
        co_return std::nullopt;
    isSending_ = true;
    error_.reset();
    emit changed();

    const QString print = fingerprint(ticket, subject, message, email);
    // Retrying unchanged content keeps the previous request id, so the repeat goes out under the
    // same id. Any edit to the text, email, ticket or photos draws a new one.
    if (print != submissionFingerprint_) {
        submissionID_ = base::Uuid::random();
        submissionFingerprint_ = print;
    }
    const base::Uuid requestID = submissionID_;
    // Copied because photos_ can change while the coroutine waits; the upload loop, the image list
    // and the cleanup must all work on the same set.
    const std::vector<FeedbackPhoto> sending = photos_;
    const async::WeakOwner self(this);

    std::optional<DetailEnvelope> answer;
    std::optional<QString> failureText;
    try {
        // The photos not uploaded yet go up side by side (each hashed, given its slot, put and completed),
        // so one photo's round trips overlap another's transfer. Every upload is awaited before a failure is
        // reported; the ones that succeeded are recorded and not sent again.
        std::vector<std::pair<base::Uuid, QCoro::Task<base::Uuid>>> uploads;
        for (const FeedbackPhoto& photo : sending) {
            // The second test catches a photo listed twice in this send: its first upload is
            // running but not yet in uploaded_, and a second would reuse the same request id.
            const bool known = uploaded_.contains(photo.id) ||
                               std::any_of(uploads.begin(), uploads.end(),
                                           [&photo](const auto& running) { return running.first == photo.id; });
            if (!known)
                uploads.emplace_back(photo.id, upload(photo));
        }
        std::exception_ptr uploadFailure;
        for (auto& [photoID, uploading] : uploads) {
            try {
                const base::Uuid received = co_await std::move(uploading);
                // Throws if the model is gone, before uploaded_ is written.
                self.check();
                uploaded_[photoID] = received;
            } catch (...) {
                // Keeps the first failure in photo order, which need not be the first in time. The
                // loop goes on, so later uploads that succeed are still recorded.
                if (!uploadFailure)
                    uploadFailure = std::current_exception();
            }
        }
        if (uploadFailure)
            std::rethrow_exception(uploadFailure);
        api::Json images = api::Json::array();
        // The images follow the order of the photos, not the order in which the uploads ended.
        for (const FeedbackPhoto& photo : sending)
            images.push_back(upper(uploaded_.at(photo.id)));

        // A reply is posted to its ticket and a new message to the collection; the body has the
        // same fields in both cases.
        const std::string path = ticket ? "/tickets/" + upper(*ticket) + "/messages" : std::string("/tickets");
        api::Json body = api::Json::object();
        body["request_id"] = upper(requestID);
        body["subject"] = subject.toStdString();
        body["message"] = message.toStdString();
        body["contact_email"] = email.toStdString();
        body["images"] = std::move(images);
        body["app_version"] = appVersion_.toStdString();
        body["device_info"] = deviceInfo().toStdString();
        const QByteArray method = "POST";
        const std::optional<api::Json> payload = std::move(body);
        auto call = api_->feedback<DetailEnvelope>(path, method, payload, owner_);
        DetailEnvelope received = co_await std::move(call);
        answer = std::move(received);
    } catch (const base::Cancelled&) {
        if (!self.isAlive())
            throw; // the model is gone; nothing of it may be touched
        // With the model still alive, a cancelled step is shown like any other failed send.
        failureText = FeedbackTexts::localized(FeedbackTexts::submitFailed);
    } catch (const FeedbackFailure& failure) {
        failureText = failure.errorDescription();
    } catch (...) {
        failureText = FeedbackTexts::localized(FeedbackTexts::submitFailed);
    }
    if (!self.isAlive())
        co_return std::nullopt;

    // Photos, upload records, request id and fingerprint are left alone here; the next send()
    // builds on them.
    if (!answer) {
        error_ = failureText;
        isSending_ = false;
        emit changed();
        co_return std::nullopt;
    }

    // Only what was sent leaves: photos added during the send stay for the next message.
    std::unordered_set<base::Uuid> sent;
    for (const FeedbackPhoto& photo : sending)
        sent.insert(photo.id);
    std::erase_if(photos_, [&](const FeedbackPhoto& photo) { return sent.contains(photo.id); });
    // Drops the records of the photos just sent and of any removed earlier; only those whose photo
    // is still attached remain.
    std::erase_if(uploaded_, [&](const auto& entry) {
        return std::none_of(photos_.begin(), photos_.end(), [&](const FeedbackPhoto& p) { return p.id == entry.first; });
    });
    // Without this, sending the same text again on purpose would reuse the finished request's id.
    submissionFingerprint_.clear();
    emit changed();

    // isSending_ stays true during the reload, so no second send can start before it ends. If the
    // reload fails, error_ is set but the sent message's detail is still returned.
    auto reload = load(false);
    co_await std::move(reload);
    if (!self.isAlive())
        co_return std::nullopt;
    FeedbackDetail detail = std::move(answer->data);
    isSending_ = false;
    emit changed();
    co_return detail;
}

QCoro::Task<base::Uuid> FeedbackTicketsModel::upload(FeedbackPhoto photo) {
    const async::WeakOwner self(this);
    // QByteArray shares its data, so capturing it in the pool's lambda keeps the bytes alive
    // without copying them.
    const QByteArray bytes = photo.data;
    auto hashing = [bytes] { return base::sha256Hex(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()))); };
    const std::string digest = co_await async::onPool(std::move(hashing));
    self.check();

    api::Json body = api::Json::object();
    // The photo's own id is the request id, so repeating a failed upload asks for the same one.
    // The completion path below uses it too.
    body["request_id"] = upper(photo.id);
    body["file_name"] = photo.fileName.toStdString();
    body["content_type"] = photo.contentType.toStdString();
    body["byte_size"] = static_cast<std::int64_t>(photo.data.size());
    body["sha256"] = digest;
    const QByteArray method = "POST";
    const std::optional<api::Json> slotBody = std::move(body);
    const std::string slotPath = "/uploads";
    auto slotCall = api_->feedback<FeedbackEnvelope<Upload>>(slotPath, method, slotBody, owner_);
    const FeedbackEnvelope<Upload> slot = co_await std::move(slotCall);
    self.check();

    // When the slot says the bytes are already stored, the transfer is skipped but the completion
    // call is still made, because it supplies the upload id.
    if (!slot.data.uploaded) {
        auto putting = put(slot.data, photo);
        co_await std::move(putting);
        self.check();
    }

    const std::string completePath = "/uploads/" + upper(photo.id) + "/complete";
    const std::optional<api::Json> empty = api::Json::object();
    auto completeCall = api_->feedback<FeedbackEnvelope<base::Uuid>>(completePath, method, empty, owner_);
    const FeedbackEnvelope<base::Uuid> completed = co_await std::move(completeCall);
    const base::Uuid uploadID = completed.data;
    co_return uploadID;
}

// The references point into the frame of upload(), which awaits this coroutine and so outlives it.
// Returning normally means the storage answered with a 2xx status.
QCoro::Task<void> FeedbackTicketsModel::put(const Upload& slot, const FeedbackPhoto& photo) {
    if (!isUsableUploadLink(slot.uploadUrl, storageHostSuffix_) || !network_)
        throw FeedbackFailure(FeedbackFailure::Case::unavailable);
    QNetworkRequest request(QUrl(QString::fromStdString(slot.uploadUrl), QUrl::StrictMode));
    for (const auto& entry : slot.headers.entries) {
        if (hasLineBreak(entry.first) || hasLineBreak(entry.second) || entry.first.empty())
            throw FeedbackFailure(FeedbackFailure::Case::unavailable);
        const QByteArray name = QByteArray::fromStdString(entry.first);
        // A transport header is skipped and the upload goes on, whereas a malformed header above
        // fails it.
        if (isTransportHeader(name))
            continue;
        request.setRawHeader(name, QByteArray::fromStdString(entry.second));
    }
    // Storage answers the PUT itself: a redirect could carry the bytes anywhere, so none is followed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Qt applies this limit to a transfer in which no bytes move; the wait below limits the time
    // until the reply finishes.
    request.setTransferTimeout(static_cast<int>(std::chrono::milliseconds(putTimeout).count()));

    // The reply belongs to the model, so it goes with a model destroyed meanwhile.
    session::trustCertificateFileFromEnvironment();
    QNetworkReply* reply = network_->put(request, photo.data);
    reply->setParent(this);
    // Runs on each way out, including exceptions, so the reply is not left behind. The QPointer is
    // needed because the model, as parent, may already have deleted the reply.
    struct Release {
        QPointer<QNetworkReply> reply;
        ~Release() {
            if (reply) {
                reply->abort();
                reply->deleteLater();
            }
        }
    } const release{reply};
    // A reply that has already finished will not emit the signal again, so waiting for it would
    // run into the timeout.
    if (!reply->isFinished()) {
        auto finished = async::waitForSignal(reply, &QNetworkReply::finished, putTimeout, *clock_);
        const auto ended = co_await std::move(finished);
        // An empty pointer means the reply was deleted during the wait. This must be tested before
        // the raw `reply` is used below.
        if (!release.reply)
            throw base::Cancelled();
        if (!ended)
            throw std::runtime_error("the upload timed out");
    }
    // The status is read before error(), because Qt also reports an error for statuses such as
    // 404. An answer outside 2xx, including an unfollowed 302, becomes a FeedbackFailure; no
    // answer at all becomes a runtime error, for which send() shows the submit text.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid()) {
        const int code = status.toInt();
        if (code < 200 || code > 299)
            throw FeedbackFailure(FeedbackFailure::Case::unavailable);
        co_return;
    }
    if (reply->error() != QNetworkReply::NoError)
        throw std::runtime_error("the upload could not reach the storage");
    throw FeedbackFailure(FeedbackFailure::Case::unavailable); // not an HTTP answer
}

} // namespace kivo::feedback
