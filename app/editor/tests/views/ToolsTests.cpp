/*
 * Operates the editor's toolbar and timeline with mouse clicks, key presses and accessibility
 * actions, then checks the session, the recorded seeks, the saved zooms and the repainted regions.
 * The usual path is to open a document, build the tools on that session, act on a widget and read
 * the pending queue or the seeks. Commands are normally held so that they stay readable; tests
 * that need changes to go through open with hold off and spin the event loop until the new state
 * shows. Clicks on clips are aimed with the rectangles the timeline itself reports, so the tools
 * have to be shown and laid out first.
 */
#include "ViewFixture.h"

#include "app/editor/views/EditorTimeline.h"
#include "app/editor/views/EditorTools.h"
#include "app/editor/views/TimelineGeometry.h"

#include <QAccessible>
#include <QLabel>
#include <QPaintEvent>
#include <QScrollBar>
#include <QSlider>
#include <QTest>
#include <QToolButton>

#include <cmath>
#include <limits>
#include <set>

namespace kivo::editor {
namespace {

using namespace testing;

class ToolsTest : public ViewTest {
protected:
    std::unique_ptr<EditorTools> make(double zoom = 20) {
        auto tools = std::make_unique<EditorTools>(session, player, recordSeeks(), zoom,
                                                   [this](double value) { saved.push_back(value); });
        tools->resize(800, 260);
        tools->setAttribute(Qt::WA_DontShowOnScreen);
        tools->show();
        // Lets the layout and other posted events run, so that block positions are settled before
        // a test aims at them.
        async::testing::spinRounds(3);
        return tools;
    }
    // Paints the timeline as it would show, so its painted blocks are current.
    static void paint(EditorTimeline& timeline) { (void)timeline.viewport()->grab(); }

    // Zoom values handed to the save callback by tools built with make(), oldest first.
    std::vector<double> saved;
};

TEST_F(ToolsTest, ClickingABlockSelectsThenSeeksToItsStart) {
    open(threeTracks());
    std::optional<std::string> selectedAtSeek;
    auto recorded = recordSeeks();
    // The seek action notes what was selected when it ran.
    auto tools = std::make_unique<EditorTools>(session, player, [&](double s) {
        // Read inside the callback because this alone proves the order: checks made after the
        // click would also pass if the seek came before the selection.
        selectedAtSeek = session->selectedID();
        recorded(s);
    }, 20, nullptr);
    tools->resize(800, 260);
    tools->setAttribute(Qt::WA_DontShowOnScreen);
    tools->show();
    async::testing::spinRounds(3);
    const auto blocks = tools->timeline().blocks();
    const auto target = std::find_if(blocks.begin(), blocks.end(), [](const auto& b) { return b.id == "b1"; });
    ASSERT_NE(target, blocks.end());
    QTest::mouseClick(tools->timeline().viewport(), Qt::LeftButton, {}, target->rect.center().toPoint());
    EXPECT_EQ(session->selectedID(), "b1");
    EXPECT_EQ(selectedAtSeek, "b1");
    // Clips are kept in milliseconds and seeks in seconds, so b1's start of 1000 becomes 1.0.
    EXPECT_EQ(seeks, std::vector<double>{1.0});

    // Empty track space and other buttons do nothing.
    seeks.clear();
    // T2 holds only b1, which ends at 2500 ms, so this point far to the right in the same row has
    // no clip under it.
    QTest::mouseClick(tools->timeline().viewport(), Qt::LeftButton, {}, QPoint(700, target->rect.center().toPoint().y()));
    QTest::mouseClick(tools->timeline().viewport(), Qt::RightButton, {}, target->rect.center().toPoint());
    EXPECT_TRUE(seeks.empty());
}

// The names of the timeline's row elements, in order.
std::vector<QString> rowNames(QAccessibleInterface& timeline) {
    std::vector<QString> names;
    for (int i = 0; i < timeline.childCount(); ++i) {
        QAccessibleInterface* child = timeline.child(i);
        // The timeline may have children that are not rows, so the role decides what is listed.
        if (child && child->role() == QAccessible::ListItem)
            names.push_back(child->text(QAccessible::Name));
    }
    return names;
}

TEST_F(ToolsTest, EachTimelineRowIsAnAccessibleElementNamedAfterItsTrack) {
    auto document = threeTracks();
    document.tracks[2].name = "<b>R&D</b>";
    open(document, 10'000, false);
    auto tools = make();
    EXPECT_EQ(QAccessible::queryAccessibleInterface(tools->findChild<QToolButton*>("editor.undo"))->text(QAccessible::Name),
              "Undo");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(tools->findChild<QToolButton*>("editor.redo"))->text(QAccessible::Name),
              "Redo");

    EditorTimeline& timeline = tools->timeline();
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(&timeline);
    ASSERT_TRUE(element);
    // Names are shown verbatim: no markup, no mnemonic.
    EXPECT_EQ(rowNames(*element), (std::vector<QString>{"Track T1", "Track T2", "<b>R&D</b>"}));

    // A row covers its track's clips on screen, and is found there by position.
    const auto blocks = timeline.blocks();
    const auto bonjour = std::find_if(blocks.begin(), blocks.end(), [](const auto& b) { return b.id == "b1"; });
    ASSERT_NE(bonjour, blocks.end());
    // Accessible rectangles are in screen coordinates, while block rectangles are in those of the
    // viewport, hence the mapping.
    const QPoint onScreen = timeline.viewport()->mapToGlobal(bonjour->rect.center().toPoint());
    QAccessibleInterface* second = element->child(1);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->rect().contains(onScreen));
    EXPECT_FALSE(element->child(0)->rect().contains(onScreen));
    // Lookup by position and by index must lead to the same object, not to an equal one made for
    // each query; the pointer comparisons here and below depend on that.
    EXPECT_EQ(element->childAt(onScreen.x(), onScreen.y()), second);
    EXPECT_EQ(element->indexOfChild(second), 1);
    EXPECT_EQ(second->parent(), element);

