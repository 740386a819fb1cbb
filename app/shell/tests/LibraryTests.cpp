/*
 * Checks the library as the user meets it: the list model's updates and spoken texts, search, the
 * home and videos pages, import, deletion and thumbnails. Tests of the model alone feed it rows
 * directly. The others build a window over fake services, put rows into the fake catalog, let the
 * event loop turn and then read widgets found by object name. That turn matters, because the pages
 * follow the catalog and the model through the loop. Where an operation has to be seen half done,
 * a fake clock holds it until the test advances it. The theme is shared by the whole process, so
 * the test that switches it sets it back to light.
 */
#include "WidgetFixture.h"

#include "app/shell/LibraryListModel.h"
#include "app/shell/LibraryView.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

using namespace kivo::shell;
using namespace kivo::shell::testing;
using kivo::async::testing::spinRounds;
using kivo::async::testing::spinUntil;

namespace {

// Row n stands at index n, is named "Video n" and has its file at /videos/n.mp4; the tests below
// rely on these numbers.
std::vector<LibraryRow> rowsNumbered(int count) {
    std::vector<LibraryRow> rows;
    for (int i = 0; i < count; ++i)
        rows.push_back(videoRow(i));
    return rows;
}

std::vector<QString> names(const LibraryListModel& model) {
    std::vector<QString> shown;
    for (const auto& row : model.rows())
        shown.push_back(row.name);
    return shown;
}

} // namespace

