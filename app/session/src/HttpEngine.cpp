/*
 * Runs HTTP transfers over QNetworkAccessManager on the engine's own thread and hands results to
 * waiting code through a mutex-guarded TransferState. submit posts a transfer to that thread,
 * enqueue gives it a per-host slot or a place in a queue, and start sends it. Reply signals then
 * drive publishHead, readBody and finished, which follows a redirect by going back to enqueue or
 * ends the transfer in complete. Timers and abort go through stop. The maps of transfers, active
 * slots and queues are touched on the engine's thread without a lock, so callers elsewhere must
 * enter through submit or abort.
 */
#include "HttpEngine.h"

#include "app/session/LumoraNetworkClient.h"
#include "app/session/TlsTrust.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryFile>

#include <unistd.h>

namespace kivo::session::detail {

// The list is swapped out under the lock and woken after it, so a woken party can call await again
// or take the mutex without blocking on this call. Waiters are forgotten once woken and must
// register again to hear of the next chunk.
void TransferState::notify() {
    std::vector<std::shared_ptr<async::detail::Wakeup>> woken;
    {
        std::lock_guard lock(mutex);
        woken.swap(waiters);
    }
    for (const auto& wakeup : woken)
        wakeup->wake(async::detail::WakeReason::Done);
}

// ready is tested and the waiter stored under one lock. If the two were separate, a notify landing
// between them would find no waiter and the wake would be lost. ready runs with the mutex held, so
// it must not lock it itself.
void TransferState::await(const std::function<bool()>& ready, const std::shared_ptr<async::detail::Wakeup>& wakeup) {
    {
        std::lock_guard lock(mutex);
        if (!ready()) {
            waiters.push_back(wakeup);
            return;
        }
    }
    wakeup->wake(async::detail::WakeReason::Done);
}

namespace {

using namespace std::chrono;

QString hostKey(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    const int port = url.port(scheme == QLatin1String("https") ? 443 : 80);
    return scheme + QLatin1String("://") + url.host().toLower() + QLatin1Char(':') + QString::number(port);
}

bool sameOrigin(const QUrl& a, const QUrl& b) { return hostKey(a) == hostKey(b); }

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

std::exception_ptr httpError(HttpError::Code code) {
    if (code == HttpError::Code::cancelled)
        return std::make_exception_ptr(HttpCancelled());
    return std::make_exception_ptr(HttpError(code));
}

// The reply failed for a reason below HTTP, or it carried a status that QNAM calls an error.
bool isStatusError(QNetworkReply::NetworkError error) {
    const int value = static_cast<int>(error);
    return (value >= QNetworkReply::ContentAccessDenied && value <= QNetworkReply::UnknownContentError) ||
           (value >= QNetworkReply::InternalServerError && value <= QNetworkReply::UnknownServerError) ||
           error == QNetworkReply::ProtocolInvalidOperationError || error == QNetworkReply::NoError;
}

// Reached when no usable answer exists. This includes a connection lost halfway through a 200: the
// status is known, but RemoteHostClosedError is not a status error, so the caller gets
// networkConnectionLost and not a short body.
HttpError::Code transportCode(QNetworkReply::NetworkError error) {
    using E = QNetworkReply::NetworkError;
    using C = HttpError::Code;
    switch (error) {
    case E::ConnectionRefusedError: return C::cannotConnectToHost;
    case E::RemoteHostClosedError: return C::networkConnectionLost;
    case E::HostNotFoundError: return C::cannotFindHost;
    case E::TimeoutError: return C::timedOut;
    case E::OperationCanceledError: return C::cancelled;
    case E::SslHandshakeFailedError: return C::secureConnectionFailed;
    case E::TemporaryNetworkFailureError:
    case E::NetworkSessionFailedError:
    case E::BackgroundRequestNotAllowedError: return C::notConnectedToInternet;
    case E::ProxyConnectionRefusedError:
    case E::ProxyConnectionClosedError:
    case E::ProxyNotFoundError:
    case E::ProxyTimeoutError:
    case E::ProxyAuthenticationRequiredError:
    case E::UnknownProxyError: return C::cannotConnectToHost;
    case E::ProtocolUnknownError: return C::badURL;
    case E::UnknownNetworkError: return C::networkConnectionLost;
    default: return C::badServerResponse;
    }
}

HttpResponse responseOf(QNetworkReply* reply, const QUrl& url) {
    HttpResponse response;
    response.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    response.url = url;
    for (const auto& [name, value] : reply->rawHeaderPairs())
        response.headers.append({name, value});
    return response;
}

} // namespace

// Outlives the engine through the shared pointers held by timer callbacks. A callback reads engine
// under the mutex, and the destructor clears it under the same mutex, so a late timer finds null
// and does nothing.
struct HttpEngine::Gate {
    std::mutex mutex;
    HttpEngine* engine = nullptr;
};

// Engine-side state of one transfer, owned by transfers_ and kept across redirects. Signal
// handlers hold it as a raw pointer, so their connections must be cut before it is destroyed.
struct HttpEngine::Transfer {
    std::shared_ptr<TransferState> state;
    HttpRequest current;
    // Stored because current.url changes on a redirect; the slot must be given back under the key
    // it was taken with.
    QString hostKey;
    bool holdsSlot = false;
    bool queued = false;
    bool bodyDropped = false; // a redirect turned an upload into a GET
    QNetworkReply* reply = nullptr;
    std::unique_ptr<QFile> upload;
    std::unique_ptr<QTemporaryFile> download;
    std::unique_ptr<async::Clock::Timer> idle;
    std::unique_ptr<async::Clock::Timer> total;
    // Number of the timer now in force. A firing that carries neither this nor totalSerial is
    // stale and ignored.
    std::uint64_t idleSerial = 0;
    std::uint64_t totalSerial = 0;
    // Set before the reply is aborted, so that finished can tell a timeout from a cancellation; Qt
    // reports both as a cancelled operation.
    std::optional<HttpError::Code> abortCause;
    bool limitReached = false;
    bool stopReading = false;
    std::exception_ptr failure; // of our own side (writing the download), reported instead of the answer
    bool headPublished = false;
    int redirects = 0;
    qint64 sent = 0;
    QByteArray body;
};

namespace {

// Qt's network thread may still read an upload's device while its reply winds down (an abort is handled
// there later), so the device goes with the reply, never before it.
void retireUploadWith(std::unique_ptr<QFile>& upload, QNetworkReply* reply) {
    if (upload)
        upload.release()->setParent(reply);
}

} // namespace

HttpEngine::HttpEngine(const LumoraSessionConfiguration& configuration, async::Clock& clock)
    : configuration_(configuration), clock_(clock), gate_(std::make_shared<Gate>()) {
    gate_->engine = this;
}

// Must run on the engine's thread. The gate closes first so that no timer can post to a dying
// object. Each reply is disconnected before abort, since abort may emit finished at once and that
// would re-enter the engine during teardown.
HttpEngine::~HttpEngine() {
    {
        std::lock_guard lock(gate_->mutex);
        gate_->engine = nullptr;
    }
    // What still runs ends as cancelled; the replies go with the manager.
    auto transfers = std::move(transfers_);
    for (auto& [key, transfer] : transfers) {
        if (transfer->reply) {
            transfer->reply->disconnect(this);
            transfer->reply->abort();
            retireUploadWith(transfer->upload, transfer->reply);
        }
        if (transfer->download)
            transfer->download->remove();
        {
            std::lock_guard lock(key->mutex);
            key->finished = true;
            key->error = httpError(HttpError::Code::cancelled);
        }
        key->notify();
    }
}

// The lambda shares ownership of the state, so the caller may drop its own reference before the
// event runs. A state that abort has already finished is skipped, which covers an abort handled
// ahead of its submit.
void HttpEngine::submit(std::shared_ptr<TransferState> state) {
    QMetaObject::invokeMethod(
        this,
        [this, state = std::move(state)] {
            if (state->isFinished())
                return;
            // Created here and not in the constructor because a QObject child must be made on its
            // parent's thread, and this lambda runs there.
            if (!manager_)
                manager_ = new QNetworkAccessManager(this);
            auto transfer = std::make_unique<Transfer>();
            transfer->state = state;
            transfer->current = state->request;
            Transfer* raw = transfer.get();
            transfers_.emplace(state.get(), std::move(transfer));
            if (configuration_.resourceTimeout) {
                // schedule consumes nextSerial_, so the value is noted just before the call. This
                // timer starts before queueing and is not restarted, so it spans the wait for a
                // slot and all redirects.
                raw->totalSerial = nextSerial_;
                raw->total = schedule(raw, *configuration_.resourceTimeout, HttpError::Code::timedOut);
            }
            enqueue(raw);
        },
        Qt::QueuedConnection);
}

void HttpEngine::abort(std::shared_ptr<TransferState> state, HttpError::Code cause) {
    QMetaObject::invokeMethod(
        this,
        [this, state = std::move(state), cause] {
            if (transfers_.count(state.get()))
                stop(state.get(), cause);
            else if (!state->isFinished())
                complete(state.get(), httpError(cause)); // not submitted yet, or submitted after this
        },
        Qt::QueuedConnection);
}

std::unique_ptr<async::Clock::Timer> HttpEngine::schedule(Transfer* transfer, milliseconds delay,
                                                          HttpError::Code cause) {
    // The clock may fire on another thread (a test's clock fires where it is advanced): hop back here,
    // and only while the engine lives.
    const std::uint64_t serial = nextSerial_++;
    TransferState* key = transfer->state.get();
    // Captures the key and serial, not the Transfer, which may be gone when the timer fires. The
    // key serves as a lookup value in transfers_. Events still queued when the engine is destroyed
    // are dropped by Qt.
    return clock_.schedule(delay, [gate = gate_, key, serial, cause] {
        std::lock_guard lock(gate->mutex);
        if (HttpEngine* engine = gate->engine)
            QMetaObject::invokeMethod(
                engine, [engine, key, serial, cause] { engine->timerFired(key, serial, cause); },
                Qt::QueuedConnection);
    });
}

void HttpEngine::timerFired(TransferState* key, std::uint64_t serial, HttpError::Code cause) {
    const auto found = transfers_.find(key);
    if (found == transfers_.end())
        return;
    Transfer* transfer = found->second.get();
    // A timer replaced by a later one (the idle timer restarts on every byte) may still fire once.
    if (serial != transfer->idleSerial && serial != transfer->totalSerial)
        return;
    stop(key, cause);
}

// Called when a request starts and when bytes move in either direction, so a waiting transfer has
// no idle timer. The request's own timeout wins over the configured one.
void HttpEngine::restartIdle(Transfer* transfer) {
    const milliseconds timeout = transfer->current.timeout.value_or(configuration_.requestTimeout);
    transfer->idle.reset();
    transfer->idleSerial = nextSerial_;
    transfer->idle = schedule(transfer, timeout, HttpError::Code::timedOut);
}

void HttpEngine::enqueue(Transfer* transfer) {
    transfer->hostKey = hostKey(transfer->current.url);
    // A configured limit of 0 or less counts as 1; otherwise nothing would ever start and the
    // queue would never drain.
    const int limit = std::max(1, configuration_.maximumConnectionsPerHost);
    if (active_[transfer->hostKey] < limit) {
        start(transfer);
    } else {
        transfer->queued = true;
        waiting_[transfer->hostKey].push_back(transfer);
    }
}

// Fills free slots in arrival order. The count is read again on each round because start raises
// it, and lowers it again when it fails straight away, in which case the loop moves on to the next
// in line.
void HttpEngine::startNext(const QString& key) {
    auto found = waiting_.find(key);
    const int limit = std::max(1, configuration_.maximumConnectionsPerHost);
    while (found != waiting_.end() && !found->second.empty() && active_[key] < limit) {
        Transfer* next = found->second.front();
        found->second.pop_front();
        next->queued = false;
        start(next);
    }
    if (found != waiting_.end() && found->second.empty())
        waiting_.erase(found);
}

// Harmless to call twice, because holdsSlot guards the count. The entry is erased at zero so that
// hosts no longer in use do not pile up in the map.
void HttpEngine::releaseSlot(Transfer* transfer) {
    if (!transfer->holdsSlot)
        return;
    transfer->holdsSlot = false;
    if (--active_[transfer->hostKey] <= 0)
        active_.erase(transfer->hostKey);
}

// Takes the slot before anything can fail, so complete gives it back on the early returns below.
// After complete the Transfer is destroyed, and those paths must return without touching it.
void HttpEngine::start(Transfer* transfer) {
    TransferState& state = *transfer->state;
    transfer->holdsSlot = true;
    ++active_[transfer->hostKey];

    QNetworkRequest request(transfer->current.url);
    for (const auto& [name, value] : transfer->current.headers)
        request.setRawHeader(name, value);
    if (configuration_.tls)
        request.setSslConfiguration(*configuration_.tls);
    // Qt must not follow redirects itself; followRedirect applies the engine's own rules on
    // targets, credentials and count.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (!configuration_.usesCache) {
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    }
    request.setTransferTimeout(0); // both timeouts are ours
    // With HTTP/2 allowed, Qt (6.4) holds a host to one connection until TLS has negotiated the protocol, and a
    // request aborted during that handshake can leave the connection stuck: the next request to the host then
    // waited until our timeout. HTTP/1.1 gives each request a channel of its own, so an abort strands nothing.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);

