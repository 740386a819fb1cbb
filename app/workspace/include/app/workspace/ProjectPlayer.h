#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

// The player of one project page as its controller and views use it: the page's local media player in the
// application, a recording fake in tests. Main thread only.

#include "base/Cancellation.h"
#include "media/input/MediaAudioTrack.h"
#include "media/input/MediaInfo.h"

#include <QImage>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace kivo::platform {
class LocalMediaPlayer;
}

namespace kivo::workspace {

class ProjectPlayer : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual bool isPlaying() const = 0;
    virtual bool isPreparingAudio() const = 0;
    // Seconds.
    virtual double position() const = 0;
    virtual double duration() const = 0;
    // 0 ... 1.
    virtual double volume() const = 0;
    virtual void setVolume(double volume) = 0;

    // Set by the owner; called on the main thread. `onFailure` receives the failure's user message.
    std::function<void(double)> onPosition;
    std::function<void(const QString&)> onFailure;

    virtual QCoro::Task<void> load(std::filesystem::path file, media::MediaInfo info, bool showsEmbeddedSubtitles,
                                   base::CancellationToken token = {}) = 0;
    virtual QCoro::Task<void> prepare(double at, base::CancellationToken token = {}) = 0;
    virtual QCoro::Task<void> prepare(media::MediaAudioTrack track, std::vector<media::MediaAudioTrack> tracks,
                                      double at, base::CancellationToken token = {}) = 0;
    virtual QCoro::Task<void> seek(double to, base::CancellationToken token = {}) = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void close() = 0;

    // Puts the video into `host` (see LocalMediaPlayer::attach); the newest picture, null before the first.
    virtual void attach(QWidget* host) = 0;
    virtual std::shared_ptr<const QImage> latestFrame() const = 0;

    // The local media player behind this one, when there is one.
    virtual platform::LocalMediaPlayer* localPlayer() const { return nullptr; }

signals:
    void isPlayingChanged(bool isPlaying);
    void isPreparingAudioChanged(bool isPreparingAudio);
    void positionChanged(double position);
    void durationChanged(double duration);
    void volumeChanged(double volume);
    // A new picture is in latestFrame().
    void frameChanged();
};

// The application's player: a LocalMediaPlayer over the process's libVLC backend (or the one given).
std::unique_ptr<ProjectPlayer> makeLocalProjectPlayer(std::unique_ptr<platform::LocalMediaPlayer> player = nullptr);

} // namespace kivo::workspace
