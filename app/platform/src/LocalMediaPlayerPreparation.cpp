/*
 * Brings a loaded medium to a paused, ready state at a given position, with the wanted audio track
 * active. A preparation runs as a coroutine: it reopens a spent input, waits for a visible video
 * host, starts playback, activates the track, seeks, then pauses and puts the volume back. A track
 * the engine can't play itself is converted to a companion file and attached as an extra audio
 * input. The steps share engine_, companions_ and the generation ticket, which is checked again
 * after waits because close() or a cancellation may have intervened.
 */
#include "app/platform/LocalMediaPlayer.h"

#include "CompanionFiles.h"
#include "PlayerWaits.h"
#include "app/async/Awaits.h"
#include "app/async/Hops.h"

#include <QWidget>

#include <algorithm>
#include <exception>
#include <set>
#include <string>

namespace kivo::platform {

using Case = MediaPlaybackError::Case;

namespace {

bool contains(const std::vector<std::int32_t>& ids, std::int32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

} // namespace

// MARK: preparation

bool LocalMediaPlayer::needsReopen() const {
    // An input that has started but that the engine says will not play counts as spent too; one
    // not yet started is left alone.
    return inputLifecycle_ == InputLifecycle::ended ||
           (inputLifecycle_ == InputLifecycle::active && engine_ && !engine_->willPlay());
}

QCoro::Task<void> LocalMediaPlayer::prepare(double at, base::CancellationToken token) {
    if (!mediaTracks_.empty()) {
        const auto first = mediaTracks_.front();
        const auto tracks = mediaTracks_;
        co_await prepare(first, tracks, at, token);
        co_return;
    }
    const Ticket generation = generation_.capture();
    if (!engine_)
        throw MediaPlaybackError(Case::unreadable);
    // The ticket is captured before the reopening, which retires the engine without advancing the
    // generation, so it stays valid afterwards.
    if (needsReopen())
        co_await reopenInput(generation, token);

    // The failure is held back so that the player is paused and its volume restored on both
    // outcomes before the caller sees it.
    std::exception_ptr failure;
    try {
        co_await waitForVideoSurface(generation, token);
        play();
        co_await waitUntilPlaying(generation, token);
        co_await seek(at, token);
    } catch (...) {
        failure = std::current_exception();
    }
    // A superseded preparation leaves the player to the operation that owns it now.
    if (generation.isCurrent())
        finishPreparation(generation);
    if (failure)
        std::rethrow_exception(failure);
}

void LocalMediaPlayer::finishPreparation(const Ticket& generation) {
    if (!generation.isCurrent())
        return;
    pause();
    if (engine_ && engine_->audioVolume())
        engine_->setAudioVolume(engineVolume(volume_));
}

// Takes the track and its list by value, because close() clears mediaTracks_ and may run while
// this is suspended.
QCoro::Task<void> LocalMediaPlayer::prepare(media::MediaAudioTrack track, std::vector<media::MediaAudioTrack> tracks,
                                            double at, base::CancellationToken token) {
    if (!track.isDecodable || !engine_)
        throw MediaPlaybackError(Case::audioTrack);
    const Ticket generation = generation_.capture();
    if (needsReopen()) {
        co_await reopenInput(generation, token);
        if (!engine_)
            throw MediaPlaybackError(Case::audioTrack);
    }
    // Added before play() because libVLC reads media options when it opens the input; ordinal 1
    // gives ":audio-track=1".
    if (engine_->hasMedia())
        engine_->addMediaOption(":audio-track=" + std::to_string(track.ordinal));
    // Keeps the preparation silent. The seek below saves this 0 and puts it back, so the user's
    // volume returns only at the end.
    if (engine_->audioVolume())
        engine_->setAudioVolume(0);

    std::exception_ptr failure;
    try {
        co_await waitForVideoSurface(generation, token);
        play();
        co_await waitUntilPlaying(generation, token);
        co_await activateAudioTrack(track, tracks, generation, token);
        checkCurrent(generation, token);
        // Stored before the seek, which may have to reopen the input: bringInputBack() then
        // activates this selection on the new engine.
        selection_ = Selection{track, tracks};
        co_await seek(at, token);
        checkCurrent(generation, token);
    } catch (...) {
        failure = std::current_exception();
    }
    // Ends paused with the volume the user has now: a change made during the preparation is kept.
    if (generation.isCurrent())
        pause();
    // Checked again because pause() runs the owner's position hook, which may close the player or
    // start another load.
    if (generation.isCurrent() && engine_)
        engine_->setAudioVolume(engineVolume(volume_));
    if (failure)
        std::rethrow_exception(failure);
}

bool LocalMediaPlayer::hostIsShowing() const {
    QWidget* host = host_.data();
    if (!host || !host->isVisible())
        return false;
    QWidget* window = host->window();
    // A host still at 1 by 1 pixel or smaller counts as not showing, even when visible.
    return window && window->isVisible() && host->width() > 1 && host->height() > 1;
}

QCoro::Task<void> LocalMediaPlayer::waitForVideoSurface(Ticket generation, base::CancellationToken token) {
    if (!hasVideo_)
        co_return;
    const auto deadline = clock_.now() + surfaceWait;
    while (clock_.now() < deadline) {
        checkCurrent(generation, token);
        if (hostIsShowing())
            co_return;
        co_await waitStep(generation, token);
    }
    throw MediaPlaybackError(Case::unreadable);
}

QCoro::Task<void> LocalMediaPlayer::activateAudioTrack(media::MediaAudioTrack track,
                                                       std::vector<media::MediaAudioTrack> tracks, Ticket generation,
                                                       base::CancellationToken token) {
    checkCurrent(generation, token);
    if (!engine_)
        throw MediaPlaybackError(Case::audioTrack);

    if (!track.needsPlaybackAudioConversion()) {
        // A track the engine plays itself, matched among the engine's ids without the companions' ones.
        const auto deadline = clock_.now() + trackWait;
        while (clock_.now() < deadline) {
            checkCurrent(generation, token);
            if (!engine_)
                throw MediaPlaybackError(Case::audioTrack);
            // Rebuilt on each pass. If the engine lists 1, 2 and 5, and 5 is a companion, only 1
            // and 2 are offered for matching.
            std::set<std::int32_t> companionIDs;
            for (const auto& [key, companion] : companions_)
                companionIDs.insert(companion.id);
            std::vector<std::int32_t> candidates;
            for (std::int32_t id : engine_->audioTrackIDs())
                if (!companionIDs.count(id))
                    candidates.push_back(id);
            if (const auto id = track.playbackTrackID(candidates, tracks)) {
                engine_->setCurrentAudioTrack(*id);
                // Read back from the engine: if the switch has not taken hold, the next step tries
                // again until trackWait runs out.
                if (engine_->currentAudioTrack() == id)
                    co_return;
            }
            co_await waitStep(generation, token);
        }
        throw MediaPlaybackError(Case::audioTrack);
    }

    setIsPreparingAudio(true);
    // The id is -1 after a reopen, since ids belong to the retired engine; the file then has to be
    // attached again below.
    if (const auto entry = companions_.find(track.id);
        entry != companions_.end() && entry->second.id >= 0 && contains(engine_->audioTrackIDs(), entry->second.id)) {
        // Still attached: switching back costs no conversion and no wait.
        engine_->setCurrentAudioTrack(entry->second.id);
        // When the generation has moved on, close() or cancelPendingOperations() has already
        // cleared the flag, and it may now belong to another operation.
        if (generation.isCurrent())
            setIsPreparingAudio(false);
        co_return;
    }
    if (!url_) {
        if (generation.isCurrent())
            setIsPreparingAudio(false);
        throw MediaPlaybackError(Case::audioTrack);
    }
    pause();

    std::filesystem::path file;
    bool keep = false;
    // After a reopen the converted file is still on disk, so it is attached again without a second
    // conversion.
    if (const auto entry = companions_.find(track.id);
        entry != companions_.end() && std::filesystem::exists(entry->second.url)) {
        file = entry->second.url;
        keep = true;
    } else {
        try {
            const auto made = co_await convertAudio(localPath(*url_), track.id, token);
            file = made;
        } catch (...) {
            if (generation.isCurrent())
                setIsPreparingAudio(false);
            throw;
        }
    }

    try {
        checkCurrent(generation, token);
        if (!engine_)
            throw MediaPlaybackError(Case::audioTrack);
        // The new track is recognised by comparison: with -1, 1 and 2 before and 3 added after, 3
        // is the companion. Negative ids are skipped.
        const auto before = engine_->audioTrackIDs();
        if (!engine_->addAudioSlave(fileURI(file), true))
            throw MediaPlaybackError(Case::audioTrack);
        play();
        const auto deadline = clock_.now() + trackWait;
        while (clock_.now() < deadline) {
            checkCurrent(generation, token);
            if (!engine_)
                throw MediaPlaybackError(Case::audioTrack);
            for (std::int32_t id : engine_->audioTrackIDs()) {
                if (id < 0 || contains(before, id))
                    continue;
                // From here companions_ owns the file, and deleteCompanionFiles() removes it on
                // close or destruction.
                companions_[track.id] = Companion{file, id};
                engine_->setCurrentAudioTrack(id);
                if (generation.isCurrent())
                    setIsPreparingAudio(false);
                co_return;
            }
            co_await waitStep(generation, token);
        }
        throw MediaPlaybackError(Case::audioTrack);
    } catch (...) {
        // A file made for this activation goes with it; a reused one stays for the next.
        if (!keep)
            deleteFile(file);
        if (generation.isCurrent())
            setIsPreparingAudio(false);
        throw;
    }
}

QCoro::Task<std::filesystem::path> LocalMediaPlayer::convertAudio(std::filesystem::path source, int streamIndex,
                                                                  base::CancellationToken token) {
    // The converter gets the token to stop early, but its result is always awaited: a file made after a
    // cancellation must still reach the caller, which deletes it.
    auto converter = converter_;
    // The work carries its own copies of the converter, path and token, so the pool thread does
    // not touch the player, which may be gone by then.
    auto work = [converter, source, streamIndex, token] { return converter(source, streamIndex, token); };
    const auto file = co_await async::onPool(std::move(work));
    co_return file;
}
} // namespace kivo::platform
