/*
 * Builds the bar under the video and keeps it in step with the player and the live translation.
 * User actions go out through callbacks or straight to the player, and changes come back as
 * signals that redraw the matching control. Setting a slider from code fires the same signal as a
 * drag, so the flag following_ marks such updates and stops them from becoming new seeks or volume
 * changes. The bar holds the player and the live translation by reference, so both must outlive
 * it.
 */
#include "app/workspace/PlayerControls.h"

#include "app/shell/Services.h"
#include "app/ui/Accessibility.h"
#include "app/ui/Theme.h"
#include "app/workspace/ProjectPlayer.h"
#include "app/workspace/SubtitleBitmapOverlay.h"

#include "WorkspaceResources.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kivo::workspace {

namespace {

constexpr int iconSize = 18;
// The volume slider works in whole steps while the player takes 0 to 1, so step 40 stands for 0.4.
constexpr int volumeSteps = 100;

// Sliders take int while times are 64-bit. Values below 0 become 0, and anything above the int
// limit, about 24.8 days in milliseconds, stays at that limit instead of wrapping.
int clampToInt(std::int64_t value) {
    return static_cast<int>(std::clamp<std::int64_t>(value, 0, std::numeric_limits<int>::max()));
}

} // namespace

// The slider counts milliseconds, so a duration of 90 seconds gives 90000. Written as a negated
// comparison, the test also catches NaN. Durations of one second or less, including an unknown 0,
// get a range of 1000, so the slider does not have an empty range.
int PlayerControls::sliderMaximum(double duration) {
    // Also for an endless duration: no millisecond range can hold it.
    if (!(duration > 1) || !std::isfinite(duration))
        return 1000;
    return clampToInt(playerMilliseconds(duration));
}

// The callbacks may be empty; each is tested before it is called.
PlayerControls::PlayerControls(ProjectPlayer& player, shell::LiveVideoTranslation& live, std::function<void()> start,
                               std::function<void(double)> seek, std::function<void()> toggle, bool allowLive,
                               QWidget* parent)
    : QWidget(parent), player_(player), live_(live), start_(std::move(start)), seek_(std::move(seek)),
      toggle_(std::move(toggle)), allowLive_(allowLive) {
    registerWorkspaceResources();
    setObjectName(QStringLiteral("playerControls"));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    position_ = new QSlider(Qt::Horizontal, this);
    position_->setObjectName(QStringLiteral("positionSlider"));
    position_->setAccessibleName(tr("Position"));
    // With tracking on, the value changes throughout a drag, so the seek callback runs while the
    // thumb moves and not just on release.
    position_->setTracking(true);
    column->addWidget(position_);

    auto* row = new QHBoxLayout();
    row->setSpacing(14);
    column->addLayout(row);

    playPause_ = new QToolButton(this);
    playPause_->setObjectName(QStringLiteral("playPauseButton"));
    playPause_->setAutoRaise(true);
    playPause_->setIconSize(QSize(iconSize, iconSize));
    playPause_->setCursor(Qt::PointingHandCursor);
    row->addWidget(playPause_);

    time_ = new QLabel(this);
    time_->setObjectName(QStringLiteral("timeLabel"));
    time_->setTextFormat(Qt::PlainText);
    // Fixed-width digits, so the text does not jitter as the time runs.
    QFont caption = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    caption.setPixelSize(12);
    time_->setFont(caption);
    row->addWidget(time_);

    row->addStretch(1);

    speaker_ = new QLabel(this);
    speaker_->setObjectName(QStringLiteral("speakerIcon"));
    shell::showIcon(speaker_, QStringLiteral("workspace-speaker-wave"), 16,
                    [](const shell::ThemeColors& colours) { return colours.textSecondary; });
    shell::hideFromAccessibility(speaker_); // the volume slider beside it has the name
    row->addWidget(speaker_);

    volume_ = new QSlider(Qt::Horizontal, this);
    volume_->setObjectName(QStringLiteral("volumeSlider"));
    volume_->setAccessibleName(tr("Volume"));
    volume_->setRange(0, volumeSteps);
    volume_->setMinimumWidth(48); // shorter in a narrow window, so the row's buttons keep their room
    volume_->setMaximumWidth(75);
    row->addWidget(volume_);

    translation_ = new QPushButton(this);
    translation_->setObjectName(QStringLiteral("translationButton"));
    row->addWidget(translation_);

    // Only a change made by the user gets through. Without the test, each position update from the
    // player would ask for a seek to where it already is.
    connect(position_, &QSlider::valueChanged, this, [this](int value) {
        if (!following_ && seek_)
            seek_(value / 1000.0);
    });
    connect(playPause_, &QToolButton::clicked, this, [this] {
        if (toggle_)
            toggle_();
    });
    connect(volume_, &QSlider::valueChanged, this, [this](int value) {
        if (!following_)
            player_.setVolume(static_cast<double>(value) / volumeSteps);
    });
    // Stopping is possible even when live translation is no longer allowed, so a running one can
    // be ended. Starting needs both the permission and a callback.
    connect(translation_, &QPushButton::clicked, this, [this] {
        if (live_.active())
            live_.stop();
        else if (allowLive_ && start_)
            start_();
    });

    connect(&player_, &ProjectPlayer::positionChanged, this, &PlayerControls::showPosition);
    // The duration is part of both the time text and the slider's range, so it uses the same
    // update as the position.
    connect(&player_, &ProjectPlayer::durationChanged, this, &PlayerControls::showPosition);
    connect(&player_, &ProjectPlayer::isPlayingChanged, this, &PlayerControls::showPlaying);
    connect(&player_, &ProjectPlayer::volumeChanged, this, &PlayerControls::showVolume);
    connect(&live_, &shell::LiveVideoTranslation::activeChanged, this, &PlayerControls::showTranslation);
    // The icon is a pixmap drawn in the theme's text colour, so a change of scheme has to draw it
    // again.
    connect(&shell::Theme::instance(), &shell::Theme::schemeChanged, this, &PlayerControls::showPlaying);

    // Signals report only later changes, so the starting state is read once here.
    showPosition();
    showPlaying();
    showVolume();
    showTranslation();
}

