/*
 * Drives the update dialog as a state machine: user actions (check, install, cancel, retry) go in
 * to the updater, and the updater's callbacks move phase_ on and hand over reply functions that
 * are kept until the user or an earlier request answers them. A wanted installation runs from
 * checking over downloading, extracting and ready to installing, with installRequested_ carrying
 * one click across those steps. While the application is busy, the last step waits in a polling
 * task. Listeners get a bare changed() and read the state again, so fields are set before it is
 * emitted. start() has to create the updater before the other actions have an effect on it.
 */
#include "app/platform/AppUpdates.h"

#include "app/async/Awaits.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QPointer>

#include <chrono>
#include <cmath>
#include <limits>

namespace kivo::platform {

namespace {

// The longest pause between two looks at busy(), so an installation resumes up to about 250 ms
// after the application becomes idle.
constexpr auto pollPeriod = std::chrono::milliseconds(250);

// Holds the model weakly: it waits while the application is busy, then resumes the installation.
QCoro::Task<void> waitUntilIdle(QPointer<AppUpdates> self, async::Clock& clock, std::function<void()> resume,
                                base::CancellationToken token) {
    // The weak pointer is tested again on each round, because the model may be destroyed during
    // the sleep.
    while (self && self->busy())
        co_await async::sleep(clock, pollPeriod, token); // a cancelled sleep ends the task here
    // The loop can end without sleeping at all, so a cancellation is checked here once more before
    // resuming.
    if (self && !token.isCancelled())
        resume();
}

} // namespace

// A null clock means the steady one, and an empty openURL means the desktop's own URL handler.
AppUpdates::AppUpdates(Configuration configuration, UpdaterFactory makeUpdater, async::Clock* clock,
                       std::function<void(const QUrl&)> openURL, QObject* parent)
    : QObject(parent), configuration_(std::move(configuration)), makeUpdater_(std::move(makeUpdater)),
      clock_(clock ? *clock : async::Clock::steady()),
      openURL_(openURL ? std::move(openURL) : [](const QUrl& url) { QDesktopServices::openUrl(url); }) {}

AppUpdates::~AppUpdates() = default;

// Emits even when the phase stays the same, so callers can rely on it to announce the other fields
// they changed just before.
void AppUpdates::setPhase(Phase phase) {
    phase_ = phase;
    emit changed();
}

// Does nothing when disabled, under the test runner's environment variable, without a factory, or
// when an updater already exists, so a repeated call cannot make a second one.
void AppUpdates::start(bool enabled) {
    if (!enabled || updater_ || qEnvironmentVariableIsSet(testRunnerVariable) || !makeUpdater_)
        return;
    updater_ = makeUpdater_(*this, *this);
    if (!updater_)
        return;
    // The handlers are stored in the updater, so they hold the model weakly and do nothing once it
    // is gone.
    QPointer<AppUpdates> self(this);
    updater_->setObservers(
        [self](bool value) {
            if (self) {
                self->canCheck_ = value;
                emit self->changed();
            }
        },
        [self](bool value) {
            if (self) {
                self->automaticallyChecks_ = value;
                emit self->changed();
            }
        });
    // The observers report later changes only, so the starting values are read once here, before
    // start() can change them.
    canCheck_ = updater_->canCheckForUpdates();
    automaticallyChecks_ = updater_->automaticallyChecksForUpdates();
    emit changed();
    try {
        updater_->start();
    } catch (const UpdaterError& error) {
        handleUpdaterError(error);
    }
}

void AppUpdates::setAutomaticChecks(bool on) {
    if (updater_)
        updater_->setAutomaticallyChecksForUpdates(on);
}

// Brings the interface forward even when no check can begin. An update already waiting for an
// answer blocks a new check, and canCheck_ is filled in only after updater_ exists, which makes
// the call below valid.
void AppUpdates::checkForUpdates() {
    reveal();
    if (isActive() || updateReply_ || readyReply_ || !canCheck_)
        return;
    if (busy()) {
        failure_ = configuration_.busyMessage;
        setPhase(Phase::failed);
        return;
    }
    // Cleared so that an update found by this check stops at "available" instead of downloading at
    // once.
    installRequested_ = false;
    failure_.reset();
    setPhase(Phase::checking);
    updater_->checkForUpdates();
}

// Continues from the furthest point reached: a ready update is installed, a found one is
// downloaded, and with neither a new check starts. An information-only update just opens its page
// and is then dismissed.
void AppUpdates::install() {
    if (busy() || isActive())
        return;
    if (!updateReply_ && !readyReply_ && !canCheck_)
        return;
    failure_.reset();
    if (informationOnly_) {
        // Only a secure web page is handed to the desktop.
        if (informationURL_ && informationURL_->scheme() == QLatin1String("https"))
            openURL_(*informationURL_);
        // Moved out before it is called, so the reply is given once even if the updater calls back
        // into this object from within it.
        auto reply = std::exchange(updateReply_, nullptr);
        availableVersion_.reset();
        informationOnly_ = false;
        installRequested_ = false;
        setPhase(Phase::idle);
        if (reply)
            reply(UpdateChoice::dismiss);
        return;
    }
    // Remembered for the callbacks: showUpdateFound() then downloads and
    // showReadyToInstallAndRelaunch() installs without a second click.
    installRequested_ = true;
    if (readyReply_) {
        installFromReady(std::exchange(readyReply_, nullptr));
    } else if (updateReply_) {
        startDownload();
    } else if (updater_) {
        setPhase(Phase::checking);
        updater_->checkForUpdates();
    }
}

// The state is settled before the handler runs, since the updater may call back from inside it. A
// version found earlier stays on offer.
void AppUpdates::cancel() {
    if (!canCancel())
        return;
    auto handler = std::exchange(cancellation_, nullptr);
    installRequested_ = false;
    progress_.reset();
    setPhase(availableVersion_ ? Phase::available : Phase::idle);
    handler();
}

void AppUpdates::retryRelaunch() {
    if (!busy() && retryTermination_)
        retryTermination_();
}

void AppUpdates::clearDeferred() {
    deferredInstall_.cancel();
    deferredInstall_ = {};
}

// Returns false when the application is idle: resume is then not called and the caller goes on
// itself. Returns true when resume will run later from the waiting task. An earlier wait is
// cancelled first, so two installations cannot be resumed.
bool AppUpdates::postponeInstallation(std::function<void()> resume) {
    clearDeferred();
    installing_ = true;
    emit changed();
    if (!busy())
        return false;
    setPhase(Phase::waiting);
    QPointer<AppUpdates> self(this);
    // The clock's address is taken here so that the task does not reach through this object for
    // it.
    async::Clock* clock = &clock_;
    deferredInstall_ = async::TaskHandle<void>::start([self, clock, resume](base::CancellationToken token) {
        return waitUntilIdle(self, *clock, resume, std::move(token));
    });
    return true;
}

// Covers the phases in which work is under way; available and ready are left out because they wait
// for the user.
bool AppUpdates::isActive() const {
    switch (phase_) {
        case Phase::checking:
        case Phase::downloading:
        case Phase::extracting:
        case Phase::waiting:
        case Phase::installing: return true;
        default: return false;
    }
}

bool AppUpdates::needsAttention() const { return availableVersion_ || isActive() || phase_ == Phase::failed; }

// The phase is tested as well, because a change of phase alone does not clear cancellation_.
bool AppUpdates::canCancel() const {
    return cancellation_ && (phase_ == Phase::checking || phase_ == Phase::downloading);
}

// A kept reply is enough to go on with; otherwise a new check must be possible. busy() is not
// considered here, install() tests it itself.
bool AppUpdates::canInstall() const {
    if (isActive())
        return false;
    if (updateReply_ || readyReply_)
        return true;
    return canCheck_;
}

bool AppUpdates::canRetryRelaunch() const { return retryTermination_ && phase_ == Phase::installing; }

QString AppUpdates::actionTitle() const {
    if (informationOnly_)
        return tr("View update");
    if (phase_ == Phase::failed)
        return tr("Retry update");
    if (phase_ == Phase::ready)
        return tr("Restart to update");
    return tr("Update now");
}

QString AppUpdates::status() const {
    switch (phase_) {
        case Phase::idle: return QString();
        case Phase::checking: return tr("Checking for updates\u2026");
        case Phase::available: return tr("Update available");
        case Phase::downloading: return tr("Downloading update\u2026");
        case Phase::extracting: return tr("Preparing update\u2026");
        case Phase::ready: return tr("Ready to restart");
        case Phase::waiting: return tr("Waiting for your current task to finish\u2026");
        case Phase::installing: return configuration_.restartingMessage;
        case Phase::upToDate: return tr("You're up to date");
        case Phase::failed: return failure_ ? *failure_ : tr("Could not update. Try again.");
    }
    return QString();
}

// Answers without asking the user: the current automatic-check setting is kept and the profile is
// never sent.
void AppUpdates::showUpdatePermissionRequest(std::function<void(bool, bool)> reply) {
    reply(automaticallyChecks_, false);
}

void AppUpdates::showUserInitiatedUpdateCheck(std::function<void()> cancellation) {
    cancellation_ = std::move(cancellation);
    setPhase(Phase::checking);
}

// The reply has three fates: used at once if an install was requested, kept for install() after a
// user's check, or dismissed after a scheduled one. An information-only update is not downloaded
// even when an install was requested.
void AppUpdates::showUpdateFound(const QString& displayVersion, bool informationOnly, const QUrl& informationURL,
                                 bool userInitiated, std::function<void(UpdateChoice)> reply) {
    availableVersion_ = displayVersion;
    informationOnly_ = informationOnly;
    informationURL_ = informationURL.isEmpty() ? std::nullopt : std::optional<QUrl>(informationURL);
    updateReply_ = std::move(reply);
    cancellation_ = nullptr;
    failure_.reset();
    setPhase(Phase::available);
    if (installRequested_ && !informationOnly) {
        startDownload();
    } else if (!userInitiated) {
        // A scheduled check only shows the version; "Update now" checks again with the install requested.
        if (auto pending = std::exchange(updateReply_, nullptr))
            pending(UpdateChoice::dismiss);
    }
}

void AppUpdates::showUpdateNotFound(const UpdaterError& error, std::function<void()> acknowledgement) {
    availableVersion_.reset();
    installRequested_ = false;
    informationOnly_ = false;
    informationURL_.reset();
    const auto reason = error.noUpdateReason();
    // Reasons 1 and 2 are a normal outcome; any other or absent reason is shown as a failure.
    if (reason && (*reason == 1 || *reason == 2)) {
        failure_.reset();
        setPhase(Phase::upToDate);
    } else {
        handleUpdaterError(error);
    }
    if (acknowledgement)
        acknowledgement();
}

void AppUpdates::showUpdaterError(const UpdaterError& error, std::function<void()> acknowledgement) {
    handleUpdaterError(error);
    if (acknowledgement)
        acknowledgement();
}

void AppUpdates::showDownloadInitiated(std::function<void()> cancellation) {
    cancellation_ = std::move(cancellation);
    receivedBytes_ = 0;
    expectedBytes_ = 0;
    progress_.reset();
    setPhase(Phase::downloading);
}

void AppUpdates::showDownloadDidReceiveExpectedContentLength(std::uint64_t length) {
    expectedBytes_ = length;
    updateDownloadProgress();
}

void AppUpdates::showDownloadDidReceiveData(std::uint64_t length) {
    // The length is that of one chunk and is added up; a sum that would overflow stays at the
    // maximum instead of wrapping to a small number.
    const auto room = std::numeric_limits<std::uint64_t>::max() - receivedBytes_;
    receivedBytes_ = length > room ? std::numeric_limits<std::uint64_t>::max() : receivedBytes_ + length;
    updateDownloadProgress();
}

void AppUpdates::updateDownloadProgress() {
    // An unknown total leaves the progress empty and avoids dividing by zero.
    if (expectedBytes_ == 0) {
        progress_.reset();
        emit changed();
        return;
    }
    // Capped because more bytes than announced may arrive. With 1,000,000 expected and 0.5 last
    // shown, 504,000 bytes (0.504) are skipped and 506,000 (0.506) are shown. The comparison is
    // with the last shown value, so small chunks still add up to an update.
    const double fraction =
        std::min(1.0, static_cast<double>(receivedBytes_) / static_cast<double>(expectedBytes_));
    // At most one update per half percent, and always the last one.
    if (progress_ && fraction != 1.0 && std::abs(fraction - *progress_) < 0.005)
        return;
    progress_ = fraction;
    emit changed();
}

void AppUpdates::showDownloadDidStartExtractingUpdate() {
    // From extraction on there is nothing left to cancel.
    cancellation_ = nullptr;
    progress_.reset();
    setPhase(Phase::extracting);
}

void AppUpdates::showExtractionReceivedProgress(double progress) {
    // std::clamp would let NaN through, so a value that is not finite counts as unknown progress.
    if (std::isfinite(progress))
        progress_ = std::clamp(progress, 0.0, 1.0);
    else
        progress_.reset();
    emit changed();
}

void AppUpdates::showReadyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) {
    progress_.reset();
    readyReply_ = std::move(reply);
    setPhase(Phase::ready);
    if (installRequested_)
        installFromReady(std::exchange(readyReply_, nullptr));
}

