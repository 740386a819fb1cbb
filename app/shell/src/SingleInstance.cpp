#include "app/shell/SingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

namespace {

// A name without a folder lives in the temporary folder, as the local sockets of other programs do.
QString socketPath(const QString& name) {
    return name.contains(QLatin1Char('/')) ? name : QDir::temp().absoluteFilePath(name);
}

bool addressOf(const QString& path, sockaddr_un& address) {
    const QByteArray bytes = QFile::encodeName(path);
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (bytes.isEmpty() || static_cast<std::size_t>(bytes.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    return true;
}

// Owns a descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

int newSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

// Waits until `fd` is ready for `events`, at most until `deadline`.
bool waitFor(int fd, short events, const QDeadlineTimer& deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int got = ::poll(&entry, 1, static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0)));
        if (got > 0)
            return (entry.revents & (events | POLLHUP | POLLERR)) != 0;
        if (got == 0 || errno != EINTR)
            return false;
    }
}

// A connected socket to the instance listening at `path`, or -1.
Fd connectTo(const QString& path, const QDeadlineTimer& deadline) {
    sockaddr_un address{};
    if (!addressOf(path, address))
        return {};
    Fd fd(newSocket());
    if (!fd)
        return {};
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return fd;
    // A full backlog: the listener is busy, not gone.
    if (errno != EAGAIN && errno != EINPROGRESS)
        return {};
    if (!waitFor(fd.get(), POLLOUT, deadline))
        return {};
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
        return {};
    return fd;
}

bool sendAll(int fd, QByteArray data, const QDeadlineTimer& deadline) {
    while (!data.isEmpty()) {
        const ssize_t sent = ::send(fd, data.constData(), static_cast<std::size_t>(data.size()), MSG_NOSIGNAL);
        if (sent > 0) {
            data.remove(0, sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && errno == EAGAIN && waitFor(fd, POLLOUT, deadline))
            continue;
        return false;
    }
    return true;
}

// Whether an instance answers at `path`.
bool answers(const QString& path) { return connectTo(path, QDeadlineTimer(500)).get() >= 0; }

} // namespace

SingleInstance::SingleInstance(QString name, QObject* parent)
    : QObject(parent), name_(name.isEmpty() ? defaultName() : std::move(name)) {}

SingleInstance::~SingleInstance() {
    for (auto& [fd, client] : clients_)
        ::close(fd);
    if (server_ < 0)
        return;
    ::close(server_);
    // The socket file goes with the instance, unless another one has taken the name since.
    struct stat made {};
    if (::lstat(QFile::encodeName(listening_).constData(), &made) == 0 && S_ISSOCK(made.st_mode) &&
        made.st_ino == listeningInode_)
        ::unlink(QFile::encodeName(listening_).constData());
}

