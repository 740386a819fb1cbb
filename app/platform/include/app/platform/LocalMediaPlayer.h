#pragma once

// Plays one local media file over a playback engine (libVLC) and publishes its state to the views. Every
// member is used on the main thread. Each asynchronous operation captures the player's generation and
// checks it, with its caller's cancellation token, after every suspension: a close, a newer load or
// cancelPendingOperations() makes older operations end with base::Cancelled before they touch anything.

#include "app/async/Clock.h"
#include "app/async/Guards.h"
#include "app/async/TaskHandle.h"
#include "app/platform/MediaPlaybackError.h"
#include "app/platform/PlaybackEngine.h"
#include "app/platform/VideoSurface.h"
#include "base/Cancellation.h"
#include "media/input/MediaAudioTrack.h"
#include "media/input/MediaInfo.h"

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace kivo::platform {

class EngineRetirement;

class LocalMediaPlayer : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isPlaying READ isPlaying NOTIFY isPlayingChanged)
    Q_PROPERTY(bool isPreparingAudio READ isPreparingAudio NOTIFY isPreparingAudioChanged)
    Q_PROPERTY(double position READ position NOTIFY positionChanged)
    Q_PROPERTY(double duration READ duration NOTIFY durationChanged)
    Q_PROPERTY(double volume READ volume WRITE setVolume NOTIFY volumeChanged)

public:
    // How far playback of the current input has got.
    enum class InputLifecycle { unopened, active, ended };

    // A converted companion audio file; `id` is its engine audio track id while attached, else -1.
    struct Companion {
        std::filesystem::path url;
        std::int32_t id = -1;
    };

    struct Selection {
        media::MediaAudioTrack track;
        std::vector<media::MediaAudioTrack> tracks;
    };

    // Makes a playable companion file of one audio stream; runs on a worker thread and may block.
    using AudioConverter = std::function<std::filesystem::path(const std::filesystem::path& source, int streamIndex,
                                                               const base::CancellationToken& token)>;

    // Plays over the process's libVLC backend.
    explicit LocalMediaPlayer(QObject* parent = nullptr);
    // `clock` must outlive the player; an empty converter uses the media framework's playback audio
    // converter.
    LocalMediaPlayer(std::shared_ptr<PlaybackBackend> backend, async::Clock& clock, AudioConverter converter = {},
                     QObject* parent = nullptr);
    ~LocalMediaPlayer() override;

    // Observable state; each write emits its change signal, also when the value stays the same.
    bool isPlaying() const { return isPlaying_; }
    bool isPreparingAudio() const { return isPreparingAudio_; }
    double position() const { return position_; }
    double duration() const { return duration_; }
    double volume() const { return volume_; }
    // Stored, then applied to the engine at once (also while an operation holds it muted).
    void setVolume(double volume);

    // The engine volume for a user volume: 100 when not finite, else clamped to 0...1 times 100, truncated.
    static int engineVolume(double volume);

    const std::optional<QUrl>& url() const { return url_; }
    bool hasVideo() const { return hasVideo_; }
    bool showsEmbeddedSubtitles() const { return showsEmbeddedSubtitles_; }
    const std::vector<media::MediaAudioTrack>& mediaTracks() const { return mediaTracks_; }
    InputLifecycle inputLifecycle() const { return inputLifecycle_; }
    const std::map<int, Companion>& companions() const { return companions_; }
    const std::optional<Selection>& selection() const { return selection_; }
    bool hasEngine() const { return engine_ != nullptr; }

    // Set by the owner; called on the main thread.
    std::function<void(double)> onPosition;
    std::function<void()> onEnded;
    std::function<void(const MediaPlaybackError&)> onFailure;

    // Opens `url` (a file URL) in a new engine, muted and not started. Fails with MediaPlaybackError
    // unreadable before changing anything when `url` is no file URL or the duration is unusable.
    QCoro::Task<void> load(QUrl url, media::MediaInfo info, bool showsEmbeddedSubtitles,
                           base::CancellationToken token = {});
    void close();

    // Read from the engine on each access.
    int decodedVideoFrames() const;
    int decodedAudioFrames() const;
    std::vector<std::int32_t> subtitleTrackIDs() const;
    std::optional<std::int32_t> selectedPlaybackAudioTrackID() const;

    // Starts silently, shows the video, selects the audio track, moves to `at` and ends paused.
    QCoro::Task<void> prepare(double at, base::CancellationToken token = {});
    QCoro::Task<void> prepare(media::MediaAudioTrack track, std::vector<media::MediaAudioTrack> tracks, double at,
                              base::CancellationToken token = {});

    // After the end, playing starts again from the beginning (the input is brought back first).
    void play();
    void pause();
    // Returns when the engine reached `to` (clamped to the duration) or its deadline passed.
    QCoro::Task<void> seek(double to, base::CancellationToken token = {});
    void cancelPendingOperations();

    // Makes `to` the video host: it is repainted on every new picture and paints latestFrame() itself.
    void attach(QWidget* to);
    QWidget* videoHost() const { return host_.data(); }
    // The newest picture of the current engine, upright; shared, never copied. Null before the first.
    std::shared_ptr<const QImage> latestFrame() const { return surface_->latestFrame(); }

