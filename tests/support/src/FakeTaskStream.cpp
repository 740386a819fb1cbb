/*
 * Runs a WebSocket server over TLS on the loopback address and plays scripted answers to a client
 * that speaks a run-task and finish-task protocol. Each accepted socket gets a Connection that
 * records headers, texts and binary data and holds its own copy of the script. Incoming messages
 * are recorded first, then trigger scripted actions, and last go to the optional responder;
 * perform() sends whatever either of them asks for. It all relies on Qt signals, so the thread
 * that owns the object needs a running event loop.
 */
#include "kivo/test/FakeTaskStream.h"

#include <QJsonDocument>
#include <QWebSocket>
#include <QWebSocketServer>

#include <stdexcept>

namespace kivo::test {

namespace {

// Replaces each $TASK in the text, which lets a script be written before the client has chosen its
// task id.
QByteArray withTask(QByteArray text, const QString& taskID) { return text.replace("$TASK", taskID.toUtf8()); }

} // namespace

QByteArray FakeTaskStream::started() { return R"({"header":{"task_id":"$TASK","event":"task-started"},"payload":{}})"; }

QByteArray FakeTaskStream::finished() { return R"({"header":{"task_id":"$TASK","event":"task-finished"},"payload":{}})"; }

// Without a code the event has no error_code field at all, which differs from an empty one. The
// code is inserted as it stands, so it must already be valid inside a JSON string.
QByteArray FakeTaskStream::failed(std::optional<QByteArray> code) {
    if (!code)
        return R"({"header":{"task_id":"$TASK","event":"task-failed"}})";
    return R"({"header":{"task_id":"$TASK","event":"task-failed","error_code":")" + *code + R"("}})";
}

// The id goes in directly; passing $TASK leaves it to perform() to fill in the connection's id.
QByteArray FakeTaskStream::ping(QByteArray taskID) {
    return R"({"header":{"task_id":")" + taskID + R"(","event":"ping","attributes":{"ts":1234}}})";
}

QByteArray FakeTaskStream::result(const QString& text, qint64 beginMs, qint64 endMs, std::optional<QString> segment,
                                  QByteArray taskID) {
    QJsonObject attributes;
    // Without a segment the attributes object is still sent, only empty.
    if (segment)
        attributes.insert("kivo_segment_id", *segment);
    const QJsonObject header{{"task_id", QString::fromUtf8(taskID)}, {"event", "result-generated"}, {"attributes", attributes}};
    const QJsonObject entry{{"text", text}, {"begin_time", beginMs}, {"end_time", endMs}, {"sentence_end", true}};
    const QJsonObject payload{{"output", QJsonObject{{"transcription", entry}}}};
    return QJsonDocument(QJsonObject{{"header", header}, {"payload", payload}}).toJson(QJsonDocument::Compact);
}

// Header names compare without regard to case, as HTTP requires, and the first match wins if a
// name occurs twice.
std::optional<QByteArray> FakeTaskStream::Connection::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

// Keeps one entry per received text, in order. A text that is not a JSON object becomes an empty
// object, so indexes still line up with texts.
std::vector<QJsonObject> FakeTaskStream::Connection::messages() const {
    std::vector<QJsonObject> parsed;
    for (const QByteArray& text : texts)
        parsed.push_back(QJsonDocument::fromJson(text).object());
    return parsed;
}

FakeTaskStream::FakeTaskStream(QObject* parent) : FakeTaskStream(TestCertificate::make(), parent) {}

FakeTaskStream::FakeTaskStream(TestCertificate certificate, QObject* parent)
    : QObject(parent), certificate_(std::move(certificate)),
      server_(std::make_unique<QWebSocketServer>(QStringLiteral("fake-task-stream"), QWebSocketServer::SecureMode)) {
    server_->setSslConfiguration(certificate_.serverConfiguration());
    // Port 0 lets the system pick a free port, so several servers can run side by side; url()
    // reports the one chosen.
    if (!server_->listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("the fake task stream cannot listen on 127.0.0.1");
    connect(server_.get(), &QWebSocketServer::newConnection, this, &FakeTaskStream::accept);
}

FakeTaskStream::~FakeTaskStream() {
    // The sockets are children of this object and are destroyed after its members. Without this
    // disconnect, a late signal from one of them would reach a lambda whose Connection is already
    // gone.
    for (auto& connection : connections_) {
        if (connection->socket)
            connection->socket->disconnect(this);
    }
    server_->close();
}

QUrl FakeTaskStream::url(const QString& path) const {
    QUrl address;
    address.setScheme("wss");
    address.setHost("127.0.0.1");
    address.setPort(server_->serverPort());
    address.setPath(path);
    return address;
}

QSslConfiguration FakeTaskStream::clientConfiguration() const { return certificate_.clientConfiguration(); }

// Only connections accepted later see the new script, since accept() copies it. A new responder,
// in contrast, applies to the next message on open connections too.
void FakeTaskStream::setScript(Script script) { script_ = std::move(script); }

void FakeTaskStream::setResponder(Responder responder) { responder_ = std::move(responder); }

void FakeTaskStream::respond(Connection& connection, const Received& message) {
    if (responder_)
        perform(connection, responder_(connection, message));
}

void FakeTaskStream::accept() {
    // One signal may stand for several waiting sockets, so the queue is drained until it returns
    // null.
    while (QWebSocket* socket = server_->nextPendingConnection()) {
        socket->setParent(this);
        auto connection = std::make_unique<Connection>();
        // The lambdas keep this pointer. It stays valid when the list grows, because the list
        // holds unique pointers and the Connection itself never moves.
        Connection* raw = connection.get();
        raw->socket = socket;
        raw->script = script_;
        raw->path = socket->requestUrl().path();
        const QNetworkRequest request = socket->request();
        for (const QByteArray& name : request.rawHeaderList())
            raw->headers.append({name, request.rawHeader(name)});
        connections_.push_back(std::move(connection));
        connect(socket, &QWebSocket::textMessageReceived, this, [this, raw](const QString& text) { onText(*raw, text); });
        connect(socket, &QWebSocket::binaryMessageReceived, this, [this, raw](const QByteArray& data) {
            raw->binaries.push_back(data);
            // The count starts at 1 and includes the message just stored, so actions filed under 3
            // run once, when the third binary message arrives.
            const int count = static_cast<int>(raw->binaries.size());
            if (auto actions = raw->script.onBinary.find(count); actions != raw->script.onBinary.end())
                perform(*raw, actions->second);
            respond(*raw, {true, data});
        });
        // The flag is what stops perform() from writing to a connection that has ended, and the
        // close code is kept for the test to read.
        connect(socket, &QWebSocket::disconnected, this, [raw] {
            raw->disconnected = true;
            raw->closeCode = static_cast<int>(raw->socket->closeCode());
        });
    }
}

void FakeTaskStream::onText(Connection& connection, const QString& text) {
    connection.texts.push_back(text.toUtf8());
    const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
    const QJsonObject header = message.value("header").toObject();
    const QString action = header.value("action").toString();
    if (action == QLatin1String("run-task")) {
        // The task id must be stored before the script runs, or the answer to run-task would go
        // out with an empty or earlier id in place of $TASK.
        connection.taskID = header.value("task_id").toString();
        perform(connection, connection.script.onRunTask);
    } else if (action == QLatin1String("finish-task")) {
        perform(connection, connection.script.onFinishTask);
    } else if (header.value("event").toString() == QLatin1String("pong")) {
        perform(connection, connection.script.onPong);
    }
    respond(connection, {false, text.toUtf8()});
}

void FakeTaskStream::perform(Connection& connection, const std::vector<Action>& actions) {
    for (const Action& action : actions) {
        // Checked again before each action, since an earlier action in the same list may have
        // ended the connection.
        if (!connection.socket || connection.disconnected)
            return;
        switch (action.kind) {
        case Action::Kind::text:
            // Only text has its task id filled in; binary data goes out byte for byte.
            connection.socket->sendTextMessage(QString::fromUtf8(withTask(action.data, connection.taskID)));
            break;
        case Action::Kind::binary:
            connection.socket->sendBinaryMessage(action.data);
            break;
        case Action::Kind::close:
            connection.socket->close(static_cast<QWebSocketProtocol::CloseCode>(action.closeCode));
            break;
        case Action::Kind::abort:
            connection.socket->abort();
            break;
        }
    }
}

// Acts on the connection that last() returns and does nothing if there is none.
void FakeTaskStream::send(const Action& action) {
    if (Connection* connection = last())
        perform(*connection, {action});
}

} // namespace kivo::test
