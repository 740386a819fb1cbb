#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include <QLibrary>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <thread>

namespace kivo::shell {

class Appearance;
class MainWindow;
class SingleInstance;

// One hand-over from a later launch: its arguments and working directory.
struct HandOver {
    QStringList arguments;
    QString workingDirectory;
};

// What the program hands to the services module when it starts it.
struct BootContext {
    MainWindow* window = nullptr;
    SingleInstance* instance = nullptr;
    Appearance* appearance = nullptr;
    QStringList arguments;    // the launch's own
    QString workingDirectory; // the launch's own
    QList<HandOver> pending;  // hand-overs that came before the services: the entry delivers them, in order
    QString error;            // set by the entry when it returns null
};

// The module's one entry, declared extern "C": starts the services over the shown window and returns the
// object that holds them (deleting it ends them), or null with `error` set. A changed signature gets a new
// name, so an old module is refused rather than called wrongly.
using StartServices = QObject* (*)(BootContext* context);
inline constexpr const char* startServicesEntry = "kivo_start_services_v1";
inline constexpr const char* servicesModuleName = "libkivo_services.so";
// The module's optional second entry, declared extern "C": begins the reads the services start with (the
// stored account, the last account's library). Called on a worker while the window is made, before the
// start entry; it may post work to the window's thread.
using PrepareServices = void (*)();
inline constexpr const char* prepareServicesEntry = "kivo_prepare_services_v1";
// Its optional third entry: waits (a few seconds at most) for what the prepare entry began and nobody took,
// so that the program does not tear its libraries down under it. Called as the program ends.
using SettleServices = void (*)();
inline constexpr const char* settleServicesEntry = "kivo_settle_services_v1";

// Loads the services module on a worker while the program makes its window, and calls the module's prepare
// entry there. Whoever loads the services waits for it first (wait()). A module that fails to load here is
// loaded again, and reported, by ServicesLoader::load. Destroyed after the services have stopped, it settles
// the module.
class ServicesPreload {
public:
    explicit ServicesPreload(QStringList candidates);
    ~ServicesPreload();
    ServicesPreload(const ServicesPreload&) = delete;
    ServicesPreload& operator=(const ServicesPreload&) = delete;

    void wait();

private:
    QLibrary library_;
    std::thread worker_;
};

// The program paints its window first and loads everything else after: the services module, looked for
// only in fixed places beside the program. Hand-overs that arrive before it is started are queued for it.
class ServicesLoader : public QObject {
    Q_OBJECT

public:
    explicit ServicesLoader(BootContext context, QObject* parent = nullptr);
    ~ServicesLoader() override;

    // Where the module is looked for, in order: beside the program (the build tree), then ../lib/kivo (an
    // install).
    static QStringList candidates(const QString& applicationDirectory);
    // The first of `candidates` that exists; empty when none does.
    static QString firstExisting(const QStringList& candidates);

    // Loads the first candidate that exists and starts it. When that fails the window shows a sentence for
    // the user (never a path or a loader's text), the log gets the detail, and the result is false.
    bool load(const QStringList& candidates);
    // Ends the services (before the window goes).
    void stop();

    bool isStarted() const { return services_ != nullptr; }
    // The object the module returned; null until started.
    QObject* services() const { return services_; }
    // The sentence the window shows, and the detail behind it (for the log only); empty until a failure.
    const QString& error() const { return error_; }
    const QString& detail() const { return detail_; }

    // What the window says when a part of the installation is missing or does not fit this program.
    static QString damagedInstallation();
    // Hand-overs queued so far (none once started: the services have them).
    const QList<HandOver>& pending() const { return context_.pending; }

private:
    bool fail(const QString& shown, const QString& detail);

    BootContext context_;
    QMetaObject::Connection queueing_;
    QLibrary library_;
    QObject* services_ = nullptr;
    QString error_;
    QString detail_;
};

} // namespace kivo::shell
