#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <optional>

class QLocalServer;

namespace kivo::shell {

// What one launch argument asks for.
struct LaunchRequest {
    enum class Kind { file, callback, ignored };
    Kind kind = Kind::ignored;
    QString path; // file: an absolute local path
    QUrl url;     // callback: a URL of the sign-in callback scheme
};

// The callback scheme of web sign-in.
inline constexpr const char* callbackScheme = "com.halvorine.kivomacos";

// A path (relative ones against `workingDirectory`) or a file URL is a file to import; a URL of the
// callback scheme is a sign-in callback; anything else is ignored.
LaunchRequest classifyLaunchArgument(const QString& argument, const QString& workingDirectory);

// The argument an update's relaunch starts the new program with: the process id of the instance it
// replaces. It begins with "-", so it is no file to import.
QString replacingArgument(qint64 processID);
// Takes every replacing argument out of `arguments`; the process id of the last one, if any.
std::optional<qint64> takeReplacingArgument(QStringList& arguments);
// Blocks until the process has ended (one that has ended but was not reaped yet counts as ended), at most
// `limit`; false when it still runs then. For the relaunch after an update, before anything else runs.
bool waitForProcessEnd(qint64 processID, std::chrono::milliseconds limit);

// One running instance per user. The first launch listens on a local socket that only this user can
// open; a later launch hands its arguments to it and exits.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    // `name` empty: "kivo" in $XDG_RUNTIME_DIR (a folder only this user can enter), else a per-user name.
    explicit SingleInstance(QString name = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Hands the arguments and the working directory to a running instance; true when it took them.
    bool handOver(const QStringList& arguments, const QString& workingDirectory, int timeoutMs = 3000);
    // Starts listening for later launches; false when another instance listens already, or when the socket
    // cannot be made (then `failure()` says why).
    bool listen();

    const QString& serverName() const { return name_; }
    // Why the last `listen()` could not make the socket, as a sentence for the user; empty when it succeeded
    // or another instance answered. `failureDetail()` names the path and the system's error, for the log.
    const QString& failure() const { return failure_; }
    const QString& failureDetail() const { return failureDetail_; }

signals:
    void argumentsReceived(const QStringList& arguments, const QString& workingDirectory);

private:
    void accept();

    QString name_;
    QString failure_;
    QString failureDetail_;
    QLocalServer* server_ = nullptr;
};

} // namespace kivo::shell