TEST(LibraryListModelDiff, AppliesInsertsRemovalsMovesAndChangesWithoutAReset) {
    LibraryListModel model;
    // A reset would make an attached view drop its selection and current row, so this spy is read
    // again after each larger change.
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy inserts(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removals(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy moves(&model, &QAbstractItemModel::rowsMoved);
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);

    auto rows = rowsNumbered(4); // 0 1 2 3
    model.setRows(rows);
    // Counts signals, not rows: the four rows arrive as four separate inserts.
    EXPECT_EQ(inserts.count(), 4);

    // Unchanged: nothing at all.
    model.setRows(rows);
    EXPECT_EQ(inserts.count() + removals.count() + moves.count() + changes.count(), 4);

    // 3 moves to the top, 1 is renamed, 2 is gone, a new row comes last.
    auto next = std::vector<LibraryRow>{rows[3], rows[0], rows[1], videoRow(9)};
    next[2].name = QStringLiteral("Renamed");
    // From 0 1 2 3 to 3 0 1 9: row 2 is removed, 3 moves up in a single move with 0 and 1 left
    // where they are, and 9 is the fifth insert. The renamed row keeps its id, so it counts as a
    // change and not as a removal with an insert.
    model.setRows(next);
    EXPECT_EQ(removals.count(), 1);
    EXPECT_EQ(moves.count(), 1);
    EXPECT_EQ(inserts.count(), 5);
    EXPECT_EQ(changes.count(), 1);
    // The first argument of dataChanged is the top-left index; row 2 is where the renamed row
    // stands in the new order.
    EXPECT_EQ(changes.last().at(0).value<QModelIndex>().row(), 2);
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(names(model), (std::vector<QString>{"Video 3", "Video 0", "Renamed", "Video 9"}));

    // A reversal and an emptying still never reset.
    std::reverse(next.begin(), next.end());
    model.setRows(next);
    EXPECT_EQ(names(model), (std::vector<QString>{"Video 9", "Renamed", "Video 0", "Video 3"}));
    model.setRows({});
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(resets.count(), 0);
}

TEST(LibrarySearch, KeysIgnoreCaseAndAccents) {
    const std::vector<std::pair<const char*, const char*>> same = {
        {"Café", "cafe"}, {"CAFÉ", "café"}, {"Ångström", "angstrom"}, {"naïve", "NAIVE"}, {"ÉCOLE", "école"}};
    for (const auto& [a, b] : same)
        EXPECT_EQ(searchKey(QString::fromUtf8(a)), searchKey(QString::fromUtf8(b))) << a;
    // Guards against a key that folds too much: one differing letter must still tell two names
    // apart.
    EXPECT_NE(searchKey("cafe"), searchKey("caff"));
}

TEST(LibraryHome, ShowsEightOfNineAndTheTasksOfAllRecords) {
    WindowFixture f;
    auto rows = rowsNumbered(10);
    rows[9].hasPendingSubtitleTask = true; // the tenth newest is not among the recent eight
    f.catalog().setRows(rows);
    spinRounds();
    auto* list = f.find<QListView>("library.list");
    ASSERT_NE(list, nullptr);
    // Ten records are in the catalog; the home list stops at eight, while the tasks below are
    // gathered from the whole catalog.
    EXPECT_EQ(list->model()->rowCount(), 8);
    auto* tasks = f.find("library.tasks");
    ASSERT_TRUE(tasks->isVisible());
    EXPECT_NE(f.find(QStringLiteral("library.task.") + QString::fromStdString(rows[9].id.toString())), nullptr);

    // With eight records all eight show; without pending tasks there is no Tasks heading at all.
    rows.resize(8);
    f.catalog().setRows(rows);
    spinRounds();
    EXPECT_EQ(list->model()->rowCount(), 8);
    EXPECT_FALSE(tasks->isVisible());

    // "See all" leads to the videos page, which shows everything.
    f.catalog().setRows(rowsNumbered(12));
    QTest::mouseClick(f.find<QPushButton>("library.seeAll"), Qt::LeftButton);
    spinRounds();
    auto* videos = f.find<LibraryView>("library.videos");
    ASSERT_NE(videos, nullptr);
    // The home page's list has the same object name, so this one is looked up beneath the videos
    // page.
    EXPECT_EQ(videos->findChild<QListView*>("library.list")->model()->rowCount(), 12);
}

// The window with the library takes the appearance in force: switched while shown, the home and videos pages
// (rows, tasks, sidebar) look as they do in a window made fresh in that appearance.
TEST(LibraryAppearance, ASwitchWhileShownLooksLikeTheWindowMadeFreshInThatScheme) {
    // The four rows cover the plain state and the three subtitle states, since each may draw in
    // colours of its own.
    auto rows = rowsNumbered(4);
    rows[1].hasPendingSubtitleTask = true;
    rows[2].hasCompleteSubtitles = true;
    rows[3].subtitlesFailed = true;
    // Lets the page settle before it is grabbed, and brings both pictures to one format, because
    // QImage's comparison looks at the format as well as the pixels.
    auto picture = [](WindowFixture& f, const char* page) {
        f.model->setSelection(QString::fromLatin1(page));
        f.settle();
        return f.window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    };
    for (const char* page : {"home", "videos"}) {
        for (auto [from, to] : {std::pair{ColorScheme::light, ColorScheme::dark}, std::pair{ColorScheme::dark, ColorScheme::light}}) {
            SCOPED_TRACE(std::string(page) + (to == ColorScheme::dark ? ", to dark" : ", to light"));
            QImage fresh;
            {
                // This window is gone before the next one is made, so the two do not share the
                // process-wide theme at the same time.
                WindowFixture f(QStringLiteral("alice"), true, to);
                f.catalog().setRows(rows);
                fresh = picture(f, page);
            }
            WindowFixture f(QStringLiteral("alice"), true, from);
            f.catalog().setRows(rows);
            (void)picture(f, page);
            // The page has already been drawn once in the old scheme, so a colour or picture kept
            // from that drawing would show up as a difference below.
            Theme::instance().setScheme(to);
            EXPECT_EQ(picture(f, page), fresh);
        }
    }
    Theme::instance().setScheme(ColorScheme::light);
}

TEST(LibraryHome, EntryCardsImportWithTheirPurposeOrShowTheLivePage) {
    WindowFixture f;
    std::vector<KivoImportPurpose> purposes;
    // Stands in for the file dialog. One entry is added per call, so the size below tells how
    // often the chooser was opened.
    f.model->setFileChooser([&](auto) { purposes.push_back(KivoImportPurpose::video); });
    QTest::mouseClick(f.find<QWidget>("library.entry.video"), Qt::LeftButton);
    EXPECT_EQ(purposes.size(), 1u);
    // The live card changes the selection to its page instead of opening the chooser.
    QTest::mouseClick(f.find<QWidget>("library.entry.live"), Qt::LeftButton);
    spinRounds();
    EXPECT_EQ(f.model->selection(), "live");
    EXPECT_NE(f.find("page.live"), nullptr);
}

// Bands of rows holding the title's ink, between the card's icon and its bottom padding.
int titleLineCount(QWidget& card) {
    const QImage image = card.grab().toImage();
    const QColor text = Theme::colors().textPrimary;
    int bands = 0;
    bool inBand = false;
    // Starts at 40, below the top padding of 16 and the icon's 24, and stops 16 short of the
    // bottom, so that the icon is not counted as a line.
    for (int y = 16 + 24; y < image.height() - 16; ++y) {
        bool ink = false;
        // Leaves out the last 36 columns, where the chevron sits, and stops at the first inked
        // pixel, as one is enough for the row.
        for (int x = 16; x < image.width() - 36 && !ink; ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // Sums the three channel differences, so smoothed glyph edges count too: 19 off in
            // each channel gives 57 and is ink, 20 in each gives 60 and is not.
            ink = std::abs(pixel.red() - text.red()) + std::abs(pixel.green() - text.green()) +
                      std::abs(pixel.blue() - text.blue()) < 60;
        }
        // A band is counted where ink begins after a blank row: rows of ink, ink, blank, ink make
        // two bands.
        if (ink && !inBand)
            ++bands;
        inBand = ink;
    }
    return bands;
}

// At the window's least width an entry card is narrower than its longest title: the title wraps onto a
// second line instead of running under the chevron; a wide card keeps it on one line.
TEST(LibraryHome, AnEntryTitleTooLongForItsCardWrapsAboveTheChevron) {
    WindowFixture f;
    auto* card = f.find<QWidget>("library.entry.live");
    ASSERT_NE(card, nullptr);
    for (const auto& [width, lines] : {std::pair{190, 2}, std::pair{400, 1}}) {
        // Sets the card's width directly, whatever the page's layout gave it, and keeps the
        // height, so the wrapped title has to fit in the same card.
        card->resize(width, card->height());
        EXPECT_EQ(titleLineCount(*card), lines) << width;
    }
}

TEST(LibraryVideos, SearchFindsAccentsAndBothEmptyTextsShow) {
    WindowFixture f;
    f.model->setSelection(QStringLiteral("videos"));
    spinRounds();
    auto* empty = f.find<QLabel>("library.emptyText");
    ASSERT_NE(empty, nullptr);
    // With no records and no search yet, the empty state invites the first video; the same label
    // says something else once a search finds nothing.
    EXPECT_TRUE(f.find("library.empty")->isVisible());
    EXPECT_EQ(empty->text(), "Your videos will appear here");

    f.catalog().setRows({videoRow(0, QString::fromUtf8("Café opening")), videoRow(1, QStringLiteral("Harbour"))});
    spinRounds();
    auto* search = f.find<QLineEdit>("library.search");
    auto* list = f.find<QListView>("library.list");
    EXPECT_EQ(search->placeholderText(), "Search videos");
    EXPECT_EQ(list->model()->rowCount(), 2);
    EXPECT_FALSE(f.find("library.empty")->isVisible());

    search->setText(QStringLiteral("cafe"));
    spinRounds();
    // Stops here if the count is wrong, because the next line reads row 0. That row shows its name
    // with the accent: only the comparison is folded, not the text.
    ASSERT_EQ(list->model()->rowCount(), 1);
    EXPECT_EQ(list->model()->index(0, 0).data().toString(), QString::fromUtf8("Café opening"));

    search->setText(QStringLiteral("nothing like this"));
    spinRounds();
    EXPECT_EQ(list->model()->rowCount(), 0);
    EXPECT_TRUE(f.find("library.empty")->isVisible());
    EXPECT_EQ(empty->text(), "No videos found");
}

TEST(LibraryImport, TheHeaderButtonAndTheImportingCardFollowTheImport) {
    WindowFixture f;
    kivo::async::FakeClock gate;
    // The fake library waits on this clock, so the import stays under way until the clock is
    // advanced and its busy state can be looked at.
    f.factory.library->gate = &gate;
    auto* button = f.find<QWidget>("library.import");
    EXPECT_TRUE(button->isEnabled());
    EXPECT_FALSE(f.find("library.importing")->isVisible());
    (void)f.model->importFile(QStringLiteral("/videos/new.mp4"), KivoImportPurpose::video);
    spinRounds();
    EXPECT_FALSE(button->isEnabled());
    EXPECT_TRUE(f.find("library.importing")->isVisible());
    // Only the header button is disabled during an import; the entry card stays enabled.
    EXPECT_TRUE(f.find("library.entry.video")->isEnabled());
    gate.advance(std::chrono::seconds(1));
    ASSERT_TRUE(spinUntil([&] { return !f.model->importing(); }));
    // A finished import opens its video without a further click.
    EXPECT_TRUE(f.model->opened().has_value());
}

namespace {

// Opens the row menu of the first row and chooses Delete.
QMessageBox* askToDeleteFirstRow(WindowFixture& f) {
    auto* list = f.find<QListView>("library.list");
    const QPoint position = list->visualRect(list->model()->index(0, 0)).center();
    // Sent directly instead of through a right click. Both visualRect and this signal use the
    // viewport's coordinates, so the point needs no mapping. The menu is looked for straight
    // after, with no turn of the loop in between.
    emit list->customContextMenuRequested(position);
    auto* menu = f.window->findChild<QMenu*>("library.rowMenu");
    // Null here, or from the last line when no box appeared; callers assert on the result before
    // using it.
    if (!menu)
        return nullptr;
    QStringList items;
    for (QAction* action : menu->actions()) {
        if (!action->isSeparator())
            items << action->text();
    }
    EXPECT_EQ(items, (QStringList{"Open", "Show in File Manager", "Delete"}));
    // Chosen by object name, so the label's wording is checked above but does not steer the click.
    for (QAction* action : menu->actions()) {
        if (action->objectName() == "library.rowMenu.delete")
            action->trigger();
    }
    menu->close();
    spinRounds();
    return f.window->findChild<QMessageBox*>("library.deleteConfirm");
}

} // namespace

TEST(LibraryDelete, CancelChangesNothingAndDeleteRemovesTheRow) {
    WindowFixture f;
    const auto rows = rowsNumbered(3);
    f.catalog().setRows(rows);
    f.model->setSelection(QStringLiteral("videos"));
    spinRounds();
    // Forgets what the setup logged, so the comparisons below see just what the two delete
    // attempts cause.
    f.factory.log.entries.clear();

    QMessageBox* confirm = askToDeleteFirstRow(f);
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->text(), "Delete this video and its subtitles?");
    auto* remove = confirm->findChild<QPushButton*>("library.deleteConfirm.delete");
    ASSERT_NE(remove, nullptr);
    EXPECT_EQ(confirm->buttonRole(remove), QMessageBox::DestructiveRole);
    confirm->findChild<QPushButton*>("library.deleteConfirm.cancel")->click();
    spinRounds();
    // Cancelling must not even refresh the record, as a refresh would leave an entry here.
    EXPECT_TRUE(f.factory.log.entries.empty());
    EXPECT_EQ(f.catalog().rows().size(), 3u);

    confirm = askToDeleteFirstRow(f);
    ASSERT_NE(confirm, nullptr);
    confirm->findChild<QPushButton*>("library.deleteConfirm.delete")->click();
    ASSERT_TRUE(spinUntil([&] { return f.catalog().rows().size() == 2; }));
    // The record is refreshed before it is deleted, in that order and for the same id. The next
    // test shows why the order counts: a failed refresh keeps the deletion from happening.
    EXPECT_EQ(f.factory.log.entries,
              (std::vector<std::string>{"library.refresh(" + rows[0].id.toString() + ")",
                                        "library.delete(" + rows[0].id.toString() + ")"}));
    EXPECT_EQ(f.find<QListView>("library.list")->model()->rowCount(), 2);
}

