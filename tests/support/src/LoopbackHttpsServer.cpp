#include "kivo/test/LoopbackHttpsServer.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QPointer>
#include <QSslServer>
#include <QSslSocket>
#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace kivo::test {

// The first match wins. A header sent with an empty value gives an empty array and a missing one
// gives nullopt, so callers can tell them apart.
std::optional<QByteArray> LoopbackHttpsServer::Request::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return std::nullopt;
}

namespace {

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Content-Length is the size of the whole body even when only part of it is sent at first, so the
// client of a partial answer knows that more is due. A lengthless reply leaves it out, and the end
// of the connection then marks the end of the body.
QByteArray head(const LoopbackHttpsServer::Reply& reply) {
    QByteArray text = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    if (reply.lengthless)
        text += "Connection: close\r\n";
    else
        text += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    for (const auto& [name, value] : reply.headers)
        text += name + ": " + value + "\r\n";
    return text + "\r\n";
}

// What one read takes off a connection at most.
constexpr qint64 readChunk = 256 * 1024;

} // namespace

// Lives on the server thread; everything below runs there, except the locked counters.
class LoopbackHttpsServer::Core : public QObject {
public:
    explicit Core(TestCertificate certificate) : certificate_(std::move(certificate)) {}

    // On the server thread.
    void listen() {
        server_ = new QSslServer(this);
        server_->setSslConfiguration(certificate_.serverConfiguration());
        // QSslServer makes a socket available only after its TLS handshake, so accept() gets
        // sockets that can already carry requests.
        QObject::connect(server_, &QTcpServer::pendingConnectionAvailable, this, [this] { accept(); });
        if (!server_->listen(QHostAddress::LocalHost, 0))
            throw std::runtime_error("loopback server: listen failed");
        // Written before the constructor returns and not changed later, which is why port() reads
        // it without the lock.
        port_ = server_->serverPort();
    }

    void accept() {
        while (QTcpSocket* socket = server_->nextPendingConnection()) {
            {
                std::lock_guard lock(mutex_);
                ++connections_;
            }
            // The slots below share ownership of this state, so it lasts as long as they are
            // connected. It refers to the socket through a QPointer, which turns null once the
            // socket is deleted.
            auto connection = std::make_shared<Connection>();
            connection->socket = socket;
            socket->setParent(this);
            // One read takes at most this much off the connection, so a big upload cannot keep the thread from
            // the other connections' requests until its whole backlog is read and decrypted.
            socket->setReadBufferSize(readChunk);
            QObject::connect(socket, &QIODevice::readyRead, this, [this, connection] { read(connection); });
            QObject::connect(socket, &QAbstractSocket::disconnected, this, [this, connection] { closed(connection); });
            // Data may have arrived before readyRead was connected, and no further signal is
            // certain to come for it.
            read(connection);
        }
    }

    struct Connection {
        QPointer<QTcpSocket> socket;
        QByteArray buffer;      // read and not yet part of a request: a head in the making, or pipelined requests
        std::optional<Request> reading; // its head is read, its body is still arriving
        // Declared size of the body in `reading`; it means nothing while that is empty.
        qsizetype bodyLength = 0;
        bool busy = false;      // a request is being answered; later ones wait in the buffer
        bool closed = false;
        std::optional<Reply> waiting; // held, stalled or partial
        QByteArray rest;        // the body still to send for a partial answer
    };

