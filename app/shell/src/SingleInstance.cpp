/*
 * Keeps one running instance per user and name, and passes the arguments of a later launch to it
 * over a Unix socket. A lock file beside the socket decides who owns the name; the socket only
 * carries messages, so claim() takes the lock first and binds second. On the sending side
 * deliver() connects, writes one line of JSON and waits for an "ok" line. In the owner, socket
 * notifiers call accept() and read(), which share the clients_ map, so the event loop must run for
 * launches to be answered. Both sides check the folder and the other end's user before they
 * exchange data.
 */
#include "app/shell/SingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kivo::shell {

// Relative names are resolved against the given working directory, which may belong to another
// process than this one. With "/home/u/v", the argument "../a.mkv" becomes "/home/u/a.mkv". An
// argument that fits no case leaves the request in its default state.
LaunchRequest classifyLaunchArgument(const QString& argument, const QString& workingDirectory) {
    LaunchRequest request;
    if (argument.isEmpty())
        return request;
    const QUrl url(argument, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // A bare path has no scheme (a single letter before ":" would be a path on other systems, not here).
    if (!url.isValid() || scheme.isEmpty()) {
        // Only arguments that did not parse as a URL with a scheme get here, so a file whose name
        // starts with a dash has to be given as "./-name".
        if (argument.startsWith(QLatin1Char('-')))
            return request; // an option, not a file
        request.kind = LaunchRequest::Kind::file;
        request.path = QDir::cleanPath(QDir(workingDirectory).absoluteFilePath(argument));
        return request;
    }
    if (scheme == QLatin1String("file")) {
        // A file URL that names a host points at another machine, so it is not turned into a local
        // path.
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
    // "take:2.mkv" parses with the scheme "take". Since it could also be a mistyped or unsupported
    // URL, it counts as a file only if one of that name exists; a plain path above needs no such
    // check.
    if (named.exists()) {
        request.kind = LaunchRequest::Kind::file;
        request.path = QDir::cleanPath(named.absoluteFilePath());
    }
    return request;
}

QString replacingArgument(qint64 processID) { return QStringLiteral("--replacing=%1").arg(processID); }

// Removes each argument with the prefix from the list, valid or not, so that later code doesn't
// see it as something to open. The last valid number wins: "--replacing=12 --replacing=x a.mkv"
// returns 12 and leaves "a.mkv".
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
        // erase() returns the element after the removed one, so the iterator must not be advanced
        // again here.
        it = arguments.erase(it);
    }
    return processID;
}

// Process IDs are reused, so a number alone proves little. This also requires that the process has
// this user's ID and runs a program file of the same name. Only the file name is compared, so a
// copy started from another folder matches too.
bool isOwnProgramProcess(qint64 processID) {
    // A process ID is an int on Linux, so a larger value cannot name one. The process's own ID is
    // refused as well.
    if (processID <= 0 || processID > INT_MAX || processID == ::getpid())
        return false;
    const QByteArray process = "/proc/" + QByteArray::number(processID);
    struct stat info {};
    if (::stat(process.constData(), &info) != 0 || info.st_uid != ::geteuid())
        return false;
    const auto programName = [](const QByteArray& link) -> QString {
        char target[PATH_MAX];
        // readlink() does not end its result with a null byte, so the returned length marks the
        // end of the path.
        const ssize_t length = ::readlink(link.constData(), target, sizeof target - 1);
        if (length <= 0)
            return {}; // gone, a zombie, or not ours to look at
        QString path = QFile::decodeName(QByteArray(target, length));
        // A program file replaced since the process started.
        static const QString replaced = QStringLiteral(" (deleted)");
        // Linux adds this suffix to the link once the program file is unlinked. Without the cut,
        // an instance still running after an update would not match its replacement.
        if (path.endsWith(replaced))
            path.chop(replaced.size());
        return QFileInfo(path).fileName();
    };
    const QString theirs = programName(process + "/exe");
    return !theirs.isEmpty() && theirs == programName("/proc/self/exe");
}

