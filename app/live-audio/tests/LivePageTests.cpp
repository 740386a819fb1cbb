/*
 * Checks the live page in both directions against a fake model. Tests change the model's flags,
 * texts or cue list and read the result from widgets found by object name, while clicks on the
 * page end up in the model's call log. Tests that measure rows, scrolling or pixels show the view
 * first and spin the event loop, so that layout and painting have caught up. The theme and the
 * clipboard are shared by the whole process, so tests that go dark switch back to light, and the
 * copy test clears the clipboard before each copy.
 */
#include "app/live-audio/KivoLiveView.h"
#include "app/live-audio/LiveCueList.h"
#include "app/live-audio/LiveCueModel.h"
#include "app/live-audio/LivePageModel.h"

#include "LiveViewTestSupport.h"
#include "TestSupport.h"

#include "app/jobs/VideoLanguageField.h"
#include "app/ui/KivoActionButton.h"
#include "app/ui/Theme.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QProgressBar>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace kivo::live_audio {
namespace {

// The page's model, with flags a test sets and a record of what the page asked for.
class FakePageModel final : public LivePageModel {
public:
    bool active() const override { return active_; }
    bool connecting() const override { return connecting_; }
    bool stopping() const override { return stopping_; }
    bool isFloatingPresented() const override { return floating_; }
    std::optional<QString> error() const override { return error_; }
    LiveCueList& cues() const override { return cueList; }
    QString source() const override { return source_; }
    QString target() const override { return target_; }
    void setSource(const QString& code) override { source_ = code; emit changed(); }
    void setTarget(const QString& code) override { target_ = code; emit changed(); }
    void start() override { calls << "start"; }
    // Logs the call and finishes at once without touching the flags, so a test moves the model to
    // its next state itself through set().
    QCoro::Task<void> stop() override {
        calls << "stop";
        co_return;
    }
    void toggleFloatingSubtitles() override { calls << "toggle"; }
    void exportSubtitles() override { calls << "export"; }

    // Stores all three flags before the one signal, so the view never refreshes on a half-changed
    // state.
    void set(bool active, bool connecting, bool stopping) {
        active_ = active;
        connecting_ = connecting;
        stopping_ = stopping;
        emit changed();
    }
    void setError(std::optional<QString> text) {
        error_ = std::move(text);
        emit changed();
    }

    // Mutable because cues() is const but hands out a reference that can be changed.
    mutable LiveCueList cueList;
    QStringList calls;

private:
    bool active_ = false, connecting_ = false, stopping_ = false, floating_ = false;
    std::optional<QString> error_;
    QString source_ = "auto", target_ = "de";
};

class LivePage : public ::testing::Test {
protected:
    LivePage() : view(model) { view.resize(900, 700); }

