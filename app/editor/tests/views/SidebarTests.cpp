/*
 * Runs the whole editor sidebar against a real session: the clip list, the clip editor below it,
 * the track rows and the tabs. Clicks, keys and menu actions go in through the widgets; the
 * results are read from the session's selection, its queued commands and the recorded seeks. In
 * the other direction, changes made on the session must show up in the list and the editor.
 * Widgets are found by object name, so those names are part of what the tests depend on.
 */
#include "ViewFixture.h"

#include "ClipList.h"
#include "app/editor/views/ClipEditor.h"
#include "app/editor/views/EditorSidebar.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <QAccessible>
#include <QPlainTextEdit>

namespace kivo::editor {
namespace {

using namespace testing;

// Builds the sidebar and offers shortcuts to its list and actions. A document must be open before
// make(), because the sidebar is built on the fixture's current session.
class SidebarTest : public ViewTest {
protected:
    std::unique_ptr<EditorSidebar> make() {
        auto sidebar = std::make_unique<EditorSidebar>(session, player, recordSeeks());
        sidebar->resize(360, 640);
        sidebar->setAttribute(Qt::WA_DontShowOnScreen);
        sidebar->show();
        // Lets posted events and layout work run, so that rows have their places before a test
        // clicks on them.
        async::testing::spinRounds(3);
        return sidebar;
    }
    // Reads ids from the model, so rows that are scrolled out of view are included.
    static std::vector<std::string> rows(EditorSidebar& sidebar) {
        auto* view = sidebar.findChild<QListView*>(QStringLiteral("editor.clips"));
        std::vector<std::string> ids;
        for (int row = 0; row < view->model()->rowCount(); ++row)
            ids.push_back(view->model()->index(row, 0).data(views::ClipListModel::IdRole).toString().toStdString());
        return ids;
    }
    static void clickRow(EditorSidebar& sidebar, int row) {
        auto* view = sidebar.findChild<QListView*>(QStringLiteral("editor.clips"));
        const QRect rect = view->visualRect(view->model()->index(row, 0));
        // An invalid or hidden row has an empty rectangle, and a click at its centre would land
        // somewhere else.
        ASSERT_FALSE(rect.isEmpty());
        // Item views take mouse input on their viewport, so the click goes there and not to the
        // view.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, rect.center());
    }
    // Fires the action directly, without opening the menu that holds it.
    static void trigger(EditorSidebar& sidebar, const QString& name) {
        auto* action = sidebar.findChild<QAction*>(name);
        ASSERT_NE(action, nullptr) << name.toStdString();
        action->trigger();
    }
};

// The hint belongs to a document without clips, not to a track without clips: T4 shows an empty
// list and no hint.
TEST_F(SidebarTest, TheListShowsTheSelectedTracksClipsOrTheHint) {
    auto document = threeTracks();
    document.tracks.push_back(makeTrack("T4"));
    open(document);
    auto sidebar = make();
    auto* hint = find<QLabel>(*sidebar, "editor.clips.hint");
    EXPECT_EQ(session->selectedTrackID(), "T1");
    EXPECT_EQ(rows(*sidebar), (std::vector<std::string>{"a1", "a2"}));
    EXPECT_FALSE(hint->isVisibleTo(sidebar.get()));

    // A selected track without clips: an empty list and no hint.
    session->selectTrack("T4", 0);
    EXPECT_TRUE(rows(*sidebar).empty());
    EXPECT_FALSE(hint->isVisibleTo(sidebar.get()));

    // An empty document shows the hint.
    media::SubtitleDocument empty;
    // Empty here means no clips; there is still a track to select.
    empty.tracks = {makeTrack("T1")};
    open(empty);
    auto emptySidebar = make();
    EXPECT_TRUE(rows(*emptySidebar).empty());
    EXPECT_TRUE(find<QLabel>(*emptySidebar, "editor.clips.hint")->isVisibleTo(emptySidebar.get()));
}

// Uses the list model without a sidebar. The first argument of refilter() limits the rows to a
// track, and none lets all clips through; the second names the clip to mark as selected.
TEST_F(SidebarTest, WithoutASelectedTrackEveryClipIsListedInDocumentOrder) {
    open(threeTracks());
    views::ClipListModel model(session);
    model.refilter(std::nullopt, std::nullopt);
    // The stored document keeps its clips in time order.
    EXPECT_EQ(model.ids(), (std::vector<std::string>{"a1", "b1", "a2", "c1"}));
    model.refilter(std::string("T2"), std::string("b1"));
    EXPECT_EQ(model.ids(), std::vector<std::string>{"b1"});
    EXPECT_TRUE(model.index(0, 0).data(views::ClipListModel::SelectedRole).toBool());
    // An en dash joins the two times, which are shown as minutes and seconds.
    EXPECT_EQ(model.index(0, 0).data(views::ClipListModel::TimesRole).toString(), QStringLiteral("0:01 \u2013 0:02"));
}

TEST_F(SidebarTest, AQueuedTextShowsInItsRow) {
    open(threeTracks());
    auto sidebar = make();
    auto* view = find<QListView>(*sidebar, "editor.clips");
    // Attached after the sidebar is built, so filling the list for the first time is not counted.
    // A reset would also make the view lose its current row, which is why a changed text may only
    // send dataChanged.
    QSignalSpy redrawn(view->model(), &QAbstractItemModel::dataChanged);
    QSignalSpy reset(view->model(), &QAbstractItemModel::modelReset);
    session->setTextDraft(makeClip("a2", "T1", 2000, 3500, "Queued words"));
    ASSERT_TRUE(session->commitTextDraft());
    EXPECT_EQ(view->model()->index(1, 0).data(Qt::DisplayRole).toString(), "Queued words");
    EXPECT_EQ(redrawn.size(), 1) << "the rows are told to redraw";
    EXPECT_EQ(reset.size(), 0) << "and are not rebuilt";
}

TEST_F(SidebarTest, ClickingARowSelectsThenSeeksEvenWhenTheSelectionIsRefused) {
    open(threeTracks());
    auto sidebar = make();
    clickRow(*sidebar, 1);
    EXPECT_EQ(session->selectedID(), "a2");
    EXPECT_EQ(seeks, std::vector<double>{2.0});

    // This draft belongs to a clip the document does not have, so it cannot be committed, and the
    // session refuses to leave a2. The click on row 0 must still move the video to 0.0.
    session->setTextDraft(makeClip("gone", "T1", 0, 100, "typed"));
    clickRow(*sidebar, 0);
    EXPECT_EQ(session->selectedID(), "a2");
    EXPECT_EQ(seeks, (std::vector<double>{2.0, 0.0}));
}

// Rebuilding the editor during an edit of the same clip would throw away its cursor and focus. The
// same pointer must therefore remain after a commit, and a new editor may appear only when the
// selection moves to another clip.
TEST_F(SidebarTest, TheClipEditorIsRebuiltOnlyForAnotherClip) {
    open(threeTracks());
    auto sidebar = make();
    ClipEditor* first = sidebar->clipEditor();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->clipID(), "a1");
    // A QPointer turns null when its object is destroyed, so it can be tested after the raw
    // pointer has become invalid.
    QPointer<ClipEditor> watch(first);
    session->setTextDraft(makeClip("a1", "T1", 0, 1500, "Edited"));
    ASSERT_TRUE(session->commitTextDraft());
    async::testing::spinRounds(3);
    EXPECT_EQ(sidebar->clipEditor(), first);
    session->select("a2");
    ASSERT_NE(sidebar->clipEditor(), nullptr);
    EXPECT_EQ(sidebar->clipEditor()->clipID(), "a2");
    // The old editor is removed through a deferred delete, which Qt holds back until such events
    // are processed. Sending them here makes the deletion happen before the check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(watch.isNull());
}

TEST_F(SidebarTest, TrackButtonsSendTheOppositeOfWhatTheyShow) {
    auto document = threeTracks();
    // T2 starts hidden and T1 visible, so the same kind of button has to send false for one and
    // true for the other.
    document.tracks[1] = makeTrack("T2", true, false);
    open(document);
    auto sidebar = make();
    // Each button is looked up just before its click, because track rows are rebuilt when their
    // slice changes and an earlier pointer could be stale.
    QTest::mouseClick(find<QToolButton>(*sidebar, "editor.track.T2.visibility"), Qt::LeftButton);
    QTest::mouseClick(find<QToolButton>(*sidebar, "editor.track.T1.visibility"), Qt::LeftButton);
    QTest::mouseClick(find<QToolButton>(*sidebar, "editor.track.T1.lock"), Qt::LeftButton);
    ASSERT_EQ(session->pending().size(), 3u);
    EXPECT_EQ(queued(0)[0], (nlohmann::json{{"kind", "setTrackHidden"}, {"id", "T2"}, {"hidden", false}}));
    EXPECT_EQ(queued(1)[0], (nlohmann::json{{"kind", "setTrackHidden"}, {"id", "T1"}, {"hidden", true}}));
    EXPECT_EQ(queued(2)[0], (nlohmann::json{{"kind", "setTrackLocked"}, {"id", "T1"}, {"locked", true}}));
}

TEST_F(SidebarTest, MenuItemsAndTrackControlsPassTheirArguments) {
    struct Case {
        const char* action;
        nlohmann::json first; // the command's first edit, without members made of new ids
    };
    // Moving a track sends the complete new order and not a direction: T2 moved up from T1, T2, T3
    // gives T2, T1, T3.
    const std::vector<Case> cases = {
        {"editor.track.T2.moveUp", {{"kind", "reorderTracks"}, {"order", {"T2", "T1", "T3"}}}},
        {"editor.track.T2.moveDown", {{"kind", "reorderTracks"}, {"order", {"T1", "T3", "T2"}}}},
        {"editor.track.T3.delete", {{"kind", "deleteTrack"}, {"id", "T3"}}},
        {"editor.track.T2.duplicate", {{"kind", "duplicateTrack"}, {"id", "T2"}}},
    };
    for (const auto& c : cases) {
        // A new document for each case restores the order T1, T2, T3 and empties the queue, so the
        // first command is the one the action made.
        open(threeTracks());
        auto sidebar = make();
        trigger(*sidebar, c.action);
        ASSERT_EQ(session->pending().size(), 1u) << c.action;
        auto edit = queued(0)[0];
        // Only the listed members are compared, as a duplicate also carries ids created during the
        // run.
        for (const auto& [key, value] : c.first.items())
            EXPECT_EQ(edit[key], value) << c.action << " " << key;
    }

    open(threeTracks());
    auto sidebar = make();
    QTest::mouseClick(find<QPushButton>(*sidebar, "editor.tracks.add"), Qt::LeftButton);
    auto* link = find<QCheckBox>(*sidebar, "editor.tracks.link");
    EXPECT_TRUE(link->isChecked());
    // The box starts checked, so the click turns linking off and the command has to carry false.
    QTest::mouseClick(link, Qt::LeftButton);
    EXPECT_EQ(queuedKinds(), (std::vector<std::string>{"addTrack", "setLinkTiming"}));
    EXPECT_EQ(queued(1)[0]["enabled"], false);
}

TEST_F(SidebarTest, TheNameButtonSelectsTheTrackAtThePlayhead) {
    auto document = threeTracks();
    document.tracks[2].name = "<b>R&D</b>";
    open(document);
    auto sidebar = make();
    auto* name = find<QToolButton>(*sidebar, "editor.track.T3.name");
    EXPECT_EQ(name->text(), "<b>R&&D</b>"); // shown as "<b>R&D</b>": no markup, no mnemonic
    // The playhead decides which clip is chosen with the track: at 4.5 s a click on T3's name
    // selects c1.
    player.setPosition(4.5);
    QTest::mouseClick(name, Qt::LeftButton);
    EXPECT_EQ(session->selectedTrackID(), "T3");
    EXPECT_EQ(session->selectedID(), "c1");
    // The rows were rebuilt from the slice; the new row shows the selection.
    EXPECT_NE(sidebar->findChild<QWidget*>(QStringLiteral("editor.track.T3")), nullptr);
}

TEST_F(SidebarTest, TabsSwitchPages) {
    open(threeTracks());
    auto sidebar = make();
    auto* pages = find<QStackedWidget>(*sidebar, "editor.sidebar.pages");
    EXPECT_EQ(pages->currentWidget()->objectName(), "editor.subtitles");
    QTest::mouseClick(find<QPushButton>(*sidebar, "editor.tab.tracks"), Qt::LeftButton);
    EXPECT_EQ(pages->currentWidget()->objectName(), "editor.tracks");
    QTest::mouseClick(find<QPushButton>(*sidebar, "editor.tab.style"), Qt::LeftButton);
    EXPECT_EQ(pages->currentWidget()->objectName(), "editor.style");
    // Tabs are numbered subtitles, style, tracks. The screenshot names below rely on the same
    // order.
    EXPECT_EQ(sidebar->tab(), 1);
}

// Saves pictures and makes no checks of its own. T2 is hidden and T3 locked so that the tracks
// page shows both states.
TEST_F(SidebarTest, Screenshots) {
    auto document = threeTracks();
    document.tracks[1] = makeTrack("T2", true, false);
    document.tracks[2] = makeTrack("T3", false, true);
    open(document);
    session->select("a2");
    const QString names[] = {QStringLiteral("editor-sidebar-subtitles"), QStringLiteral("editor-sidebar-style"),
                             QStringLiteral("editor-sidebar-tracks")};
    for (int tab = 0; tab < 3; ++tab) {
        // Takes a factory, and each call builds a new sidebar. It captures the loop variable by
        // reference, so it must be used before the next round.
        saveScreenshots(names[tab], [&]() -> std::unique_ptr<QWidget> {
            auto sidebar = std::make_unique<EditorSidebar>(session, player, recordSeeks());
            sidebar->setTab(tab);
            sidebar->resize(360, 560);
            return sidebar;
        });
    }
}

TEST_F(SidebarTest, ReturnEnterAndSpaceOpenTheCurrentClipAndPutTheKeyboardInItsText) {
    // Return and the keypad's Enter are different keys in Qt, so both have to be handled.
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
        SCOPED_TRACE(key);
        open(threeTracks());
        // The record of seeks belongs to the fixture and outlives the session opened in each
        // round.
        seeks.clear();
        auto sidebar = make();
        auto* view = find<QListView>(*sidebar, "editor.clips");
        // Moves the current row without opening it. The seek to 2.0 and the selection are then the
        // work of the key press.
        view->setCurrentIndex(view->model()->index(1, 0));
        QTest::keyClick(view, key);
        async::testing::spinRounds(3);
        const auto selected = session->selectedClip();
        ASSERT_TRUE(selected);
        EXPECT_EQ(selected->id, "a2");
        EXPECT_EQ(seeks, std::vector<double>{2.0});
        ASSERT_NE(sidebar->clipEditor(), nullptr);
        // Asks the sidebar for its own focus child, which is known even when its window is not the
        // active one. Asking the text field whether it has focus would depend on that.
        EXPECT_EQ(sidebar->focusWidget(), find<QPlainTextEdit>(*sidebar, "editor.clip.text"));
    }
}