void AppUpdates::showInstallingUpdate(bool applicationTerminated, std::function<void()> retryTerminatingApplication) {
    // Retrying the termination makes sense only while the application still runs.
    retryTermination_ = applicationTerminated ? nullptr : std::move(retryTerminatingApplication);
    installing_ = true;
    setPhase(Phase::installing);
}

void AppUpdates::showUpdateInstalledAndRelaunched(bool, std::function<void()> acknowledgement) {
    availableVersion_.reset();
    setPhase(Phase::upToDate);
    if (acknowledgement)
        acknowledgement();
}

// Ends the session and drops the replies without calling them. A failure or "up to date" result
// stays visible, and a known version stays on offer.
void AppUpdates::dismissUpdateInstallation() {
    clearDeferred();
    updateReply_ = nullptr;
    readyReply_ = nullptr;
    cancellation_ = nullptr;
    retryTermination_ = nullptr;
    installRequested_ = false;
    installing_ = false;
    progress_.reset();
    if (phase_ != Phase::failed && phase_ != Phase::upToDate)
        phase_ = availableVersion_ ? Phase::available : Phase::idle;
    emit changed();
}

void AppUpdates::showUpdateInFocus() { reveal(); }

// Refuses checks the updater wants to make while the application is busy, including those that did
// not come through checkForUpdates().
void AppUpdates::mayPerformUpdateCheck() {
    if (busy())
        throw UpdaterError("busy", configuration_.busyMessage.toStdString(), std::nullopt, configuration_.errorDomain,
                           1);
}

