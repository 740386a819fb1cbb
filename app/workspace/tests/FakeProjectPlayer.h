#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

// A recording player for controller and view tests: every call is written to `calls` in order, and any
// asynchronous call can be held open until the test releases it. Main thread only.

#include "app/workspace/ProjectPlayer.h"

#include <exception>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kivo::workspace::testing {

class FakeProjectPlayer final : public ProjectPlayer {
    Q_OBJECT

public:
    using ProjectPlayer::ProjectPlayer;

    // "load <file name>", "prepare <seconds>", "prepare <seconds> track <id>", "seek <seconds>", "play",
    // "pause", "close"; seconds with three decimals.
    std::vector<std::string> calls;
    // Operations ("load", "prepare", "seek") that wait until release() before they end.
    std::set<std::string> held;
    // Operations that fail with this error once they end.
    std::map<std::string, std::exception_ptr> failures;
    int seeksRunning = 0;
    int mostSeeksAtOnce = 0;

    void hold(const std::string& operation) { held.insert(operation); }
    void release(const std::string& operation);
    // How often a call starting with `prefix` was made.
    int count(const std::string& prefix) const;
    // Calls since the last clear.
    void clearCalls() { calls.clear(); }
    // Moves the position as playback would, reporting it through onPosition.
    void report(double position);

    bool isPlaying() const override { return playing_; }
    bool isPreparingAudio() const override { return false; }
    double position() const override { return position_; }
    double duration() const override { return duration_; }
    double volume() const override { return volume_; }
    void setVolume(double volume) override;
    void setDuration(double seconds);

    QCoro::Task<void> load(std::filesystem::path file, media::MediaInfo info, bool showsEmbeddedSubtitles,
                           base::CancellationToken token = {}) override;
    QCoro::Task<void> prepare(double at, base::CancellationToken token = {}) override;
    QCoro::Task<void> prepare(media::MediaAudioTrack track, std::vector<media::MediaAudioTrack> tracks, double at,
                              base::CancellationToken token = {}) override;
    QCoro::Task<void> seek(double to, base::CancellationToken token = {}) override;
    void play() override;
    void pause() override;
    void close() override;
    void attach(QWidget* host) override { host_ = host; }
    std::shared_ptr<const QImage> latestFrame() const override { return frame_; }
    // Shows a picture as the newest frame.
    void presentFrame(const QImage& frame);

    QWidget* host() const { return host_; }

signals:
    void released(const QString& operation);

private:
    QCoro::Task<void> pass(std::string operation, base::CancellationToken token);
    void setPlaying(bool playing);
    void setPosition(double position);

    bool playing_ = false;
    double position_ = 0;
    double duration_ = 0;
    double volume_ = 1.0;
    QWidget* host_ = nullptr;
    std::shared_ptr<const QImage> frame_;
};

} // namespace kivo::workspace::testing
