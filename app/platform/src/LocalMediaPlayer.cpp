#include "app/platform/LocalMediaPlayer.h"

#include "EngineRetirement.h"
#include "app/async/Awaits.h"
#include "app/async/Hops.h"
#include "app/platform/LibVLCPlaybackBackend.h"
#include "media/input/PlaybackAudioConverter.h"

#include <QCoreApplication>
#include <QFile>
#include <QMetaObject>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <set>
#include <string>
#include <system_error>

namespace kivo::platform {

using namespace std::chrono_literals;
using Case = MediaPlaybackError::Case;

namespace {

constexpr auto waitStepPeriod = 50ms;
constexpr auto parseTimeout = 5000ms;
constexpr auto parseWait = 6s;
constexpr auto surfaceWait = 5s;
constexpr auto trackWait = 5s;
constexpr auto playingWait = 15s;
constexpr auto seekStartWait = 2s;
constexpr auto seekReachWait = 2s;
// libVLC drops a time set while it is still starting up: a seek that has not moved the time by then is
// asked for again.
constexpr auto seekRepeatPeriod = 500ms;
constexpr double seekTolerance = 0.3;
constexpr auto clockPeriod = 200ms;
// libVLC's stop has no bound of its own: a load waits this long for the previous engine, then goes on.
constexpr auto retirementWait = 5s;

// The one check after every suspension: the caller's task and the player's generation are both current.
void checkCurrent(const async::Generation::Ticket& generation, const base::CancellationToken& token) {
    token.throwIfCancelled();
    generation.check();
}

std::filesystem::path localPath(const QUrl& url) {
    return std::filesystem::path(QFile::encodeName(url.toLocalFile()).toStdString());
}

// A companion file as libVLC takes a slave: a file URI with every reserved byte percent-encoded.
std::string fileURI(const std::filesystem::path& file) {
    return QUrl::fromLocalFile(QFile::decodeName(file.c_str())).toString(QUrl::FullyEncoded).toStdString();
}

void deleteFile(const std::filesystem::path& file) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

std::filesystem::path convertWithMediaFramework(const std::filesystem::path& source, int streamIndex,
                                                const base::CancellationToken& token) {
    auto file = media::PlaybackAudioConverter::prepare(media::MediaURL(source), streamIndex, token).get();
    return file.release();
}

bool contains(const std::vector<std::int32_t>& ids, std::int32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

} // namespace

LocalMediaPlayer::LocalMediaPlayer(QObject* parent)
    : LocalMediaPlayer(LibVLCPlaybackBackend::shared(), async::Clock::steady(), {}, parent) {}

LocalMediaPlayer::LocalMediaPlayer(std::shared_ptr<PlaybackBackend> backend, async::Clock& clock,
                                   AudioConverter converter, QObject* parent)
    : QObject(parent), backend_(std::move(backend)), clock_(clock),
      converter_(converter ? std::move(converter) : AudioConverter(convertWithMediaFramework)) {
    QPointer<LocalMediaPlayer> self(this);
    surface_ = VideoSurface::make([self] {
        if (self)
            self->frameArrived();
    });
}

LocalMediaPlayer::~LocalMediaPlayer() {
    generation_.advance();
    stopClock();
    // The engine is told to stop, never released while playing here: that would block on libVLC's stop.
    retireEngine();
    // Retirements still waiting let go of their engines now rather than outlive the player; a libVLC
    // engine's stop runs on a worker of its own, which holds it until the stop has returned.
    retirements_.clear();
    deleteCompanionFiles();
}

// MARK: observable state

void LocalMediaPlayer::setIsPlaying(bool value) {
    isPlaying_ = value;
    emit isPlayingChanged(value);
}

void LocalMediaPlayer::setIsPreparingAudio(bool value) {
    isPreparingAudio_ = value;
    emit isPreparingAudioChanged(value);
}

void LocalMediaPlayer::setPosition(double value) {
    position_ = value;
    emit positionChanged(value);
}

void LocalMediaPlayer::setDuration(double value) {
    duration_ = value;
    emit durationChanged(value);
}

int LocalMediaPlayer::engineVolume(double volume) {
    if (!std::isfinite(volume))
        return 100;
    return static_cast<int>(std::clamp(volume, 0.0, 1.0) * 100);
}

void LocalMediaPlayer::setVolume(double volume) {
    volume_ = volume;
    emit volumeChanged(volume);
    if (engine_ && engine_->audioVolume())
        engine_->setAudioVolume(engineVolume(volume));
}

// MARK: loading and closing

QCoro::Task<void> LocalMediaPlayer::load(QUrl url, media::MediaInfo info, bool showsEmbeddedSubtitles,
                                         base::CancellationToken token) {
    if (!url.isLocalFile() || url.toLocalFile().isEmpty() || !std::isfinite(info.duration) || info.duration <= 0)
        throw MediaPlaybackError(Case::unreadable);
    close();
    const Ticket generation = generation_.capture();
    url_ = url;
    showsEmbeddedSubtitles_ = showsEmbeddedSubtitles;
    mediaTracks_.clear();
    for (const auto& stream : info.audioStreams)
        mediaTracks_.emplace_back(stream);
    hasVideo_ = info.hasVideo();
    setDuration(info.duration);
    co_await openInput(url, generation, token);
}

QCoro::Task<void> LocalMediaPlayer::openInput(QUrl url, Ticket generation, base::CancellationToken token) {
    if (!retirements_.empty() && !retirements_.back()->isFinished()) {
        // A stuck engine is left to its retirement after the bound. The wait holds the retirement weakly:
        // a player destroyed meanwhile takes it along and the wait ends.
        EngineRetirement* retirement = retirements_.back().get();
        const auto ended =
            co_await async::waitForSignal(retirement, &EngineRetirement::finished, retirementWait, clock_, token);
        (void)ended;
    }
    checkCurrent(generation, token);

    auto engine = backend_->makeEngine();
    const std::uint64_t serial = ++lastEngineSerial_;
    engine->setStateListener(stateListener(serial));
    engine->setDrawable(surface_->acceptNewSink());
    engine->setAudioVolume(0);
    engine->openMedia(localPath(url));
    engine->addMediaOption(":no-video-title-show");
    engine->addMediaOption(":no-play-and-pause");
    engine->addMediaOption(":no-sub-autodetect-file");
    if (!showsEmbeddedSubtitles_)
        engine->addMediaOption(":no-spu");
    engine_ = engine;
    engineSerial_ = serial;
    if (!showsEmbeddedSubtitles_)
        engine->setCurrentSubtitleTrack(-1);
    engine->parseLocally(parseTimeout);

    // The parse outcome is not examined: a file libVLC cannot play shows when playback starts.
    const auto deadline = clock_.now() + parseWait;
    while (engine->isParsePending() && clock_.now() < deadline) {
        checkCurrent(generation, token);
        co_await async::sleep(clock_, waitStepPeriod, token);
        checkCurrent(generation, token);
    }
    checkCurrent(generation, token);
}

QCoro::Task<void> LocalMediaPlayer::reopenInput(Ticket generation, base::CancellationToken token) {
    if (!url_)
        throw MediaPlaybackError(Case::unreadable);
    retireEngine();
    inputLifecycle_ = InputLifecycle::unopened;
    for (auto& [track, companion] : companions_)
        companion.id = -1;
    checkCurrent(generation, token);
    const QUrl url = *url_;
    co_await openInput(url, generation, token);
}

void LocalMediaPlayer::close() {
    generation_.advance();
    stopClock();
    retireEngine();
    selection_.reset();
    deleteCompanionFiles();
    url_.reset();
    setIsPlaying(false);
    setIsPreparingAudio(false);
    inputLifecycle_ = InputLifecycle::unopened;
    setPosition(0);
    setDuration(0);
    hasVideo_ = false;
    mediaTracks_.clear();
}

void LocalMediaPlayer::deleteCompanionFiles() {
    // Only the files this player made and tracks; a failed deletion is left alone.
    for (const auto& [track, companion] : companions_)
        deleteFile(companion.url);
    companions_.clear();
}

// MARK: values read from the engine

int LocalMediaPlayer::decodedVideoFrames() const {
    return engine_ ? engine_->statistics().decodedVideoFrames : 0;
}

int LocalMediaPlayer::decodedAudioFrames() const {
    return engine_ ? engine_->statistics().decodedAudioBlocks : 0;
}

std::vector<std::int32_t> LocalMediaPlayer::subtitleTrackIDs() const {
    std::vector<std::int32_t> ids;
    if (!engine_)
        return ids;
    for (std::int32_t id : engine_->subtitleTrackIDs())
        if (id >= 0)
            ids.push_back(id);
    return ids;
}

std::optional<std::int32_t> LocalMediaPlayer::selectedPlaybackAudioTrackID() const {
    if (!engine_)
        return std::nullopt;
    return engine_->currentAudioTrack();
}

// MARK: preparation

bool LocalMediaPlayer::needsReopen() const {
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
    if (needsReopen())
        co_await reopenInput(generation, token);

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
    if (engine_->hasMedia())
        engine_->addMediaOption(":audio-track=" + std::to_string(track.ordinal));
    if (engine_->audioVolume())
        engine_->setAudioVolume(0);

    std::exception_ptr failure;
    try {
        co_await waitForVideoSurface(generation, token);
        play();
        co_await waitUntilPlaying(generation, token);
        co_await activateAudioTrack(track, tracks, generation, token);
        checkCurrent(generation, token);
        selection_ = Selection{track, tracks};
        co_await seek(at, token);
        checkCurrent(generation, token);
    } catch (...) {
        failure = std::current_exception();
    }
    // Ends paused with the volume the user has now: a change made during the preparation is kept.
    if (generation.isCurrent())
        pause();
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
            std::set<std::int32_t> companionIDs;
            for (const auto& [key, companion] : companions_)
                companionIDs.insert(companion.id);
            std::vector<std::int32_t> candidates;
            for (std::int32_t id : engine_->audioTrackIDs())
                if (!companionIDs.count(id))
                    candidates.push_back(id);
            if (const auto id = track.playbackTrackID(candidates, tracks)) {
                engine_->setCurrentAudioTrack(*id);
                if (engine_->currentAudioTrack() == id)
                    co_return;
            }
            co_await waitStep(generation, token);
        }
        throw MediaPlaybackError(Case::audioTrack);
    }

