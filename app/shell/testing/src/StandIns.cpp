/*
 * Implements services that do no work, so the shell can be built and driven without an updater, a
 * translation service or a real library. The factory hands them out, and only the library can be
 * replaced, through a function given to its constructor. The update service is a settable state:
 * setState stores it and signals, and the queries derive their answers from it. The account is the
 * one service with real asynchronous work, since it reads the stored user on a pool and publishes
 * the result. The remaining coroutines finish at once, apart from the library's import, which
 * fails with an error.
 */
#include "app/shell/StandIns.h"

#include "app/async/Hops.h"
#include "base/Error.h"

namespace kivo::shell {

StandInAppUpdates::StandInAppUpdates(Configuration configuration, QObject* parent)
    : AppUpdates(parent), configuration_(std::move(configuration)) {}

// The whole state is replaced, so fields left out of `state` fall back to their defaults. The
// signal goes out even when nothing differs.
void StandInAppUpdates::setState(State state) {
    state_ = std::move(state);
    emit changed();
}

void StandInAppUpdates::start(bool enabled) {
    // No updater exists in this build, so checks never become possible.
    if (enabled)
        started_ = true;
}

bool StandInAppUpdates::needsAttention() const {
    return state_.versionKnown || isActive() || state_.phase == Phase::failed;
}

bool StandInAppUpdates::canCancel() const {
    // The flag alone is not enough: a state that is cancellable while extracting still answers
    // false, because only checking and downloading can be cancelled.
    return state_.cancellable && (state_.phase == Phase::checking || state_.phase == Phase::downloading);
}

bool StandInAppUpdates::canInstall() const {
    // A running step wins over both flags, so an update in progress cannot be started a second
    // time.
    if (isActive())
        return false;
    return state_.awaitingAnswer || state_.canCheck;
}

QString StandInAppUpdates::status() const {
    switch (state_.phase) {
    case Phase::idle:
        return {};
    case Phase::checking:
        return tr("Checking for updates…");
    case Phase::available:
        return tr("Update available");
    case Phase::downloading:
        return tr("Downloading update…");
    case Phase::extracting:
        return tr("Preparing update…");
    case Phase::ready:
        return tr("Ready to restart");
    case Phase::waiting:
        return tr("Waiting for your current task to finish…");
    case Phase::installing:
        return configuration_.restartingMessage;
    case Phase::upToDate:
        return tr("You're up to date");
    case Phase::failed:
        // A specific failure text takes precedence; the general sentence only fills in when none
        // was set.
        return state_.failureText.isEmpty() ? tr("Could not update. Try again.") : state_.failureText;
    }
    return {};
}

QString StandInAppUpdates::actionTitle() const {
    // The order decides when conditions overlap: an update that only offers information reads
    // "View update" even in the failed or ready phase.
    if (state_.informationOnly)
        return tr("View update");
    if (state_.phase == Phase::failed)
        return tr("Retry update");
    if (state_.phase == Phase::ready)
        return tr("Restart to update");
    return tr("Update now");
}

void StandInAppUpdates::checkForUpdates() {
    // Revealing comes before the early return, so asking for a check brings up the update state
    // even when no check can start.
    reveal();
    if (isActive() || state_.awaitingAnswer || !state_.canCheck)
        return;
    // A busy app turns the request into a failed phase that carries the configured message. When
    // the app is not busy nothing more happens, and the phase stays as it was.
    if (busy()) {
        state_.failureText = configuration_.busyMessage;
        state_.phase = Phase::failed;
        emit changed();
    }
}

void StandInAppUpdates::install() {}

void StandInAppUpdates::cancel() {}

void StandInAppUpdates::setAutomaticChecks(bool) {}

QCoro::Task<void> InertSubtitleTasks::refresh() { co_return; }

QCoro::Task<void> InertSubtitleExports::setOwner(std::optional<QString>) { co_return; }

QCoro::Task<void> InertSystemTranslation::stop() { co_return; }

QCoro::Task<void> InertSystemTranslation::reset() { co_return; }

StoredCredentialsAccount::StoredCredentialsAccount(std::function<std::optional<QString>()> readStoredUser,
                                                   QObject* parent)
    : UserViewModel(parent), readStoredUser_(std::move(readStoredUser)) {}

void StoredCredentialsAccount::setError(std::optional<QString> text) {
    if (error_ == text)
        return;
    error_ = std::move(text);
    emit errorChanged();
}

QCoro::Task<void> StoredCredentialsAccount::refresh() {
    // Starts from the present user, so that a read that throws falls through with the value
    // unchanged.
    std::optional<QString> user = userID_;
    try {
        // A copy goes to the pool, which leaves the member usable for the next refresh.
        auto read = readStoredUser_;
        user = co_await async::onPool(std::move(read));
    } catch (const std::exception&) {
        // An unreadable store leaves the account as it was.
    }
    // An empty user id counts as signed out, so userID() never holds an empty string.
    if (user && user->isEmpty())
        user.reset();
    // The first finished read must signal even if it found nobody: the user is then still none,
    // but isResolved() has turned true and listeners have to learn of it. Later reads signal only
    // when the user differs.
    const bool resolving = !resolved_;
    resolved_ = true;
    if (user == userID_ && !resolving)
        co_return;
    userID_ = std::move(user);
    emit userChanged();
}

QCoro::Task<std::optional<QImage>> EmptyCatalog::thumbnail(QString, base::CancellationToken) {
    co_return std::nullopt;
}

QCoro::Task<void> UnavailableLibrary::load(std::optional<QString>) { co_return; }

QCoro::Task<base::Uuid> UnavailableLibrary::importVideo(QString) {
    // The co_return below is never reached, but it makes this function a coroutine. Without it the
    // error would be thrown at the call itself instead of being stored in the task and raised when
    // that is awaited.
    throw base::Error("library_unavailable", tr("The video library is not available.").toStdString());
    co_return base::Uuid();
}

QCoro::Task<void> UnavailableLibrary::refreshFromEditor(base::Uuid) { co_return; }

QCoro::Task<bool> UnavailableLibrary::deleteProject(base::Uuid) { co_return false; }

// Unlike the account's setError, this signals each assignment, including a repeated text or a
// reset to none.
void UnavailableLibrary::setError(std::optional<QString> text) {
    error_ = std::move(text);
    emit errorAssigned(error_);
}

StandInServiceFactory::StandInServiceFactory(std::function<std::unique_ptr<ProjectLibrary>()> makeLibrary)
    : makeLibrary_(std::move(makeLibrary)) {}

std::unique_ptr<AppUpdates> StandInServiceFactory::makeUpdates(const AppUpdates::Configuration& configuration) {
    return std::make_unique<StandInAppUpdates>(configuration);
}

std::unique_ptr<KivoSystemTranslation> StandInServiceFactory::makeSystem() {
    return std::make_unique<InertSystemTranslation>();
}

std::unique_ptr<ProjectLibrary> StandInServiceFactory::makeLibrary() {
    // An empty std::function tests false, so a factory made without an argument falls back to the
    // library that refuses imports.
    if (makeLibrary_)
        return makeLibrary_();
    return std::make_unique<UnavailableLibrary>();
}

std::unique_ptr<SubtitleTasks> StandInServiceFactory::makeTasks(ProjectLibrary&) {
    return std::make_unique<InertSubtitleTasks>();
}

std::unique_ptr<SubtitleExports> StandInServiceFactory::makeExports(ProjectLibrary&) {
    return std::make_unique<InertSubtitleExports>();
}

std::unique_ptr<LiveVideoTranslation> StandInServiceFactory::makeLive(ProjectLibrary&) {
    return std::make_unique<InertLiveVideoTranslation>();
}

} // namespace kivo::shell
