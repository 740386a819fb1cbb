#pragma once

#include "base/Error.h"

#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace kivo::platform {

// The two answers the application gives to an updater's prompts.
enum class UpdateChoice { install, dismiss };

// An updater's failure: a stable code, a fixed localized text, and for "no update" the updater's reason
// (1: the latest version is installed, 2: a newer one is).
class UpdaterError : public base::Error {
public:
    UpdaterError(std::string code, const std::string& message, std::optional<int> noUpdateReason = std::nullopt,
                 QString domain = QStringLiteral("kivo.updater"), int number = 0)
        : base::Error(std::move(code), message), noUpdateReason_(noUpdateReason), domain_(std::move(domain)),
          number_(number) {}

    std::optional<int> noUpdateReason() const noexcept { return noUpdateReason_; }
    const QString& domain() const noexcept { return domain_; }
    int number() const noexcept { return number_; }
    QString localizedDescription() const { return QString::fromUtf8(what()); }

private:
    std::optional<int> noUpdateReason_;
    QString domain_;
    int number_;
};

// What the updater calls on the application's user interface (main thread).
class UpdaterDriver {
public:
    virtual ~UpdaterDriver() = default;
    virtual void showUpdatePermissionRequest(std::function<void(bool automaticChecks, bool sendProfile)> reply) = 0;
    virtual void showUserInitiatedUpdateCheck(std::function<void()> cancellation) = 0;
    virtual void showUpdateFound(const QString& displayVersion, bool informationOnly, const QUrl& informationURL,
                                 bool userInitiated, std::function<void(UpdateChoice)> reply) = 0;
    virtual void showUpdateReleaseNotes() = 0;
    virtual void showUpdateReleaseNotesFailedToDownload() = 0;
    virtual void showUpdateNotFound(const UpdaterError& error, std::function<void()> acknowledgement) = 0;
    virtual void showUpdaterError(const UpdaterError& error, std::function<void()> acknowledgement) = 0;
    virtual void showDownloadInitiated(std::function<void()> cancellation) = 0;
    virtual void showDownloadDidReceiveExpectedContentLength(std::uint64_t length) = 0;
    virtual void showDownloadDidReceiveData(std::uint64_t length) = 0;
    virtual void showDownloadDidStartExtractingUpdate() = 0;
    virtual void showExtractionReceivedProgress(double progress) = 0;
    virtual void showReadyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) = 0;
    virtual void showInstallingUpdate(bool applicationTerminated, std::function<void()> retryTerminatingApplication) = 0;
    virtual void showUpdateInstalledAndRelaunched(bool relaunched, std::function<void()> acknowledgement) = 0;
    virtual void dismissUpdateInstallation() = 0;
    virtual void showUpdateInFocus() = 0;
};

// What the updater asks of the application.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    // Throws an UpdaterError to refuse the check.
    virtual void mayPerformUpdateCheck() = 0;
    // True when the relaunch waits; `resume` continues it later.
    virtual bool shouldPostponeRelaunch(std::function<void()> resume) = 0;
    virtual void updaterDidAbort(const UpdaterError& error) = 0;
};

// The updater's own operations. Its two mirrored values announce every change through the handlers.
class Updater {
public:
    virtual ~Updater() = default;
    virtual void start() = 0; // throws UpdaterError
    virtual void checkForUpdates() = 0;
    virtual bool canCheckForUpdates() const = 0;
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool on) = 0;
    // Each called with every later change, on the main thread.
    virtual void setObservers(std::function<void(bool)> canCheckChanged,
                              std::function<void(bool)> automaticChecksChanged) = 0;
};

using UpdaterFactory = std::function<std::unique_ptr<Updater>(UpdaterDriver&, UpdaterDelegate&)>;

} // namespace kivo::platform