    // Its clip blocks are buttons labelled with their text; pressing one selects, then seeks, like a click.
    EXPECT_EQ(element->child(0)->childCount(), 2);
    ASSERT_EQ(second->childCount(), 1);
    QAccessibleInterface* button = second->child(0);
    EXPECT_EQ(button->role(), QAccessible::Button);
    EXPECT_EQ(button->text(QAccessible::Name), "Bonjour");
    EXPECT_EQ(button->parent(), second);
    EXPECT_EQ(second->indexOfChild(button), 0);
    EXPECT_EQ(second->childAt(onScreen.x(), onScreen.y()), button);
    // If b1 were selected already, the press below would prove nothing.
    ASSERT_NE(session->selectedID(), "b1");
    EXPECT_FALSE(button->state().selected);
    ASSERT_TRUE(button->actionInterface());
    seeks.clear();
    button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(session->selectedID(), "b1");
    EXPECT_EQ(seeks, std::vector<double>{1.0});
    async::testing::spinRounds(3);
    EXPECT_TRUE(button->state().selected);

    // A track moved by another writer keeps its element, which follows it to its new row.
    QAccessibleInterface* third = element->child(2);
    library->changeDocument([](media::SubtitleDocument& d) { std::swap(d.tracks[1], d.tracks[2]); });
    // The change reaches the timeline through the event loop, so the test waits for the new order
    // to be shown before it looks at the elements.
    ASSERT_TRUE(async::testing::spinUntil([&] { return timeline.shownTimeline().tracks.at(1).id == "T3"; }));
    EXPECT_EQ(rowNames(*element), (std::vector<QString>{"Track T1", "<b>R&D</b>", "Track T2"}));
    EXPECT_EQ(element->child(1), third);
    EXPECT_EQ(element->indexOfChild(third), 1);