    setIsPreparingAudio(true);
    if (const auto entry = companions_.find(track.id);
        entry != companions_.end() && entry->second.id >= 0 && contains(engine_->audioTrackIDs(), entry->second.id)) {
        // Still attached: switching back costs no conversion and no wait.
        engine_->setCurrentAudioTrack(entry->second.id);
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
    auto work = [converter, source, streamIndex, token] { return converter(source, streamIndex, token); };
    const auto file = co_await async::onPool(std::move(work));
    co_return file;
}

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

// MARK: engine events, video host and retirement

std::function<void()> LocalMediaPlayer::stateListener(std::uint64_t engineSerial) {
    QPointer<LocalMediaPlayer> self(this);
    // Runs on libVLC's thread: it only posts the engine's serial to the main thread.
    return [self, engineSerial] {
        auto* application = QCoreApplication::instance();
        if (!application)
            return;
        QMetaObject::invokeMethod(
            application,
            [self, engineSerial] {
                if (self)
                    self->engineStateChanged(engineSerial);
            },
            Qt::QueuedConnection);
    };
}

void LocalMediaPlayer::engineStateChanged(std::uint64_t engineSerial) {
    if (!engine_ || engineSerial != engineSerial_)
        return;
    refreshPosition();
}

void LocalMediaPlayer::attach(QWidget* to) {
    if (host_.data() == to)
        return;
    host_ = to;
    if (to)
        to->update();
}

void LocalMediaPlayer::frameArrived() {
    if (host_)
        host_->update();
    emit frameChanged();
}

void LocalMediaPlayer::retireEngine() {
    if (!engine_)
        return;
    auto old = std::move(engine_);
    engine_.reset();
    engineSerial_ = 0;
    surface_->acceptNone();
    old->setStateListener({});
    // Finished retirements go; the newest, which the next load waits for, is last.
    std::erase_if(retirements_, [](const auto& retirement) { return retirement->isFinished(); });
    retirements_.push_back(EngineRetirement::start(std::move(old), clock_));
}

} // namespace kivo::platform
