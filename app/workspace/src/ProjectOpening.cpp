/*
 * Takes a project's page from its stored record to a working editor. open() is the outer shell
 * that turns whatever openSteps() throws into a shown failure; openSteps() holds the sequence:
 * refresh and publish the record, probe the video, load and prepare the player, create the edit
 * session, then mark the page ready. The project or account can change during a wait, so the steps
 * recheck through current() against the lifecycle and context captured at the start.
 */
#include "app/workspace/ProjectController.h"

#include "ControllerSupport.h"

#include "app/api/KivoFailure.h"
#include "app/editor/SubtitleEditSession.h"
#include "app/library/MediaLibrary.h"
#include "app/platform/MediaPlaybackError.h"

#include <QPointer>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kivo::workspace {

namespace {

// The controller after a wait, or Cancelled when it is gone or no longer current.
ProjectController& current(const QPointer<ProjectController>& self, const base::Uuid& lifecycle,
                           const base::Uuid& contextID, const base::CancellationToken& token) {
    // Must come before any member access: a coroutine can resume after its controller was
    // destroyed.
    if (!self)
        throw base::Cancelled();
    self->ensureCurrent(lifecycle, contextID, token);
    return *self;
}

} // namespace

// Sizes the box around the rotated picture. 1920x1080 with square pixels turned by 90 degrees has
// cos near 0 and sin 1, so the box is 1080 by 1920 and the ratio 0.5625. Without video info there
// is no answer, and openSteps() leaves the aspect as it is.
std::optional<double> ProjectController::displayAspect(const media::MediaInfo& info) {
    if (!info.videoInfo)
        return std::nullopt;
    const auto& video = *info.videoInfo;
    const double theta = video.rotationDegrees * std::numbers::pi / 180.0;
    const double width = static_cast<double>(video.width) * video.sampleAspectRatio;
    const double height = static_cast<double>(video.height);
    const double displayWidth = std::abs(std::cos(theta)) * width + std::abs(std::sin(theta)) * height;
    const double displayHeight = std::abs(std::sin(theta)) * width + std::abs(std::cos(theta)) * height;
    // A height below 1 counts as 1, which avoids dividing by zero.
    const double ratio = displayHeight >= 1 ? displayWidth / displayHeight : displayWidth;
    // A NaN ratio (broken sample aspect) falls to the floor too.
    return ratio > 0.1 ? ratio : 0.1;
}

// A viewport that fails validation against the duration is ignored as if absent; the older
// playback position is used next, then 0.
std::int64_t ProjectController::startPositionMs(const library::LocalProject& record) {
    if (record.editorViewport) {
        if (const auto viewport = record.editorViewport->validated(record.durationMs))
            return viewport->playheadMs;
    }
    return record.playbackPositionMs.value_or(0);
}

// The recorded track wins even if it is not decodable; that test applies only to the fallback.
// With track 1 undecodable and track 2 decodable, a record naming 1 gets 1, while one naming 5 or
// nothing gets 2.
std::optional<media::MediaAudioTrack> ProjectController::chooseTrack(const library::LocalProject& record,
                                                                     const std::vector<media::MediaAudioTrack>& tracks) {
    if (record.audioStreamIndex) {
        const auto named = std::find_if(tracks.begin(), tracks.end(),
                                        [&](const media::MediaAudioTrack& track) { return track.id == *record.audioStreamIndex; });
        if (named != tracks.end())
            return *named;
    }
    const auto decodable =
        std::find_if(tracks.begin(), tracks.end(), [](const media::MediaAudioTrack& track) { return track.isDecodable; });
    if (decodable != tracks.end())
        return *decodable;
    return std::nullopt;
}

QCoro::Task<void> ProjectController::open(base::CancellationToken token) {
    QPointer<ProjectController> self(this);
    std::exception_ptr failure;
    try {
        auto steps = openSteps(token);
        co_await std::move(steps);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self && failure)
        self->failWith(failure);
}

QCoro::Task<void> ProjectController::openSteps(base::CancellationToken token) {
    QPointer<ProjectController> self(this);
    const base::Uuid lifecycle = lifecycle_;
    library::MediaLibrary& library = this->library();
    const base::Uuid contextID = library.contextID();
    const base::Uuid id = id_;

    co_await library.refreshFromEditor(id);
    current(self, lifecycle, contextID, token);
    const library::LocalProject* found = library.project(id);
    if (!found)
        throw api::KivoFailure("account_changed", 0);
    // Copied because the library's record can change during the waits below; the remaining steps
    // work from this one snapshot.
    const library::LocalProject record = *found;

    setProject(record);
    channel_ = library.channel(id);
    // Later changes to the record reach the page through this subscription, but not the local copy
    // above.
    observation_ = channel_->subscribe([self](const library::ProjectChannel::Value& value) {
        if (self)
            self->setProject(value);
    });

    const std::filesystem::path video = library.videoURL(record);
    auto probing = services_.probe(video, token);
    const media::MediaInfo info = co_await std::move(probing);
    current(self, lifecycle, contextID, token);
    std::vector<media::MediaAudioTrack> tracks;
    for (const auto& stream : info.audioStreams)
        tracks.emplace_back(stream);
    setTracks(tracks);
    if (const auto aspect = displayAspect(info))
        setAspect(*aspect);

    const double start = static_cast<double>(startPositionMs(record)) / 1000.0;
    // A player that cannot start at all (libVLC without its plugins) costs the page its picture, not the
    // editor or the exports: its sentence is shown and the opening goes on without it.
    std::optional<QString> playerMissing;
    try {
        auto loading = player_->load(video, info, false, token);
        co_await std::move(loading);
    } catch (const platform::MediaPlaybackError& error) {
        // Every other playback error ends the opening and is reported by open().
        if (error.kind() != platform::MediaPlaybackError::Case::playerUnavailable)
            throw;
        playerMissing = error.localizedDescription();
    }
    current(self, lifecycle, contextID, token);
    if (!playerMissing) {
        if (const auto track = chooseTrack(record, tracks)) {
            auto preparing = player_->prepare(*track, tracks, start, token);
            co_await std::move(preparing);
        } else {
            auto preparing = player_->prepare(start, token);
            co_await std::move(preparing);
        }
    }

    current(self, lifecycle, contextID, token);
    auto creating = services_.makeSession(record);
    const std::shared_ptr<editor::SubtitleEditSession> session = co_await std::move(creating);
    if (!self)
        throw base::Cancelled();
    setEditor(session);
    current(self, lifecycle, contextID, token);

    if (record.editorViewport && record.editorViewport->selectedClipID)
        session->select(record.editorViewport->selectedClipID);

    // Hooked up after the editor and its selection are in place: a report can save the viewport,
    // and saveViewport() takes the selection from the editor.
    player_->onPosition = [self](double position) {
        if (self)
            self->positionReported(position);
    };
    player_->onFailure = [self](const QString& message) {
        if (self)
            self->setError(message);
    };
    setReady(true);
    if (playerMissing)
        setError(playerMissing);

    try {
        // Comes last, when the page is already usable, so a failure here does not undo the
        // opening.
        co_await library.markOpened(id);
    } catch (...) {
        // The library handles and logs its own failures here.
    }
}

} // namespace kivo::workspace
