/*
 * Turns an updater's callbacks into cached state that a view can read at any moment, with one
 * object playing both the driver and the delegate role. The updater speaks through the `show...`
 * overrides, several of which bring a function for answering, cancelling or retrying later;
 * members of matching types can hold these between calls. The simple getters read plain fields and
 * never ask the updater, and a single signal covers them all. QObject has to stay the first base
 * class, because Qt's meta-object compiler requires that under multiple inheritance.
 */
#pragma once

#include "app/async/Clock.h"
#include "app/async/TaskHandle.h"
#include "app/platform/Updater.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace kivo::platform {

// The application's self-update model on the main thread: the updater's driver and delegate, turned into a
// few observable values and three actions. While the application is busy it refuses checks and holds the
// installation back.
class AppUpdates : public QObject, public UpdaterDriver, public UpdaterDelegate {
    Q_OBJECT
public:
    enum class Phase { idle, checking, available, downloading, extracting, ready, waiting, installing, upToDate, failed };
    Q_ENUM(Phase)

    struct Configuration {
        QString restartingMessage;
        QString busyMessage;
        QString errorDomain;
    };

    // Without a clock the steady clock; `openURL` defaults to the desktop's opener.
    AppUpdates(Configuration configuration, UpdaterFactory makeUpdater, async::Clock* clock = nullptr,
               std::function<void(const QUrl&)> openURL = {}, QObject* parent = nullptr);
    ~AppUpdates() override;

    // Observable values; `changed` announces any change.
    bool canCheck() const { return canCheck_; }
    std::optional<QString> availableVersion() const { return availableVersion_; }
    bool automaticallyChecks() const { return automaticallyChecks_; }
    bool installing() const { return installing_; }
    std::optional<QString> failure() const { return failure_; }
    Phase phase() const { return phase_; }
    std::optional<double> progress() const { return progress_; }

    // Both hooks start with a callable default, so an owner that sets neither counts as not busy
    // and reveals nothing. Replace them with another callable, not an empty function: calling an
    // empty std::function throws std::bad_function_call.
    std::function<bool()> busy = [] { return false; };
    std::function<void()> reveal = [] {};

    void start(bool enabled);
    void setAutomaticChecks(bool on);
    // The constructor takes a factory, not a finished updater, so the object can exist without one
    // and this is false at first.
    bool hasUpdater() const { return updater_ != nullptr; }

    void checkForUpdates();
    void install();
    void cancel();
    void retryRelaunch();
    bool postponeInstallation(std::function<void()> resume);

    bool isActive() const;
    bool needsAttention() const;
    bool canCancel() const;
    bool canInstall() const;
    bool canRetryRelaunch() const;
    QString actionTitle() const;
    QString status() const;

    // The updater's driver.
    void showUpdatePermissionRequest(std::function<void(bool, bool)> reply) override;
    void showUserInitiatedUpdateCheck(std::function<void()> cancellation) override;
    void showUpdateFound(const QString& displayVersion, bool informationOnly, const QUrl& informationURL,
                         bool userInitiated, std::function<void(UpdateChoice)> reply) override;
    // Release notes have no phase or field here, so both notifications are accepted and change
    // nothing.
    void showUpdateReleaseNotes() override {}
    void showUpdateReleaseNotesFailedToDownload() override {}
    void showUpdateNotFound(const UpdaterError& error, std::function<void()> acknowledgement) override;
    void showUpdaterError(const UpdaterError& error, std::function<void()> acknowledgement) override;
    void showDownloadInitiated(std::function<void()> cancellation) override;
    void showDownloadDidReceiveExpectedContentLength(std::uint64_t length) override;
    void showDownloadDidReceiveData(std::uint64_t length) override;
    void showDownloadDidStartExtractingUpdate() override;
    void showExtractionReceivedProgress(double progress) override;
    void showReadyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) override;
    void showInstallingUpdate(bool applicationTerminated, std::function<void()> retryTerminatingApplication) override;
    void showUpdateInstalledAndRelaunched(bool relaunched, std::function<void()> acknowledgement) override;
    void dismissUpdateInstallation() override;
    void showUpdateInFocus() override;

    // The updater's delegate.
    void mayPerformUpdateCheck() override;
    bool shouldPostponeRelaunch(std::function<void()> resume) override;
    void updaterDidAbort(const UpdaterError& error) override;

    // The environment variable that marks a run under the test runner.
    static constexpr const char* testRunnerVariable = "KIVO_UNDER_TEST";

signals:
    // Carries no value, so a listener has to read again whichever getters it shows.
    void changed();

private:
    void setPhase(Phase phase);
    void handleUpdaterError(const UpdaterError& error);
    void startDownload();
    void installFromReady(std::function<void(UpdateChoice)> reply);
    void updateDownloadProgress();
    void clearDeferred();

    Configuration configuration_;
    UpdaterFactory makeUpdater_;
    // A reference, although the constructor takes a pointer: a clock passed in must outlive this
    // object.
    async::Clock& clock_;
    std::function<void(const QUrl&)> openURL_;

    bool canCheck_ = false;
    std::optional<QString> availableVersion_;
    // Starts true before any updater exists, so until something writes it, the getter reports this
    // default and not a stored setting.
    bool automaticallyChecks_ = true;
    bool installing_ = false;
    std::optional<QString> failure_;
    Phase phase_ = Phase::idle;
    // Empty is distinct from 0.0: no progress to show, as opposed to a step that has just begun.
    std::optional<double> progress_;

    // Members are destroyed in reverse order, so the deferred task and the callbacks declared
    // below go before the updater does, unless they are reset sooner.
    std::unique_ptr<Updater> updater_;
    async::TaskHandle<void> deferredInstall_;
    // This and `readyReply_` have the same type, so the compiler won't notice if they are swapped.
    // Each slot holds one function, and assigning another drops the earlier one without calling
    // it.
    std::function<void(UpdateChoice)> updateReply_;
    std::function<void(UpdateChoice)> readyReply_;
    std::function<void()> cancellation_;
    std::function<void()> retryTermination_;
    bool installRequested_ = false;
    bool informationOnly_ = false;
    std::optional<QUrl> informationURL_;
    // Zero until a length is recorded. Both counters are integers while `progress_` is a double:
    // 500 / 2000 in integer arithmetic gives 0, not 0.25, so a ratio needs a conversion first and
    // a nonzero divisor.
    std::uint64_t expectedBytes_ = 0;
    std::uint64_t receivedBytes_ = 0;
};

} // namespace kivo::platform
