#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

// One attempt's WebSocket as the stream uses it: open with a time limit, sends that complete when the socket
// has written them, and received messages queued in arrival order. Main thread only.

#include "app/async/Clock.h"
#include "base/Cancellation.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QWebSocketProtocol>

#include <qcoro/qcorotask.h>

#include <deque>
#include <memory>
#include <optional>

class QWebSocket;

namespace kivo::session {
class LumoraWebSocketTask;
}

namespace kivo::live {

// Where the audio sender's binary messages go.
class AudioMessageSink {
public:
    virtual ~AudioMessageSink() = default;
    // Completes once the message is written; fails when the connection closes first, Cancelled when `token`
    // is cancelled.
    virtual QCoro::Task<void> sendBinary(QByteArray message, base::CancellationToken token) = 0;
};

class StreamSocket final : public QObject, public AudioMessageSink {
    Q_OBJECT

public:
    struct Message {
        QByteArray data;
        bool binary = false;
    };

    // Larger server messages close the connection instead of being buffered.
    static constexpr qint64 maxIncomingMessageSize = 4 * 1024 * 1024;

    explicit StreamSocket(std::unique_ptr<session::LumoraWebSocketTask> task, QObject* parent = nullptr);
    ~StreamSocket() override;

    // Starts the opening handshake.
    void open();
    // Completes once connected; fails with session::HttpError when the handshake fails, the connection closes
    // or `limit` passes first on `clock`.
    QCoro::Task<void> connected(async::Clock& clock, async::Clock::Duration limit, base::CancellationToken token);

    QCoro::Task<void> sendText(QByteArray message, base::CancellationToken token);
    QCoro::Task<void> sendBinary(QByteArray message, base::CancellationToken token) override;

    // The next received message; fails with session::HttpError once the connection has closed and the
    // queue is empty.
    QCoro::Task<Message> next(base::CancellationToken token);

    // Closes with `code` and no reason; later sends and receives fail. Harmless when already closed.
    void close(QWebSocketProtocol::CloseCode code);
    bool isClosed() const noexcept { return closed_; }

signals:
    // Anything a waiter may be waiting for happened: connected, a message, bytes written, closed.
    void changed();

private:
    QCoro::Task<void> send(bool binary, QByteArray message, base::CancellationToken token);
    QCoro::Task<void> waitForChange(base::CancellationToken token, async::Clock& clock, async::Clock::Duration limit);
    [[noreturn]] void throwClosed() const;
    void markClosed(std::optional<QAbstractSocket::SocketError> error);

    std::unique_ptr<session::LumoraWebSocketTask> task_;
    QWebSocket* socket_;
    std::deque<Message> inbox_;
    bool connected_ = false;
    bool closed_ = false;
    std::optional<QAbstractSocket::SocketError> error_;
};

} // namespace kivo::live