bool AppUpdates::shouldPostponeRelaunch(std::function<void()> resume) {
    return postponeInstallation(std::move(resume));
}

void AppUpdates::updaterDidAbort(const UpdaterError& error) {
    // An abort outside a running or ready update does not replace the phase shown, for example an
    // earlier "up to date".
    if (isActive() || phase_ == Phase::ready)
        handleUpdaterError(error);
    clearDeferred();
    installing_ = false;
    installRequested_ = false;
    updateReply_ = nullptr;
    readyReply_ = nullptr;
    cancellation_ = nullptr;
    retryTermination_ = nullptr;
    emit changed();
}

// availableVersion_ is kept. The message is stored before the phase is set, because status() reads
// it for the failed phase.
void AppUpdates::handleUpdaterError(const UpdaterError& error) {
    clearDeferred();
    installRequested_ = false;
    installing_ = false;
    informationOnly_ = false;
    informationURL_.reset();
    failure_ = error.localizedDescription();
    setPhase(Phase::failed);
}

void AppUpdates::startDownload() {
    auto reply = std::exchange(updateReply_, nullptr);
    if (!reply)
        return;
    progress_.reset();
    setPhase(Phase::downloading);
    reply(UpdateChoice::install);
}

// When idle, the reply is sent right here; when busy, the waiting task sends it through resume.
// The lambda holds its own copy of the reply, so the direct path can still use this one.
void AppUpdates::installFromReady(std::function<void(UpdateChoice)> reply) {
    QPointer<AppUpdates> self(this);
    auto resume = [self, reply] {
        if (self)
            self->setPhase(Phase::installing);
        reply(UpdateChoice::install);
    };
    if (postponeInstallation(resume))
        return;
    setPhase(Phase::installing);
    reply(UpdateChoice::install);
}

} // namespace kivo::platform
