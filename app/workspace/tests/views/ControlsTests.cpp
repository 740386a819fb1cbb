#include "FakeProjectPlayer.h"
#include "TestSupport.h"

#include "app/shell/Services.h"
#include "app/ui/Theme.h"
#include "app/workspace/PlayerControls.h"

#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace kivo::workspace {
namespace {

using testing::FakeProjectPlayer;

// Live translation whose activity the test sets; records stops.
class FakeLive final : public shell::LiveVideoTranslation {
public:
    bool active() const override { return active_; }
    void stop() override {
        ++stops;
        setActive(false);
    }
    void setActive(bool value) {
        active_ = value;
        emit activeChanged(value);
    }
    int stops = 0;

private:
    bool active_ = false;
};

class ControlsTest : public ::testing::Test {
protected:
    std::unique_ptr<PlayerControls> make(bool allowLive = true) {
        auto controls = std::make_unique<PlayerControls>(
            player, live, [this] { ++starts; }, [this](double seconds) { seeks.push_back(seconds); },
            [this] { ++toggles; }, allowLive);
        controls->resize(640, 80);
        controls->setAttribute(Qt::WA_DontShowOnScreen);
        controls->show();
        return controls;
    }
    template <typename T>
    static T* find(QWidget& root, const char* name) {
        T* found = root.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    FakeProjectPlayer player;
    FakeLive live;
    std::vector<double> seeks;
    int starts = 0;
    int toggles = 0;
};

TEST_F(ControlsTest, SliderRangeAndTimeTextFollowTheDuration) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double duration;
        double position;
        int maximum;
        const char* text;
    } cases[] = {
        {0, 0, 1000, "0:00 / 0:00"},
        {1, 0.5, 1000, "0:00 / 0:01"},
        {nan, 0, 1000, "0:00 / 0:00"},
        {inf, nan, 1000, "0:00 / 0:00"},
        {125.5, 61.999, 125500, "1:01 / 2:05"},
        {3725, 3600, 3725000, "1:00:00 / 1:02:05"},
    };
    auto controls = make();
    auto* slider = find<QSlider>(*controls, "positionSlider");
    auto* time = find<QLabel>(*controls, "timeLabel");
    for (const auto& c : cases) {
        player.setDuration(c.duration);
        player.report(c.position);
        EXPECT_EQ(slider->minimum(), 0) << c.duration;
        EXPECT_EQ(slider->maximum(), c.maximum) << c.duration;
        EXPECT_EQ(time->text(), QString::fromUtf8(c.text)) << c.duration;
    }
    EXPECT_TRUE(seeks.empty()) << "the player's own moves never seek";
}

TEST_F(ControlsTest, OnlyUserMovesSeekWithEveryDraggedValue) {
    auto controls = make();
    player.setDuration(10);
    player.report(2.0);
    auto* slider = find<QSlider>(*controls, "positionSlider");
    EXPECT_EQ(slider->value(), 2000);
    EXPECT_TRUE(seeks.empty());

    // A drag passes every value it goes through; the playing position does not pull the thumb back.
    slider->setSliderDown(true);
    for (int value : {2500, 3100, 4250})
        slider->setSliderPosition(value);
    player.report(2.2);
    EXPECT_EQ(slider->value(), 4250);
    slider->setSliderDown(false);
    EXPECT_EQ(seeks, (std::vector<double>{2.5, 3.1, 4.25}));

    // A key step is a user move too.
    seeks.clear();
    slider->setFocus();
    QTest::keyClick(slider, Qt::Key_End);
    EXPECT_EQ(seeks, std::vector<double>{10.0});

    // Programmatic updates after the drag move the thumb again and still do not seek.
    seeks.clear();
    player.report(7.5);
    EXPECT_EQ(slider->value(), 7500);
    EXPECT_TRUE(seeks.empty());
}

TEST_F(ControlsTest, PlayPauseShowsThePlayersStateAndToggles) {
    auto controls = make();
    auto* button = find<QToolButton>(*controls, "playPauseButton");
    EXPECT_EQ(button->property("iconName").toString(), QStringLiteral("play-fill"));
    player.play();
    EXPECT_EQ(button->property("iconName").toString(), QStringLiteral("workspace-pause-fill"));
    EXPECT_EQ(button->accessibleName(), QStringLiteral("Pause"));
    button->click();
    EXPECT_EQ(toggles, 1);
}

TEST_F(ControlsTest, VolumeSliderSetsAndFollowsThePlayer) {
    auto controls = make();
    auto* volume = find<QSlider>(*controls, "volumeSlider");
    EXPECT_EQ(volume->width(), 75);
    EXPECT_EQ(volume->value(), 100);
    volume->setValue(40);
    EXPECT_DOUBLE_EQ(player.volume(), 0.4);
    player.setVolume(0.25);
    EXPECT_EQ(volume->value(), 25);
    player.setVolume(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(volume->value(), 100);
}

TEST_F(ControlsTest, TranslationButtonRules) {
    const struct {
        bool active;
        bool allowLive;
        bool shown;
        const char* text;
    } cases[] = {
        {false, false, false, ""},
        {false, true, true, "Translate live"},
        {true, false, true, "Stop translation"},
        {true, true, true, "Stop translation"},
    };
    for (const auto& c : cases) {
        live.setActive(c.active);
        auto controls = make(c.allowLive);
        auto* button = find<QPushButton>(*controls, "translationButton");
        EXPECT_EQ(button->isVisible(), c.shown) << c.active << c.allowLive;
        if (c.shown) {
            EXPECT_EQ(button->text(), QString::fromUtf8(c.text));
        }
    }

    // Pressing "Stop translation" stops; the button then offers to translate again, and that starts.
    live.setActive(true);
    auto controls = make(true);
    auto* button = find<QPushButton>(*controls, "translationButton");
    button->click();
    EXPECT_EQ(live.stops, 1);
    EXPECT_EQ(starts, 0);
    EXPECT_EQ(button->text(), QStringLiteral("Translate live"));
    button->click();
    EXPECT_EQ(starts, 1);
    // The page withdraws the offer when the import purpose changes.
    controls->setAllowLive(false);
    EXPECT_FALSE(button->isVisible());
}

} // namespace
} // namespace kivo::workspace
