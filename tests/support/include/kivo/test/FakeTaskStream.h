#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

// The live translation stream's server side for tests: a WebSocket server over TLS on 127.0.0.1 with the
// test-made certificate, speaking the task protocol from a script. It records each connection's handshake
// headers, its text messages, its binary messages and the close code the client sent. Lives on the thread
// that made it (the test's main thread) and works from that thread's event loop.

#include "kivo/test/TestCertificate.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QWebSocket;
class QWebSocketServer;

namespace kivo::test {

class FakeTaskStream : public QObject {
    Q_OBJECT

public:
    // What the server does at a moment of a connection. Texts may hold "$TASK", replaced by the task id of
    // the connection's run-task.
    struct Action {
        enum class Kind { text, binary, close, abort };
        Kind kind = Kind::text;
        QByteArray data;
        int closeCode = 1000;

        static Action text(QByteArray json) { return {Kind::text, std::move(json), 0}; }
        static Action raw(QByteArray bytes) { return {Kind::binary, std::move(bytes), 0}; }
        static Action close(int code) { return {Kind::close, {}, code}; }
    };

    // The moments a script answers. Each connection follows the script current when it was accepted.
    struct Script {
        std::vector<Action> onRunTask;          // after the run-task message
        std::map<int, std::vector<Action>> onBinary; // after the n-th binary message (1-based)
        std::vector<Action> onFinishTask;       // after the finish-task message
        std::vector<Action> onPong;             // after each pong
    };

    // Handy messages of the protocol.
    static QByteArray started();
    static QByteArray finished();
    static QByteArray failed(std::optional<QByteArray> code);
    static QByteArray ping(QByteArray taskID = "$TASK");
    // A result with one transcription entry.
    static QByteArray result(const QString& text, qint64 beginMs, qint64 endMs, std::optional<QString> segment = {},
                             QByteArray taskID = "$TASK");

    struct Connection {
        QList<QPair<QByteArray, QByteArray>> headers;
        QString path;
        QString taskID;
        std::vector<QByteArray> texts;
        std::vector<QByteArray> binaries;
        std::optional<int> closeCode; // what the client's close frame said, once disconnected
        bool disconnected = false;
        QWebSocket* socket = nullptr;
        Script script;

        std::optional<QByteArray> header(const QByteArray& name) const;
        // Text messages parsed; non-objects give an empty object.
        std::vector<QJsonObject> messages() const;
    };

    // A message a connection received, as the responder sees it.
    struct Received {
        bool binary = false;
        QByteArray data;
    };
    // Answers beyond the script: called for each message received, after the script's own actions for it;
    // what it returns is done at once on that connection.
    using Responder = std::function<std::vector<Action>(Connection& connection, const Received& message)>;

    explicit FakeTaskStream(QObject* parent = nullptr);
    // Serves `certificate` (e.g. the one of a fake cloud, so that one trusted certificate covers both).
    explicit FakeTaskStream(TestCertificate certificate, QObject* parent = nullptr);
    ~FakeTaskStream() override;

    // wss://127.0.0.1:<port>/<path>
    QUrl url(const QString& path = QStringLiteral("/v1/stream")) const;
    QSslConfiguration clientConfiguration() const;

    void setScript(Script script);
    void setResponder(Responder responder);
    // Sends to the newest connection now.
    void send(const Action& action);

    const std::vector<std::unique_ptr<Connection>>& connections() const { return connections_; }
    Connection* last() const { return connections_.empty() ? nullptr : connections_.back().get(); }
    // Every text message received from every connection, for checks that no secret went out.
    int connectionCount() const { return static_cast<int>(connections_.size()); }

private:
    void accept();
    void perform(Connection& connection, const std::vector<Action>& actions);
    void onText(Connection& connection, const QString& text);
    void respond(Connection& connection, const Received& message);

    TestCertificate certificate_;
    std::unique_ptr<QWebSocketServer> server_;
    Script script_;
    Responder responder_;
    std::vector<std::unique_ptr<Connection>> connections_;
};

} // namespace kivo::test