    if (state.kind == TransferKind::download) {
        if (!transfer->download) {
            transfer->download =
                std::make_unique<QTemporaryFile>(QDir::tempPath() + QLatin1String("/kivo-download-XXXXXX"));
            // The finished file has to outlive this object, since its path is handed to the
            // caller. In return, failure paths must delete it explicitly, as complete and the
            // destructor do.
            transfer->download->setAutoRemove(false);
            if (!transfer->download->open()) {
                transfer->download.reset();
                complete(&state, std::make_exception_ptr(base::FileError("file_write_failed", errno, {})));
                return;
            }
        } else {
            // After a redirect the file is reused and may hold the redirect's own body. Without
            // the truncation those bytes would stand in front of the real download, or remain
            // behind a shorter one.
            transfer->download->resize(0);
            transfer->download->seek(0);
        }
    }

    trustCertificateFileFromEnvironment();
    const QByteArray& method = transfer->current.method;
    if (state.kind == TransferKind::upload && !transfer->bodyDropped) {
        // A fresh descriptor on the same file, read from the start (again after a redirect).
        const int fd = ::dup(state.uploadFile.get());
        transfer->upload = std::make_unique<QFile>();
        if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0 ||
            !transfer->upload->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            // When open failed, the QFile has not taken the descriptor, so it is closed by hand.
            if (fd >= 0 && !transfer->upload->isOpen())
                ::close(fd);
            complete(&state, std::make_exception_ptr(base::FileError("file_unreadable", errno, {})));
            return;
        }
        transfer->reply = manager_->sendCustomRequest(request, method, transfer->upload.get());
    } else if (transfer->current.body.isEmpty() && (method == "GET" || method == "HEAD" || method == "DELETE")) {
        transfer->reply = manager_->sendCustomRequest(request, method);
    } else {
        transfer->reply = manager_->sendCustomRequest(request, method, transfer->current.body);
    }

    QNetworkReply* reply = transfer->reply;
    QObject::connect(reply, &QNetworkReply::readyRead, this, [this, transfer] { readBody(transfer); });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, this, [this, transfer] { publishHead(transfer); });
    // Silence is measured in bytes: only bytes that moved restart the idle timer (received ones in readBody).
    transfer->sent = 0;
    QObject::connect(reply, &QNetworkReply::uploadProgress, this, [this, transfer](qint64 sent, qint64 total) {
        if (sent > transfer->sent) {
            transfer->sent = sent;
            restartIdle(transfer);
            if (transfer->state->uploadProgress)
                transfer->state->uploadProgress(sent, total);
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, this, [this, transfer] { finished(transfer); });
    restartIdle(transfer);
}

// With a reply running, the result is left to finished, so that bytes and errors are settled in
// one place. Without one, the transfer leaves its queue first, because complete frees it and the
// queue holds a raw pointer.
void HttpEngine::stop(TransferState* key, HttpError::Code cause) {
    const auto found = transfers_.find(key);
    if (found == transfers_.end())
        return;
    Transfer* transfer = found->second.get();
    if (transfer->reply) {
        // The first cause stands: a cancellation that follows a timeout still ends as timedOut.
        if (!transfer->abortCause)
            transfer->abortCause = cause;
        transfer->reply->abort(); // finished() follows, now or from the event loop
        return;
    }
    if (transfer->queued) {
        auto& queue = waiting_[transfer->hostKey];
        std::erase(queue, transfer);
        if (queue.empty())
            waiting_.erase(transfer->hostKey);
    }
    complete(key, httpError(cause));
}

// Lets a streaming caller see status and headers before the body ends. Other kinds get their
// response in finished.
void HttpEngine::publishHead(Transfer* transfer) {
    if (transfer->state->kind != TransferKind::bytes || transfer->headPublished || !transfer->reply)
        return;
    const QVariant status = transfer->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return;
    // A redirect held back here whose target turns out not to be allowed still reaches the caller,
    // as finished publishes its response.
    if (isRedirect(status.toInt()) && transfer->reply->hasRawHeader("Location"))
        return; // the head of a redirect that may be followed is not the answer
    transfer->headPublished = true;
    {
        std::lock_guard lock(transfer->state->mutex);
        transfer->state->response = responseOf(transfer->reply, transfer->current.url);
        transfer->state->headReady = true;
    }
    transfer->state->notify();
}

// Runs on readyRead and once more from finished to collect the tail. After an abort the reply is
// closed, and the isOpen test ends the call.
void HttpEngine::readBody(Transfer* transfer) {
    if (!transfer->reply || transfer->stopReading || !transfer->reply->isOpen())
        return;
    const QByteArray chunk = transfer->reply->readAll();
    if (chunk.isEmpty())
        return;
    restartIdle(transfer);
    TransferState& state = *transfer->state;
    switch (state.kind) {
    case TransferKind::data:
    case TransferKind::upload:
        if (state.bodyLimit && transfer->body.size() + chunk.size() > *state.bodyLimit) {
            // Keeps one byte beyond the limit. With a limit of 10, 8 bytes held and a chunk of 5,
            // 13 exceeds 10, so left(3) is appended and the body ends at 11. A body of exactly 10
            // passes untouched.
            transfer->body.append(chunk.left(*state.bodyLimit + 1 - transfer->body.size()));
            transfer->limitReached = true;
            transfer->stopReading = true;
            // Aborting inside the reply's own signal would delete it under our feet.
            QMetaObject::invokeMethod(
                this, [this, key = &state] { stop(key, HttpError::Code::cancelled); }, Qt::QueuedConnection);
        } else {
            transfer->body.append(chunk);
        }
        break;
    case TransferKind::download:
        if (transfer->download->write(chunk) != chunk.size()) {
            // Recorded here because the abort that follows would otherwise be reported as a plain
            // cancellation; finished looks at failure first.
            transfer->failure = std::make_exception_ptr(base::FileError("file_write_failed", EIO, {}));
            transfer->stopReading = true;
            QMetaObject::invokeMethod(
                this, [this, key = &state] { stop(key, HttpError::Code::cancelled); }, Qt::QueuedConnection);
        }
        break;
    case TransferKind::bytes:
        if (!transfer->headPublished)
            break; // the body of a redirect
        {
            std::lock_guard lock(state.mutex);
            state.chunks.push_back(chunk);
        }
        state.notify();
        break;
    }
}

void HttpEngine::finished(Transfer* transfer) {
    QNetworkReply* reply = transfer->reply;
    if (!reply)
        return;
    // Must come before the reply is detached, since readBody returns early without one. It may
    // also restart the idle timer, so the timer is reset after it.
    readBody(transfer);
    transfer->reply = nullptr;
    reply->disconnect(this);
    reply->deleteLater();
    transfer->idle.reset();
    retireUploadWith(transfer->upload, reply);
    // Freed before a redirect is enqueued, so a redirect to the same host can take the slot again
    // even at a limit of 1. It also keeps complete from releasing it a second time.
    releaseSlot(transfer);

    TransferState* key = transfer->state.get();
    // Copied because complete destroys the transfer and a redirect may overwrite its hostKey,
    // while startNext needs the host that was just freed.
    const QString host = transfer->hostKey;
    const QVariant statusValue = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int status = statusValue.isValid() ? statusValue.toInt() : 0;

    if (transfer->failure) {
        complete(key, transfer->failure);
    } else if (transfer->abortCause && !transfer->limitReached) {
        complete(key, httpError(*transfer->abortCause));
    } else if (transfer->limitReached || (status > 0 && isStatusError(reply->error()))) {
        if (!transfer->limitReached && isRedirect(status) && followRedirect(transfer, reply, status)) {
            startNext(host);
            return;
        }
        if (!transfer->headPublished && key->kind == TransferKind::bytes)
            transfer->headPublished = true;
        {
            std::lock_guard lock(key->mutex);
            key->response = responseOf(reply, transfer->current.url);
            key->headReady = true;
            key->body = std::move(transfer->body);
            key->truncated = transfer->limitReached;
            if (transfer->download) {
                // Closing flushes buffered writes before the path is published. Dropping the
                // object then leaves the file to the caller, and complete finds nothing to remove.
                transfer->download->close();
                key->filePath = transfer->download->fileName();
                transfer->download.reset();
            }
        }
        complete(key, nullptr);
    } else {
        complete(key, httpError(transportCode(reply->error())));
    }
    startNext(host);
}

// Returns true when the transfer has been taken over, either queued again or ended for too many
// redirects, and the caller must not touch it afterwards. False means the redirect response is
// delivered as it is.
bool HttpEngine::followRedirect(Transfer* transfer, QNetworkReply* reply, int status) {
    const QByteArray location = reply->rawHeader("Location");
    if (location.isEmpty())
        return false;
    const QUrl from = transfer->current.url;
    const QUrl target = from.resolved(QUrl::fromEncoded(location.trimmed()));
    // Never from https to anything else; plain http only onward from plain http to a loopback host.
    const bool allowed = LumoraNetworkClient::isAllowedURL(target) &&
                         (from.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0 ||
                          target.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0);
    if (!allowed)
        return false; // the redirect itself is the answer
    // Ten redirects are followed; the eleventh ends the transfer.
    if (++transfer->redirects > 10) {
        complete(transfer->state.get(), httpError(HttpError::Code::badServerResponse));
        return true;
    }
    HttpRequest next = transfer->current;
    next.url = target;
    // Credentials stay with the origin they were meant for. A change of port or scheme on the same
    // host also drops the header.
    if (!sameOrigin(from, target))
        next.removeHeader("Authorization");
    // A 303 turns everything but HEAD into GET, and 301 or 302 does so for POST. A PUT answered
    // with 302, or a POST with 307, is sent again with its method and body.
    const bool toGet = (status == 303 && next.method != "HEAD") ||
                       ((status == 301 || status == 302) && next.method == "POST");
    if (toGet) {
        next.method = "GET";
        next.body.clear();
        next.removeHeader("Content-Type");
        next.removeHeader("Content-Length");
        // Makes start skip the upload file, also on later redirects, since the kind of the
        // transfer remains upload.
        transfer->bodyDropped = true;
    }
    transfer->current = std::move(next);
    transfer->body.clear();
    enqueue(transfer);
    return true;
}

// Single exit for a transfer while the engine lives. It also accepts a key not in transfers_, for
// an abort handled before submit. The local owner keeps the Transfer, and with it the state behind
// key, alive until the waiters are woken.
void HttpEngine::complete(TransferState* key, std::exception_ptr error) {
    const auto found = transfers_.find(key);
    std::unique_ptr<Transfer> transfer;
    if (found != transfers_.end()) {
        transfer = std::move(found->second);
        transfers_.erase(found);
        if (transfer->reply) {
            transfer->reply->disconnect(this);
            transfer->reply->abort();
            transfer->reply->deleteLater();
            retireUploadWith(transfer->upload, transfer->reply);
            transfer->reply = nullptr;
        }
        if (transfer->holdsSlot) {
            // Ended without finishing its reply (a start that failed): let the next waiting request go.
            releaseSlot(transfer.get());
            // Posted and not called directly, because this can run inside startNext's loop when a
            // start fails; a nested call could erase the queue entry that the loop still holds.
            QMetaObject::invokeMethod(
                this, [this, host = transfer->hostKey] { startNext(host); }, Qt::QueuedConnection);
        }
        if (error && transfer->download)
            transfer->download->remove();
    }
    {
        std::lock_guard lock(key->mutex);
        // The first result wins; a later one changes nothing and wakes nobody.
        if (key->finished)
            return;
        key->finished = true;
        key->error = error;
    }
    key->notify();
}

} // namespace kivo::session::detail