// Guards what a screen reader and a keyboard user get: a row reads as its times followed by its
// text, and the controls have names.
TEST_F(SidebarTest, AClipRowReadsItsTimesAndItsTextAndTheTextLetsTabMoveOn) {
    open(threeTracks());
    auto sidebar = make();
    auto* view = find<QListView>(*sidebar, "editor.clips");
    EXPECT_EQ(view->model()->index(1, 0).data(Qt::AccessibleTextRole).toString(), QStringLiteral("0:02 \u2013 0:03, General"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(view)->text(QAccessible::Name), "Subtitles");
    clickRow(*sidebar, 0);
    async::testing::spinRounds(3);
    auto* text = find<QPlainTextEdit>(*sidebar, "editor.clip.text");
    // By default a plain text edit takes Tab as a character, which would trap the keyboard inside
    // the field.
    EXPECT_TRUE(text->tabChangesFocus());
    EXPECT_EQ(QAccessible::queryAccessibleInterface(text)->text(QAccessible::Name), "Text");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(find<QToolButton>(*sidebar, "editor.clip.delete"))->text(QAccessible::Name),
              "Delete");
    // The tabs read as tabs, the shown one selected.
    for (const char* name : {"editor.tab.subtitles", "editor.tab.style"}) {
        QAccessibleInterface* tab = QAccessible::queryAccessibleInterface(find<QPushButton>(*sidebar, name));
        // The tabs are push buttons, which Qt would report as buttons, so the role must be set on
        // purpose.
        EXPECT_EQ(tab->role(), QAccessible::PageTab) << name;
        EXPECT_EQ(bool(tab->state().selected), std::string(name) == "editor.tab.subtitles") << name;
    }
}

} // namespace
} // namespace kivo::editor
