/*
 * Sends PUT uploads whose body is an in-memory buffer or an open file over its own HTTP/1.1
 * connections, and leaves other requests to QNetworkAccessManager. createRequest() asks
 * takesRequest(), captures the body and returns a reply that starts itself from the event loop.
 * The reply takes an idle connection from the pool it shares with the manager, or opens one,
 * writes the head, then feeds the body in small pieces as the socket drains. Arriving bytes run
 * through a state machine that may finish before the body is out. An exchange ends in
 * answerComplete(), which may hand the connection back to the pool, or in fail(), which closes it.
 * Pool and replies use no lock: they rely on sharing the manager's thread.
 */
#include "app/session/DirectUploadAccess.h"
#include "app/session/TlsTrust.h"

#include "base/SafeFile.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSslSocket>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

namespace kivo::session {

namespace detail {

namespace {

// One write handed to the socket (one TLS record), and how much may wait in it unsent: enough to keep the
// connection busy between two turns of the event loop, little enough that the body leaves in a steady
// stream rather than in bursts that keep the peer from its other connections.
constexpr qint64 writeBytes = 16 * 1024;
constexpr qint64 queueBytes = 64 * 1024;
// An idle connection is kept this long, at most this many per endpoint.
constexpr std::chrono::seconds idleLifetime(60);
constexpr std::size_t idlePerEndpoint = 6;
// Upload progress is told at most this often, and always when the last byte has been handed over.
constexpr qint64 progressIntervalMs = 100;
// A longer head of an answer, or a longer line of a chunked body, is not HTTP this client speaks.
constexpr qsizetype lineLimit = 256 * 1024;

} // namespace

// Where a connection goes and how it is secured; a kept connection serves only the same endpoint.
struct Endpoint {
    bool tls = true;
    QString host;
    quint16 port = 0;
    // The name the certificate is checked against; empty means `host`. It is part of the
    // comparison because a connection verified for one name says nothing about another.
    QString peerName;
    QSslConfiguration configuration;

    // The TLS configuration counts only for TLS endpoints: two plain connections to the same host
    // and port are interchangeable whatever their requests carried.
    bool operator==(const Endpoint& other) const {
        return tls == other.tls && host == other.host && port == other.port && peerName == other.peerName &&
               (!tls || configuration == other.configuration);
    }
};

// Idle connections, on the manager's thread.
class UploadConnections {
public:
    // An idle connection to the endpoint that still looks open, newest first; none otherwise.
    std::unique_ptr<QSslSocket> take(const Endpoint& endpoint) {
        // Nothing here runs on a timer: connections past their lifetime are closed only when
        // take() or give() is called.
        expire();
        for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
            if (!(it->endpoint == endpoint))
                continue;
            std::unique_ptr<QSslSocket> socket = std::move(it->socket);
            // A reverse iterator's base() points one element further on, so the element itself is
            // at next(it).base().
            idle_.erase(std::next(it).base());
            // From here on the new owner reads and writes the socket; if the pool still listened,
            // the first answer would look like unasked data and trigger a drop.
            QObject::disconnect(socket.get(), nullptr, &watcher_, nullptr);
            // Bytes waiting on an idle connection belong to no request and would be parsed as the
            // start of the next answer, so such a socket is given up too. It closes as the local
            // pointer goes out of scope.
            if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesAvailable() == 0)
                return socket;
            return nullptr; // closed meanwhile: the caller opens a new one
        }
        return nullptr;
    }

    // Takes ownership of a connection whose exchange is over. Counting runs from the newest entry
    // back, so when an endpoint has seven, the seventh met is its oldest and is closed. One
    // removal is enough, since a call adds one entry; the loop must stop there because remove()
    // invalidates its iterator.
    void give(const Endpoint& endpoint, std::unique_ptr<QSslSocket> socket) {
        QSslSocket* raw = socket.get();
        // A kept connection that closes, fails or is sent anything unasked is of no further use.
        const auto drop = [this, raw] { remove(raw); };
        QObject::connect(raw, &QAbstractSocket::disconnected, &watcher_, drop, Qt::QueuedConnection);
        QObject::connect(raw, &QAbstractSocket::errorOccurred, &watcher_, drop, Qt::QueuedConnection);
        QObject::connect(raw, &QIODevice::readyRead, &watcher_, drop, Qt::QueuedConnection);
        idle_.push_back(Idle{endpoint, std::move(socket), std::chrono::steady_clock::now()});
        std::size_t same = 0;
        for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
            if (it->endpoint == endpoint && ++same > idlePerEndpoint) {
                remove(it->socket.get());
                break;
            }
        }
        expire();
    }

