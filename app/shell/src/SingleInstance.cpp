#include "app/shell/SingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace kivo::shell {

namespace {

constexpr qint64 maximumMessage = 1 << 20; // a hand-over is a few paths; anything larger is refused

QString defaultName() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo(QString::fromLocal8Bit(runtime)).isDir())
        return QDir(QString::fromLocal8Bit(runtime)).filePath(QStringLiteral("kivo"));
    return QStringLiteral("kivo-%1").arg(::getuid());
}

} // namespace

LaunchRequest classifyLaunchArgument(const QString& argument, const QString& workingDirectory) {
    LaunchRequest request;
    if (argument.isEmpty())
        return request;
    const QUrl url(argument, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // A bare path has no scheme (a single letter before ":" would be a path on other systems, not here).
    if (!url.isValid() || scheme.isEmpty()) {
        if (argument.startsWith(QLatin1Char('-')))
            return request; // an option, not a file
        request.kind = LaunchRequest::Kind::file;
        request.path = QDir::cleanPath(QDir(workingDirectory).absoluteFilePath(argument));
        return request;
    }
    if (scheme == QLatin1String("file")) {
        if (!url.isLocalFile() || !url.host().isEmpty())
            return request;
        request.kind = LaunchRequest::Kind::file;
        request.path = QDir::cleanPath(url.toLocalFile());
        return request;
    }
    if (scheme == QLatin1String(callbackScheme)) {
        request.kind = LaunchRequest::Kind::callback;
        request.url = url;
        return request;
    }
    // A file name with a colon in it reads as a URL of an unknown scheme.
    const QFileInfo named(QDir(workingDirectory).absoluteFilePath(argument));
    if (named.exists()) {
        request.kind = LaunchRequest::Kind::file;
        request.path = QDir::cleanPath(named.absoluteFilePath());
    }
    return request;
}

QString replacingArgument(qint64 processID) { return QStringLiteral("--replacing=%1").arg(processID); }

std::optional<qint64> takeReplacingArgument(QStringList& arguments) {
    static const QString prefix = QStringLiteral("--replacing=");
    std::optional<qint64> processID;
    for (auto it = arguments.begin(); it != arguments.end();) {
        if (!it->startsWith(prefix)) {
            ++it;
            continue;
        }
        bool ok = false;
        const qint64 value = it->mid(prefix.size()).toLongLong(&ok);
        if (ok && value > 0)
            processID = value;
        it = arguments.erase(it);
    }
    return processID;
}

namespace {

// Running: the process exists and is not a zombie (its parent may not have reaped it yet).
bool processRuns(qint64 processID) {
    if (::kill(static_cast<pid_t>(processID), 0) != 0 && errno != EPERM)
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(processID));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    // The state follows the command name, which is in parentheses and may itself hold ")".
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0 || close + 2 >= line.size())
        return true;
    const char state = line.at(close + 2);
    return state != 'Z' && state != 'X';
}

} // namespace

bool waitForProcessEnd(qint64 processID, std::chrono::milliseconds limit) {
    QDeadlineTimer deadline(limit);
    while (processRuns(processID)) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
    return true;
}

SingleInstance::SingleInstance(QString name, QObject* parent)
    : QObject(parent), name_(name.isEmpty() ? defaultName() : std::move(name)) {}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::handOver(const QStringList& arguments, const QString& workingDirectory, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(name_);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    QJsonObject message;
    message.insert(QStringLiteral("arguments"), QJsonArray::fromStringList(arguments));
    message.insert(QStringLiteral("cwd"), workingDirectory);
    socket.write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    // The running instance answers once it has the arguments, so this launch may exit.
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(timeoutMs))
            return false;
    }
    return socket.readLine().trimmed() == "ok";
}

bool SingleInstance::listen() {
    if (server_)
        return true;
    failure_.clear();
    failureDetail_.clear();
    auto* server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(name_)) {
        // A socket file left by a crashed instance: nobody answers on it, so it may go.
        QLocalSocket probe;
        probe.connectToServer(name_);
        if (probe.waitForConnected(500)) {
            delete server;
            return false;
        }
        QLocalServer::removeServer(name_);
        if (!server->listen(name_)) {
            // Something that is not a socket (a folder, a file of someone else's) holds the name; removing
            // it is the user's call. The window says so in a sentence; where it is goes to the log.
            failure_ = tr("Kivo cannot start because a file is in the way of the one that keeps Kivo to one "
                          "window. Restart your computer, then start Kivo again.");
            failureDetail_ = QStringLiteral("kivo: the single-instance socket %1 cannot be made: %2")
                                 .arg(name_.contains(QLatin1Char('/')) ? name_ : QDir::temp().filePath(name_),
                                      server->errorString());
            delete server;
            return false;
        }
    }
    server_ = server;
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
    return true;
}

void SingleInstance::accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (socket->bytesAvailable() > maximumMessage) {
                socket->abort();
                return;
            }
            if (!socket->canReadLine())
                return;
            const QJsonDocument document = QJsonDocument::fromJson(socket->readLine(maximumMessage));
            const QJsonObject message = document.object();
            QStringList arguments;
            for (const auto& value : message.value(QStringLiteral("arguments")).toArray()) {
                if (value.isString())
                    arguments << value.toString();
            }
            const QString workingDirectory = message.value(QStringLiteral("cwd")).toString();
            socket->write("ok\n");
            socket->flush();
            socket->disconnectFromServer();
            if (!arguments.isEmpty())
                emit argumentsReceived(arguments, workingDirectory);
        });
    }
}

} // namespace kivo::shell
