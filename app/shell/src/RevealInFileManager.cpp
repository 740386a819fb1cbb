/*
 * Asks the desktop's file manager over D-Bus to show a file, and opens the file's folder instead
 * when there is no session bus or the call fails.
 */
#include "app/shell/LibraryView.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace kivo::shell {

void revealInFileManager(const QString& path) {
    const QString folder = QFileInfo(path).absolutePath();
    auto openFolder = [folder] { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); };
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openFolder();
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("/org/freedesktop/FileManager1"),
                                                       QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
    // Waits up to 3000 ms without blocking; the watcher has no parent and so deletes itself once
    // finished.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 3000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [openFolder](QDBusPendingCallWatcher* finished) {
        if (finished->isError())
            openFolder(); // no file manager answers on the bus
        finished->deleteLater();
    });
}

} // namespace kivo::shell
