#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include <optional>

namespace kivo::jobs {

// Whether animations should be reduced: the desktop's animation setting, read once without blocking
// from the settings portal where it offers one, else off. Tests and callers may set it.
class MotionSettings : public QObject {
    Q_OBJECT

public:
    static MotionSettings& instance();

    bool reduceMotion() const noexcept { return reduceMotion_; }
    void setReduceMotion(bool value);

    // Asks the settings portal in the background (once); an answer arrives through changed().
    void queryDesktop();

signals:
    void changed(bool reduceMotion);

private:
    MotionSettings() = default;

    bool reduceMotion_ = false;
    bool queried_ = false;
    bool overridden_ = false;
};

} // namespace kivo::jobs