    // Goes as far as the bytes at hand allow: head, body, answer, and again. While a request is
    // busy, new bytes still leave the socket but only pile up in the buffer. The method can be
    // entered again from within itself, since answer() may reach done(), which calls read().
    void read(const std::shared_ptr<Connection>& connection) {
        if (!connection->socket || connection->closed)
            return;
        QByteArray incoming = connection->socket->readAll();
        if (connection->buffer.isEmpty())
            connection->buffer = std::move(incoming);
        else
            connection->buffer += incoming;
        while (!connection->busy) {
            if (!connection->reading && !readHead(*connection))
                return;
            // The body goes straight to its own array, sized once: no copy of a growing buffer per read.
            QByteArray& body = connection->reading->body;
            // With a declared length of 10 and 4 bytes buffered, this takes 4 and waits. If 8 more
            // arrive, it takes 6, and the other 2 stay as the start of the next request.
            const qsizetype take = std::min(connection->bodyLength - body.size(), connection->buffer.size());
            if (body.isEmpty() && take == connection->bodyLength && take == connection->buffer.size()) {
                body = std::exchange(connection->buffer, {});
            } else {
                body.append(connection->buffer.constData(), take);
                if (take == connection->buffer.size())
                    connection->buffer.clear();
                else
                    connection->buffer.remove(0, take);
            }
            if (body.size() < connection->bodyLength)
                return;
            // Moved out and cleared before answering, because a nested read() would otherwise find
            // this request still in `reading`.
            const Request request = std::move(*connection->reading);
            connection->reading.reset();
            answer(connection, request);
        }
    }