private:
    struct Idle {
        Endpoint endpoint;
        std::unique_ptr<QSslSocket> socket;
        std::chrono::steady_clock::time_point since;
    };

    // Does nothing for a socket that is no longer listed. That case is normal: one closing can
    // raise both errorOccurred and disconnected, and a queued drop can arrive after take() has
    // handed the socket out.
    void remove(QSslSocket* socket) {
        const auto found = std::find_if(idle_.begin(), idle_.end(), [socket](const Idle& idle) { return idle.socket.get() == socket; });
        if (found == idle_.end())
            return;
        QObject::disconnect(socket, nullptr, &watcher_, nullptr);
        found->socket.release()->deleteLater(); // possibly inside one of its signals
        idle_.erase(found);
    }

    void expire() {
        const auto now = std::chrono::steady_clock::now();
        // Collected first and removed in a second pass, because remove() erases from `idle_` and
        // would upset the loop over it.
        std::vector<QSslSocket*> old;
        for (const Idle& idle : idle_) {
            if (now - idle.since >= idleLifetime)
                old.push_back(idle.socket.get());
        }
        for (QSslSocket* socket : old)
            remove(socket);
    }

    QObject watcher_; // the receiver of the idle connections' signals
    std::vector<Idle> idle_;
};

namespace {

// Gives the reply the error code that callers of Qt's own replies expect for a status. Called for
// 400 and above only; statuses without a code of their own fall into two groups, e.g. 429 gives
// UnknownContentError and 502 gives UnknownServerError.
QNetworkReply::NetworkError errorOfStatus(int status) {
    switch (status) {
    case 401: return QNetworkReply::AuthenticationRequiredError;
    case 403: return QNetworkReply::ContentAccessDenied;
    case 404: return QNetworkReply::ContentNotFoundError;
    case 405: return QNetworkReply::ContentOperationNotPermittedError;
    case 407: return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409: return QNetworkReply::ContentConflictError;
    case 410: return QNetworkReply::ContentGoneError;
    case 418: return QNetworkReply::ProtocolInvalidOperationError;
    case 500: return QNetworkReply::InternalServerError;
    case 501: return QNetworkReply::OperationNotImplementedError;
    case 503: return QNetworkReply::ServiceUnavailableError;
    default: return status >= 500 ? QNetworkReply::UnknownServerError : QNetworkReply::UnknownContentError;
    }
}

QNetworkReply::NetworkError errorOfSocket(QAbstractSocket::SocketError error) {
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError: return QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::RemoteHostClosedError: return QNetworkReply::RemoteHostClosedError;
    case QAbstractSocket::HostNotFoundError: return QNetworkReply::HostNotFoundError;
    case QAbstractSocket::SocketTimeoutError: return QNetworkReply::TimeoutError;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError: return QNetworkReply::SslHandshakeFailedError;
    default: return QNetworkReply::UnknownNetworkError;
    }
}

// A line break inside a field name or value would begin a new line in the request head;
// takesRequest() uses this to turn such requests away before sendHead() joins the fields.
bool hasLineBreak(const QByteArray& text) { return text.contains('\r') || text.contains('\n'); }