    // A deleted track's element is no longer a row.
    library->changeDocument([](media::SubtitleDocument& d) {
        // After the swap the order is T1, T3, T2, so index 2 is T2. Its clips are removed in the
        // same change, which leaves no clip pointing at a track that is gone.
        d.tracks.erase(d.tracks.begin() + 2);
        std::erase_if(d.clips, [](const media::SubtitleClip& c) { return c.trackID == "T2"; });
    });
    ASSERT_TRUE(async::testing::spinUntil([&] { return timeline.shownTimeline().tracks.size() == 2; }));
    // The old pointer is still called here, so an element has to outlive its row and answer that
    // it is invalid.
    EXPECT_FALSE(second->isValid());
    EXPECT_EQ(element->indexOfChild(second), -1);
    EXPECT_EQ(rowNames(*element), (std::vector<QString>{"Track T1", "<b>R&D</b>"}));
}

TEST_F(ToolsTest, ARefusedSelectionStillSeeks) {
    open(threeTracks());
    auto tools = make();
    const auto before = session->selectedID();
    // A draft for a clip the document no longer holds cannot be committed, so the session keeps its selection.
    session->setTextDraft(makeClip("gone", "T1", 0, 100, "typed"));
    const auto blocks = tools->timeline().blocks();
    const auto target = std::find_if(blocks.begin(), blocks.end(), [](const auto& b) { return b.id == "c1"; });
    ASSERT_NE(target, blocks.end());
    QTest::mouseClick(tools->timeline().viewport(), Qt::LeftButton, {}, target->rect.center().toPoint());
    // The seek does not depend on the outcome of the selection: c1 stays unselected, yet its start
    // of 4000 ms is sought as 4.0.
    EXPECT_EQ(session->selectedID(), before);
    EXPECT_EQ(seeks, std::vector<double>{4.0});
}

TEST_F(ToolsTest, UndoAndRedoFollowTheHistory) {
    open(threeTracks(), 10'000, false);
    auto tools = make();
    auto* undo = find<QToolButton>(*tools, "editor.undo");
    auto* redo = find<QToolButton>(*tools, "editor.redo");
    EXPECT_FALSE(undo->isEnabled());
    EXPECT_FALSE(redo->isEnabled());
    // A disabled button ignores the click, so no call may reach the library.
    QTest::mouseClick(undo, Qt::LeftButton);
    EXPECT_TRUE(library->calls.empty());

    // Set before the delete, so the flag is already there when the session hears back. The wait
    // below needs both an empty queue and a session that has seen the flag.
    library->canUndo = true;
    session->deleteClip();
    ASSERT_TRUE(async::testing::spinUntil([&] { return session->pending().empty() && session->canUndo(); }));
    EXPECT_TRUE(undo->isEnabled());
    EXPECT_FALSE(redo->isEnabled());
    // Holding starts only now: the delete had to go through, but the undo has to stay in the queue
    // to be compared.
    library->held = true;
    QTest::mouseClick(undo, Qt::LeftButton);
    ASSERT_EQ(session->pending().size(), 1u);
    EXPECT_EQ(nlohmann::json(records::write(session->pending()[0].action)), nlohmann::json(records::write(EditorAction::undo())));
}

TEST_F(ToolsTest, AddSubtitleAndSplitUseThePositionInWholeMilliseconds) {
    open(threeTracks());
    auto tools = make();
    // This is 1234.9 ms. The expected 1234 shows that the fraction is cut off; rounding would give
    // 1235.
    player.setPosition(1.2349);
    QTest::mouseClick(find<QToolButton>(*tools, "editor.addSubtitle"), Qt::LeftButton);
    ASSERT_EQ(session->pending().size(), 1u);
    // Takes the last edit of the command, so the check does not depend on what may come before it.
    const auto added = queued(0).back();
    EXPECT_EQ(added["kind"], "addClip");
    EXPECT_EQ(added["range"]["startMs"], 1234);

    // 750 ms lies inside a1, which runs from 0 to 1500, so there is a clip to split at this
    // position.
    player.setPosition(0.75);
    QTest::mouseClick(find<QToolButton>(*tools, "editor.split"), Qt::LeftButton);
    ASSERT_EQ(session->pending().size(), 2u);
    EXPECT_EQ(queued(1).back()["kind"], "split");
    EXPECT_EQ(queued(1).back()["atMs"], 750);

    // A position that is no number places nothing.
    player.setPosition(std::nan(""));
    QTest::mouseClick(find<QToolButton>(*tools, "editor.addSubtitle"), Qt::LeftButton);
    QTest::mouseClick(find<QToolButton>(*tools, "editor.split"), Qt::LeftButton);
    EXPECT_EQ(session->pending().size(), 2u);

    QTest::mouseClick(find<QToolButton>(*tools, "editor.merge"), Qt::LeftButton);
    ASSERT_EQ(session->pending().size(), 3u);
    EXPECT_EQ(queued(2).back()["kind"], "merge");
}

TEST_F(ToolsTest, ErrorAndNoticeBothShowErrorFirstAsPlainText) {
    open(threeTracks());
    auto tools = make();
    auto* error = find<QLabel>(*tools, "editor.error");
    auto* notice = find<QLabel>(*tools, "editor.notice");
    EXPECT_FALSE(error->isVisible());
    EXPECT_FALSE(notice->isVisible());
    session->setError(QStringLiteral("<b>Broken</b>"));
    session->setNotice(QStringLiteral("Saved"));
    async::testing::spinRounds(3);
    ASSERT_TRUE(error->isVisible());
    ASSERT_TRUE(notice->isVisible());
    EXPECT_LT(error->y(), notice->y());
    // By default a QLabel guesses the format and would draw these tags as bold. Its text() returns
    // the string unchanged either way, so the format needs a check of its own.
    EXPECT_EQ(error->textFormat(), Qt::PlainText);
    EXPECT_EQ(error->text(), "<b>Broken</b>");
    session->setError(std::nullopt);
    EXPECT_FALSE(error->isVisible());
    EXPECT_TRUE(notice->isVisible());
}

TEST_F(ToolsTest, ZoomStartsClampedAndSavesOnlyUserChanges) {
    open(threeTracks(), 600'000);
    for (double zoom : {120.0, 2.0, std::nan("")}) {
        auto tools = make(zoom);
        auto* slider = find<QSlider>(*tools, "editor.zoom");
        // The slider holds the zoom times zoomSliderFactor. Starting at 120 gives the upper limit
        // 80, and 2 gives the lower limit 4. NaN also gives 4, and is tested by name because NaN <
        // 4 is false.
        EXPECT_EQ(slider->value(), std::isnan(zoom) || zoom < 4 ? 4 * zoomSliderFactor : 80 * zoomSliderFactor) << zoom;
    }
    // Placing the slider during construction moves its value too, but must not count as a change
    // by the user.
    EXPECT_TRUE(saved.empty());
    auto tools = make(20);
    auto* slider = find<QSlider>(*tools, "editor.zoom");
    slider->setFocus();
    QTest::keyClick(slider, Qt::Key_Right);
    ASSERT_EQ(saved.size(), 1u);
    // One key step is one whole zoom unit, from 20 to 21.
    EXPECT_DOUBLE_EQ(saved[0], 21);
    EXPECT_DOUBLE_EQ(tools->timeline().zoom(), 21);
    EXPECT_DOUBLE_EQ(tools->timeline().scale(), 21);  // 600 s at 21 points is wider than the view
}

TEST_F(ToolsTest, ANarrowToolbarShowsAddSubtitleAsAnIconAndCutsNothing) {
    open(threeTracks());
    auto tools = make();
    auto* add = find<QToolButton>(*tools, "editor.addSubtitle");
    // Inside a page, as on the project page: a window of its own would not get narrower than its layout.
    QWidget page;
    page.setAttribute(Qt::WA_DontShowOnScreen);
    // Changing the parent hides a widget, which is why the tools are shown again after the page.
    tools->setParent(&page);
    page.resize(800, 260);
    page.show();
    tools->show();
    // A widget can be cut in two ways: squeezed below its minimum width, or pushed past the edge
    // at full width. Its position is mapped to the tools because pos() is relative to the direct
    // parent, which may be a container in between.
    auto cutsNothing = [&] {
        for (const char* name : {"editor.undo", "editor.addSubtitle", "editor.split", "editor.merge", "editor.zoom",
                                 "editor.zoomInMark"}) {
            auto* widget = find<QWidget>(*tools, name);
            EXPECT_GE(widget->width(), widget->minimumSizeHint().width()) << name << " is squeezed";
            EXPECT_TRUE(tools->rect().contains(QRect(widget->mapTo(tools.get(), QPoint(0, 0)), widget->size())))
                << name << " runs past the card";
        }
    };
    // From wide to narrow: the name goes once it no longer fits and stays gone; nothing is ever cut down to
    // 390 points (about the project page's video column at the window's minimum size).
    bool namedBefore = true;
    for (int width = 800; width >= 330; width -= 10) {
        SCOPED_TRACE(width);
        tools->resize(width, 260);
        async::testing::spinRounds(1);
        const bool named = add->toolButtonStyle() == Qt::ToolButtonTextBesideIcon;
        // Once namedBefore is false, a button that shows its name again at a smaller width fails
        // here.
        EXPECT_TRUE(namedBefore || !named) << "the name came back at a narrower width";
        namedBefore = named;
        // The tooltip holds the name at every width, so the button can still be identified when
        // only the icon is left.
        EXPECT_EQ(add->toolTip(), QStringLiteral("Add subtitle"));
        if (width >= 390)
            cutsNothing();
    }
    EXPECT_FALSE(namedBefore) << "still named at 330 points";
    tools->resize(800, 260);
    async::testing::spinRounds(1);
    EXPECT_EQ(add->toolButtonStyle(), Qt::ToolButtonTextBesideIcon) << "named again when there is room";
    // The page is declared after the tools and so is destroyed first. It would delete them as its
    // child, and the unique_ptr would then delete them a second time.
    tools->setParent(nullptr); // the test owns it, not the page
}

// Many clips over an hour on three tracks, with some clips of another track overlapping each one.
media::SubtitleDocument longDocument() {
    media::SubtitleDocument document;
    document.tracks = {makeTrack("T1"), makeTrack("T2"), makeTrack("T3")};
    // A clip starts every 4 s and lasts 5 s, so it overlaps the next one by 1 s: k0 runs from 0 to
    // 5000 on T1 and k1 from 4000 to 9000 on T2. The same track comes round every 12 s, so clips
    // within one track never overlap.
    for (int i = 0; i < 900; ++i) {
        const std::string track = "T" + std::to_string(i % 3 + 1);
        document.clips.push_back(makeClip("k" + std::to_string(i), track, i * 4000, i * 4000 + 5000, "clip"));
    }
    return document;
}

TEST_F(ToolsTest, ScrolledFarRightOnlyWindowClipsArePaintedEachInItsOwnRow) {
    open(longDocument(), 3'600'000);
    auto tools = make(80);
    auto& timeline = tools->timeline();
    timeline.horizontalScrollBar()->setValue(timeline.horizontalScrollBar()->maximum());
    // The painted blocks date from the last paint, so the timeline is painted again after
    // scrolling and before they are read.
    paint(timeline);
    const double scale = timeline.scale();
    const auto window = timeline::visibleWindow(timeline.scrollOffset(), timeline.viewportWidth(), scale);
    // Makes sure that the scrolling took effect; near the start of the video the comparison below
    // would say little.
    ASSERT_GT(window.startMs, 3'000'000);

    std::set<std::string> expected;
    for (const auto& clip : session->document().clips) {
        // Both comparisons are strict, so a clip that merely touches an edge of the window is not
        // expected.
        if (clip.startMs < window.endMs && clip.endMs > window.startMs)
            expected.insert(clip.id);
    }
    std::set<std::string> painted;
    for (const auto& block : timeline.paintedBlocks()) {
        painted.insert(block.id);
        const auto clip = session->clip(block.id);
        ASSERT_TRUE(clip);
        // Rows count from 0 and track names from 1, so row 0 must hold clips of T1.
        EXPECT_EQ("T" + std::to_string(block.row + 1), clip->trackID) << block.id;
        EXPECT_NEAR(block.rect.top(), timeline::rowTop(block.row) + 1, 1e-9);
    }
    EXPECT_EQ(painted, expected);
    // At 80 points per second a view of 800 points covers about 10 s, which is only a few clips.
    // The limit keeps the equality above from passing with a window that takes in most of the
    // document.
    EXPECT_LT(painted.size(), 40u);

    // A visible block is hit; the click selects its clip and seeks to its start.
    const auto& block = timeline.paintedBlocks().back();
    // Aims 3 points inside the left edge, because the middle of the last block may lie beyond the
    // right end of the viewport.
    const QPointF inside(block.rect.left() + 3, block.rect.center().y());
    ASSERT_TRUE(timeline.viewport()->rect().contains(inside.toPoint()));
    QTest::mouseClick(timeline.viewport(), Qt::LeftButton, {}, inside.toPoint());
    EXPECT_EQ(session->selectedID(), block.id);
    ASSERT_EQ(seeks.size(), 1u);
    EXPECT_DOUBLE_EQ(seeks[0], static_cast<double>(session->clip(block.id)->startMs) / 1000.0);
}

// Records the regions the viewport is asked to paint.
class PaintRegions : public QObject {
public:
    std::vector<QRegion> regions;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            regions.push_back(static_cast<QPaintEvent*>(event)->region());
        // Returning false passes the event on, so the viewport still paints as usual while it is
        // being watched.
        return false;
    }
};

TEST_F(ToolsTest, APositionChangeRepaintsOnlyTheOldAndNewPlayheadStrips) {
    open(threeTracks());
    player.setPosition(1.0);
    auto tools = make(20);
    auto& timeline = tools->timeline();
    PaintRegions paints;
    // Installed after make(), so the paints of the first show are not recorded.
    timeline.viewport()->installEventFilter(&paints);
    player.setPosition(6.0);
    async::testing::spinRounds(3);
    ASSERT_FALSE(paints.regions.empty());
    // The two strips may arrive in one paint event or in several, so the regions are joined before
    // they are judged.
    QRegion painted;
    for (const auto& region : paints.regions)
        painted += region;
    const double scale = timeline.scale();
    for (const QRect& rect : painted) {
        // At a scale of 20 the playhead moves from x = 20 to x = 120, so the strips lie too far
        // apart to merge into one wide rectangle.
        EXPECT_LE(rect.width(), 8) << "a strip, not the timeline";
        const bool nearOld = std::abs(rect.center().x() - 1.0 * scale) < 6;
        const bool nearNew = std::abs(rect.center().x() - 6.0 * scale) < 6;
        EXPECT_TRUE(nearOld || nearNew) << rect.x();
    }
    // The loop shows that nothing else was repainted; these two checks show that both the old and
    // the new place were.
    EXPECT_TRUE(painted.contains(QPoint(static_cast<int>(1.0 * scale), 10)));
    EXPECT_TRUE(painted.contains(QPoint(static_cast<int>(6.0 * scale), 10)));
    timeline.viewport()->removeEventFilter(&paints);
}

TEST_F(ToolsTest, AQueuedTextRedrawsItsBlock) {
    open(threeTracks());
    auto tools = make(20);
    auto& timeline = tools->timeline();
    // Lets any remaining paints of the first show finish, so that a region recorded later comes
    // from the queued text.
    async::testing::spinRounds(3);
    PaintRegions paints;
    timeline.viewport()->installEventFilter(&paints);
    // Track and times are those b1 already has. Only the text differs, so the repaint cannot be
    // owed to a block that moved.
    session->setTextDraft(makeClip("b1", "T2", 1000, 2500, "Queued words"));
    ASSERT_TRUE(session->commitTextDraft());
    async::testing::spinRounds(3);
    EXPECT_FALSE(paints.regions.empty());
    timeline.viewport()->removeEventFilter(&paints);
    const auto blocks = timeline.paintedBlocks();
    const auto block = std::find_if(blocks.begin(), blocks.end(), [](const auto& b) { return b.id == "b1"; });
    ASSERT_NE(block, blocks.end());
    EXPECT_EQ(block->text, "Queued words");
}

TEST_F(ToolsTest, AFollowedPlayerDrivesThePlayhead) {
    open(threeTracks());
    ManualPlaybackPosition engine;
    // Declared after the engine it follows, so it is destroyed before it.
    PlayerPlaybackPosition<ManualPlaybackPosition> followed(engine);
    std::vector<double> heard;
    QObject::connect(&followed, &PlaybackPosition::positionChanged, [&](double p) { heard.push_back(p); });
    engine.setPosition(3.5);
    EXPECT_DOUBLE_EQ(followed.position(), 3.5);
    // Comparing the whole list also shows that one change is announced exactly once.
    EXPECT_EQ(heard, std::vector<double>{3.5});
}

TEST_F(ToolsTest, AVideoTooLongForTheScrollBarStillScrolls) {
    // 2^50 ms is about 1.1e12 s, which at 80 points per second makes about 9e13 points, far above
    // the largest int of 2147483647. The scroll range has to stop at that limit instead of
    // overflowing.
    open(threeTracks(), std::int64_t{1} << 50);
    auto tools = make(80);
    EXPECT_EQ(tools->timeline().horizontalScrollBar()->maximum(), std::numeric_limits<int>::max());
}

TEST_F(ToolsTest, TimelineHeightFollowsTheTrackCount) {
    media::SubtitleDocument none;
    open(none);
    auto empty = make();
    // The scroll bar's height depends on the platform's style, so it is asked for and not written
    // as a number.
    const int bar = empty->timeline().horizontalScrollBar()->sizeHint().height();
    EXPECT_EQ(empty->timeline().height(), 38 + bar);
    media::SubtitleDocument five;
    for (int i = 1; i <= 5; ++i)
        five.tracks.push_back(makeTrack("T" + std::to_string(i)));
    open(five);
    auto many = make();
    EXPECT_EQ(many->timeline().height(), 140 + bar);
}

TEST_F(ToolsTest, Screenshots) {
    open(threeTracks());
    session->select("a2");
    // 2.6 s falls within a2, which runs from 2000 to 3500, so the playhead is pictured over the
    // selected block.
    player.setPosition(2.6);
    saveScreenshots(QStringLiteral("editor-tools"), [this]() -> std::unique_ptr<QWidget> {
        auto tools = std::make_unique<EditorTools>(session, player, recordSeeks(), 60, nullptr);
        tools->resize(720, 200);
        return tools;
    });
    // Both messages stay in the session, so each picture of the second set shows them together.
    session->setError(QStringLiteral("The subtitles could not be saved."));
    session->setNotice(QStringLiteral("Subtitles updated."));
    saveScreenshots(QStringLiteral("editor-tools-feedback"), [this]() -> std::unique_ptr<QWidget> {
        auto tools = std::make_unique<EditorTools>(session, player, recordSeeks(), 60, nullptr);
        tools->resize(720, 250);
        return tools;
    });
}

} // namespace
} // namespace kivo::editor
