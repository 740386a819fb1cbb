#include "app/platform/LocalMediaPlayer.h"

#include "PlayerWaits.h"
#include "app/async/Awaits.h"
#include "app/async/Hops.h"

#include <QMetaObject>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

namespace kivo::platform {

using Case = MediaPlaybackError::Case;

// MARK: playback

void LocalMediaPlayer::play() {
    if (!engine_)
        return;
    if (inputLifecycle_ == InputLifecycle::ended) {
        // An ended input does not play again where it stands: bring it back at the start, then play.
        QPointer<LocalMediaPlayer> self(this);
        replay_ = async::TaskHandle<void>::start([self]() -> QCoro::Task<void> {
            if (!self)
                co_return;
            std::optional<MediaPlaybackError> failure;
            try {
                co_await self->seek(0);
            } catch (const MediaPlaybackError& error) {
                failure = error;
            } catch (...) {
                co_return; // superseded or cancelled: the newer operation owns the player
            }
            if (!self)
                co_return;
            if (failure) {
                if (self->onFailure)
                    self->onFailure(*failure);
                co_return;
            }
            self->play();
        });
        return;
    }
    engine_->play();
    setIsPlaying(true);
    if (!clockTimer_)
        scheduleClockTick();
}

void LocalMediaPlayer::pause() {
    if (engine_)
        engine_->pause();
    setIsPlaying(false);
    stopClock();
    refreshPosition();
}

// The position clock: a refresh every 0.2 s while playing. Its timer belongs to the player, so nothing of
// it outlives the player.
void LocalMediaPlayer::scheduleClockTick() {
    const std::uint64_t serial = clockSerial_;
    clockTimer_ = clock_.schedule(clockPeriod, [this, serial] {
        // The clock may fire inside someone else's call: the refresh runs from the event loop, and a tick
        // posted to a player destroyed meanwhile is dropped with it.
        QMetaObject::invokeMethod(this, [this, serial] { clockTick(serial); }, Qt::QueuedConnection);
    });
}

void LocalMediaPlayer::clockTick(std::uint64_t serial) {
    if (serial != clockSerial_ || !clockTimer_)
        return;
    // The refresh calls the owner's hooks, which may stop the clock or destroy the player.
    QPointer<LocalMediaPlayer> self(this);
    refreshPosition();
    if (self && serial == clockSerial_ && clockTimer_)
        scheduleClockTick();
}

void LocalMediaPlayer::stopClock() {
    ++clockSerial_;
    clockTimer_.reset();
}

void LocalMediaPlayer::refreshPosition() {
    if (!engine_ || inputLifecycle_ == InputLifecycle::ended)
        return;
    const auto engine = engine_;
    if (engine->isPlaying())
        inputLifecycle_ = InputLifecycle::active;
    const std::int64_t milliseconds = engine->time();
    setPosition(milliseconds < 0 ? 0.0 : static_cast<double>(milliseconds) / 1000.0);
    if (isPlaying_) {
        switch (engine->state()) {
            case PlaybackEngineState::Error:
                setIsPlaying(false);
                stopClock();
                if (onFailure)
                    onFailure(MediaPlaybackError(Case::unsupportedVideo));
                return;
            case PlaybackEngineState::Ended:
                finishPlayback();
                return;
            case PlaybackEngineState::Stopped:
                if (inputLifecycle_ == InputLifecycle::active) {
                    finishPlayback();
                    return;
                }
                break;
            default:
                break;
        }
    }
    if (onPosition)
        onPosition(position_);
}

void LocalMediaPlayer::finishPlayback() {
    if (!isPlaying_)
        return;
    inputLifecycle_ = InputLifecycle::ended;
    setIsPlaying(false);
    setPosition(duration_);
    stopClock();
    if (onPosition)
        onPosition(position_);
    if (onEnded)
        onEnded();
}

QCoro::Task<void> LocalMediaPlayer::waitStep(Ticket generation, base::CancellationToken token) {
    checkCurrent(generation, token);
    co_await async::sleep(clock_, waitStepPeriod, token);
    checkCurrent(generation, token);
}

QCoro::Task<void> LocalMediaPlayer::waitUntilPlaying(Ticket generation, base::CancellationToken token) {
    const auto deadline = clock_.now() + playingWait;
    while (clock_.now() < deadline) {
        checkCurrent(generation, token);
        if (!engine_ || engine_->state() == PlaybackEngineState::Error)
            throw MediaPlaybackError(Case::unsupportedVideo);
        // With video, playing counts once the first picture has been decoded.
        if (engine_->isPlaying() &&
            (!hasVideo_ || (engine_->hasVideoOutput() && engine_->statistics().decodedVideoFrames > 0)))
            co_return;
        co_await waitStep(generation, token);
    }
    // Nothing failed, nothing began: say that it took too long rather than blame the encoding.
    throw MediaPlaybackError(Case::timedOut);
}

QCoro::Task<std::shared_ptr<PlaybackEngine>> LocalMediaPlayer::bringInputBack(Ticket generation,
                                                                              base::CancellationToken token) {
    co_await reopenInput(generation, token);
    play();
    co_await waitUntilPlaying(generation, token);
    auto engine = engine_;
    if (!engine)
        throw base::Cancelled();
    if (selection_) {
        const auto selection = *selection_;
        co_await activateAudioTrack(selection.track, selection.tracks, generation, token);
    }
    co_return engine;
}

namespace {

// Puts a seek's player back however the seek ends, unless a newer operation owns the player by then.
class SeekPutBack {
public:
    SeekPutBack(LocalMediaPlayer& player, async::Generation::Ticket generation, bool wasPlaying, int savedVolume,
                std::shared_ptr<PlaybackEngine>& held)
        : player_(player), generation_(std::move(generation)), wasPlaying_(wasPlaying), savedVolume_(savedVolume),
          held_(held) {}
    SeekPutBack(const SeekPutBack&) = delete;
    SeekPutBack& operator=(const SeekPutBack&) = delete;