    // Takes a complete head off the front of the buffer, once per request.
    static bool readHead(Connection& connection) {
        const qsizetype end = connection.buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        Request request;
        const QList<QByteArray> lines = connection.buffer.left(end).split('\n');
        // "GET /a HTTP/1.1" gives the method "GET" and the target "/a". value() yields an empty
        // array for a missing part, so a malformed line does not fail here. trimmed() removes the
        // "\r" left by splitting at "\n".
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers.append({name, value});
            // A negative or unreadable length counts as 0, which means no body; if the header is
            // repeated, the last one wins.
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
                length = std::max<qsizetype>(value.toLongLong(), 0);
        }
        connection.buffer.remove(0, end + 4);
        // Sized for the declared body, within reason: a wrong length must not take the test's memory.
        request.body.reserve(std::min<qsizetype>(length, qsizetype(64) << 20));
        connection.reading = std::move(request);
        connection.bodyLength = length;
        return true;
    }

    // Counts the call until it returns, so a replaced handler is known to be out of use.
    Reply callHandler(const Handler& handler, const Request& request) {
        // answer() has already raised handlerCalls_. The destructor lowers it on every way out, an
        // exception included, and wakes a waiting setHandler().
        struct Done {
            Core& core;
            ~Done() {
                std::lock_guard lock(core.mutex_);
                --core.handlerCalls_;
                core.handlerIdle_.notify_all();
            }
        } done{*this};
        return handler(request);
    }

    // Records the request before the handler runs, so a handler that asks for requestCount() finds
    // its own included. Handlers run one at a time, so maxInFlight_ passes 1 only when earlier
    // requests are held, stalled or partly sent.
    void answer(const std::shared_ptr<Connection>& connection, const Request& request) {
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
            // Copying the handler and counting the call share one lock, so setHandler() either
            // comes first or sees this call and waits for it. The call itself runs unlocked, which
            // lets a handler use the methods that take the mutex.
            handler = handler_;
            if (handler)
                ++handlerCalls_;
        }
        const Reply reply = handler ? callHandler(handler, request) : Reply::with(200);
        connection->busy = true;
        switch (reply.mode) {
        case Reply::Mode::answer:
            finish(connection, reply);
            break;
        case Reply::Mode::hold:
            connection->waiting = reply;
            held_.push_back(connection);
            break;
        // Not queued in held_, so releaseHeld() does not answer it; it stays open until dropHeld()
        // or the client ends it.
        case Reply::Mode::stall:
            connection->waiting = reply;
            break;
        case Reply::Mode::drop:
            drop(connection);
            break;
        case Reply::Mode::partial:
            connection->waiting = reply;
            // With the body "abcdef" and partialBytes 2, "ab" goes out behind a head that
            // announces 6 bytes, and "cdef" waits in `rest` for sendMore().
            connection->socket->write(head(reply) + reply.body.left(reply.partialBytes));
            connection->rest = reply.body.mid(reply.partialBytes);
            if (connection->rest.isEmpty())
                done(connection);
            break;
        }
        all_.push_back(connection);
    }

    void finish(const std::shared_ptr<Connection>& connection, const Reply& reply) {
        if (connection->socket)
            connection->socket->write(head(reply) + reply.body);
        done(connection);
        if (reply.lengthless && connection->socket)
            connection->socket->disconnectFromHost(); // the close ends the body
    }

    // Ends the current request. The lock is released before read(), because a pipelined request
    // goes through answer(), which takes the same mutex.
    void done(const std::shared_ptr<Connection>& connection) {
        {
            std::lock_guard lock(mutex_);
            --inFlight_;
        }
        connection->busy = false;
        connection->waiting.reset();
        connection->rest.clear();
        read(connection); // a pipelined next request
    }

    void drop(const std::shared_ptr<Connection>& connection) {
        if (connection->closed)
            return;
        // Set before abort(), which can emit disconnected at once and so enter closed(); the
        // request must not leave the in-flight count twice.
        connection->closed = true;
        if (connection->busy) {
            std::lock_guard lock(mutex_);
            --inFlight_;
        }
        connection->busy = false;
        connection->waiting.reset();
        if (connection->socket)
            connection->socket->abort();
    }

    void closed(const std::shared_ptr<Connection>& connection) {
        // The client went away: an unanswered request is no longer in flight.
        if (!connection->closed && connection->busy) {
            std::lock_guard lock(mutex_);
            --inFlight_;
            // Counts only a client that leaves in the middle of a partial body; giving up on a
            // held or stalled request is not an early close.
            if (connection->waiting && connection->waiting->mode == Reply::Mode::partial && !connection->rest.isEmpty())
                ++earlyCloses_;
        }
        connection->closed = true;
        connection->busy = false;
        connection->waiting.reset();
    }

    // Answers the oldest held requests. Entries that ended meanwhile do not use up the count: with
    // A closed, B and C held and a count of 1, A is skipped, B is answered and C stays.
    void releaseHeld(int count) {
        while (count-- > 0 && !held_.empty()) {
            // Taken off the queue before finish(), which may start a pipelined request that adds
            // itself to held_.
            auto connection = held_.front();
            held_.pop_front();
            if (connection->closed || !connection->waiting) {
                ++count;
                continue;
            }
            finish(connection, *connection->waiting);
        }
    }

    void sendMore(qsizetype bytes) {
        for (const auto& connection : all_) {
            if (connection->closed || !connection->waiting || connection->waiting->mode != Reply::Mode::partial)
                continue;
            connection->socket->write(connection->rest.left(bytes));
            connection->rest.remove(0, std::min(bytes, connection->rest.size()));
            if (connection->rest.isEmpty()) {
                // Copied first, since done() clears `waiting`.
                const bool lengthless = connection->waiting->lengthless;
                done(connection);
                if (lengthless && connection->socket)
                    connection->socket->disconnectFromHost();
            }
        }
    }

    // Covers stalled and partial answers too, as they also keep their reply in `waiting`.
    void dropHeld() {
        for (const auto& connection : all_)
            if (!connection->closed && connection->waiting)
                drop(connection);
        held_.clear();
    }

    TestCertificate certificate_;
    QSslServer* server_ = nullptr;
    quint16 port_ = 0;
    std::deque<std::shared_ptr<Connection>> held_;
    std::vector<std::shared_ptr<Connection>> all_;

    // Guards the members from handler_ to earlyCloses_. Those above it are used on the server
    // thread or stay unchanged after construction.
    mutable std::mutex mutex_;
    Handler handler_;
    int handlerCalls_ = 0;
    std::condition_variable handlerIdle_;
    std::vector<Request> requests_;
    int inFlight_ = 0;
    int maxInFlight_ = 0;
    int connections_ = 0;
    int earlyCloses_ = 0;

    QThread thread_;
};