// Looks for a token in a comma-separated field value, ignoring case and surrounding blanks:
// "Keep-Alive, Upgrade" lists "keep-alive", while "keep-alive-x" does not.
bool listsToken(const QByteArray& value, const char* token) {
    for (const QByteArray& item : value.split(','))
        if (item.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// One upload and its answer. The reply owns its socket while the exchange runs and keeps the body
// until it is destroyed, so the same request can be written again on a second connection. Slots of
// its signals may abort it, which is why `finished_` and `socket_` are checked again after a
// signal has been emitted.
class DirectUploadReply final : public QNetworkReply {
public:
    struct Body {
        QByteArray bytes;     // a buffer's content; unused for a file
        base::UniqueFd file;  // a file, read from `offset` on
        qint64 offset = 0;
        qint64 size = 0;
    };

    DirectUploadReply(std::shared_ptr<UploadConnections> connections, QNetworkAccessManager::Operation operation,
                      const QNetworkRequest& request, QByteArray method, Body body, int transferTimeout,
                      QObject* parent)
        : QNetworkReply(parent), connections_(std::move(connections)), method_(std::move(method)),
          body_(std::move(body)) {
        setOperation(operation);
        setRequest(request);
        setUrl(request.url());
        // Unbuffered, so QIODevice keeps no copy of its own and readData() serves straight from
        // `received_`.
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        const QUrl url = request.url();
        endpoint_.tls = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
        endpoint_.host = url.host();
        endpoint_.port = static_cast<quint16>(url.port(endpoint_.tls ? 443 : 80));
        endpoint_.peerName = request.peerVerifyName();
        if (endpoint_.tls)
            endpoint_.configuration = request.sslConfiguration();
        // The timer measures silence, not the whole transfer: restartTimer() sets it back whenever
        // bytes leave or arrive. With no time-out its interval stays 0 and it is never started.
        if (transferTimeout > 0) {
            timer_.setSingleShot(true);
            timer_.setInterval(transferTimeout);
            QObject::connect(&timer_, &QTimer::timeout, this,
                             [this] { fail(TimeoutError, QStringLiteral("The transfer timed out")); });
        }
        // Signals only once the caller has had the reply and connected to them.
        QMetaObject::invokeMethod(this, [this] { start(); }, Qt::QueuedConnection);
    }

    // No signal reaches the caller from here: dropSocket() disconnects the socket before aborting
    // it.
    ~DirectUploadReply() override { dropSocket(); }

    void abort() override {
        if (!finished_)
            fail(OperationCanceledError, QStringLiteral("Operation canceled"));
        QNetworkReply::close();
    }

    // Closing a running reply cancels it, with the error and finished signals that abort() brings;
    // closing a finished one only closes the device.
    void close() override {
        if (!finished_) {
            abort();
            return;
        }
        QNetworkReply::close();
    }

    qint64 bytesAvailable() const override { return received_.size() + QNetworkReply::bytesAvailable(); }
    bool isSequential() const override { return true; }

    void ignoreSslErrors() override { ignoreAllSslErrors_ = true; }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        const qint64 count = std::min<qint64>(maxSize, received_.size());
        // With nothing to hand out, 0 means more may still come and -1 means the end, so a reader
        // can tell a pause from a complete answer.
        if (count <= 0)
            return finished_ ? -1 : 0;
        std::copy_n(received_.constData(), count, data);
        received_.remove(0, count);
        return count;
    }

    void ignoreSslErrorsImplementation(const QList<QSslError>& errors) override { ignoredSslErrors_ = errors; }
    void sslConfigurationImplementation(QSslConfiguration& configuration) const override {
        configuration = socket_ ? socket_->sslConfiguration() : endpoint_.configuration;
    }
    void setSslConfigurationImplementation(const QSslConfiguration& configuration) override {
        endpoint_.configuration = configuration;
    }

private:
    // How the next input is to be read. A final head leads to `length`, `chunkSize` or
    // `untilClose`; the chunk states cycle until a size of 0 leads to `trailers`. While the state
    // is `head` no final answer has been seen, and feed() sends body bytes only then.
    enum class Answer { head, length, chunkSize, chunkData, chunkEnd, trailers, untilClose, done };

    void start() {
        // The caller may have aborted the reply between its creation and this queued call.
        if (finished_)
            return;
        // A kept socket is already connected and encrypted, so the signals that otherwise trigger
        // sendHead() will not come and it is called directly.
        if (std::unique_ptr<QSslSocket> kept = connections_->take(endpoint_)) {
            attach(std::move(kept), true);
            sendHead();
            return;
        }
        openSocket();
    }

    void openSocket() {
        auto socket = std::make_unique<QSslSocket>();
        // takesRequest() accepts only requests that go out without a proxy; setting this keeps the
        // socket from looking up the application's proxy itself.
        socket->setProxy(QNetworkProxy::NoProxy);
        attach(std::move(socket), false);
        restartTimer();
        if (endpoint_.tls) {
            QSslConfiguration configuration = endpoint_.configuration;
            // Only HTTP/1.1 is offered in the handshake, because sendHead() and parse() speak
            // nothing else; a server that chose HTTP/2 could not be understood.
            configuration.setAllowedNextProtocols({QByteArray(QSslConfiguration::NextProtocolHttp1_1)});
            socket_->setSslConfiguration(configuration);
            socket_->connectToHostEncrypted(endpoint_.host, endpoint_.port,
                                            endpoint_.peerName.isEmpty() ? endpoint_.host : endpoint_.peerName);
        } else {
            socket_->connectToHost(endpoint_.host, endpoint_.port);
        }
    }

    void attach(std::unique_ptr<QSslSocket> socket, bool kept) {
        socket_ = std::move(socket);
        kept_ = kept;
        headSent_ = false;
        QSslSocket* raw = socket_.get();
        // Small writes are sent without delay. A plain connection can carry the head now; a TLS
        // one must wait for `encrypted`.
        QObject::connect(raw, &QAbstractSocket::connected, this, [this] {
            socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            if (!endpoint_.tls)
                sendHead();
        });
        QObject::connect(raw, &QSslSocket::encrypted, this, [this] {
            emit encrypted();
            if (!finished_)
                sendHead();
        });
        QObject::connect(raw, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
            emit sslErrors(errors); // a slot may ignore them, as with Qt's own replies
            if (finished_ || !socket_)
                return;
            // The socket goes on past certificate errors only if it is told so before this slot
            // returns. The choice was made by the caller, either beforehand or in a slot of the
            // signal just emitted.
            if (ignoreAllSslErrors_)
                socket_->ignoreSslErrors();
            else if (!ignoredSslErrors_.isEmpty())
                socket_->ignoreSslErrors(ignoredSslErrors_);
        });
        QObject::connect(raw, &QAbstractSocket::bytesWritten, this, [this] { written(); });
        // With TLS, data leaves in two stages, from the plain queue to the encrypted one and from
        // there to the network. Both signals are needed to notice that queued(), which sums the
        // two, has gone down.
        QObject::connect(raw, &QSslSocket::encryptedBytesWritten, this, [this] { written(); });
        QObject::connect(raw, &QIODevice::readyRead, this, [this] { readAnswer(); });
        QObject::connect(raw, &QAbstractSocket::disconnected, this, [this] { ended(QAbstractSocket::RemoteHostClosedError); });
        // A lost connection can raise this signal and `disconnected`. The first to arrive settles
        // the matter in ended(), and dropSocket() then cuts the old socket off, so its second
        // signal cannot end a retry that has just begun.
        QObject::connect(raw, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) { ended(error); });
    }

    // Stops listening to the socket and closes it, or keeps it for the next request to the endpoint.
    void dropSocket(bool keep = false) {
        if (!socket_)
            return;
        QObject::disconnect(socket_.get(), nullptr, this, nullptr);
        if (keep) {
            connections_->give(endpoint_, std::move(socket_));
            return;
        }
        QSslSocket* socket = socket_.release();
        socket->abort();
        socket->deleteLater(); // possibly inside one of its signals
    }

    void sendHead() {
        const QUrl url = request().url();
        // The target is path and query only: path "/a" with query "x=1" gives "/a?x=1", and an
        // empty path gives "/". The Host field names the port only when it is not the scheme's
        // default, so 8443 is written and 443 on https is not.
        QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
        if (target.isEmpty() || target.front() != '/')
            target.prepend('/');
        QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
        // A colon in the host means an IPv6 address, which needs brackets to keep it apart from
        // the port.
        if (host.contains(':'))
            host = '[' + host + ']';
        if (url.port() >= 0 && url.port() != (endpoint_.tls ? 443 : 80))
            host += ':' + QByteArray::number(url.port());
        QByteArray head = method_ + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
        bool typed = false;
        for (const QByteArray& name : request().rawHeaderList()) {
            const QByteArray lower = name.toLower();
            // These fields describe the framing and the connection, which this class decides
            // itself; a caller's copy could contradict the Content-Length written below.
            if (lower == "host" || lower == "content-length" || lower == "connection" || lower == "transfer-encoding")
                continue;
            typed = typed || lower == "content-type";
            head += name + ": " + request().rawHeader(name) + "\r\n";
        }
        if (!typed)
            head += "Content-Type: application/x-www-form-urlencoded\r\n"; // what Qt sends for a body without one
        head += "Content-Length: " + QByteArray::number(body_.size) + "\r\n\r\n";
        // On a retry the body starts again from its first byte. `reported_` is deliberately left
        // alone, so progress never runs backwards: if 64 KiB had been told before, nothing is told
        // until more than 64 KiB has gone out again.
        sent_ = 0;
        progressClock_.invalidate();
        answered_ = false;
        headSent_ = true;
        socket_->write(head);
        restartTimer();
        feed();
    }

    // Bytes accepted by the socket but not yet passed to the system, plain and encrypted together.
    qint64 queued() const { return socket_->bytesToWrite() + socket_->encryptedBytesToWrite(); }

    void written() {
        restartTimer();
        feed();
    }

    // Tops the socket's queue up and returns; written() calls it again as the queue drains. The
    // limit is checked before a write, so the queue can pass it by one piece: at 60 KiB another 16
    // KiB still goes in. A final answer that arrives early moves `answer_` on and stops the
    // sending, whereas an interim one leaves it at `head` and the body continues.
    void feed() {
        // Bytes written during the handshake report progress too: the body follows its head only.
        while (socket_ && headSent_ && !finished_ && sent_ < body_.size && answer_ == Answer::head &&
               queued() < queueBytes) {
            const qint64 want = std::min(writeBytes, body_.size - sent_);
            if (body_.file) {
                chunk_.resize(want);
                ssize_t got;
                do {
                    // Reads at an explicit position because the descriptor is a duplicate and
                    // shares its file offset with the caller's QFile, which must not be moved. A
                    // signal may interrupt the call, hence the loop.
                    got = ::pread(body_.file.get(), chunk_.data(), static_cast<std::size_t>(want),
                                  static_cast<off_t>(body_.offset + sent_));
                } while (got < 0 && errno == EINTR);
                // Reaching the end here means the file has become shorter than the Content-Length
                // already sent. The promised count cannot be met, so the upload fails. A short
                // read is fine: only the bytes obtained are counted.
                if (got <= 0) {
                    fail(UnknownContentError, QStringLiteral("The body could not be read"));
                    return;
                }
                socket_->write(chunk_.constData(), got);
                sent_ += got;
            } else {
                socket_->write(body_.bytes.constData() + body_.offset + sent_, want);
                sent_ += want;
            }
        }
        if (headSent_)
            reportProgress();
    }

    void reportProgress() {
        // `reported_` starts at -1, so even an empty body is told once, as 0 of 0. The first
        // report goes out at once since the clock is not yet valid, later ones wait for the
        // interval, and the one that reaches the full size is never held back.
        if (sent_ <= reported_)
            return;
        if (sent_ < body_.size && progressClock_.isValid() && progressClock_.elapsed() < progressIntervalMs)
            return;
        progressClock_.start();
        reported_ = sent_;
        emit uploadProgress(sent_, body_.size);
    }

    void restartTimer() {
        if (timer_.interval() > 0 && !finished_)
            timer_.start();
    }

    void readAnswer() {
        if (!socket_ || finished_)
            return;
        const QByteArray chunk = socket_->readAll();
        if (chunk.isEmpty())
            return;
        // One byte is enough to rule out a retry in ended(): the server has begun to answer this
        // request.
        answered_ = true;
        in_ += chunk;
        restartTimer();
        parse();
    }

    // Takes the input up to `separator` off it; nothing while the separator has not arrived (a failure once
    // the input is longer than any line may be).
    std::optional<QByteArray> takeUntil(const char* separator, const QString& tooLong) {
        const qsizetype end = in_.indexOf(separator);
        if (end < 0) {
            // The size matters only while the separator is missing. Waiting and failing both give
            // nothing, so callers simply return; after a failure `finished_` keeps later input
            // from being read.
            if (in_.size() > lineLimit)
                fail(ProtocolFailure, tooLong);
            return std::nullopt;
        }
        QByteArray taken = in_.left(end);
        in_.remove(0, end + qsizetype(std::strlen(separator)));
        return taken;
    }

    // Hands on what has arrived of a body with `remaining_` bytes to go; true once all of it has.
    bool deliverBody() {
        // Bytes beyond `remaining_` stay in `in_` for the next state. With 10 to go and 4 arrived,
        // 4 are delivered, 6 remain and the result is false; with 0 to go the result is true at
        // once, which is how an answer without a body completes.
        const qint64 take = std::min<qint64>(remaining_, in_.size());
        deliver(in_.left(take));
        in_.remove(0, take);
        remaining_ -= take;
        return remaining_ == 0;
    }

    // Consumes what has arrived of the answer.
    void parse() {
        // Runs until the input is used up or the reply ends, as one read may hold several parts.
        // For the chunked body "5\r\nhello\r\n0\r\n\r\n" the states are chunkSize (5), chunkData
        // (delivers "hello"), chunkEnd, chunkSize (0), trailers, and the empty line completes the
        // answer. The loop condition also stops it when a slot of readyRead has aborted the reply.
        while (!finished_) {
            switch (answer_) {
            case Answer::head: {
                const auto head = takeUntil("\r\n\r\n", QStringLiteral("The answer's head is too long"));
                if (!head || !readHead(*head))
                    return;
                break;
            }
            case Answer::length:
                if (!deliverBody())
                    return;
                answerComplete();
                return;
            case Answer::chunkSize:
            case Answer::trailers: {
                const auto taken = takeUntil("\r\n", QStringLiteral("A chunk line is too long"));
                if (!taken)
                    return;
                const QByteArray line = taken->trimmed();
                if (answer_ == Answer::trailers) {
                    if (line.isEmpty()) {
                        answerComplete();
                        return;
                    }
                    break; // a trailer field, not kept
                }
                bool ok = false;
                // The size is hexadecimal and may be followed by an extension after a semicolon,
                // which is cut off: "1a;x=1" gives 26.
                const qint64 size = line.left(line.indexOf(';') < 0 ? line.size() : line.indexOf(';')).trimmed().toLongLong(&ok, 16);
                if (!ok || size < 0) {
                    fail(ProtocolFailure, QStringLiteral("A chunk size is not a number"));
                    return;
                }
                remaining_ = size;
                answer_ = size == 0 ? Answer::trailers : Answer::chunkData;
                break;
            }
            case Answer::chunkData:
                if (!deliverBody())
                    return;
                answer_ = Answer::chunkEnd;
                break;
            case Answer::chunkEnd:
                // Both bytes of the line break must be there before they are compared; a lone "\r"
                // at the end of a read would otherwise be taken for a framing error.
                if (in_.size() < 2)
                    return;
                if (!in_.startsWith("\r\n")) {
                    fail(ProtocolFailure, QStringLiteral("A chunk does not end where its size says"));
                    return;
                }
                in_.remove(0, 2);
                answer_ = Answer::chunkSize;
                break;
            // Nothing in the input marks the end of such a body; ended() completes the answer when
            // the connection closes.
            case Answer::untilClose:
                deliver(in_);
                in_.clear();
                return;
            case Answer::done:
                return;
            }
        }
    }

    // The status line and the fields; false when nothing more is to be read now.
    bool readHead(const QByteArray& head) {
        QList<QByteArray> lines = head.split('\n');
        const QByteArray statusLine = lines.value(0).trimmed();
        const qsizetype firstSpace = statusLine.indexOf(' ');
        const QByteArray version = statusLine.left(firstSpace);
        bool ok = false;
        const qsizetype secondSpace = statusLine.indexOf(' ', firstSpace + 1);
        // For "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so three characters from
        // position 9 give 404 and the reason is what follows position 12. Without a second space
        // the status is the rest of the line and the reason is empty.
        const int status = statusLine.mid(firstSpace + 1, secondSpace < 0 ? -1 : secondSpace - firstSpace - 1).toInt(&ok);
        if (firstSpace < 0 || !version.startsWith("HTTP/1.") || !ok || status < 100 || status > 999) {
            fail(ProtocolFailure, QStringLiteral("The answer is not HTTP/1.x"));
            return false;
        }
        if (status < 200)
            return true; // an interim answer: the final one follows
        QList<QPair<QByteArray, QByteArray>> fields;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            fields.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        QByteArray framing;
        QByteArray connection;
        std::optional<qint64> length;
        for (const auto& [name, value] : fields) {
            // Repeated fields are joined as Qt joins them.
            QByteArray joined = rawHeader(name);
            if (!joined.isEmpty())
                joined += name.compare("set-cookie", Qt::CaseInsensitive) == 0 ? "\n" : ", ";
            setRawHeader(name, joined + value);
            if (name.compare("transfer-encoding", Qt::CaseInsensitive) == 0)
                framing = value;
            else if (name.compare("connection", Qt::CaseInsensitive) == 0)
                connection = value;
            else if (name.compare("content-length", Qt::CaseInsensitive) == 0) {
                bool valid = false;
                const qint64 count = value.toLongLong(&valid);
                if (valid && count >= 0)
                    length = count;
            }
        }
        status_ = status;
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
        setAttribute(QNetworkRequest::HttpReasonPhraseAttribute,
                     QString::fromLatin1(secondSpace < 0 ? QByteArray() : statusLine.mid(secondSpace + 1)));
        // HTTP/1.1 connections stay open unless the server says "close"; with older versions it is
        // the other way round and the server must say "keep-alive".
        keepAlive_ = version == "HTTP/1.1" ? !listsToken(connection, "close") : listsToken(connection, "keep-alive");
        // The order of these cases matters. 204 and 304 carry no body whatever their fields say,
        // and chunked framing overrides a Content-Length. With neither, only the closing of the
        // connection marks the end, so it cannot be kept.
        if (status == 204 || status == 304) {
            remaining_ = 0;
            answer_ = Answer::length;
        } else if (listsToken(framing, "chunked")) {
            answer_ = Answer::chunkSize;
        } else if (length) {
            remaining_ = *length;
            answer_ = Answer::length;
        } else {
            keepAlive_ = false;
            answer_ = Answer::untilClose;
        }
        emit metaDataChanged();
        // A slot of metaDataChanged may have aborted the reply; parse() must then stop.
        return !finished_;
    }

    void deliver(const QByteArray& bytes) {
        if (bytes.isEmpty())
            return;
        // `received_` shrinks as the caller reads, so the total for downloadProgress is counted
        // separately.
        received_ += bytes;
        receivedCount_ += bytes.size();
        emit readyRead();
    }

    void answerComplete() {
        if (finished_)
            return; // aborted by a slot of the last readyRead
        answer_ = Answer::done;
        // Kept only when both sides are done with this exchange and nothing more arrived on it.
        const bool reusable = keepAlive_ && sent_ == body_.size && in_.isEmpty() && socket_ &&
                              socket_->bytesAvailable() == 0 && queued() == 0;
        // If the server answered before taking the whole body, it would read the next request as
        // the rest of this one; the `sent_` condition prevents that. The connection goes back
        // before finished() is emitted, so an upload begun in one of its slots can find it.
        dropSocket(reusable);
        timer_.stop();
        if (status_ >= 400) {
            const NetworkError code = errorOfStatus(status_);
            setError(code, attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
            emit errorOccurred(code);
        }
        emit downloadProgress(receivedCount_, receivedCount_);
        finished_ = true;
        setFinished(true);
        emit finished();
    }

    void ended(QAbstractSocket::SocketError error) {
        if (finished_ || !socket_)
            return;
        if (answer_ == Answer::untilClose) {
            // What the socket still holds is the tail of the body and must be read before
            // answerComplete() drops the socket.
            deliver(socket_->readAll());
            answerComplete();
            return;
        }
        // Another attempt is made only while not a single byte of an answer has come. A fresh
        // connection that ends here goes straight to the failure below, since trying again was
        // meant for a stale kept one.
        if (answer_ == Answer::head && !answered_) {
            // A kept connection the server closed meanwhile: the request goes again on a new one, once.
            if (kept_ && !retried_) {
                retried_ = true;
                dropSocket();
                openSocket();
                return;
            }
        }
        // Taken before fail(), which drops the socket and the text with it.
        QString text = socket_->errorString();
        fail(errorOfSocket(error), text.isEmpty() ? QStringLiteral("The connection ended") : text);
    }

    // Ends the reply with an error, for aborts and time-outs as well as broken connections and
    // malformed answers. The socket is never kept, since the exchange stopped partway. `finished_`
    // is set before the signals, so a slot that calls abort() or close() does not come back
    // through here.
    void fail(NetworkError code, const QString& text) {
        if (finished_)
            return;
        dropSocket();
        timer_.stop();
        finished_ = true;
        setError(code, text);
        emit errorOccurred(code);
        setFinished(true);
        emit finished();
    }

    // Shared ownership, because replies are children of the manager: its base class deletes them
    // after its own members are gone, and they must still find the pool.
    std::shared_ptr<UploadConnections> connections_;
    const QByteArray method_;
    Body body_;
    Endpoint endpoint_;
    std::unique_ptr<QSslSocket> socket_;
    bool kept_ = false;
    bool headSent_ = false;
    bool retried_ = false;
    bool answered_ = false;
    bool finished_ = false;
    bool ignoreAllSslErrors_ = false;
    QList<QSslError> ignoredSslErrors_;
    // Body bytes handed to the socket, without the head; they need not have reached the server.
    qint64 sent_ = 0;
    qint64 reported_ = -1;
    QElapsedTimer progressClock_;
    QByteArray chunk_;
    QTimer timer_;
    Answer answer_ = Answer::head;
    // Raw input not yet parsed, whereas `received_` holds body bytes the caller has not yet read.
    QByteArray in_;
    qint64 remaining_ = 0;
    int status_ = 0;
    bool keepAlive_ = false;
    QByteArray received_;
    qint64 receivedCount_ = 0;
};

} // namespace

} // namespace detail

