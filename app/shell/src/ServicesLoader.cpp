#include "app/shell/ServicesLoader.h"

#include "app/shell/MainWindow.h"
#include "app/shell/SingleInstance.h"

#include <QDir>
#include <QFileInfo>
#include <QtGlobal>

namespace kivo::shell {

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
    return {QDir::cleanPath(folder.filePath(name)), QDir::cleanPath(folder.filePath(QStringLiteral("../lib/kivo/") + name))};
}

QString ServicesLoader::damagedInstallation() {
    return tr("Kivo cannot start because part of its installation is missing or damaged. Please reinstall Kivo.");
}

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
    QString path;
    for (const QString& candidate : candidates) {
        if (QFileInfo(candidate).isFile()) {
            path = candidate;
            break;
        }
    }
    if (path.isEmpty())
        return fail(damagedInstallation(), QStringLiteral("Kivo cannot start: its services module was not found (looked for %1).")
                                               .arg(candidates.join(QStringLiteral(", "))));
    library_.setFileName(path);
    // Every symbol now: a module that does not fit this program is refused here, not when first called.
    library_.setLoadHints(QLibrary::ResolveAllSymbolsHint);
    if (!library_.load())
        return fail(damagedInstallation(), QStringLiteral("Kivo cannot start: its services module %1 could not be loaded: %2")
                                               .arg(path, library_.errorString()));
    auto start = reinterpret_cast<StartServices>(library_.resolve(startServicesEntry));
    if (!start)
        return fail(damagedInstallation(),
                    QStringLiteral("Kivo cannot start: the services module %1 has no entry %2; it belongs to another version.")
                        .arg(path, QString::fromLatin1(startServicesEntry)));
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
    services_ = nullptr;
}

} // namespace kivo::shell
