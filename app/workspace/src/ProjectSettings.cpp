/*
 * Changes what a project's subtitles are made from, restores earlier versions and starts the work
 * that produces new ones. applySettings() guards and reports, applySteps() archives the old
 * subtitles, rewrites the record, removes the stored audio and opens a new edit session, and
 * switchTrack() points the player at the chosen track. restoreVersion() feeds an archived document
 * into the current session. createSubtitles() and startLiveTranslation() ask about the balance
 * first, then check the controller's state again, since it may have changed while they waited.
 */
#include "app/workspace/ProjectController.h"

#include "ControllerSupport.h"

#include "app/api/KivoFailure.h"
#include "app/async/Hops.h"
#include "app/editor/SubtitleEditSession.h"
#include "app/library/MediaLibrary.h"
#include "app/library/SubtitleArchives.h"
#include "app/shell/KivoModel.h"
#include "base/SafeFile.h"
#include "media/subtitles/SubtitleDocument.h"

#include <nlohmann/json.hpp>

#include <QPointer>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unistd.h>

namespace kivo::workspace {

namespace {

// Called after a wait, before the controller is used again; a lifecycle or context that has moved
// on ends the coroutine by exception.
ProjectController& current(const QPointer<ProjectController>& self, const base::Uuid& lifecycle,
                           const base::Uuid& contextID) {
    if (!self)
        throw base::Cancelled();
    self->ensureCurrent(lifecycle, contextID);
    return *self;
}

// Reads an archived version without following a link and checks it against the video's duration.
media::SubtitleDocument readArchivedDocument(const std::filesystem::path& file, std::int64_t durationMs) {
    const base::UniqueFd fd = base::openReadNoFollow(file);
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        // An interrupted read is simply repeated. A short read is normal, so only the bytes
        // counted are appended, and 0 marks the end of the file.
        if (count < 0) {
            if (errno == EINTR)
                continue;
            throw base::FileError("file_read_failed", errno, file);
        }
        if (count == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    // Malformed JSON throws here, which restoreVersion() shows as an error before it has touched
    // the current subtitles.
    const auto json = nlohmann::json::parse(bytes);
    return media::SubtitleDocument::fromJson(json).validated(durationMs);
}

} // namespace

// Keeps `configuring` true for exactly as long as a settings change runs, whichever way it ends.
class ProjectController::ConfiguringScope {
public:
    explicit ConfiguringScope(ProjectController& controller) : controller_(&controller) {
        controller.setConfiguring(true);
    }
    ~ConfiguringScope() {
        if (controller_)
            controller_->setConfiguring(false);
    }
    ConfiguringScope(const ConfiguringScope&) = delete;
    ConfiguringScope& operator=(const ConfiguringScope&) = delete;

private:
    // The scope lives in a coroutine's frame and can outlast the controller, so the destructor has
    // to check for null.
    QPointer<ProjectController> controller_;
};

QCoro::Task<void> ProjectController::applySettings(std::string source, std::string target,
                                                   std::optional<int> audioStreamIndex) {
    if (!ready_ || closed_ || configuring_ || !canBeginWork() || !project_ || project_->hasPendingSubtitleTask() ||
        liveActive())
        co_return;
    QPointer<ProjectController> self(this);
    // Created only after the guards: a call refused because a change is already running must not
    // clear that change's flag when it returns.
    ConfiguringScope scope(*this);
    setError(std::nullopt);
    std::exception_ptr failure;
    try {
        auto steps = applySteps(source, target, audioStreamIndex);
        co_await std::move(steps);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self && failure)
        self->failWith(failure);
}

QCoro::Task<void> ProjectController::applySteps(std::string source, std::string target,
                                                std::optional<int> audioStreamIndex) {
    QPointer<ProjectController> self(this);
    const base::Uuid lifecycle = lifecycle_;
    library::MediaLibrary& library = this->library();
    const base::Uuid contextID = library.contextID();
    const base::Uuid id = id_;
    const library::LocalProject record = *project_;

    // "original" stands for subtitles without translation, compared below as an empty target.
    const bool originalOnly = target == "original";
    const std::optional<std::string> requestedTarget = originalOnly ? std::nullopt : std::optional(target);
    const std::optional<std::int64_t> requestedTrack =
        audioStreamIndex ? std::optional<std::int64_t>(*audioStreamIndex) : std::nullopt;
    const bool changes = source != record.sourceLanguage || requestedTarget != record.effectiveTargetLanguage() ||
                         requestedTrack != record.audioStreamIndex;

    // With nothing to change, the record and its subtitles stay untouched, but a given track is
    // still prepared in the player.
    if (!changes) {
        if (audioStreamIndex) {
            auto switching = switchTrack(*audioStreamIndex, lifecycle, contextID);
            co_await std::move(switching);
        }
        co_return;
    }

    // Archived before the record is rewritten: if this throws, the old settings are still in place
    // with their subtitles.
    if (!record.cues.empty() || record.subtitleDocumentCreated.value_or(false)) {
        co_await library::archiveSubtitles(library, id);
        current(self, lifecycle, contextID);
    }

    std::function<void(library::LocalProject&)> change = [source, target, originalOnly,
                                                           requestedTrack](library::LocalProject& project) {
        project.sourceLanguage = source;
        // Without translation the stored language is just "en"; transcriptionOnly carries the real
        // choice.
        project.targetLanguage = originalOnly ? std::string("en") : target;
        project.transcriptionOnly = originalOnly;
        project.audioStreamIndex = requestedTrack;
        // Job, live session, checkpoint and audio hash describe work done with the old languages
        // or track, so they are cleared and the ids are drawn afresh.
        project.liveMediaID = base::Uuid::random();
        project.liveRequestID = base::Uuid::random();
        project.liveSessionID.reset();
        project.liveCheckpoint.reset();
        project.job.reset();
        project.jobRequestID = base::Uuid::random();
        project.resultRunGeneration.reset();
        project.audioSha256.reset();
        project.phase = "ready";
    };
    auto updating = library.update(id, std::move(change));
    co_await std::move(updating);

    current(self, lifecycle, contextID);
    // Looked up again because the copy taken at the start predates the update; a project that has
    // disappeared meanwhile ends the change quietly.
    const library::LocalProject* found = library.project(id);
    if (!found)
        throw base::Cancelled();
    const library::LocalProject updated = *found;
    const std::filesystem::path audio = library.audioURL(updated);
    std::error_code status;
    if (std::filesystem::exists(audio, status) && !std::filesystem::remove(audio, status))
        throw api::KivoFailure("storage_failed", 0);
    // exists() also returns false when the file's status cannot be read, which skips the removal
    // above. This catches that case, while a file that was never there is fine.
    if (status && status != std::errc::no_such_file_or_directory)
        throw api::KivoFailure("storage_failed", 0);

    auto creating = services_.makeSession(updated);
    const std::shared_ptr<editor::SubtitleEditSession> session = co_await std::move(creating);
    if (!self)
        throw base::Cancelled();
    setEditor(session);
    current(self, lifecycle, contextID);
    // Without a requested track the player keeps what it is playing.
    if (!audioStreamIndex)
        co_return;
    auto switching = switchTrack(*audioStreamIndex, lifecycle, contextID);
    co_await std::move(switching);
}

// Prepares the player again with another track at the current position. An id that is not among
// the tracks found on opening is ignored without an error.
QCoro::Task<void> ProjectController::switchTrack(int audioStreamIndex, base::Uuid lifecycle, base::Uuid contextID) {
    QPointer<ProjectController> self(this);
    const auto track = std::find_if(tracks_.begin(), tracks_.end(),
                                    [&](const media::MediaAudioTrack& entry) { return entry.id == audioStreamIndex; });
    if (track == tracks_.end())
        co_return;
    // Copied, since the iterator into tracks_ could dangle if the list is replaced during the
    // wait.
    const media::MediaAudioTrack chosen = *track;
    const std::vector<media::MediaAudioTrack> tracks = tracks_;
    const double at = player_->position();
    auto preparing = player_->prepare(chosen, tracks, at);
    co_await std::move(preparing);
    current(self, lifecycle, contextID);
}

// Order protects the user's work: the archived version is read and validated first, then pending
// edits are saved, then the current subtitles are archived, and only then replaced. A failure in
// any step before the replacement leaves the current subtitles in the editor.
QCoro::Task<void> ProjectController::restoreVersion(std::string name) {
    if (!canBeginWork() || !project_ || !editor_)
        co_return;
    const auto& archives = project_->subtitleArchives;
    if (!archives || std::find(archives->begin(), archives->end(), name) == archives->end())
        co_return;
    if (name.find('/') != std::string::npos)
        co_return;
    library::MediaLibrary& library = this->library();
    // Only names of the archive shape resolve; anything else (".", "..", NUL, other files) is refused.
    const auto file = library::subtitleArchiveFile(library.projectDirectory(*project_), name);
    if (!file)
        co_return;

    QPointer<ProjectController> self(this);
    const base::Uuid contextID = library.contextID();
    // Shared ownership keeps this session alive through the waits, even if the controller takes
    // another one.
    const std::shared_ptr<editor::SubtitleEditSession> session = editor_;
    const base::Uuid id = id_;
    const std::int64_t durationMs = project_->durationMs;

    std::optional<media::SubtitleDocument> restored;
    try {
        // Captures only values, so the pool thread never touches the controller.
        auto read = [path = *file, durationMs] { return readArchivedDocument(path, durationMs); };
        media::SubtitleDocument document = co_await async::onPool(std::move(read));
        restored.emplace(std::move(document));
    } catch (...) {
        if (self)
            self->setError(detail::describe(std::current_exception()));
        co_return;
    }
    if (!self || !self->canBeginWork() || library.contextID() != contextID)
        co_return;

    // Flushed first so that the archive made next includes the latest edits.
    const bool flushed = co_await session->flush();
    if (!flushed)
        co_return;
    try {
        co_await library::archiveSubtitles(library, id);
    } catch (...) {
        if (self)
            self->setError(detail::describe(std::current_exception()));
        co_return;
    }
    session->replaceSubtitles(*restored);
    co_await session->flush();
}

// Asks about the balance for the video's whole duration, in milliseconds, before handing the
// project to the subtitle service.
QCoro::Task<void> ProjectController::createSubtitles() {
    if (!ready_ || closed_ || configuring_ || !project_ || !canBeginWork())
        co_return;
    QPointer<ProjectController> self(this);
    const base::Uuid lifecycle = lifecycle_;
    const base::Uuid contextID = library().contextID();
    const std::int64_t needed = project_->durationMs;
    auto checking = services_.checkBalance(needed);
    const bool admitted = co_await std::move(checking);
    if (!admitted || !self)
        co_return;
    ProjectController& controller = *self;
    // The answer can take a while. By then the page may have closed, the account changed or
    // another project been opened, and the work must not start for the wrong one.
    if (!controller.ready_ || controller.closed_ || controller.lifecycle_ != lifecycle ||
        controller.library().contextID() != contextID || controller.model().opened() != controller.id_ ||
        !controller.canBeginWork())
        co_return;
    // Live translation and playback stop before the subtitle run starts.
    controller.stopLive();
    controller.player_->pause();
    controller.services_.startSubtitles(controller.id_);
}

QCoro::Task<void> ProjectController::startLiveTranslation() {
    if (!ready_ || closed_ || configuring_ || !canBeginWork())
        co_return;
    QPointer<ProjectController> self(this);
    const base::Uuid lifecycle = lifecycle_;
    const base::Uuid contextID = library().contextID();
    auto checking = services_.checkBalance(1);
    const bool admitted = co_await std::move(checking);
    if (!admitted || !self)
        co_return;
    ProjectController& controller = *self;
    const auto& system = controller.model().system();
    // Besides the checks createSubtitles() repeats, a system session that is active or still
    // connecting also prevents the start.
    if (!controller.ready_ || controller.closed_ || controller.lifecycle_ != lifecycle ||
        controller.library().contextID() != contextID || controller.model().opened() != controller.id_ ||
        !controller.canBeginWork() || system.active() || system.connecting())
        co_return;
    controller.player_->play();
    controller.startLive();
}

} // namespace kivo::workspace
