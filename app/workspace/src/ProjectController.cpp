/*
 * Holds the state of one open project and ties the player, the model and the services together.
 * The constructor fills in services that were not given, makes the player and registers this
 * controller with the model under its own id; close undoes this in a fixed order. State is changed
 * through the setters, which emit the matching signal. Work that spans a wait is checked against a
 * lifecycle id that close replaces, so results arriving late can be turned away.
 */
#include "app/workspace/ProjectController.h"

#include "ControllerSupport.h"

#include "app/account/UserViewModel.h"
#include "app/api/KivoFailure.h"
#include <app/api/UserMessage.h>
#include "app/async/Hops.h"
#include "app/editor/EditSessionLibrary.h"
#include "app/editor/SubtitleEditSession.h"
#include "app/jobs/SubtitleTasks.h"
#include "app/library/MediaLibrary.h"
#include "app/live-video/LiveVideoTranslation.h"
#include "app/platform/LocalMediaPlayer.h"
#include "app/platform/MediaPlaybackError.h"
#include "app/shell/KivoModel.h"
#include "base/Cancellation.h"
#include "base/Error.h"
#include "media/input/AudioExtractor.h"
#include "media/input/AudioFormat.h"
#include "media/input/MediaURL.h"

#include <QPointer>

namespace kivo::workspace {

namespace detail {

// Rethrows the stored exception to get its type back, as an exception_ptr cannot be inspected
// directly. The two known types supply their own text; anything else falls through to the general
// message.
QString describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const api::KivoFailure& failure) {
        return failure.userMessage();
    } catch (const platform::MediaPlaybackError& failure) {
        return failure.localizedDescription();
    } catch (...) {
    }
    return api::userMessage(error);
}

} // namespace detail

namespace {

QCoro::Task<media::MediaInfo> probeWithExtractor(std::filesystem::path file, base::CancellationToken token) {
    auto extractor = std::make_shared<media::AudioExtractor>(media::AudioFormat::pcm16kMono);
    // The call to get() blocks until the media info is there, so it runs on the pool and not on
    // the calling thread. The lambda shares ownership of the extractor and so keeps it alive while
    // it works.
    auto work = [extractor, file, token] {
        return extractor->getMediaInfo(media::MediaURL(file), token).get();
    };
    media::MediaInfo info = co_await async::onPool(std::move(work), token);
    co_return info;
}

// Takes the session by value, so it lives until its edits are written even when the controller
// that started this is gone.
QCoro::Task<void> flushDetached(std::shared_ptr<editor::SubtitleEditSession> session) {
    try {
        co_await session->flush();
    } catch (...) {
        // Nobody is left to tell.
    }
}

// Without an account model nothing is admitted.
QCoro::Task<bool> checkBalanceOf(QPointer<account::UserViewModel> account, std::int64_t neededMs) {
    if (!account)
        co_return false;
    const bool admitted = co_await account->checkBalance(neededMs);
    co_return admitted;
}

} // namespace

ProjectController::ProjectController(ProjectServices services, base::Uuid id, QObject* parent)
    : QObject(parent), services_(std::move(services)), id_(id) {
    if (!services_.makePlayer)
        services_.makePlayer = [] { return makeLocalProjectPlayer(); };
    if (!services_.probe)
        services_.probe = probeWithExtractor;
    if (!services_.makeSession) {
        auto* library = services_.library;
        auto* clock = services_.clock;
        services_.makeSession = [library, clock](library::LocalProject record) {
            return editor::SubtitleEditSession::open(record.id, editor::mediaLibrarySource(*library), clock);
        };
    }
    // Without live hooks, live translation counts as inactive and starting or stopping it does
    // nothing.
    if (!services_.liveActive)
        services_.liveActive = [] { return false; };
    if (!services_.startLive)
        services_.startLive = [](base::Uuid, ProjectServices::PositionClock) {};
    if (!services_.stopLive)
        services_.stopLive = [] {};
    if (!services_.startSubtitles)
        services_.startSubtitles = [](base::Uuid) {};
    if (!services_.checkBalance)
        services_.checkBalance = [](std::int64_t neededMs) { return checkBalanceOf(nullptr, neededMs); };
    if (!services_.savePanel)
        services_.savePanel = fileDialogSavePanel();
    if (!services_.savedNotice)
        services_.savedNotice = messageBoxSavedNotice();
    if (!services_.clock)
        services_.clock = &async::Clock::steady();

    // Has to follow the defaults above, because makePlayer may have been filled in only there.
    player_ = services_.makePlayer();

    auto& model = *services_.model;
    // Marks this controller as the model's current one. A controller created later overwrites the
    // id, and the older one then recognises by the mismatch that the model is no longer its own.
    model.projectControllerID = controllerID_;
    QPointer<ProjectController> weak(this);
    // The model can call this at any time, so it holds the controller weakly and answers false
    // once it is gone. A save, a busy session or a seek under way counts as busy.
    model.editorBusy = [weak] {
        if (!weak)
            return false;
        const auto& session = weak->editor_;
        return (session && (session->saving() || session->isBusy())) || weak->seeking_.isValid();
    };
    QPointer<shell::KivoModel> weakModel(&model);
    // The receiver is the model and not this object, so the connection does not end with the
    // controller. It is therefore kept in playbackObservation_ and cut by hand in close and in the
    // destructor.
    playbackObservation_ =
        connect(player_.get(), &ProjectPlayer::isPlayingChanged, &model, [weakModel, me = controllerID_](bool playing) {
            if (weakModel && weakModel->projectControllerID == me)
                weakModel->setPlaying(playing);
        });
}

ProjectController::~ProjectController() {
    disconnect(playbackObservation_);
    // The player's hooks hold this weakly; drop them anyway so none fires during teardown.
    player_->onPosition = {};
    player_->onFailure = {};
}