    // Uses EXPECT because ASSERT can't be used in a function that returns a value. A missing name
    // fails the test, but the null still goes back to the caller.
    template <typename T = QWidget>
    T* child(const char* name) {
        T* found = view.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    // Asks whether the widget would be visible once the view is, so it also works in tests that
    // never show the view.
    bool shown(const char* name) { return child(name)->isVisibleTo(&view); }
    // Cue 2 runs from 2000 to 2900 ms, and adding a known id again updates its row. Empty texts
    // are replaced by defaults, so a cue without a translation has to go through cueList.apply
    // directly.
    void addCue(int id, QString original = {}, QString translation = {}) {
        model.cueList.apply({std::to_string(id), id * 1000, id * 1000 + 900,
                             (original.isEmpty() ? QStringLiteral("Sentence %1 as it was spoken").arg(id) : original).toStdString(),
                             (translation.isEmpty() ? QStringLiteral("Satz %1, wie er übersetzt wurde").arg(id) : translation)
                                 .toStdString()});
    }

    // Members are built in this order and destroyed in reverse: the settings are in place before
    // the view exists, and the model outlives the view that refers to it.
    testing::PrivateSettings settings;
    FakePageModel model;
    KivoLiveView view;
};

// Each state is checked with and without cues, because cues alone decide between list and
// placeholder and whether export is possible. The session button depends only on the flags.
TEST_F(LivePage, StateTable) {
    struct Row {
        const char* state;
        bool active, connecting, stopping, cues;
        bool languages, spinner;
        const char* session;
        bool sessionEnabled, floating, exporting;
        // Null means the cue list is shown instead of the placeholder; `note` is then not looked
        // at.
        const char* empty;
        bool note;
    };
    const char* hint = "Play a video or live stream in another app, then start translation.";
    const Row rows[] = {
        {"idle", false, false, false, false, true, false, "Start", true, false, false, hint, true},
        {"idle with cues", false, false, false, true, true, false, "Start", true, true, true, nullptr, false},
        {"connecting", false, true, false, false, false, true, "Cancel", true, false, false, hint, true},
        {"connecting with cues", false, true, false, true, false, true, "Cancel", true, true, true, nullptr, false},
        {"active", true, false, false, false, false, false, "Stop translation", true, true, false, "Listening…", false},
        {"active with cues", true, false, false, true, false, false, "Stop translation", true, true, true, nullptr, false},
        {"stopping", false, false, true, false, true, false, "Start", false, false, false, hint, true},
        {"stopping with cues", false, false, true, true, true, false, "Start", false, true, true, nullptr, false},
    };
    for (const Row& row : rows) {
        // Every row starts from an empty list, and the flags are set last, so the view refreshes
        // with the row's cues already in place.
        model.cueList.clear();
        if (row.cues)
            addCue(1);
        model.set(row.active, row.connecting, row.stopping);
        SCOPED_TRACE(row.state);
        EXPECT_EQ(child("live.source")->isEnabled(), row.languages);
        EXPECT_EQ(child("live.target")->isEnabled(), row.languages);
        EXPECT_EQ(shown("live.spinner"), row.spinner);
        auto* session = child<QAbstractButton>("live.session");
        EXPECT_EQ(session->text(), row.session);
        EXPECT_EQ(session->isEnabled(), row.sessionEnabled);
        EXPECT_EQ(child("live.floating")->isEnabled(), row.floating);
        EXPECT_EQ(child("live.export")->isEnabled(), row.exporting);
        auto* content = child<QStackedWidget>("live.content");
        if (row.empty) {
            EXPECT_EQ(content->currentWidget(), child("live.placeholder"));
            EXPECT_EQ(child<QLabel>("live.placeholder.text")->text(), row.empty);
            EXPECT_EQ(shown("live.placeholder.note"), row.note);
        } else {
            EXPECT_EQ(content->currentWidget(), child("live.cues"));
        }
    }
}

// One button starts, cancels and stops depending on the state; cancelling and stopping both reach
// the model as stop().
TEST_F(LivePage, ButtonsCallTheModel) {
    child<QAbstractButton>("live.session")->click();
    model.set(false, true, false);
    child<QAbstractButton>("live.session")->click(); // Cancel
    async::testing::spinRounds();
    model.set(true, false, false);
    child<QAbstractButton>("live.session")->click(); // Stop translation
    async::testing::spinRounds();
    // Export is disabled while there are no cues, so without this one the click below would do
    // nothing.
    addCue(1);
    child<QAbstractButton>("live.floating")->click();
    child<QAbstractButton>("live.export")->click();
    async::testing::spinRounds();
    EXPECT_EQ(model.calls.join(','), "start,stop,stop,toggle,export");

    model.set(false, false, true);
    // click() on a disabled button has no effect, so the log keeps its five entries.
    child<QAbstractButton>("live.session")->click(); // disabled while stopping
    EXPECT_EQ(model.calls.size(), 5);
}

TEST_F(LivePage, ErrorLineShowsTheModelsTextVerbatim) {
    EXPECT_FALSE(shown("live.error"));
    model.setError(QStringLiteral("<b>Translation</b> is temporarily unavailable."));
    EXPECT_TRUE(shown("live.error"));
    EXPECT_EQ(child<QLabel>("live.error")->text(), "<b>Translation</b> is temporarily unavailable.");
    // text() returns the markup unchanged even when a label renders it as bold, so the format has
    // to be checked as well.
    EXPECT_EQ(child<QLabel>("live.error")->textFormat(), Qt::PlainText);
    model.setError(std::nullopt);
    EXPECT_FALSE(shown("live.error"));
}

TEST_F(LivePage, LanguageFieldsWriteTheModel) {
    EXPECT_EQ(child<jobs::VideoLanguageField>("live.source")->valueText(), "Detect automatically");
    // The model changes and the field has to follow. Looking for "Fr" leaves the rest of the
    // language's label open.
    model.setTarget("fr");
    EXPECT_NE(child<jobs::VideoLanguageField>("live.target")->valueText().indexOf("Fr"), -1)
        << child<jobs::VideoLanguageField>("live.target")->valueText().toStdString();
}

// A model reset would make the list view drop its selection, so changes have to arrive as row
// signals. Two new ids give two inserts, the repeated id 1 gives one data change, and clearing
// both rows gives a single removal.
TEST_F(LivePage, TheListFollowsRowsWithoutReset) {
    auto* list = child<QListView>("live.cues");
    QAbstractItemModelTester tester(list->model(), QAbstractItemModelTester::FailureReportingMode::Warning);
    QSignalSpy resets(list->model(), &QAbstractItemModel::modelReset);
    QSignalSpy inserted(list->model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(list->model(), &QAbstractItemModel::dataChanged);
    QSignalSpy removed(list->model(), &QAbstractItemModel::rowsRemoved);
    addCue(1);
    addCue(2);
    addCue(1, "Sentence one, longer now", "Satz eins, jetzt länger");
    model.cueList.clear();
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(inserted.count(), 2);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(list->model()->rowCount(), 0);
}

TEST_F(LivePage, ANewLastCueScrollsToTheBottomAndMoreTextDoesNot) {
    view.show();
    model.set(true, false, false);
    for (int id = 1; id <= 30; ++id)
        addCue(id);
    async::testing::spinRounds();
    auto* list = child<QListView>("live.cues");
    QScrollBar* bar = list->verticalScrollBar();
    // Without a scroll range, value and maximum would both be 0 and the checks below would pass
    // without any scrolling.
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());

    // Moves the reader to the top. Updating cue 30, the last row, and cue 3 adds no row, so the
    // position has to stay.
    bar->setValue(0);
    addCue(30, "Sentence thirty, and it keeps going", "Satz dreißig, der weitergeht");
    addCue(3, "An update above", "Eine Änderung weiter oben");
    async::testing::spinRounds();
    EXPECT_EQ(bar->value(), 0) << "updates of known sentences keep the reader's place";

    // A new id at the end scrolls down even though the reader had moved to the top.
    addCue(31);
    async::testing::spinRounds();
    EXPECT_EQ(bar->value(), bar->maximum());
    // Cue 31 is row 30. Its rectangle is relative to the viewport, so these bounds prove the whole
    // row is in sight.
    const QRect last = list->visualRect(list->model()->index(30, 0));
    EXPECT_LE(last.bottom(), list->viewport()->height());
    EXPECT_GT(last.top(), 0);
}

// A row reserves space for the translation, so it doesn't jump when a short one arrives later.
// Longer text may still make it taller.
TEST_F(LivePage, ACueWithoutTranslationKeepsItsSecondLine) {
    auto* list = child<QListView>("live.cues");
    view.show();
    addCue(1, "Hello", "Hallo");
    model.cueList.apply({"2", 0, 1, "Hello", ""});
    async::testing::spinRounds();
    EXPECT_EQ(list->visualRect(list->model()->index(0, 0)).height(),
              list->visualRect(list->model()->index(1, 0)).height());
    model.cueList.apply({"3", 0, 1, "Hello", "A translation long enough to need a second line in a list that is "
                                            "only as wide as a small window, so it wraps at least once or twice"});
    async::testing::spinRounds();
    EXPECT_GT(list->visualRect(list->model()->index(2, 0)).height(),
              list->visualRect(list->model()->index(0, 0)).height());
}

// The row count stays the same here, so the new height has to come from the data change alone,
// both when the text grows and when it shrinks again.
TEST_F(LivePage, ACueUpdatedInPlaceIsMeasuredAgain) {
    auto* list = child<QListView>("live.cues");
    view.show();
    addCue(1, "Hello", "Hallo");
    addCue(2, "Next", "Weiter");
    async::testing::spinRounds();
    const int oneLine = list->visualRect(list->model()->index(0, 0)).height();
    const int below = list->visualRect(list->model()->index(1, 0)).height();

    addCue(1, "Hello", "A translation long enough to need a second line in a list that is only as wide as a small "
                       "window, so it wraps at least once or twice");
    async::testing::spinRounds();
    EXPECT_GT(list->visualRect(list->model()->index(0, 0)).height(), oneLine);
    EXPECT_EQ(list->visualRect(list->model()->index(1, 0)).height(), below) << "an unchanged row keeps its height";

    addCue(1, "Hello", "Hallo");
    async::testing::spinRounds();
    EXPECT_EQ(list->visualRect(list->model()->index(0, 0)).height(), oneLine) << "and shrinks back with its text";
}

TEST_F(LivePage, CopyingTakesTheSelectedRowsInOrder) {
    view.show();
    addCue(1, "One", "Eins");
    addCue(2, "Two", "Zwei");
    model.cueList.apply({"3", 0, 1, "Three", ""});
    async::testing::spinRounds();
    auto* list = child<QListView>("live.cues");
    auto* selection = list->selectionModel();
    // Row 2 is selected before row 0, yet the copy must follow row order. Row 1 stays unselected
    // and must not appear.
    selection->select(list->model()->index(2, 0), QItemSelectionModel::Select);
    selection->select(list->model()->index(0, 0), QItemSelectionModel::Select);
    QApplication::clipboard()->clear();

    list->setFocus();
    QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
    // A blank line separates cues, and a cue without translation adds just its original, with no
    // empty line after it.
    EXPECT_EQ(QApplication::clipboard()->text(), "One\nEins\n\nThree");

    QApplication::clipboard()->clear();
    // The menu opens over row 0, which is already selected, so the selection of two rows has to
    // survive the click.
    const QPoint at = list->visualRect(list->model()->index(0, 0)).center();
    QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
    QApplication::sendEvent(list->viewport(), &menuEvent);
    // The menu is still open when sendEvent returns, so it can be found by name and its action
    // triggered directly.
    auto* menu = list->findChild<QMenu*>("live.menu");
    ASSERT_NE(menu, nullptr);
    auto* copy = menu->findChild<QAction*>("live.copy");
    ASSERT_NE(copy, nullptr);
    ASSERT_TRUE(copy->isEnabled());
    copy->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), "One\nEins\n\nThree");
    menu->close();
}