bool SingleInstance::handOver(const QStringList& arguments, const QString& workingDirectory, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    const Fd socket = connectTo(socketPath(name_), deadline);
    if (!socket)
        return false;
    QJsonObject message;
    message.insert(QStringLiteral("arguments"), QJsonArray::fromStringList(arguments));
    message.insert(QStringLiteral("cwd"), workingDirectory);
    if (!sendAll(socket.get(), QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n', deadline))
        return false;
    // The running instance answers once it has the arguments, so this launch may exit.
    QByteArray answer;
    while (!answer.contains('\n')) {
        char buffer[64];
        const ssize_t got = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (got > 0) {
            answer.append(buffer, got);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN && waitFor(socket.get(), POLLIN, deadline))
            continue;
        return false;
    }
    return answer.left(answer.indexOf('\n')).trimmed() == "ok";
}

bool SingleInstance::listen() {
    if (server_ >= 0)
        return true;
    failure_.clear();
    failureDetail_.clear();
    const QString path = socketPath(name_);
    const QByteArray target = QFile::encodeName(path);
    const auto fail = [&](int error) {
        // Something that is not a socket (a folder, a file of someone else's) holds the name; removing
        // it is the user's call. The window says so in a sentence; where it is goes to the log.
        failure_ = tr("Kivo cannot start because a file is in the way of the one that keeps Kivo to one "
                      "window. Restart your computer, then start Kivo again.");
        failureDetail_ = QStringLiteral("kivo: the single-instance socket %1 cannot be made: %2")
                             .arg(path, QString::fromLocal8Bit(std::strerror(error)));
        return false;
    };
    // Bound in a folder only this user can enter, then moved to its name, so that no other user can
    // connect before the socket is this user's alone; the move never replaces what is there.
    QByteArray folder = target + ".XXXXXX";
    if (!::mkdtemp(folder.data()))
        return fail(errno);
    const QByteArray bound = folder + "/s";
    const auto cleanUp = [&] {
        ::unlink(bound.constData());
        ::rmdir(folder.constData());
    };
    Fd server(newSocket());
    sockaddr_un address{};
    if (!server || !addressOf(QFile::decodeName(bound), address) ||
        ::bind(server.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(bound.constData(), S_IRUSR | S_IWUSR) != 0 || ::listen(server.get(), 16) != 0) {
        const int error = errno;
        cleanUp();
        return fail(error);
    }
    for (int attempt = 0;; ++attempt) {
        if (::renameat2(AT_FDCWD, bound.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
            break;
        const int error = errno;
        struct stat there {};
        if (error != EEXIST || attempt > 0 || ::lstat(target.constData(), &there) != 0 || S_ISDIR(there.st_mode)) {
            cleanUp();
            return fail(error == EEXIST ? EISDIR : error);
        }
        if (answers(path)) {
            cleanUp();
            return false; // another instance listens
        }
        // A socket file left by a crashed instance: nobody answers on it, so it may go.
        ::unlink(target.constData());
    }
    ::rmdir(folder.constData());
    struct stat made {};
    if (::lstat(target.constData(), &made) == 0)
        listeningInode_ = made.st_ino;
    listening_ = path;
    server_ = server.release();
    serverNotifier_ = new QSocketNotifier(server_, QSocketNotifier::Read, this);
    connect(serverNotifier_, &QSocketNotifier::activated, this, &SingleInstance::accept);
    return true;
}

void SingleInstance::accept() {
    for (;;) {
        const int client = ::accept4(server_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        auto* notifier = new QSocketNotifier(client, QSocketNotifier::Read, this);
        clients_[client] = Client{notifier, {}};
        connect(notifier, &QSocketNotifier::activated, this, [this, client] { read(client); });
    }
}

void SingleInstance::read(int client) {
    const auto found = clients_.find(client);
    if (found == clients_.end())
        return;
    const auto drop = [this, client] {
        const auto it = clients_.find(client);
        if (it == clients_.end())
            return;
        it->second.notifier->setEnabled(false);
        it->second.notifier->deleteLater();
        ::close(client);
        clients_.erase(it);
    };
    QByteArray& received = found->second.received;
    for (;;) {
        char buffer[4096];
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got > 0) {
            received.append(buffer, got);
            if (received.size() > maximumMessage) {
                drop();
                return;
            }
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN)
            break;
        if (!received.contains('\n')) {
            drop(); // ended or failed before a whole message
            return;
        }
        break;
    }
    const qsizetype end = received.indexOf('\n');
    if (end < 0)
        return;
    const QJsonObject message = QJsonDocument::fromJson(received.left(end)).object();
    QStringList arguments;
    for (const auto& value : message.value(QStringLiteral("arguments")).toArray()) {
        if (value.isString())
            arguments << value.toString();
    }
    const QString workingDirectory = message.value(QStringLiteral("cwd")).toString();
    (void)::send(client, "ok\n", 3, MSG_NOSIGNAL);
    drop();
    if (!arguments.isEmpty())
        emit argumentsReceived(arguments, workingDirectory);
}

} // namespace kivo::shell
