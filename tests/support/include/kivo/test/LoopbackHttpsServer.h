#pragma once

#include "kivo/test/TestCertificate.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kivo::test {

// An HTTP/1.1 responder over TLS on 127.0.0.1 (an ephemeral port), on a thread of its own, for tests of
// HTTP clients. Each request goes to a handler that says how to answer: at once, later (held until the
// test releases it), never (a stall), part of the body at a time (a trickle), or not at all (a dropped
// connection). Every method may be called from any thread.
class LoopbackHttpsServer {
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    struct Request {
        QByteArray method;
        QByteArray target; // path and query as sent
        Headers headers;
        QByteArray body;

        std::optional<QByteArray> header(const QByteArray& name) const; // case-insensitive
    };

    struct Reply {
        enum class Mode {
            answer,  // the whole answer at once
            hold,    // the whole answer when releaseHeld() picks this request
            stall,   // read the request, never answer
            drop,    // close the connection without a byte
            partial, // the head and the first `partialBytes` of the body; sendMore() and dropHeld() go on
        };
        Mode mode = Mode::answer;
        int status = 200;
        Headers headers;
        QByteArray body;
        qsizetype partialBytes = 0;
        // No Content-Length: the body ends when the server closes the connection.
        bool lengthless = false;

        static Reply with(int status, QByteArray body = {}, Headers headers = {}) {
            Reply reply;
            reply.status = status;
            reply.body = std::move(body);
            reply.headers = std::move(headers);
            return reply;
        }
        Reply withoutLength() const {
            Reply copy = *this;
            copy.lengthless = true;
            return copy;
        }
        Reply as(Mode newMode, qsizetype bytes = 0) const {
            Reply copy = *this;
            copy.mode = newMode;
            copy.partialBytes = bytes;
            return copy;
        }
    };

    // Runs on the server's thread, once per request.
    using Handler = std::function<Reply(const Request&)>;

    explicit LoopbackHttpsServer(TestCertificate certificate = TestCertificate::make());
    ~LoopbackHttpsServer();
    LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
    LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

    quint16 port() const;
    // https://127.0.0.1:<port><path>
    QUrl url(const QString& path = QStringLiteral("/")) const;
    const TestCertificate& certificate() const;
    // Trusts this server's certificate only.
    QSslConfiguration clientConfiguration() const;

    // Default: 200 with an empty body.
    void setHandler(Handler handler);

    // Every request read so far, in arrival order.
    std::vector<Request> requests() const;
    // Forgets the requests read so far and their bodies: a long run keeps only what it still checks.
    void clearRequests();
    int requestCount() const;
    // Requests read and not yet fully answered or dropped, now and at the most.
    int inFlight() const;
    int maxInFlight() const;
    // Connections accepted so far (a TCP connection that reached TLS).
    int connectionCount() const;
    // Connections the client closed while a partial answer still had body to send.
    int earlyCloseCount() const;

    // Answers the `count` oldest held requests.
    void releaseHeld(int count = 1);
    // Sends the next `bytes` of every partial answer.
    void sendMore(qsizetype bytes);
    // Closes every connection with a held, stalled or partial answer.
    void dropHeld();

    class Core;

private:
    std::unique_ptr<Core> core_;
};

} // namespace kivo::test