namespace {

// Returns when the work has finished, so a lambda may capture the caller's locals by reference.
// Called from the server thread it would deadlock, waiting for its own event loop.
template <typename F>
void onServerThread(LoopbackHttpsServer::Core* core, F&& work) {
    QMetaObject::invokeMethod(core, std::forward<F>(work), Qt::BlockingQueuedConnection);
}

} // namespace

LoopbackHttpsServer::LoopbackHttpsServer(TestCertificate certificate)
    : core_(std::make_unique<Core>(std::move(certificate))) {
    core_->moveToThread(&core_->thread_);
    core_->thread_.start();
    // An exception must not pass through Qt's event loop, so it is carried back and thrown again
    // on the caller's thread.
    std::exception_ptr failure;
    onServerThread(core_.get(), [this, &failure] {
        try {
            core_->listen();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure) {
        // The destructor does not run when a constructor throws, and a QThread must not be
        // destroyed while it is running.
        core_->thread_.quit();
        core_->thread_.wait();
        std::rethrow_exception(failure);
    }
}

LoopbackHttpsServer::~LoopbackHttpsServer() {
    // The sockets and the server are children of the core and go with it, on their own thread.
    onServerThread(core_.get(), [this] {
        for (QObject* child : core_->children())
            delete child;
        core_->all_.clear();
        core_->held_.clear();
    });
    core_->thread_.quit();
    core_->thread_.wait();
}

quint16 LoopbackHttpsServer::port() const { return core_->port_; }

QUrl LoopbackHttpsServer::url(const QString& path) const {
    return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(core_->port_).arg(path));
}

const TestCertificate& LoopbackHttpsServer::certificate() const { return core_->certificate_; }

QSslConfiguration LoopbackHttpsServer::clientConfiguration() const { return core_->certificate_.clientConfiguration(); }

void LoopbackHttpsServer::setHandler(Handler handler) {
    std::unique_lock lock(core_->mutex_);
    core_->handler_ = std::move(handler);
    // The old handler may be answering on the server thread right now; its owner may go once this returns.
    if (QThread::currentThread() != &core_->thread_)
        core_->handlerIdle_.wait(lock, [this] { return core_->handlerCalls_ == 0; });
}

std::vector<LoopbackHttpsServer::Request> LoopbackHttpsServer::requests() const {
    std::lock_guard lock(core_->mutex_);
    return core_->requests_;
}

void LoopbackHttpsServer::clearRequests() {
    std::lock_guard lock(core_->mutex_);
    core_->requests_.clear();
}

int LoopbackHttpsServer::requestCount() const {
    std::lock_guard lock(core_->mutex_);
    return static_cast<int>(core_->requests_.size());
}

int LoopbackHttpsServer::inFlight() const {
    std::lock_guard lock(core_->mutex_);
    return core_->inFlight_;
}

int LoopbackHttpsServer::maxInFlight() const {
    std::lock_guard lock(core_->mutex_);
    return core_->maxInFlight_;
}

int LoopbackHttpsServer::connectionCount() const {
    std::lock_guard lock(core_->mutex_);
    return core_->connections_;
}

int LoopbackHttpsServer::earlyCloseCount() const {
    std::lock_guard lock(core_->mutex_);
    return core_->earlyCloses_;
}

void LoopbackHttpsServer::releaseHeld(int count) {
    onServerThread(core_.get(), [this, count] { core_->releaseHeld(count); });
}

void LoopbackHttpsServer::sendMore(qsizetype bytes) {
    onServerThread(core_.get(), [this, bytes] { core_->sendMore(bytes); });
}

void LoopbackHttpsServer::dropHeld() {
    onServerThread(core_.get(), [this] { core_->dropHeld(); });
}

} // namespace kivo::test