namespace {

constexpr qint64 maximumMessage = 1 << 20; // a hand-over is a few paths; anything larger is refused

// A folder of this user's that nobody else may enter. `follow`: a symbolic link to one will do (the
// system's runtime folder); never for a folder in the shared temporary folder, where anyone may make one.
bool isPrivateFolder(const QByteArray& path, bool follow, QString* why) {
    // The checks run from existence to type, owner and mode, and the first that fails supplies the
    // text. Mode 0755 & 077 gives 055, so it is refused and reported as "0755"; mode 0700 gives 0
    // and passes. `why` is written only on failure and may be null.
    struct stat info {};
    const int got = follow ? ::stat(path.constData(), &info) : ::lstat(path.constData(), &info);
    QString fault;
    if (got != 0)
        fault = QString::fromLocal8Bit(std::strerror(errno));
    else if (!S_ISDIR(info.st_mode))
        fault = QStringLiteral("not a folder");
    else if (info.st_uid != ::geteuid())
        fault = QStringLiteral("owned by user %1").arg(info.st_uid);
    else if ((info.st_mode & 077) != 0)
        fault = QStringLiteral("mode %1 lets others in").arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
    if (fault.isEmpty())
        return true;
    if (why)
        *why = QStringLiteral("%1: %2").arg(QFile::decodeName(path), fault);
    return false;
}

} // namespace

QString privateRuntimeFolder(QString* why) {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    // No reason is asked for here, because an unusable runtime folder just leads on to the
    // fallback; only a failure of the fallback is reported.
    if (!runtime.isEmpty() && isPrivateFolder(runtime, true, nullptr))
        return QFile::decodeName(runtime);
    const QByteArray fallback = QFile::encodeName(QDir::tempPath()) + "/kivo-" + QByteArray::number(::geteuid());
    // For user 1000 with /tmp as the temporary folder this makes /tmp/kivo-1000. EEXIST is no
    // error, as an earlier run may have made the folder, but anyone else could have made it too,
    // so its owner and mode are checked below in either case.
    if (::mkdir(fallback.constData(), 0700) != 0 && errno != EEXIST) {
        if (why)
            *why = QStringLiteral("%1: %2").arg(QFile::decodeName(fallback), QString::fromLocal8Bit(std::strerror(errno)));
        return {};
    }
    if (!isPrivateFolder(fallback, false, why))
        return {};
    return QFile::decodeName(fallback);
}