TEST(LibraryDelete, ARefreshFailureReachesTheAlertAndDeletesNothing) {
    WindowFixture f;
    f.catalog().setRows(rowsNumbered(1));
    f.factory.library->refreshFailure = QStringLiteral("The project could not be read.");
    spinRounds();
    // The selection is left alone here, so the row menu is opened on the home page's list rather
    // than on the videos page.
    QMessageBox* confirm = askToDeleteFirstRow(f);
    ASSERT_NE(confirm, nullptr);
    confirm->findChild<QPushButton*>("library.deleteConfirm.delete")->click();
    ASSERT_TRUE(spinUntil([&] { return f.model->error().has_value(); }));
    EXPECT_EQ(f.model->error(), "The project could not be read.");
    EXPECT_EQ(f.catalog().rows().size(), 1u);
    EXPECT_TRUE(f.window->root()->alert()->isVisible());
}

TEST(LibraryThumbnails, OnlyVisibleRowsAreRequestedAndRowsThatLeaveAreCancelled) {
    WindowFixture f;
    kivo::async::FakeClock gate; // holds every thumbnail request until released
    f.catalog().gate = &gate;
    f.catalog().setRows(rowsNumbered(30));
    f.model->setSelection(QStringLiteral("videos"));
    // Several turns of the loop, as the rows have to be laid out and painted before their
    // thumbnails are requested.
    spinRounds(20);
    auto& requested = f.catalog().requested;
    auto wasRequested = [&](int n) {
        return std::find(requested.begin(), requested.end(), QStringLiteral("/videos/%1.mp4").arg(n)) != requested.end();
    };
    ASSERT_FALSE(requested.empty());
    EXPECT_TRUE(wasRequested(0));
    EXPECT_FALSE(wasRequested(29));
    const auto firstScreen = requested.size();
    EXPECT_LT(firstScreen, 10u) << "a 760-point window shows only a few rows";

    auto* scroll = f.find<QScrollArea>("library.scroll");
    ASSERT_GT(scroll->verticalScrollBar()->maximum(), 0);
    // Jumps to the end in one step, so the middle rows are not shown on the way: row 29 is
    // requested, row 15 is not.
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    spinRounds(20);
    EXPECT_TRUE(wasRequested(29));
    EXPECT_FALSE(wasRequested(15));
    // Row 0 was requested, but the gate still holds its answer; having scrolled out of view, it is
    // cancelled instead of being left to load.
    auto& cancelled = f.catalog().cancelled;
    EXPECT_NE(std::find(cancelled.begin(), cancelled.end(), QStringLiteral("/videos/0.mp4")), cancelled.end());

    // Released requests of visible rows land and are not asked for again.
    gate.advance(std::chrono::seconds(1));
    spinRounds(20);
    const auto afterLoad = requested.size();
    // Paints the visible rows again at once; had their thumbnails not been kept, this would
    // request them anew and raise the count.
    f.find<QListView>("library.list")->viewport()->repaint();
    spinRounds(5);
    EXPECT_EQ(requested.size(), afterLoad);
}