// Emits even if the text is the same, so an error that repeats is announced again. Passing nullopt
// clears it.
void ProjectController::setError(std::optional<QString> text) {
    error_ = std::move(text);
    emit errorChanged();
}

// Meant for the moment after a wait: throws when the token was cancelled, the controller closed,
// the lifecycle replaced or the library's context changed. It throws as a cancellation, which
// failWith drops, so the user sees no error for work that is simply outdated.
void ProjectController::ensureCurrent(const base::Uuid& lifecycle, const base::Uuid& contextID,
                                      const base::CancellationToken& token) const {
    token.throwIfCancelled();
    if (closed_ || lifecycle_ != lifecycle || library().contextID() != contextID)
        throw base::Cancelled();
}

// Order matters here: the viewport is saved while the controller still counts as open, then
// running work is made outdated, then playback stops, and the pending edits are handed to the
// library last.
void ProjectController::close() {
    saveViewport(std::nullopt, std::nullopt);
    closed_ = true;
    setReady(false);
    lifecycle_ = base::Uuid::random();
    disconnect(playbackObservation_);

    seekGeneration_ = base::Uuid::random();
    // Remembered before the field is cleared, so the signal goes out only if a seek was running,
    // and listeners already find the cleared state.
    const bool wasSeeking = seeking_.isValid();
    seeking_ = {};
    seekIntent_.reset();
    if (wasSeeking)
        emit seekingChanged(false);

    // The save task still removes its temporary file and clears savingFile on its way out.
    saving_.cancel();

    stopLive();
    player_->close();

    auto& model = this->model();
    // Only the current owner resets the model. If the next project's controller has already
    // registered itself, its playing state and busy check must stay as they are.
    if (model.projectControllerID == controllerID_) {
        model.setPlaying(false);
        model.editorBusy = [] { return false; };
        model.projectControllerID.reset();
    }
    // The pending edits, like the viewport above, are written before the library closes (at quit).
    if (editor_)
        library().finishBeforeClose(flushDetached(editor_));
    observation_.cancel();
    channel_.reset();
}

// Returns a function instead of a number, so the receiver can read the position as playback moves
// on. It gives 0.0 once the controller is gone.
ProjectServices::PositionClock ProjectController::positionClock() const {
    QPointer<const ProjectController> weak(this);
    return [weak]() -> double { return weak ? weak->player_->position() : 0.0; };
}

// Emits on each call without comparing, unlike the setters for single values below, which stay
// silent when nothing changed.
void ProjectController::setProject(std::optional<library::LocalProject> record) {
    project_ = std::move(record);
    emit projectChanged();
}

void ProjectController::setEditor(std::shared_ptr<editor::SubtitleEditSession> session) {
    editor_ = std::move(session);
    emit editorChanged();
}

// Calling this with the current value does nothing, so close can set false without a second signal
// when the controller was not ready.
void ProjectController::setReady(bool value) {
    if (ready_ == value)
        return;
    ready_ = value;
    emit readyChanged(value);
}

void ProjectController::setConfiguring(bool value) {
    if (configuring_ == value)
        return;
    configuring_ = value;
    emit configuringChanged(value);
}

void ProjectController::setTracks(std::vector<media::MediaAudioTrack> tracks) {
    tracks_ = std::move(tracks);
    emit tracksChanged();
}

void ProjectController::setAspect(double value) {
    if (aspect_ == value)
        return;
    aspect_ = value;
    emit aspectChanged(value);
}

// Turns a failure into the error line's text, except for a cancellation, which is a normal end and
// leaves the existing error as it is.
void ProjectController::failWith(const std::exception_ptr& error) {
    if (base::isCancellation(error))
        return;
    setError(detail::describe(error));
}

bool ProjectController::canBeginWork() const { return model().canBeginWork(); }
bool ProjectController::liveActive() const { return services_.liveActive(); }
void ProjectController::stopLive() { services_.stopLive(); }
void ProjectController::startLive() { services_.startLive(id_, positionClock()); }

// Connects the controller to the running application. Live translation and the account are held
// weakly, and their hooks do nothing or refuse once they are gone. The model and library are plain
// pointers and must outlive the result. Services not set here, such as the player factory and the
// probe, are left to the constructor's defaults.
ProjectServices applicationProjectServices(shell::KivoModel& model, library::MediaLibrary& library,
                                           live::LiveVideoTranslation& live,
                                           std::function<jobs::SubtitleTasks*()> tasks,
                                           account::UserViewModel& account, QWidget* dialogParent) {
    ProjectServices services;
    services.model = &model;
    services.library = &library;
    QPointer<live::LiveVideoTranslation> weakLive(&live);
    services.liveActive = [weakLive] { return weakLive && weakLive->active(); };
    services.startLive = [weakLive](base::Uuid project, ProjectServices::PositionClock clock) {
        if (weakLive)
            weakLive->start(project, std::move(clock));
    };
    services.stopLive = [weakLive] {
        if (weakLive)
            weakLive->stop();
    };
    // The task controller is looked up at each start and not stored, so it may come into being
    // later. While the lookup gives null, a start has no effect.
    services.startSubtitles = [tasks = std::move(tasks)](base::Uuid project) {
        if (auto* controller = tasks ? tasks() : nullptr)
            controller->start(project);
    };
    QPointer<account::UserViewModel> weakAccount(&account);
    services.checkBalance = [weakAccount](std::int64_t neededMs) { return checkBalanceOf(weakAccount, neededMs); };
    services.savePanel = fileDialogSavePanel(dialogParent);
    services.savedNotice = messageBoxSavedNotice(dialogParent);
    return services;
}

} // namespace kivo::workspace