// The empty page's two lines are read, not glanced at: text contrast of at least 4.5 to 1 on the page, in
// both appearances.
TEST_F(LivePage, ThePlaceholderLinesAreReadableInBothSchemes) {
    // Relative luminance as WCAG defines it: each sRGB channel is made linear, then weighted.
    // White gives 1 and black 0.
    auto luminance = [](const QColor& c) {
        auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    // The lighter colour goes on top, so the order of arguments doesn't matter. White on black
    // gives 1.05 / 0.05 = 21, equal colours give 1.
    auto contrast = [&](const QColor& a, const QColor& b) {
        const double x = luminance(a), y = luminance(b);
        return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
    };
    view.show();
    for (auto scheme : {shell::ColorScheme::light, shell::ColorScheme::dark}) {
        SCOPED_TRACE(scheme == shell::ColorScheme::dark ? "dark" : "light");
        shell::Theme::instance().setScheme(scheme);
        async::testing::spinRounds();
        const QImage page = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
        for (const char* name : {"live.placeholder.text", "live.placeholder.note"}) {
            QWidget* line = child(name);
            ASSERT_TRUE(line && line->isVisibleTo(&view)) << name;
            // The grab covers the whole view, so the label's area is mapped into the view's
            // coordinates before pixels are read.
            const QRect area(line->mapTo(&view, QPoint(0, 0)), line->size());
            // The label's corner pixel serves as the background, which relies on no glyph reaching
            // it.
            const QColor background = page.pixelColor(area.topLeft());
            // Smoothed glyph edges blend into the background, so the strongest pixel stands for
            // the text colour. Starting at 1, the contrast of equal colours, makes invisible text
            // fail.
            double best = 1.0;
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right(); ++x)
                    best = std::max(best, contrast(page.pixelColor(x, y), background));
            EXPECT_GE(best, 4.5) << name;
        }
    }
    shell::Theme::instance().setScheme(shell::ColorScheme::light);
}

