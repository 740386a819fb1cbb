#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <map>
#include <optional>

class QSocketNotifier;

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
// Whether `processID` is another running process of this user that runs a program of the same file name
// as this one (the updated program may have replaced the file since it started). Anything else named by a
// replacing argument is not waited for.
bool isOwnProgramProcess(qint64 processID);

// The private folder the instance's lock and socket live in: $XDG_RUNTIME_DIR when it is this user's alone,
// else "kivo-<uid>" in the temporary folder, made 0700 and refused when it is not a folder of this user's
// that nobody else may enter. Empty when neither will do; `why` then names the folder and the fault.
QString privateRuntimeFolder(QString* why = nullptr);

// One running instance per user. The instance holds a lock (flock on "<name>.lock") for the life of the
// process; only the holder binds the socket `name`, which carries nothing but later launches' hand-overs.
// Both ends check that the other runs as this user.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    enum class Claim {
        owner,  // this process holds the lock and listens
        taken,  // another process holds the lock
        failed, // the lock or the socket cannot be made; failure() says why
    };
    enum class Delivery {
        taken,    // the running instance took the arguments
        nobody,   // nobody listens (no instance, or one that is closing)
        noAnswer, // a listener took the connection but did not answer in time
    };

    // `name` empty: "kivo" in privateRuntimeFolder(). A name without a folder lives in that folder too.
    explicit SingleInstance(QString name = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Hands the arguments and the working directory to the running instance.
    Delivery deliver(const QStringList& arguments, const QString& workingDirectory, int timeoutMs = 3000);
    // deliver() == taken.
    bool handOver(const QStringList& arguments, const QString& workingDirectory, int timeoutMs = 3000);
    // Takes the lock without waiting and, once held, listens for later launches.
    Claim claim();
    // claim() == owner.
    bool listen();
    // Stops taking hand-overs (the process is closing) and removes the socket; the lock stays held, so a
    // later launch waits for this process to end.
    void stopListening();
    bool isOwner() const { return lockFd_ >= 0; }

    const QString& serverName() const { return name_; }
    // Why the last claim failed, as a sentence for the user; empty when it succeeded or another instance
    // holds the lock. `failureDetail()` names the path and the system's error, for the log.
    const QString& failure() const { return failure_; }
    const QString& failureDetail() const { return failureDetail_; }

signals:
    void argumentsReceived(const QStringList& arguments, const QString& workingDirectory);

private:
    QString socketPath(QString* why) const;
    Claim fail(const QString& detail);
    bool bindSocket(const QString& path);
    void accept();
    void read(int client);
    void drop(int client);

    QString name_;
    QString failure_;
    QString failureDetail_;
    int lockFd_ = -1;
    int server_ = -1;
    QSocketNotifier* serverNotifier_ = nullptr;
    QString listening_; // the socket file this instance made
    unsigned long listeningInode_ = 0;
    struct Client {
        QSocketNotifier* notifier = nullptr;
        QByteArray received;
    };
    std::map<int, Client> clients_;
};

} // namespace kivo::shell
