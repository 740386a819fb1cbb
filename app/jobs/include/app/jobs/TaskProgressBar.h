#pragma once

#include <QWidget> // first: moc parses the standard headers only after Qt's

#include <optional>

class QVariantAnimation;

namespace kivo::jobs {

// A thin bar: a fraction when one is known, else a segment sliding back and forth along the track
// (resting in the middle when motion is reduced, sliding from the right in a right-to-left layout).
class TaskProgressBar : public QWidget {
    Q_OBJECT

public:
    static constexpr int barHeight = 4;
    static constexpr double segmentWidth = 0.3;
    static constexpr double slideEnd = 0.7;
    static constexpr double restingOffset = 0.35;
    static constexpr int slideMilliseconds = 1200;
    static constexpr int valueMilliseconds = 150;

    explicit TaskProgressBar(std::optional<double> value = std::nullopt, QWidget* parent = nullptr);
    ~TaskProgressBar() override;

    std::optional<double> value() const noexcept { return value_; }
    void setValue(std::optional<double> value);

    // The fill as drawn now, clamped to 0...1 (it follows value changes over a short animation).
    double shownFraction() const noexcept;
    // The segment's shift as a fraction of the width, before mirroring.
    double segmentOffset() const noexcept;
    bool isAnimating() const noexcept { return animating_; }
    // The slide; exposed so a test can put it at a chosen point instead of waiting.
    QVariantAnimation* slideAnimation() const noexcept { return slide_; }
    // The fill's move to a new value; exposed for the same reason.
    QVariantAnimation* valueAnimation() const noexcept { return fill_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void updateSlide();
    bool reduceMotion() const;

    std::optional<double> value_;
    double shown_ = 0;
    bool animating_ = false;
    QVariantAnimation* slide_;
    QVariantAnimation* fill_;
};

} // namespace kivo::jobs
