/*
 * Checks the subtitle style controls at two levels. The StylePanelValues tests call static
 * functions that turn a stored style into what a control shows, without a session or a widget. The
 * StylePanelTest tests open a session, build a panel on it, operate its real controls and read the
 * resulting patches from the session's pending queue. The session must be opened before the panel
 * is made, because make() hands over whichever session the fixture holds at that moment.
 */
#include "ViewFixture.h"

#include "app/editor/views/StylePanel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QSlider>
#include <QTest>

#include <cmath>
#include <limits>

namespace kivo::editor {
namespace {

using namespace testing;

class StylePanelTest : public ViewTest {
protected:
    std::unique_ptr<StylePanel> make() {
        auto panel = std::make_unique<StylePanel>(session);
        panel->resize(320, 520);
        // Set before show(), so the panel counts as visible and is laid out without a window
        // appearing on the screen.
        panel->setAttribute(Qt::WA_DontShowOnScreen);
        panel->show();
        return panel;
    }
    // The patch of the queued style command at `i`.
    nlohmann::json patch(std::size_t i) const {
        const auto edit = queued(i).at(0);
        EXPECT_EQ(edit["kind"], "patchStyle");
        return edit["patch"];
    }
};

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(StylePanelValues, ShownValuesStayInsideTheSliderRanges) {
    struct Case {
        const char* name;
        std::function<void(media::SubtitleStyle&)> stored;
        double fontSize, positionY, outline;
    };
    // The rows fix the ranges at 18 to 120 for size, 0.08 to 0.97 for position and 0 to 6 for
    // outline. NaN compares false with both ends of a range, so a plain clamp could let it
    // through; it has to give the default instead. In the last row a margin of 0.25 is measured
    // from the other edge and shows as 1 - 0.25 = 0.75.
    const std::vector<Case> cases = {
        {"defaults", [](auto&) {}, 52, 0.9, 2},
        {"above the ranges", [](auto& s) { s.fontSize = 200; s.positionY = 0.99; s.outlineWidth = 8; }, 120, 0.97, 6},
        {"below the ranges", [](auto& s) { s.fontSize = 3; s.positionY = 0.01; s.outlineWidth = -1; }, 18, 0.08, 0},
        {"not finite", [](auto& s) { s.fontSize = nan; s.positionY = nan; s.outlineWidth = nan; }, 52, 0.9, 2},
        {"bottom margin when no position", [](auto& s) { s.bottomMargin = 0.25; }, 52, 0.75, 2},
    };
    for (const auto& c : cases) {
        media::SubtitleStyle style;
        c.stored(style);
        EXPECT_DOUBLE_EQ(StylePanel::shownFontSize(style), c.fontSize) << c.name;
        EXPECT_DOUBLE_EQ(StylePanel::shownPositionY(style), c.positionY) << c.name;
        EXPECT_DOUBLE_EQ(StylePanel::shownOutline(style), c.outline) << c.name;
    }
}

TEST_F(StylePanelTest, ADragIsOneGestureAndOnePatch) {
    open(threeTracks());
    auto panel = make();
    auto* slider = find<QSlider>(*panel, "editor.style.fontSize");
    // The slider counts hundredths, so 5200 stands for a size of 52.
    EXPECT_EQ(slider->value(), 5200);
    slider->setSliderDown(true); // what a press on the handle does
    for (int value : {5600, 6300, 7100, 8000}) {
        slider->setValue(value);
        EXPECT_DOUBLE_EQ(session->presentation().appearance->value().style.fontSize, value / 100.0)
            << "the preview follows the drag";
    }
    // Nothing is queued while the handle is down. The release queues the last value alone, 8000 /
    // 100 = 80, and the three sizes passed on the way leave no patch.
    EXPECT_TRUE(session->pending().empty());
    EXPECT_TRUE(session->gesture());
    slider->setSliderDown(false);
    ASSERT_EQ(session->pending().size(), 1u);
    EXPECT_EQ(patch(0), (nlohmann::json{{"fontSize", 80}}));
    EXPECT_FALSE(session->gesture());
    EXPECT_EQ(slider->value(), 8000);
}

TEST_F(StylePanelTest, AKeyStepIsAWholeGesture) {
    open(threeTracks());
    auto panel = make();
    auto* slider = find<QSlider>(*panel, "editor.style.outline");
    slider->setFocus();
    // A key step comes without the slider's press and release signals, so the value change itself
    // has to begin and end the gesture.
    QTest::keyClick(slider, Qt::Key_Right);
    ASSERT_EQ(session->pending().size(), 1u);
    EXPECT_FALSE(session->gesture());
    EXPECT_TRUE(patch(0).contains("outlineWidth"));
}

TEST_F(StylePanelTest, SwitchesAndTheColourCommitAtOnce) {
    open(threeTracks());
    auto panel = make();
    auto* bold = find<QCheckBox>(*panel, "editor.style.bold");
    EXPECT_TRUE(bold->isChecked()) << "no stored bold shows on";
    bold->click();
    ASSERT_EQ(session->pending().size(), 1u);
    EXPECT_FALSE(session->gesture());
    EXPECT_EQ(patch(0), (nlohmann::json{{"bold", false}}));

    auto* color = find<QComboBox>(*panel, "editor.style.textColor");
    // Emitting the signal does not move the combo box's own index, so the index 1 read below must
    // have been set by the panel.
    color->activated(1);
    ASSERT_EQ(session->pending().size(), 2u);
    EXPECT_EQ(color->currentIndex(), 1) << "the queued colour shows";
    EXPECT_EQ(patch(1).dump().find("textColor") != std::string::npos, true) << patch(1).dump();
}

TEST(StylePanelValues, AColourSelectsTheOptionOfTheSameColourHoweverItIsWritten) {
    // Letter case and a leading # make no difference, and a name equals the hex value of its
    // option: "yellow" and "#FFDF59" both give 1. No stored colour counts as white, option 0,
    // while an unmatched one gives -1, which is a combo box's index for no selection.
    const std::vector<std::pair<std::optional<std::string>, int>> cases = {
        {std::nullopt, 0}, {"FFFFFF", 0}, {"ffffff", 0}, {"#FFFFFF", 0}, {"white", 0}, {"White", 0},
        {"yellow", 1}, {"Yellow", 1}, {"#FFDF59", 1}, {"cyan", 2}, {"59def4", 2}, {"black", 3}, {"121212", 3},
        {"#FF0000", -1}, {"orange", -1}, {"FFFFF", -1}, {"", -1},
    };
    for (const auto& [stored, option] : cases)
        EXPECT_EQ(StylePanel::textColorOption(stored), option) << stored.value_or("(none)");
}

TEST_F(StylePanelTest, TheLibrarysColourNameShowsItsOptionAndAnUnknownColourNone) {
    for (const auto& [stored, option] : std::vector<std::pair<std::string, int>>{{"white", 0}, {"#FF0000", -1}}) {
        auto document = threeTracks();
        // Every track gets the colour, so the result does not depend on which track the session
        // takes its style from.
        for (auto& track : document.tracks)
            track.style.textColor = stored;
        open(document);
        auto panel = make();
        // Without a stored colour the panel would show option 0 as well, and the "white" case
        // would pass for the wrong reason.
        ASSERT_TRUE(session->appearanceStyle().textColor);
        EXPECT_EQ(find<QComboBox>(*panel, "editor.style.textColor")->currentIndex(), option) << stored;
    }
}

TEST_F(StylePanelTest, ScopePickerAndLock) {
    open(threeTracks());
    auto panel = make();
    auto* scope = find<QComboBox>(*panel, "editor.style.scope");
    EXPECT_EQ(scope->currentText(), "Subtitle");
    scope->activated(scope->findText(QStringLiteral("All tracks")));
    EXPECT_EQ(session->styleScope(), SubtitleStyleScope::all);
    EXPECT_EQ(scope->currentText(), "All tracks");
    // The scope is a choice of the session and not an edit of the document, so it queues nothing.
    EXPECT_TRUE(session->pending().empty());
    EXPECT_TRUE(panel->isEnabled());

    auto locked = threeTracks();
    locked.tracks[0] = makeTrack("T1", false, true);
    open(locked);
    auto lockedPanel = make();
    EXPECT_FALSE(lockedPanel->isEnabled());
}

} // namespace
} // namespace kivo::editor