signals:
    void isPlayingChanged(bool isPlaying);
    void isPreparingAudioChanged(bool isPreparingAudio);
    void positionChanged(double position);
    void durationChanged(double duration);
    void volumeChanged(double volume);
    // A new picture is in latestFrame().
    void frameChanged();

private:
    using Ticket = async::Generation::Ticket;

    void setIsPlaying(bool value);
    void setIsPreparingAudio(bool value);
    void setPosition(double value);
    void setDuration(double value);

    QCoro::Task<void> openInput(QUrl url, Ticket generation, base::CancellationToken token);
    QCoro::Task<void> reopenInput(Ticket generation, base::CancellationToken token);
    bool needsReopen() const;
    QCoro::Task<void> waitForVideoSurface(Ticket generation, base::CancellationToken token);
    bool hostIsShowing() const;
    void finishPreparation(const Ticket& generation);
    QCoro::Task<void> activateAudioTrack(media::MediaAudioTrack track, std::vector<media::MediaAudioTrack> tracks,
                                         Ticket generation, base::CancellationToken token);
    QCoro::Task<std::filesystem::path> convertAudio(std::filesystem::path source, int streamIndex,
                                                    base::CancellationToken token);
    QCoro::Task<void> waitStep(Ticket generation, base::CancellationToken token);
    QCoro::Task<void> waitUntilPlaying(Ticket generation, base::CancellationToken token);
    QCoro::Task<std::shared_ptr<PlaybackEngine>> bringInputBack(Ticket generation, base::CancellationToken token);
    void refreshPosition();
    void finishPlayback();
    void scheduleClockTick();
    void clockTick(std::uint64_t serial);
    void stopClock();
    void retireEngine();
    void deleteCompanionFiles();
    std::function<void()> stateListener(std::uint64_t engineSerial);
    void engineStateChanged(std::uint64_t engineSerial);
    void frameArrived();

    std::shared_ptr<PlaybackBackend> backend_;
    async::Clock& clock_;
    AudioConverter converter_;
    std::shared_ptr<VideoSurface> surface_;
    QPointer<QWidget> host_;

    bool isPlaying_ = false;
    bool isPreparingAudio_ = false;
    double position_ = 0;
    double duration_ = 0;
    double volume_ = 1.0;

    std::optional<QUrl> url_;
    bool hasVideo_ = false;
    bool showsEmbeddedSubtitles_ = true;
    std::vector<media::MediaAudioTrack> mediaTracks_;
    std::shared_ptr<PlaybackEngine> engine_;
    // Serial of the current engine; state notifications carry it, so a retired engine's are told apart.
    std::uint64_t engineSerial_ = 0;
    std::uint64_t lastEngineSerial_ = 0;
    // Retirements still running and the latest one, newest last; the player's end ends them.
    std::vector<std::unique_ptr<EngineRetirement>> retirements_;
    // The position clock's next tick while it runs; each stop or restart moves the serial on, so a tick
    // already on its way to the event loop is told apart.
    std::unique_ptr<async::Clock::Timer> clockTimer_;
    std::uint64_t clockSerial_ = 0;
    async::Generation generation_;
    InputLifecycle inputLifecycle_ = InputLifecycle::unopened;
    // A play after the end: the seek back to the start, then the play.
    async::TaskHandle<void> replay_;
    std::map<int, Companion> companions_;
    std::optional<Selection> selection_;
};

} // namespace kivo::platform