    ~SeekPutBack() {
        // The generation is checked before the player is touched: a destroyed player has moved it on.
        if (!generation_.isCurrent())
            return;
        try {
            if (!wasPlaying_)
                player_.pause();
            if (generation_.isCurrent() && held_)
                held_->setAudioVolume(savedVolume_);
        } catch (...) {
        }
    }

private:
    LocalMediaPlayer& player_;
    async::Generation::Ticket generation_;
    bool wasPlaying_;
    int savedVolume_;
    std::shared_ptr<PlaybackEngine>& held_;
};

} // namespace

QCoro::Task<void> LocalMediaPlayer::seek(double to, base::CancellationToken token) {
    if (!std::isfinite(to) || to < 0 || to * 1000 > static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        co_return;
    if (!engine_)
        co_return;
    const Ticket generation = generation_.capture();
    checkCurrent(generation, token);

    const bool wasPlaying = isPlaying_;
    std::shared_ptr<PlaybackEngine> held = engine_;
    const int savedVolume = held->audioVolume().value_or(100);
    if (!wasPlaying)
        held->setAudioVolume(0);
    SeekPutBack putBack(*this, generation, wasPlaying, savedVolume, held);

    if (inputLifecycle_ == InputLifecycle::ended || held->state() == PlaybackEngineState::Ended ||
        held->state() == PlaybackEngineState::Stopped)
        held = co_await bringInputBack(generation, token);

    if (!wasPlaying) {
        play();
        const auto deadline = clock_.now() + seekStartWait;
        while (held->state() != PlaybackEngineState::Playing && clock_.now() < deadline)
            co_await waitStep(generation, token);
        if (held->state() != PlaybackEngineState::Playing)
            held = co_await bringInputBack(generation, token);
    }

    const double target = std::min(to, duration_);
    const std::uint64_t picturesBefore = surface_->presentedFrames();
    held->setTime(static_cast<std::int64_t>(target * 1000));
    // libVLC reports the new time as soon as it is asked for it; with video, the seek has also landed only
    // once a picture from there is shown, else the pause that ends a paused seek keeps the old picture.
    const auto timeAtTarget = [&] {
        return std::abs(static_cast<double>(held->time()) / 1000.0 - target) <= seekTolerance;
    };
    const auto landed = [&] {
        return timeAtTarget() && (!hasVideo_ || surface_->presentedFrames() > picturesBefore);
    };
    const auto deadline = clock_.now() + seekReachWait;
    auto repeatAt = clock_.now() + seekRepeatPeriod;
    while (!landed() && clock_.now() < deadline) {
        co_await waitStep(generation, token);
        if (!timeAtTarget() && clock_.now() >= repeatAt) {
            held->setTime(static_cast<std::int64_t>(target * 1000));
            repeatAt = clock_.now() + seekRepeatPeriod;
        }
    }
    generation.check();
    refreshPosition();
}

void LocalMediaPlayer::cancelPendingOperations() {
    generation_.advance();
    setIsPreparingAudio(false);
    if (engine_ && engine_->audioVolume())
        engine_->setAudioVolume(engineVolume(volume_));
}
} // namespace kivo::platform
