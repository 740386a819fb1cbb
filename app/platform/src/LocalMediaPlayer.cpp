#include "app/platform/LocalMediaPlayer.h"

#include "CompanionFiles.h"
#include "PlayerWaits.h"
#include "EngineRetirement.h"
#include "app/async/Awaits.h"
#include "app/async/Hops.h"
#include "app/platform/LibVLCPlaybackBackend.h"
#include "media/input/PlaybackAudioConverter.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

namespace kivo::platform {

using Case = MediaPlaybackError::Case;

namespace {

std::filesystem::path convertWithMediaFramework(const std::filesystem::path& source, int streamIndex,
                                                const base::CancellationToken& token) {
    auto file = media::PlaybackAudioConverter::prepare(media::MediaURL(source), streamIndex, token).get();
    return file.release();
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
