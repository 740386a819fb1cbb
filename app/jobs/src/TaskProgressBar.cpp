/*
 * Draws a capsule-shaped bar that shows a fraction or, while no value is known, a segment gliding
 * back and forth. One animation moves the segment and another moves the shown fraction towards its
 * target, while painting only reads where they stand. Visibility, the value and the reduced motion
 * setting decide together whether the segment moves, so a change to one of them goes through
 * updateSlide().
 */
#include "app/jobs/TaskProgressBar.h"

#include "app/jobs/MotionSettings.h"
#include "app/ui/Accessibility.h"
#include "app/ui/Theme.h"

#include <QAccessible>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace kivo::jobs {

namespace {

double clamped(double value) {
    if (std::isnan(value))
        return 0;
    return std::clamp(value, 0.0, 1.0);
}

void fillCapsule(QPainter& painter, const QRectF& rect, const QColor& colour) {
    if (rect.width() <= 0)
        return;
    QPainterPath path;
    // Half the shorter side keeps a very short fill round: 2 wide and 6 high gives a radius of 1,
    // not 3.
    const double radius = std::min(rect.height(), rect.width()) / 2;
    path.addRoundedRect(rect, radius, radius);
    painter.fillPath(path, colour);
}

} // namespace

TaskProgressBar::TaskProgressBar(std::optional<double> value, QWidget* parent)
    : QWidget(parent), value_(value), shown_(value ? clamped(*value) : 0), slide_(new QVariantAnimation(this)),
      fill_(new QVariantAnimation(this)) {
    setObjectName(QStringLiteral("subtitles.task.bar"));
    setAccessibleName(tr("In progress"));
    // A progress bar with its value to a screen reader, or busy while the value is not known.
    shell::AccessibleDescription description;
    description.role = QAccessible::ProgressBar;
    // Reports the target value, not the fraction the animation has reached.
    description.progress = [this]() -> std::optional<double> {
        return value_ ? std::optional<double>(clamped(*value_)) : std::nullopt;
    };
    shell::describeAccessibly(this, std::move(description));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    slide_->setStartValue(0.0);
    slide_->setEndValue(slideEnd);
    slide_->setDuration(slideMilliseconds);
    slide_->setEasingCurve(QEasingCurve::InOutQuad);
    // A single pass per start, so that finished fires at each end and the handler below can turn
    // the direction round.
    slide_->setLoopCount(1);
    connect(slide_, &QVariantAnimation::valueChanged, this, [this] { update(); });
    // Back and forth for as long as the bar is on screen.
    connect(slide_, &QVariantAnimation::finished, this, [this] {
        if (!animating_ || reduceMotion())
            return;
        slide_->setDirection(slide_->direction() == QAbstractAnimation::Forward ? QAbstractAnimation::Backward
                                                                                : QAbstractAnimation::Forward);
        slide_->start();
    });

    fill_->setDuration(valueMilliseconds);
    fill_->setEasingCurve(QEasingCurve::Linear);
    connect(fill_, &QVariantAnimation::valueChanged, this, [this](const QVariant& shown) {
        shown_ = shown.toDouble();
        update();
    });

    connect(&MotionSettings::instance(), &MotionSettings::changed, this, [this] {
        updateSlide();
        update();
    });
}

TaskProgressBar::~TaskProgressBar() = default;

bool TaskProgressBar::reduceMotion() const {
    return MotionSettings::instance().reduceMotion();
}

void TaskProgressBar::setValue(std::optional<double> value) {
    if (value == value_)
        return;
    value_ = value;
    // Stopping leaves shown_ where it was, and the next run begins there. A fill from 0.4 to 0.8
    // interrupted at 0.5 by a value of 0.9 goes on from 0.5 to 0.9.
    fill_->stop();
    if (value && !reduceMotion() && isVisible()) {
        fill_->setStartValue(shown_);
        fill_->setEndValue(clamped(*value));
        fill_->start();
    } else {
        // Without a value the fraction drops to 0, so the next known value fills from empty.
        shown_ = value ? clamped(*value) : 0;
    }
    updateSlide();
    update();
    shell::notifyAccessibleChange(this, QAccessible::ValueChanged);
    shell::notifyAccessibleChange(this, QAccessible::StateChanged);
}

double TaskProgressBar::shownFraction() const noexcept {
    return shown_;
}

double TaskProgressBar::segmentOffset() const noexcept {
    if (MotionSettings::instance().reduceMotion())
        return restingOffset;
    if (!animating_)
        return 0;
    return slide_->currentValue().toDouble();
}

QSize TaskProgressBar::sizeHint() const {
    return {200, barHeight};
}

QSize TaskProgressBar::minimumSizeHint() const {
    return {40, barHeight};
}

void TaskProgressBar::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    animating_ = true;
    updateSlide();
}

void TaskProgressBar::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    animating_ = false;
    updateSlide();
}

// Acts only when the wanted and the actual state differ, so repeated calls do not throw a moving
// segment back to its start.
void TaskProgressBar::updateSlide() {
    const bool run = animating_ && !value_ && !reduceMotion();
    if (run && slide_->state() != QAbstractAnimation::Running) {
        slide_->setDirection(QAbstractAnimation::Forward);
        slide_->start();
    } else if (!run && slide_->state() != QAbstractAnimation::Stopped) {
        slide_->stop();
    }
}

void TaskProgressBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto& colours = shell::Theme::colors();
    const double width = this->width();
    // Centres the bar in a taller widget: height 10 and a bar of 4 put its top at 3.
    const QRectF track(0, (height() - barHeight) / 2.0, width, barHeight);
    fillCapsule(painter, track, colours.track);
    const bool rightToLeft = layoutDirection() == Qt::RightToLeft;
    if (value_) {
        const double filled = width * shown_;
        // Right to left, the fill grows from the right edge: width 200 with 50 filled starts at
        // 150.
        const double x = rightToLeft ? width - filled : 0;
        fillCapsule(painter, QRectF(x, track.y(), filled, barHeight), colours.progressTint);
        return;
    }
    const double segment = width * segmentWidth;
    const double shift = width * segmentOffset();
    // Mirrored in the same way: width 200, segment 60 and shift 20 give 120, and a growing shift
    // moves it left.
    const double x = rightToLeft ? width - segment - shift : shift;
    fillCapsule(painter, QRectF(x, track.y(), segment, barHeight), colours.progressTint);
}

} // namespace kivo::jobs