DirectUploadAccess::DirectUploadAccess(QObject* parent)
    : QNetworkAccessManager(parent), connections_(std::make_shared<detail::UploadConnections>()) {}

DirectUploadAccess::~DirectUploadAccess() = default;

// Decides whether this class can serve the request exactly as asked; anything it does not
// implement goes to Qt's own path. The body must be open and allow random access, because its size
// is announced up front and a retry reads it again.
bool DirectUploadAccess::takesRequest(Operation operation, const QNetworkRequest& request, QIODevice* outgoingData) {
    const bool put = operation == PutOperation ||
                     (operation == CustomOperation && request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray() == "PUT");
    if (!put || !outgoingData || !outgoingData->isOpen() || outgoingData->isSequential())
        return false;
    // A QFile may have no descriptor, in which case handle() gives -1 and there is nothing to
    // duplicate.
    if (!qobject_cast<QBuffer*>(outgoingData) && !(qobject_cast<QFile*>(outgoingData) && qobject_cast<QFile*>(outgoingData)->handle() >= 0))
        return false;
    const QUrl url = request.url();
    const QString scheme = url.scheme().toLower();
    // A URL with a user name or password would need authentication, which the reply does not do.
    if ((scheme != QLatin1String("https") && scheme != QLatin1String("http")) || url.host().isEmpty() ||
        !url.userInfo().isEmpty())
        return false;
    const QVariant policy = request.attribute(QNetworkRequest::RedirectPolicyAttribute);
    // Redirects are not followed here, so only requests that leave them to the caller qualify. The
    // manager's policy applies when the request sets none.
    const auto redirects = policy.isValid() ? static_cast<QNetworkRequest::RedirectPolicy>(policy.toInt()) : redirectPolicy();
    if (redirects != QNetworkRequest::ManualRedirectPolicy || request.attribute(QNetworkRequest::Http2DirectAttribute).toBool())
        return false;
    for (const QByteArray& name : request.rawHeaderList()) {
        if (detail::hasLineBreak(name) || detail::hasLineBreak(request.rawHeader(name)))
            return false; // Qt's own path decides what such a request does
    }
    // sendHead() writes only the request's own fields; cookies from the jar would be missing.
    if (cookieJar() && !cookieJar()->cookiesForUrl(url).isEmpty())
        return false;
    if (proxyFactory())
        return false;
    QNetworkProxy configured = proxy();
    // DefaultProxy means that the application-wide setting decides, so that is asked for this URL.
    // All entries of its answer must be direct; one real proxy among them is enough to leave the
    // request to Qt.
    if (configured.type() == QNetworkProxy::DefaultProxy) {
        const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
        return std::all_of(proxies.begin(), proxies.end(), [](const QNetworkProxy& entry) {
            return entry.type() == QNetworkProxy::NoProxy || entry.type() == QNetworkProxy::DefaultProxy;
        });
    }
    return configured.type() == QNetworkProxy::NoProxy;
}

