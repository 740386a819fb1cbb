/*
 * Finds the services module on disk, loads it and starts the services through its entry points.
 * ServicesPreload does the slow part early on a worker thread: it maps the library and calls its
 * prepare entry, keeping quiet about failures. ServicesLoader then looks the module up by the same
 * search, starts the services and owns them until stop. Launch arguments that arrive before the
 * start succeeds are queued in the boot context, which the services receive.
 */
#include "app/shell/ServicesLoader.h"

#include "app/shell/MainWindow.h"
#include "app/shell/SingleInstance.h"

#include <QDir>
#include <QFileInfo>
#include <QtGlobal>

namespace kivo::shell {

namespace {

// Every symbol now: a module that does not fit this program is refused here, not when first called. Never
// unmapped: Qt unloads the libraries nobody holds as the process ends, while the module's threads (network
// sessions that its statics hold) may still be winding down in its code.
constexpr QLibrary::LoadHints moduleLoadHints = QLibrary::ResolveAllSymbolsHint | QLibrary::PreventUnloadHint;

} // namespace

ServicesLoader::ServicesLoader(BootContext context, QObject* parent) : QObject(parent), context_(std::move(context)) {
    if (context_.instance) {
        queueing_ = connect(context_.instance, &SingleInstance::argumentsReceived, this,
                            [this](const QStringList& arguments, const QString& workingDirectory) {
                                context_.pending.append(HandOver{arguments, workingDirectory});
                            });
    }
}

ServicesLoader::~ServicesLoader() { stop(); }

QStringList ServicesLoader::candidates(const QString& applicationDirectory) {
    const QDir folder(applicationDirectory);
    const QString name = QString::fromLatin1(servicesModuleName);
    // For a program in "/opt/kivo/bin" the module is looked for there first, then in
    // "/opt/kivo/lib/kivo".
    return {QDir::cleanPath(folder.filePath(name)), QDir::cleanPath(folder.filePath(QStringLiteral("../lib/kivo/") + name))};
}

QString ServicesLoader::damagedInstallation() {
    return tr("Kivo cannot start because part of its installation is missing or damaged. Please reinstall Kivo.");
}

QString ServicesLoader::firstExisting(const QStringList& candidates) {
    for (const QString& candidate : candidates) {
        if (QFileInfo(candidate).isFile())
            return candidate;
    }
    return {};
}

ServicesPreload::ServicesPreload(QStringList candidates) {
    // The worker uses library_ without a lock, so other threads must call wait() before they touch
    // it.
    worker_ = std::thread([this, candidates = std::move(candidates)] {
        const QString path = ServicesLoader::firstExisting(candidates);
        if (path.isEmpty())
            return;
        library_.setFileName(path);
        library_.setLoadHints(moduleLoadHints);
        if (!library_.load())
            return;
        if (auto prepare = reinterpret_cast<PrepareServices>(library_.resolve(prepareServicesEntry)))
            prepare();
    });
}

ServicesPreload::~ServicesPreload() {
    // Joined first: library_ is the worker's until then, and destroying a thread that is still
    // joinable ends the program.
    wait();
    if (!library_.isLoaded())
        return;
    if (auto settle = reinterpret_cast<SettleServices>(library_.resolve(settleServicesEntry)))
        settle();
}

void ServicesPreload::wait() {
    if (worker_.joinable())
        worker_.join();
}

// The user sees the short text in the window, while the log gets the detail. It returns false so
// that load can return its result directly.
bool ServicesLoader::fail(const QString& shown, const QString& detail) {
    error_ = shown;
    detail_ = detail;
    if (context_.window)
        context_.window->showFailure(shown);
    qCritical("%s", qUtf8Printable(detail));
    return false;
}

bool ServicesLoader::load(const QStringList& candidates) {
    if (services_)
        return true;
    const QString path = firstExisting(candidates);
    if (path.isEmpty())
        return fail(damagedInstallation(), QStringLiteral("Kivo cannot start: its services module was not found (looked for %1).")
                                               .arg(candidates.join(QStringLiteral(", "))));
    library_.setFileName(path);
    library_.setLoadHints(moduleLoadHints);
    if (!library_.load())
        return fail(damagedInstallation(), QStringLiteral("Kivo cannot start: its services module %1 could not be loaded: %2")
                                               .arg(path, library_.errorString()));
    auto start = reinterpret_cast<StartServices>(library_.resolve(startServicesEntry));
    if (!start)
        return fail(damagedInstallation(),
                    QStringLiteral("Kivo cannot start: the services module %1 has no entry %2; it belongs to another version.")
                        .arg(path, QString::fromLatin1(startServicesEntry)));
    // The module works on a copy: an error it reports is read from there, and after a failed start
    // the member still holds the queued hand-overs.
    BootContext context = context_;
    services_ = start(&context);
    if (!services_)
        return fail(tr("Kivo could not start. Please try again; if this keeps happening, reinstall Kivo."),
                    QStringLiteral("Kivo cannot start: %1")
                        .arg(context.error.isEmpty() ? QStringLiteral("its services failed to start.") : context.error));
    // The services take hand-overs themselves now; they have the queued ones.
    disconnect(queueing_);
    context_.pending.clear();
    return true;
}

void ServicesLoader::stop() {
    delete services_;
    // The destructor calls stop as well, and deleting null does nothing the second time.
    services_ = nullptr;
}

} // namespace kivo::shell