TEST_F(LivePage, Screenshots) {
    view.show();
    testing::saveScreenshot(view, "live-page-empty");
    model.set(true, false, false);
    const char* sentences[][2] = {
        {"Welcome back to the channel, today we are looking at the new features.",
         "Willkommen zurück auf dem Kanal, heute schauen wir uns die neuen Funktionen an."},
        {"First, the battery lasts about two hours longer than last year's model, which is quite a jump.",
         "Erstens hält der Akku etwa zwei Stunden länger als beim Vorjahresmodell, was ein ziemlicher Sprung ist."},
        {"Let's get started.", "Legen wir los."},
    };
    int id = 1;
    for (const auto& sentence : sentences)
        addCue(id++, sentence[0], sentence[1]);
    // The loop above used ids 1 to 3, so this becomes a fourth row. It bypasses addCue, which
    // would fill in a translation.
    model.cueList.apply({"4", 9000, 9500, "The camera also got better in low light.", ""}); // no translation yet
    // Error line and cues are shown together, so both appear in the light and the dark picture.
    model.setError(QStringLiteral("The request could not be completed. Please try again."));
    async::testing::spinRounds();
    testing::saveScreenshot(view, "live-page-cues");
    shell::Theme::instance().setScheme(shell::ColorScheme::dark);
    async::testing::spinRounds();
    testing::saveScreenshot(view, "live-page-cues-dark");
    shell::Theme::instance().setScheme(shell::ColorScheme::light);
    EXPECT_EQ(child<QListView>("live.cues")->model()->rowCount(), 4);
}

} // namespace
} // namespace kivo::live_audio
