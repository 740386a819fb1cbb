#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

// The playback controls under the video: the position slider, play and pause, the time text, the volume
// and the live translation button. They hold no state of their own: they follow the player and the live
// translation service and hand every user action to the page's closures.

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QSlider;
class QToolButton;

namespace kivo::shell {
class LiveVideoTranslation;
}

namespace kivo::workspace {

class ProjectPlayer;

class PlayerControls : public QWidget {
    Q_OBJECT

public:
    // `seek` takes seconds; `start` starts live translation; `toggle` plays or pauses.
    PlayerControls(ProjectPlayer& player, shell::LiveVideoTranslation& live, std::function<void()> start,
                   std::function<void(double)> seek, std::function<void()> toggle, bool allowLive,
                   QWidget* parent = nullptr);

    bool allowLive() const { return allowLive_; }
    void setAllowLive(bool allow);

    // The slider's upper end in milliseconds for a duration in seconds: the duration when it is above 1 s,
    // else 1 s (also for a duration that is not a number).
    static int sliderMaximum(double duration);

private:
    void showPosition();
    void showPlaying();
    void showVolume();
    void showTranslation();

    ProjectPlayer& player_;
    shell::LiveVideoTranslation& live_;
    std::function<void()> start_;
    std::function<void(double)> seek_;
    std::function<void()> toggle_;
    bool allowLive_ = false;
    // Set while the player's values are copied into the sliders, so those copies are not taken for user moves.
    bool following_ = false;

    QSlider* position_ = nullptr;
    QToolButton* playPause_ = nullptr;
    QLabel* time_ = nullptr;
    QLabel* speaker_ = nullptr;
    QSlider* volume_ = nullptr;
    QPushButton* translation_ = nullptr;
};

} // namespace kivo::workspace