TEST(LibraryListModelSpoken, ARowReadsItsTitleLengthAndSubtitlesStateAndShowsItsTitleAlone) {
    struct Case {
        bool pending;
        bool failed;
        bool complete;
        const char* spoken;
    };
    // In the second case a task is pending while complete subtitles exist: the running task is the
    // one spoken.
    for (const Case& c : {Case{false, false, false, "Harbour walk, 1:12"},
                          Case{true, false, true, "Harbour walk, 1:12, Creating subtitles"},
                          Case{false, true, false, "Harbour walk, 1:12, Could not save subtitles"},
                          Case{false, false, true, "Harbour walk, 1:12, Subtitles ready"}}) {
        LibraryRow row;
        row.id = base::Uuid::random();
        row.name = QStringLiteral("Harbour walk");
        // 72.4 seconds, read out as 1:12 with the fraction left off.
        row.durationMs = 72'400;
        row.hasPendingSubtitleTask = c.pending;
        row.subtitlesFailed = c.failed;
        row.hasCompleteSubtitles = c.complete;
        LibraryListModel model;
        model.setRows({row});
        // Length and subtitle state go to the accessible text alone; the display role stays the
        // bare title, so a view that draws it does not show them twice.
        EXPECT_EQ(model.index(0).data(Qt::AccessibleTextRole).toString(), QString::fromUtf8(c.spoken));
        EXPECT_EQ(model.index(0).data(Qt::DisplayRole).toString(), "Harbour walk");
    }
}
