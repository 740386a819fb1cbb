/*
 * Adapts the platform's self-update model to the shell's update interface and supplies the factory
 * that builds its feed updater. The adapter passes that factory to the model at construction,
 * relays the model's questions and change signal to the shell side, and translates the phase on
 * each read. The factory reads the info file and works out its folders when it is invoked, not
 * when it is obtained.
 */
#include "PlatformUpdates.h"

#include "app/api/KivoConfiguration.h"
#include "app/platform/FeedUpdater.h"
#include "app/shell/SingleInstance.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>

#include <filesystem>

namespace kivo::app {

namespace {

shell::AppUpdates::Phase shellPhase(platform::AppUpdates::Phase phase) {
    using From = platform::AppUpdates::Phase;
    using To = shell::AppUpdates::Phase;
    // There is no default label, so a compiler can warn when a platform phase has no mapping here.
    switch (phase) {
    case From::idle: return To::idle;
    case From::checking: return To::checking;
    case From::available: return To::available;
    case From::downloading: return To::downloading;
    case From::extracting: return To::extracting;
    case From::ready: return To::ready;
    case From::waiting: return To::waiting;
    case From::installing: return To::installing;
    case From::upToDate: return To::upToDate;
    case From::failed: return To::failed;
    }
    // Reached only by a value outside the cases above, which then shows as idle.
    return To::idle;
}

} // namespace

PlatformUpdates::PlatformUpdates(const Configuration& configuration, platform::UpdaterFactory makeUpdater,
                                 QObject* parent)
    : shell::AppUpdates(parent),
      updates_(std::make_unique<platform::AppUpdates>(
          platform::AppUpdates::Configuration{configuration.restartingMessage, configuration.busyMessage,
                                              configuration.errorDomain},
          std::move(makeUpdater))) {
    // The app model sets its hooks on us after construction; ask them only when the platform model does.
    updates_->busy = [this] { return busy(); };
    // Both hooks capture this, which holds because updates_ is owned here and goes with this
    // object.
    updates_->reveal = [this] { reveal(); };
    connect(updates_.get(), &platform::AppUpdates::changed, this, &shell::AppUpdates::changed);
}

PlatformUpdates::~PlatformUpdates() = default;

shell::AppUpdates::Phase PlatformUpdates::phase() const { return shellPhase(updates_->phase()); }

platform::UpdaterFactory feedUpdaterFactory() {
    return [](platform::UpdaterDriver& driver, platform::UpdaterDelegate& delegate) -> std::unique_ptr<platform::Updater> {
        const QSettings info(api::KivoConfiguration::infoFilePath(), QSettings::IniFormat);
        platform::FeedUpdater::Options options;
        options.feedURL = QUrl(info.value(QStringLiteral("KivoUpdateFeedURL")).toString());
        options.publicKey = QByteArray::fromBase64(info.value(QStringLiteral("KivoUpdatePublicKey")).toByteArray());
        // An Ed25519 public key is 32 bytes. A missing entry decodes to an empty array of size 0,
        // so it clears the feed address just as a key of the wrong length does.
        if (options.publicKey.size() != 32)
            options.feedURL = QUrl(); // no key to check an archive with: never download one
        options.currentBuild = QByteArray(KIVO_BUILD_NUMBER).toLongLong(); // 0 when the build has none
        const std::filesystem::path program = QCoreApplication::applicationFilePath().toStdString();
        // Two levels above the executable: /opt/kivo/bin/kivo gives /opt/kivo.
        options.installFolder = program.parent_path().parent_path();
        options.stagingRoot =
            std::filesystem::path(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation).toStdString()) /
            "Kivo" / "Updates";
        options.settings = new QSettings(QCoreApplication::instance()); // lives as long as the application
        // The new program waits until this process has gone before it takes the single-instance socket.
        options.launch = [](const QString& path) {
            // Detached, so the new process survives this one's quit; the argument carries this
            // process's id.
            return QProcess::startDetached(path, {shell::replacingArgument(QCoreApplication::applicationPid())});
        };
        options.quit = [] { QCoreApplication::quit(); };
        return std::make_unique<platform::FeedUpdater>(std::move(options), driver, delegate);
    };
}

} // namespace kivo::app
