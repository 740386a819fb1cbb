/*
 * Turns a QWebSocket's signals into calls a coroutine can await. The socket's callbacks record
 * state (connected, closed, first error, inbox) and emit changed; the waiting coroutines test that
 * state in loops and sleep until the next change. The connection has to be opened and its
 * handshake awaited before anything is sent. Closing is final, though messages already in the
 * inbox can still be read.
 */
#include "app/live-video/StreamSocket.h"

#include "app/async/Awaits.h"

#include <app/session/HttpError.h>
#include <app/session/LumoraNetworkClient.h>

#include <QTimer>
#include <QWebSocket>

#include <chrono>

namespace kivo::live {

using session::HttpError;

namespace {

// Gives socket errors the same codes as HTTP ones. No error means the connection simply closed,
// which is reported as a lost connection.
HttpError::Code codeFor(std::optional<QAbstractSocket::SocketError> error) {
    if (!error)
        return HttpError::Code::networkConnectionLost;
    switch (*error) {
    case QAbstractSocket::ConnectionRefusedError:
        return HttpError::Code::cannotConnectToHost;
    case QAbstractSocket::HostNotFoundError:
        return HttpError::Code::cannotFindHost;
    case QAbstractSocket::SocketTimeoutError:
        return HttpError::Code::timedOut;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        return HttpError::Code::secureConnectionFailed;
    default:
        return HttpError::Code::networkConnectionLost;
    }
}

// Waits without a limit of their own end on the process clock; the day only bounds a single wait.
constexpr auto unbounded = std::chrono::hours(24);

} // namespace

// socket_ points into the object owned by task_, so task_ must be declared first. The size limit
// is set before the connection is opened.
StreamSocket::StreamSocket(std::unique_ptr<session::LumoraWebSocketTask> task, QObject* parent)
    : QObject(parent), task_(std::move(task)), socket_(&task_->socket()) {
    socket_->setMaxAllowedIncomingMessageSize(maxIncomingMessageSize);
    connect(socket_, &QWebSocket::connected, this, [this] {
        connected_ = true;
        emit changed();
    });
    connect(socket_, &QWebSocket::disconnected, this, [this] { markClosed(std::nullopt); });
    connect(socket_, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this](QAbstractSocket::SocketError error) {
        // Stored before abort(), which can emit disconnected at once and mark the socket closed
        // without an error.
        if (!error_)
            error_ = error;
        // A message past the size limit is refused by closing; so is every other error.
        socket_->abort();
        markClosed(error);
    });
    connect(socket_, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
        if (closed_)
            return;
        inbox_.push_back({text.toUtf8(), false});
        emit changed();
    });
    connect(socket_, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& data) {
        if (closed_)
            return;
        inbox_.push_back({data, true});
        emit changed();
    });
    // Wakes send(), which waits for the write buffer to empty.
    connect(socket_, &QWebSocket::bytesWritten, this, [this] { emit changed(); });
}

StreamSocket::~StreamSocket() {
    // From here on no callback may reach this object while it is being destroyed.
    socket_->disconnect(this);
    if (socket_->state() == QAbstractSocket::UnconnectedState)
        return;
    if (!closed_) {
        socket_->abort();
        return;
    }
    // A close frame may still be on its way out: the socket lives on until the peer has closed too, or a
    // few seconds have passed, so the server reads our close code rather than a dropped connection.
    auto* keeper = new QObject();
    // Moving the owner leaves the socket at its address, so socket_ stays usable. Both callbacks
    // hold the task, and deleting the keeper releases them and with them the socket. deleteLater()
    // puts that off until the socket's own signal has returned.
    std::shared_ptr<session::LumoraWebSocketTask> task(std::move(task_));
    connect(socket_, &QWebSocket::disconnected, keeper, [keeper, task] { keeper->deleteLater(); });
    QTimer::singleShot(std::chrono::seconds(5), keeper, [keeper, task] {
        task->socket().abort();
        keeper->deleteLater();
    });
}

void StreamSocket::open() { task_->resume(); }

// The first error is kept even if it arrives after the close, but changed is emitted for the close
// only once.
void StreamSocket::markClosed(std::optional<QAbstractSocket::SocketError> error) {
    if (error && !error_)
        error_ = error;
    if (closed_)
        return;
    closed_ = true;
    emit changed();
}

void StreamSocket::throwClosed() const { throw HttpError(codeFor(error_)); }

// The result of the wait is dropped, because callers test the state again whatever woke them.
QCoro::Task<void> StreamSocket::waitForChange(base::CancellationToken token, async::Clock& clock,
                                              async::Clock::Duration limit) {
    (void)co_await async::waitForSignal(this, &StreamSocket::changed, limit, clock, token);
}

QCoro::Task<void> StreamSocket::connected(async::Clock& clock, async::Clock::Duration limit,
                                          base::CancellationToken token) {
    // The deadline is fixed once, so other changes cannot extend it: with a limit of 60 s, a
    // wake-up after 20 s leaves 40 s.
    const auto deadline = clock.now() + limit;
    while (!connected_) {
        token.throwIfCancelled();
        if (closed_)
            throwClosed();
        const auto now = clock.now();
        if (now >= deadline) {
            close(QWebSocketProtocol::CloseCodeGoingAway);
            throw HttpError(HttpError::Code::timedOut);
        }
        const auto left = deadline - now;
        co_await waitForChange(token, clock, left);
    }
    // The connection may have opened and dropped again before this coroutine resumed.
    if (closed_)
        throwClosed();
}

QCoro::Task<void> StreamSocket::send(bool binary, QByteArray message, base::CancellationToken token) {
    token.throwIfCancelled();
    if (closed_ || !connected_)
        throwClosed();
    const qint64 sent = binary ? socket_->sendBinaryMessage(message) : socket_->sendTextMessage(QString::fromUtf8(message));
    if (sent < message.size())
        throwClosed();
    // Written means handed to the operating system: nothing of it is left in the socket's buffers.
    while (socket_->bytesToWrite() > 0) {
        if (closed_)
            throwClosed();
        co_await waitForChange(token, async::Clock::steady(), unbounded);
    }
    if (closed_)
        throwClosed();
}

QCoro::Task<void> StreamSocket::sendText(QByteArray message, base::CancellationToken token) {
    co_await send(false, std::move(message), std::move(token));
}

QCoro::Task<void> StreamSocket::sendBinary(QByteArray message, base::CancellationToken token) {
    co_await send(true, std::move(message), std::move(token));
}

// The inbox is tested before closed_, so messages that came before the close are delivered first
// and the error follows once it is empty.
QCoro::Task<StreamSocket::Message> StreamSocket::next(base::CancellationToken token) {
    while (inbox_.empty()) {
        token.throwIfCancelled();
        if (closed_)
            throwClosed();
        co_await waitForChange(token, async::Clock::steady(), unbounded);
    }
    Message message = std::move(inbox_.front());
    inbox_.pop_front();
    co_return message;
}

// Marks the socket closed without waiting for the peer, so pending waits end now; the destructor
// gives the close frame its time.
void StreamSocket::close(QWebSocketProtocol::CloseCode code) {
    if (!closed_ && socket_->state() != QAbstractSocket::UnconnectedState)
        socket_->close(code, QString());
    markClosed(std::nullopt);
}

} // namespace kivo::live