void PlayerControls::setAllowLive(bool allow) {
    if (allow == allowLive_)
        return;
    allowLive_ = allow;
    showTranslation();
}

// The time text follows the player even during a drag; only the thumb is left alone.
void PlayerControls::showPosition() {
    const double duration = player_.duration();
    const std::int64_t positionMs = playerMilliseconds(player_.position());
    const std::int64_t durationMs = playerMilliseconds(duration);
    time_->setText(shell::formatDuration(positionMs) + QStringLiteral(" / ") + shell::formatDuration(durationMs));
    // A drag in progress keeps the thumb where the user holds it.
    if (position_->isSliderDown())
        return;
    // Covers the range as well as the value, because a smaller range can force a new value and
    // fire valueChanged too. The range comes first, or a position beyond the old maximum would be
    // cut off.
    following_ = true;
    position_->setRange(0, sliderMaximum(duration));
    position_->setValue(clampToInt(positionMs));
    following_ = false;
}

void PlayerControls::showPlaying() {
    const bool playing = player_.isPlaying();
    const QString icon = playing ? QStringLiteral("workspace-pause-fill") : QStringLiteral("play-fill");
    playPause_->setIcon(shell::iconPixmap(icon, iconSize, shell::Theme::colors().textPrimary, devicePixelRatioF()));
    playPause_->setProperty("iconName", icon);
    playPause_->setAccessibleName(playing ? tr("Pause") : tr("Play"));
    playPause_->setToolTip(playPause_->accessibleName());
}

// A volume that is not finite is shown as full, and others are limited to 0 to 1.
void PlayerControls::showVolume() {
    const double volume = player_.volume();
    const double clamped = std::isfinite(volume) ? std::clamp(volume, 0.0, 1.0) : 1.0;
    following_ = true;
    // Rounds to the nearest step, since cutting off would lose one: step 29 is sent as 0.29, and
    // 0.29 times 100 comes out just under 29 in floating point. The thumb would then slip to 28.
    volume_->setValue(static_cast<int>(std::lround(clamped * volumeSteps)));
    following_ = false;
}

// A running translation is tested first, so the stop button stays visible after
// setAllowLive(false) and disappears only once the translation has ended.
void PlayerControls::showTranslation() {
    if (live_.active()) {
        translation_->setText(tr("Stop translation"));
        translation_->setVisible(true);
    } else if (allowLive_) {
        translation_->setText(tr("Translate live"));
        translation_->setVisible(true);
    } else {
        translation_->setVisible(false);
    }
}

} // namespace kivo::workspace