QNetworkReply* DirectUploadAccess::createRequest(Operation operation, const QNetworkRequest& request,
                                                 QIODevice* outgoingData) {
    // Must come before the reply is made: its constructor copies the request's TLS configuration,
    // which is Qt's default one when the request has none of its own.
    trustCertificateFileFromEnvironment();
    if (!takesRequest(operation, request, outgoingData))
        return QNetworkAccessManager::createRequest(operation, request, outgoingData);
    detail::DirectUploadReply::Body body;
    if (auto* buffer = qobject_cast<QBuffer*>(outgoingData)) {
        body.bytes = buffer->data();
        // The upload begins at the device's current position: a buffer of 100 bytes at position 40
        // gives offset 40 and size 60. A position past the end gives an empty body, not a negative
        // size.
        body.offset = buffer->pos();
        body.size = std::max<qint64>(body.bytes.size() - body.offset, 0);
    } else {
        auto* file = qobject_cast<QFile*>(outgoingData);
        // With a descriptor of its own the reply can go on reading after the caller has closed the
        // QFile. If none can be had, Qt's path takes the request.
        const int fd = ::dup(file->handle());
        if (fd < 0)
            return QNetworkAccessManager::createRequest(operation, request, outgoingData);
        body.file.reset(fd);
        body.offset = file->pos();
        // The size is fixed now, as it becomes the Content-Length. Data appended later is not
        // sent, and a file cut short makes feed() fail.
        body.size = std::max<qint64>(file->size() - body.offset, 0);
    }
    // A time-out on the request wins over the manager's; if neither is positive, the reply runs
    // without one.
    const int timeout = request.transferTimeout() > 0 ? request.transferTimeout() : transferTimeout();
    return new detail::DirectUploadReply(connections_, operation, request, "PUT", std::move(body), timeout, this);
}

} // namespace kivo::session