namespace {

bool addressOf(const QByteArray& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The path must leave one byte of sun_path for the final null, which the memset above has
    // already written. On Linux the array has 108 bytes, so the longest path is 107 bytes, counted
    // after encoding and not in characters.
    if (path.isEmpty() || static_cast<std::size_t>(path.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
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

// Non-blocking, so that waiting happens in poll() under a deadline, or in the event loop, and not
// inside a socket call. SOCK_CLOEXEC keeps programs started by this one from inheriting the
// connection.
int newSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

// Whether the process at the other end of `fd` runs as this user.
bool peerIsThisUser(int fd) {
    ucred peer {};
    socklen_t length = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer &&
           peer.uid == ::geteuid();
}

// Waits until `fd` is ready for `events`, at most until `deadline`.
bool waitFor(int fd, short events, const QDeadlineTimer& deadline) {
    // The remaining time is worked out afresh in each round, so signals that interrupt poll()
    // cannot stretch the wait. It is held at 0 or more because poll() takes a negative timeout as
    // "no limit".
    for (;;) {
        pollfd entry{fd, events, 0};
        const int got = ::poll(&entry, 1, static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0)));
        // A hang-up or error also counts as ready: the caller's next socket call then returns at
        // once and shows what happened.
        if (got > 0)
            return (entry.revents & (events | POLLHUP | POLLERR)) != 0;
        if (got == 0 || errno != EINTR)
            return false;
    }
}

// A connected socket to the instance listening at `path`, or none.
Fd connectTo(const QByteArray& path, const QDeadlineTimer& deadline) {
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

enum class Sent { all, closed, timedOut };

// The data is taken by value because each partial send cuts what was written from its front.
// MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end the
// process.
Sent sendAll(int fd, QByteArray data, const QDeadlineTimer& deadline) {
    while (!data.isEmpty()) {
        const ssize_t sent = ::send(fd, data.constData(), static_cast<std::size_t>(data.size()), MSG_NOSIGNAL);
        if (sent > 0) {
            data.remove(0, sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && errno == EAGAIN) {
            if (waitFor(fd, POLLOUT, deadline))
                continue;
            return Sent::timedOut;
        }
        return Sent::closed;
    }
    return Sent::all;
}

} // namespace

SingleInstance::SingleInstance(QString name, QObject* parent)
    : QObject(parent), name_(name.isEmpty() ? QStringLiteral("kivo") : std::move(name)) {}

// The socket goes first and the lock last. In the other order, a new instance could take the lock
// and bind its own socket while this one is still removing the name.
SingleInstance::~SingleInstance() {
    stopListening();
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

// A name without a slash is placed in the private runtime folder; one with a slash is itself the
// path of the socket, and only its folder is checked. An empty result means that no usable folder
// was found.
QString SingleInstance::socketPath(QString* why) const {
    if (!name_.contains(QLatin1Char('/'))) {
        const QString folder = privateRuntimeFolder(why);
        return folder.isEmpty() ? QString() : QDir(folder).filePath(name_);
    }
    const QString folder = QFileInfo(name_).absolutePath();
    return isPrivateFolder(QFile::encodeName(folder), true, why) ? name_ : QString();
}

// One deadline covers connecting, sending and waiting for the answer, so the steps together stay
// within timeoutMs. `nobody` covers a missing listener, a refused one and a connection that ended
// without "ok"; `noAnswer` means that the listener stayed connected but time ran out.
SingleInstance::Delivery SingleInstance::deliver(const QStringList& arguments, const QString& workingDirectory,
                                                 int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    // Nothing is handed to a socket in a folder others may enter, nor to a listener of another user.
    const QString path = socketPath(nullptr);
    if (path.isEmpty())
        return Delivery::nobody;
    const Fd socket = connectTo(QFile::encodeName(path), deadline);
    if (!socket || !peerIsThisUser(socket.get()))
        return Delivery::nobody;
    QJsonObject message;
    message.insert(QStringLiteral("arguments"), QJsonArray::fromStringList(arguments));
    message.insert(QStringLiteral("cwd"), workingDirectory);
    // Compact JSON holds no raw line break, since those inside strings are escaped, so the added
    // one marks the end of the message without a length field.
    switch (sendAll(socket.get(), QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n', deadline)) {
    case Sent::all:
        break;
    case Sent::closed:
        return Delivery::nobody;
    case Sent::timedOut:
        return Delivery::noAnswer;
    }
    // The running instance answers once it has the arguments, so this launch may exit. One that stops
    // listening meanwhile (it is closing) drops the connection unanswered.
    QByteArray answer;
    // The answer may arrive in pieces, so reading goes on until its line break is there.
    while (!answer.contains('\n')) {
        char buffer[64];
        const ssize_t got = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (got > 0) {
            answer.append(buffer, got);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN) {
            if (waitFor(socket.get(), POLLIN, deadline))
                continue;
            return Delivery::noAnswer;
        }
        return Delivery::nobody;
    }
    return answer.left(answer.indexOf('\n')).trimmed() == "ok" ? Delivery::taken : Delivery::nobody;
}

bool SingleInstance::handOver(const QStringList& arguments, const QString& workingDirectory, int timeoutMs) {
    return deliver(arguments, workingDirectory, timeoutMs) == Delivery::taken;
}

bool SingleInstance::listen() { return claim() == Claim::owner; }

// Sets both texts and returns `failed`, so a caller can report and return in one statement.
// failure_ is translated for the user; the detail, with paths and system errors, is kept apart
// from it.
SingleInstance::Claim SingleInstance::fail(const QString& detail) {
    failure_ = tr("Kivo cannot start because a file is in the way of the one that keeps Kivo to one "
                  "window. Restart your computer, then start Kivo again.");
    failureDetail_ = detail;
    return Claim::failed;
}

// Can be called again: an instance that already listens stays the owner, and one that stopped
// listening still holds the lock and only binds a new socket. `taken` leaves both failure texts
// empty, as another owner is a normal result.
SingleInstance::Claim SingleInstance::claim() {
    if (server_ >= 0)
        return Claim::owner;
    failure_.clear();
    failureDetail_.clear();
    QString why;
    const QString path = socketPath(&why);
    if (path.isEmpty()) {
        // The folder is missing or open to others: whoever listens there cannot be trusted, nor may this
        // process listen there. Where it is and what is wrong goes to the log only.
        fail(QStringLiteral("kivo: the folder of the single-instance socket cannot be used: %1").arg(why));
        // Replaces the general text that fail() has just set, so it must come after that call.
        failure_ = tr("Kivo cannot start because the folder that keeps Kivo to one window is not yours alone. "
                      "Restart your computer, then start Kivo again.");
        return Claim::failed;
    }
    const auto systemError = [&](const QString& what) {
        return fail(QStringLiteral("kivo: the single-instance %1 %2 cannot be made: %3")
                        .arg(what, path + (what == QLatin1String("lock") ? QStringLiteral(".lock") : QString()),
                             QString::fromLocal8Bit(std::strerror(errno))));
    };
    // The lock file stays on disk after use. If it were deleted, one process could hold the lock
    // on the removed file while another locks a new file of the same name, and both would be
    // owner.
    if (lockFd_ < 0) {
        const QByteArray lockPath = QFile::encodeName(path) + ".lock";
        // O_NOFOLLOW makes the open fail if the name is a symbolic link, so no file elsewhere is
        // opened or created through it.
        Fd lock(::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!lock)
            return systemError(QStringLiteral("lock"));
        struct stat info {};
        // fstat() looks at the file already opened, so the answer holds even if the name is
        // changed meanwhile. A wrong type or owner sets no errno, hence the EPERM for the message.
        if (::fstat(lock.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
            errno = EPERM;
            return systemError(QStringLiteral("lock"));
        }
        // Held until this process ends: it alone may use the socket and the library.
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                return Claim::taken;
            return systemError(QStringLiteral("lock"));
        }
        // The lock lasts as long as the open descriptor, so it moves to the member before the
        // local owner would close it.
        lockFd_ = lock.release();
    }
    if (!bindSocket(path)) {
        // The message is built before the lock is closed, because close() may change errno. Giving
        // up the lock lets a later claim(), here or in another process, start afresh.
        const Claim failed = systemError(QStringLiteral("socket"));
        ::close(std::exchange(lockFd_, -1));
        return failed;
    }
    return Claim::owner;
}

// Call only with the lock held, since it removes whatever file or socket has the name. On failure
// errno holds the reason, which claim() puts into its message.
bool SingleInstance::bindSocket(const QString& path) {
    const QByteArray target = QFile::encodeName(path);
    // With the lock held, whatever has the name is left by a holder that ended without removing it; a
    // folder is not, and is the user's to remove.
    struct stat there {};
    // bind() fails if the name exists, even when no process listens there any more, so a leftover
    // has to go first.
    if (::lstat(target.constData(), &there) == 0) {
        if (S_ISDIR(there.st_mode)) {
            errno = EISDIR;
            return false;
        }
        if (::unlink(target.constData()) != 0)
            return false;
    }
    sockaddr_un address{};
    if (!addressOf(target, address)) {
        errno = ENAMETOOLONG;
        return false;
    }
    Fd server(newSocket());
    if (!server || ::bind(server.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return false;
    // The mode is set before listen(), so no connection can be made while the socket still has the
    // mode that the umask gave it.
    if (::chmod(target.constData(), S_IRUSR | S_IWUSR) != 0 || ::listen(server.get(), 16) != 0 ||
        ::lstat(target.constData(), &there) != 0) {
        const int error = errno;
        ::unlink(target.constData());
        // unlink() may overwrite errno, and the caller needs the error of the step that failed.
        errno = error;
        return false;
    }
    listening_ = path;
    // Lets stopListening() tell this socket from another file that later has the same name.
    listeningInode_ = there.st_ino;
    server_ = server.release();
    serverNotifier_ = new QSocketNotifier(server_, QSocketNotifier::Read, this);
    connect(serverNotifier_, &QSocketNotifier::activated, this, &SingleInstance::accept);
    return true;
}

// Keeps the lock, so the process remains the owner without listening. A second call finds no
// clients and no server and does nothing.
void SingleInstance::stopListening() {
    // drop() erases the entry it is given, so the map shrinks until the loop ends.
    while (!clients_.empty())
        drop(clients_.begin()->first);
    if (server_ < 0)
        return;
    // The notifier goes before its descriptor is closed, so it never watches a closed number or
    // one reused for something else.
    delete serverNotifier_;
    serverNotifier_ = nullptr;
    ::close(std::exchange(server_, -1));
    // The lock is still held, so the name is still this process's; the inode check keeps a file someone
    // put there by hand.
    const QByteArray target = QFile::encodeName(listening_);
    struct stat made {};
    if (::lstat(target.constData(), &made) == 0 && S_ISSOCK(made.st_mode) && made.st_ino == listeningInode_)
        ::unlink(target.constData());
    listening_.clear();
}

void SingleInstance::accept() {
    // One activation can stand for several waiting connections, so they are taken until accept4()
    // has no more. A connection that was aborted while queued is skipped.
    for (;;) {
        const int client = ::accept4(server_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        if (!peerIsThisUser(client)) {
            ::close(client);
            continue;
        }
        auto* notifier = new QSocketNotifier(client, QSocketNotifier::Read, this);
        clients_[client] = Client{notifier, {}};
        connect(notifier, &QSocketNotifier::activated, this, [this, client] { read(client); });
    }
}

// The notifier is disabled at once but deleted later, because read() calls this from within that
// notifier's own signal. It must be silent before the close, as the next connection may get the
// same descriptor number.
void SingleInstance::drop(int client) {
    const auto it = clients_.find(client);
    if (it == clients_.end())
        return;
    it->second.notifier->setEnabled(false);
    it->second.notifier->deleteLater();
    ::close(client);
    clients_.erase(it);
}

// Runs each time data arrives and collects it in the client's buffer, so a message may come in
// several pieces. Until the line break is there, the connection stays open and the next activation
// carries on.
void SingleInstance::read(int client) {
    const auto found = clients_.find(client);
    if (found == clients_.end())
        return;
    // This reference points into the map entry, so it must not be used after drop().
    QByteArray& received = found->second.received;
    for (;;) {
        char buffer[4096];
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got > 0) {
            received.append(buffer, got);
            // Checked after each chunk, so a sender that never ends its line can make the buffer
            // exceed the 1,048,576 bytes by no more than one chunk of 4096.
            if (received.size() > maximumMessage) {
                drop(client);
                return;
            }
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN)
            break;
        // A sender may close right after its line; a message that is already whole is still
        // handled.
        if (!received.contains('\n')) {
            drop(client); // ended or failed before a whole message
            return;
        }
        break;
    }
    const qsizetype end = received.indexOf('\n');
    if (end < 0)
        return;
    // Only the first line counts. Malformed JSON yields an empty object, and so an empty argument
    // list.
    const QJsonObject message = QJsonDocument::fromJson(received.left(end)).object();
    QStringList arguments;
    for (const auto& value : message.value(QStringLiteral("arguments")).toArray()) {
        if (value.isString())
            arguments << value.toString();
    }
    const QString workingDirectory = message.value(QStringLiteral("cwd")).toString();
    (void)::send(client, "ok\n", 3, MSG_NOSIGNAL);
    // The answer and the close come before the signal, so the other launch does not wait for the
    // slots. The arguments are local copies by now, so a slot may also call stopListening().
    drop(client);
    if (!arguments.isEmpty())
        emit argumentsReceived(arguments, workingDirectory);
}

} // namespace kivo::shell
