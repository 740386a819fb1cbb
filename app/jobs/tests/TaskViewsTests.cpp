/*
 * Checks the task card, the progress bar, and the language field with its sheet by driving real
 * widgets and reading back what they show. The card tests feed a built job record through
 * SubtitleTaskStatus and compare the visible controls and callback counts. The bar tests set
 * animation times by hand and measure the tinted columns of a rendered image, so they don't wait
 * on the clock. The language tests hand the widgets a pair of read and write functions over a
 * local value and count the writes. The fixture resets the shared theme and motion settings around
 * each test.
 */
#include "app/jobs/MotionSettings.h"
#include "app/jobs/SubtitleTaskProgressView.h"
#include "app/jobs/TaskProgressBar.h"
#include "app/jobs/VideoLanguageField.h"
#include "app/ui/Theme.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVariantAnimation>
#include <QAccessible>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using kivo::api::SubtitleJob;
using kivo::library::LocalProject;
using namespace kivo::jobs;

// Renders the widget to a PNG in the directory named by the build macro, creating that directory
// first because QPixmap::save does not. Neither result is checked, so a picture that can't be
// written doesn't fail the test.
void saveScreenshot(QWidget& widget, const QString& name) {
    QDir().mkpath(QStringLiteral(KIVO_SCREENSHOT_DIR));
    widget.grab().save(QStringLiteral(KIVO_SCREENSHOT_DIR "/%1.png").arg(name));
}

// Theme and MotionSettings are singletons that outlive a test. The light scheme gives the colour
// matching and screenshots a fixed palette. TearDown puts motion back even when an ASSERT leaves a
// test early, so reduced motion can't leak into the next one.
class TaskViews : public ::testing::Test {
protected:
    void SetUp() override {
        kivo::shell::Theme::instance().setScheme(kivo::shell::ColorScheme::light);
        MotionSettings::instance().setReduceMotion(false);
    }
    void TearDown() override { MotionSettings::instance().setReduceMotion(false); }
};

// Builds a job with a fixed id and generation, so that cases differ by status and retryable alone.
// Leaving retryable out keeps it unset, which is distinct from false.
SubtitleJob job(std::string status, std::optional<bool> retryable = std::nullopt) {
    SubtitleJob value;
    value.id = "job-1";
    value.status = std::move(status);
    value.runGeneration = 1;
    value.retryable = retryable;
    return value;
}

// Starts from a fresh German project and overrides three fields without checking that they agree.
// That lets a case pair any phase with any job status, or with no job at all.
LocalProject record(std::string phase, std::optional<SubtitleJob> current, std::optional<std::string> failure = {}) {
    LocalProject value = LocalProject::initial("de");
    value.phase = std::move(phase);
    value.job = std::move(current);
    value.failure = std::move(failure);
    return value;
}

// Asks whether the widget would be visible if its parent were, so the answer doesn't depend on the
// window itself being on screen. A null widget counts as not shown, which lets callers pass a
// failed findChild result straight in.
bool shown(QWidget* widget) {
    return widget && widget->isVisibleTo(widget->parentWidget());
}

TEST_F(TaskViews, CardShowsEachPhaseWithItsControls) {
    struct Case {
        const char* name;
        LocalProject record;
        bool options;
        bool bar;
        bool retry;
        bool retryCancellation;
        const char* retryLabel;
    };
    // The flags follow the field order: options, bar, retry, retryCancellation. An empty label is
    // a filler, since retryLabel is read only when retry is true. The last row has phase "failed"
    // like the "failed" row but carries no job, and expects no Retry button.
    const std::vector<Case> cases{
        {"preparing", record("preparing", std::nullopt), true, true, false, false, ""},
        {"processing", record("processing", job("processing")), true, true, false, false, ""},
        {"upload_interrupted", record("upload_interrupted", job("uploading")), true, false, true, false,
         "Continue upload"},
        {"cancel_failed", record("cancel_failed", job("processing", true), "Try cancelling again."), false, false,
         false, true, ""},
        {"retrying", record("retrying", job("failed", true)), true, true, false, false, ""},
        {"failed", record("failed", job("failed", true), "<b>Server</b> said no"), false, false, true, false, "Retry"},
        {"result_failed", record("result_failed", job("completed"), "The request could not be completed. Please try again."),
         false, false, true, false, "Retry"},
        {"job_lost", record("failed", std::nullopt, "The cloud no longer has this subtitle task. You can create subtitles again."),
         false, false, false, false, ""},
    };
    // One progress state serves all the cards. Nothing here changes it, so the cases stay
    // independent.
    auto progress = kivo::async::ViewState<double>::create(0.25);
    for (const Case& c : cases) {
        int cancels = 0;
        int retries = 0;
        // The first callback counts cancellations and the second counts retries. Both counters are
        // fresh for each case, so an expected count of 1 means exactly one call.
        SubtitleTaskProgressView card(SubtitleTaskStatus::from(c.record), progress, [&] { ++cancels; },
                                      [&] { ++retries; });
        card.resize(420, 220);
        card.show();
        EXPECT_EQ(card.objectName(), "subtitles.task.progress");
        auto* options = card.findChild<QToolButton*>("subtitles.task.options");
        auto* bar = card.findChild<TaskProgressBar*>();
        auto* retry = card.findChild<QPushButton*>("subtitles.task.retry");
        auto* retryCancellation = card.findChild<QPushButton*>("subtitles.task.retry_cancellation");
        // All four controls must exist in every phase, hidden when they don't apply. A missing
        // child would otherwise pass as "not shown" in the checks below.
        ASSERT_TRUE(options && bar && retry && retryCancellation) << c.name;
        EXPECT_EQ(shown(options), c.options) << c.name;
        EXPECT_EQ(shown(bar), c.bar) << c.name;
        EXPECT_EQ(shown(retry), c.retry) << c.name;
        EXPECT_EQ(shown(retryCancellation), c.retryCancellation) << c.name;
        if (c.retry) {
            EXPECT_EQ(retry->text(), c.retryLabel) << c.name;
            retry->click();
            EXPECT_EQ(retries, 1) << c.name;
        }
        if (c.retryCancellation) {
            // Trying the cancellation again goes through the cancel callback, not the retry one.
            retryCancellation->click();
            EXPECT_EQ(cancels, 1) << c.name;
        }
        if (c.options) {
            // The first menu action is triggered directly, without opening the menu, which would
            // need a popup. It must cancel; no case also shows the retry-cancellation button, so
            // the count is still 1.
            options->menu()->actions().at(0)->trigger();
            EXPECT_EQ(cancels, 1) << c.name;
        }
        auto* failure = card.findChild<QLabel*>("subtitles.task.failure");
        // The label may be absent or hidden when there is no failure, because shown() returns
        // false for both.
        EXPECT_EQ(shown(failure), c.record.failure.has_value()) << c.name;
        if (c.record.failure) {
            // Failure text can contain markup, as "<b>Server</b> said no" does. QLabel::text()
            // returns the same string in any format, so it takes the format check to prove that
            // the tags are displayed literally.
            EXPECT_EQ(failure->textFormat(), Qt::PlainText);
            EXPECT_EQ(failure->text().toStdString(), *c.record.failure);
        }
        saveScreenshot(card, QStringLiteral("jobs-task-card-%1").arg(QString::fromLatin1(c.name)));
    }
}

TEST_F(TaskViews, DeterminateBarFollowsTheProgressStateClamped) {
    auto progress = kivo::async::ViewState<double>::create(0.25);
    SubtitleTaskProgressView card(SubtitleTaskStatus::from(record("uploading", job("uploading"))), progress, {}, {});
    auto* bar = card.findChild<TaskProgressBar*>();
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->value(), 0.25);
    for (const auto& [value, shown] : std::vector<std::pair<double, double>>{{1.7, 1.0}, {-0.5, 0.0}, {0.6, 0.6}}) {
        progress->setValue(value);
        // The bar keeps the value as given and clamps only the fraction it draws: 1.7 stays 1.7 in
        // value() but shows as 1.0.
        EXPECT_EQ(bar->value(), value);
        EXPECT_DOUBLE_EQ(bar->shownFraction(), shown) << value; // hidden card: no animation to wait for
    }
}

// The x range of the progress tint in the middle row of the rendered bar.
std::pair<int, int> segmentSpan(TaskProgressBar& bar) {
    // The image has one pixel per layout point, so columns compare directly with widget
    // coordinates. It starts transparent, and the alpha test below then rejects anything the bar
    // didn't paint.
    QImage image(bar.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    bar.render(&image);
    const QColor tint = kivo::shell::Theme::colors().progressTint;
    const int y = image.height() / 2;
    int first = -1;
    int last = -1;
    for (int x = 0; x < image.width(); ++x) {
        // A tolerance of 8 per channel absorbs small blending differences. The result holds the
        // first and last matching columns, both inclusive, or -1 for both when none match; gaps
        // between them go unnoticed.
        const QColor pixel = image.pixelColor(x, y);
        if (std::abs(pixel.red() - tint.red()) < 8 && std::abs(pixel.green() - tint.green()) < 8 &&
            std::abs(pixel.blue() - tint.blue()) < 8 && pixel.alpha() > 200) {
            if (first < 0)
                first = x;
            last = x;
        }
    }
    return {first, last};
}

TEST_F(TaskViews, DeterminateFillMovesLinearlyToEachNewValueUnlessMotionIsReduced) {
    QWidget host;
    host.resize(300, 20);
    auto* bar = new TaskProgressBar(0.2, &host);
    // At 300 points wide, a fraction f ends at column 300f - 1, so 0.5 ends at column 149.
    bar->setGeometry(0, 8, 300, TaskProgressBar::barHeight);
    host.show();
    QVariantAnimation* fill = bar->valueAnimation();
    EXPECT_EQ(fill->state(), QAbstractAnimation::Stopped); // the first value shows at once
    EXPECT_DOUBLE_EQ(bar->shownFraction(), 0.2);

    // Each step sets a value, then puts the running fill at chosen times instead of waiting for it.
    struct Step {
        double value;
        double halfway;    // shown after 75 of the 150 ms
        int halfwayColumn; // last tinted column of the 300-point bar then, -1 for none
        double end;
        // False leaves the fill paused midway, so the next step begins from an interrupted
        // animation.
        bool finish = true;
    };
    const std::vector<Step> steps{
        {0.8, 0.5, 149, 0.8},        // linear: half the time is half the way
        {1.6, 0.9, 269, 1.0},        // above 1 ends full
        {0.4, 0.7, 209, 0.4, false}, // from full back down, left halfway
        {0.1, 0.4, 119, 0.1},        // interrupted: starts from what is shown, not from the old target
        {-0.5, 0.05, 14, 0.0},       // below 0 ends empty
    };
    for (const Step& s : steps) {
        // The starting point is whatever is drawn now, which after an unfinished step differs from
        // the last value set. The step to 0.1 starts at 0.7, so halfway is (0.7 + 0.1) / 2 = 0.4;
        // starting from the old target 0.4 would give 0.25.
        const double before = bar->shownFraction();
        bar->setValue(s.value);
        ASSERT_EQ(fill->state(), QAbstractAnimation::Running) << s.value;
        // Pausing stops the clock from moving the fill, so setCurrentTime alone decides what is
        // shown.
        fill->pause();
        EXPECT_EQ(fill->duration(), 150);
        EXPECT_EQ(fill->easingCurve().type(), QEasingCurve::Linear);
        fill->setCurrentTime(0);
        EXPECT_NEAR(bar->shownFraction(), before, 1e-9) << s.value;
        fill->setCurrentTime(75);
        // The end point is clamped before the fill moves: going from 0.8 to 1.6 passes 0.9, the
        // middle of 0.8 and 1.0, not 1.2.
        EXPECT_NEAR(bar->shownFraction(), s.halfway, 1e-9) << s.value;
        EXPECT_NEAR(segmentSpan(*bar).second, s.halfwayColumn, 1) << s.value;
        if (!s.finish)
            continue;
        // Reaching the full duration makes Qt stop the animation by itself, even from the paused
        // state.
        fill->setCurrentTime(150);
        EXPECT_EQ(fill->state(), QAbstractAnimation::Stopped) << s.value;
        EXPECT_NEAR(bar->shownFraction(), s.end, 1e-9) << s.value;
    }
    EXPECT_EQ(segmentSpan(*bar).second, -1); // an empty fill draws nothing

    // A new value above 1 is still a change: the fill is keyed on the value as given, and stays full.
    bar->setValue(1.0);
    // Finishes the fill from 0 to 1.0, so that the next value starts from a full bar and both ends
    // of its animation are 1.0.
    fill->setCurrentTime(150);
    bar->setValue(1.3);
    EXPECT_EQ(fill->state(), QAbstractAnimation::Running);
    fill->pause();
    fill->setCurrentTime(75);
    EXPECT_DOUBLE_EQ(bar->shownFraction(), 1.0);
    fill->setCurrentTime(150);

    // Reduced motion: the new value shows at once, without a running fill.
    MotionSettings::instance().setReduceMotion(true);
    bar->setValue(0.3);
    EXPECT_EQ(fill->state(), QAbstractAnimation::Stopped);
    EXPECT_DOUBLE_EQ(bar->shownFraction(), 0.3);
    EXPECT_NEAR(segmentSpan(*bar).second, 89, 1);
    // Right to left, the fill grows from the right edge.
    bar->setLayoutDirection(Qt::RightToLeft);
    // A fraction of 0.3 covers 90 of the 300 columns, so counted from the right it spans 210 to
    // 299.
    const auto span = segmentSpan(*bar);
    EXPECT_NEAR(span.first, 210, 1);
    EXPECT_NEAR(span.second, 299, 1);
}

TEST_F(TaskViews, IndeterminateSegmentSlidesMirroredAndRestsWithReducedMotion) {
    QWidget host;
    host.resize(300, 20);
    // A bar without a value is indeterminate: a segment slides along it in place of a growing
    // fill.
    auto* bar = new TaskProgressBar(std::nullopt, &host);
    bar->setGeometry(0, 8, 300, TaskProgressBar::barHeight);
    host.show();
    ASSERT_TRUE(bar->isAnimating());
    QVariantAnimation* slide = bar->slideAnimation();
    EXPECT_EQ(slide->duration(), 1200);
    EXPECT_EQ(slide->easingCurve().type(), QEasingCurve::InOutQuad);
    slide->pause();

    struct Case {
        int time;
        Qt::LayoutDirection direction;
        std::pair<int, int> expected; // first and last tinted column, within a pixel
    };
    // The segment is 90 columns wide, 0.3 of the bar, which leaves 210 columns of travel. Right to
    // left swaps the two ends for the same animation time.
    const std::vector<Case> cases{{0, Qt::LeftToRight, {0, 89}},
                                  {1200, Qt::LeftToRight, {210, 299}},
                                  {0, Qt::RightToLeft, {210, 299}},
                                  {1200, Qt::RightToLeft, {0, 89}}};
    for (const Case& c : cases) {
        bar->setLayoutDirection(c.direction);
        slide->setCurrentTime(c.time);
        const auto span = segmentSpan(*bar);
        EXPECT_NEAR(span.first, c.expected.first, 1) << c.time << " " << c.direction;
        EXPECT_NEAR(span.second, c.expected.second, 1) << c.time << " " << c.direction;
    }
    // Halfway in time is halfway in distance for an in-out curve.
    bar->setLayoutDirection(Qt::LeftToRight);
    slide->setCurrentTime(600);
    // The offset is a fraction of the bar's width. Full travel is 0.7, so the midpoint at 600 of
    // 1200 ms is 0.35.
    EXPECT_NEAR(bar->segmentOffset(), 0.35, 0.001);

    MotionSettings::instance().setReduceMotion(true);
    EXPECT_EQ(slide->state(), QAbstractAnimation::Stopped);
    for (auto direction : {Qt::LeftToRight, Qt::RightToLeft}) {
        bar->setLayoutDirection(direction);
        // At rest the segment sits in the centre: (300 - 90) / 2 = 105, ending at 194. Centred, it
        // looks the same in both directions.
        const auto span = segmentSpan(*bar);
        EXPECT_NEAR(span.first, 105, 1) << direction;
        EXPECT_NEAR(span.second, 194, 1) << direction;
    }

    // Off screen the segment stops at the leading edge.
    MotionSettings::instance().setReduceMotion(false);
    // Motion is allowed again before hiding, so the stop checked next comes from the bar being off
    // screen and not from the reduced-motion setting.
    host.hide();
    EXPECT_FALSE(bar->isAnimating());
    EXPECT_EQ(slide->state(), QAbstractAnimation::Stopped);
    EXPECT_EQ(bar->segmentOffset(), 0);
}

TEST_F(TaskViews, SlideReversesAtEachEnd) {
    QWidget host;
    auto* bar = new TaskProgressBar(std::nullopt, &host);
    host.show();
    QVariantAnimation* slide = bar->slideAnimation();
    ASSERT_EQ(slide->state(), QAbstractAnimation::Running);
    ASSERT_EQ(slide->direction(), QAbstractAnimation::Forward);
    // Qt stops an animation that is set to its end time. Finding it running backward afterwards
    // shows that the bar turned it round and started it again.
    slide->setCurrentTime(slide->duration()); // reaching the end finishes this leg
    EXPECT_EQ(slide->state(), QAbstractAnimation::Running);
    EXPECT_EQ(slide->direction(), QAbstractAnimation::Backward);
    // Time 0 is the end of a backward leg, so this completes the return trip and turns the slide
    // forward again.
    slide->setCurrentTime(0);
    EXPECT_EQ(slide->direction(), QAbstractAnimation::Forward);
}

// Stands in for the caller's storage of the chosen language. Each call of the setter adds to
// writes, even if the value is unchanged, so tests can tell "not written" from "written with the
// same value".
struct Binding {
    QString value;
    int writes = 0;
    // Both functions capture this, so the Binding must outlive every widget given the result and
    // must stay at the same address. The tests declare it before a field or sheet built on the
    // stack, which is then destroyed first.
    LanguageBinding binding() {
        return {[this] { return value; }, [this](const QString& chosen) {
                    value = chosen;
                    ++writes;
                }};
    }
};

TEST_F(TaskViews, FieldShowsCaptionAndValueForEachKindOfChoice) {
    struct Case {
        QString language;
        bool source;
        const char* objectName;
        const char* caption;
        const char* value;
    };
    // The caption depends on the value as well as the side: a target of "original" reads
    // "Subtitles", since nothing is translated. A code without a known name, such as "qqq", is
    // shown as it is.
    const std::vector<Case> cases{{"auto", true, "languages.source", "Video language", "Detect automatically"},
                                  {"original", false, "languages.target", "Subtitles", "Original subtitles only"},
                                  {"fr", false, "languages.target", "Translate to", "French"},
                                  {"qqq", false, "languages.target", "Translate to", "qqq"}};
    for (const Case& c : cases) {
        Binding language{c.language};
        VideoLanguageField field(language.binding(), c.source, !c.source);
        // A fixed locale keeps the expected English names independent of the machine's settings.
        field.setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
        EXPECT_EQ(field.objectName(), c.objectName);
        EXPECT_EQ(field.captionText(), c.caption) << c.value;
        EXPECT_EQ(field.valueText(), c.value);
        EXPECT_GE(field.sizeHint().height(), 44);
    }
}

TEST_F(TaskViews, SheetSearchesAndARowWritesTheBindingAndCloses) {
    QWidget window;
    window.setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    window.resize(480, 640);
    Binding language{"de"};
    auto* field = makeLanguagePicker(language.binding(), true, &window);
    window.show();
    field->click();
    VideoLanguageSheet* sheet = field->sheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->windowTitle(), "Translate to");

    QStringList rows = sheet->shownRows();
    // 62 languages plus the "original" row, which comes first.
    ASSERT_EQ(rows.size(), 63);
    EXPECT_EQ(rows.front(), "original");
    EXPECT_FALSE(rows.contains("auto"));
    EXPECT_TRUE(sheet->findChild<QLabel*>("languages.footer"));
    saveScreenshot(*sheet, "jobs-language-sheet");

    auto* search = sheet->findChild<QLineEdit*>("languages.search");
    ASSERT_TRUE(search);
    EXPECT_EQ(search->placeholderText(), "Search languages");
    EXPECT_EQ(sheet->focusWidget(), search) << "typing goes to the search field";
    search->setText("   ");
    // Lets any work queued by the text change run before the rows are read.
    QApplication::processEvents();
    rows = sheet->shownRows();
    // Spaces alone match all 62 languages, yet the special row is dropped as soon as the field
    // holds any text.
    EXPECT_EQ(rows.size(), 62);
    EXPECT_FALSE(rows.contains("original"));

    search->setText("xyzzy");
    QApplication::processEvents();
    EXPECT_TRUE(sheet->shownRows().isEmpty());
    auto* empty = sheet->findChild<QLabel*>("languages.empty");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->text(), "No languages found");

    // The query matches with its outer spaces ignored and without the cedilla of "français".
    search->setText(" francais ");
    QApplication::processEvents();
    EXPECT_EQ(sheet->shownRows(), QStringList{"fr"});
    // Searching must leave the choice alone; the write comes from clicking a row.
    EXPECT_EQ(language.writes, 0);
    auto* row = sheet->findChild<QAbstractButton*>("languages.row.fr");
    ASSERT_TRUE(row);
    row->click();
    QApplication::processEvents();
    EXPECT_EQ(language.value, "fr");
    EXPECT_EQ(language.writes, 1);
    // The sheet may go away only after events have run, so the test waits for the field's pointer
    // to clear. The assertion after it repeats the condition to report a failure.
    kivo::async::testing::spinUntil([&] { return field->sheet() == nullptr; });
    EXPECT_EQ(field->sheet(), nullptr);
    EXPECT_EQ(field->valueText(), "French");
}

TEST_F(TaskViews, SourceSheetOffersDetectionButNeverOriginalAndCancelKeepsTheChoice) {
    QWidget window;
    window.setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    Binding language{"auto"};
    auto* field = makeSourceLanguagePicker(language.binding(), &window);
    window.show();
    field->click();
    VideoLanguageSheet* sheet = field->sheet();
    ASSERT_TRUE(sheet);
    const QStringList rows = sheet->shownRows();
    EXPECT_EQ(rows.front(), "auto");
    EXPECT_FALSE(rows.contains("original"));
    // The footer accompanies the "original" row: it is present in the target sheet that offers
    // that row and absent here.
    EXPECT_FALSE(sheet->findChild<QLabel*>("languages.footer"));
    auto* checked = sheet->findChild<QAbstractButton*>("languages.row.auto");
    ASSERT_TRUE(checked);
    EXPECT_TRUE(checked->isChecked());
    // English in an English interface has one line: no native name under it.
    auto* english = sheet->findChild<QAbstractButton*>("languages.row.en");
    ASSERT_TRUE(english);
    EXPECT_EQ(english->findChildren<QLabel*>().size(), 1);
    auto* french = sheet->findChild<QAbstractButton*>("languages.row.fr");
    // French has two labels, the name in the interface language and the native name.
    EXPECT_EQ(french->findChildren<QLabel*>().size(), 2);
    sheet->findChild<QPushButton*>("languages.cancel")->click();
    kivo::async::testing::spinUntil([&] { return field->sheet() == nullptr; });
    EXPECT_EQ(language.value, "auto");
    EXPECT_EQ(language.writes, 0);
}

TEST_F(TaskViews, TargetPickerWithoutOriginalOffersNoSpecialRow) {
    Binding language{"en"};
    // With both flags false the sheet holds just the 62 languages. It is built directly, without a
    // field or window, because its rows can be read before it is shown.
    VideoLanguageSheet sheet(language.binding(), false, false);
    const QStringList rows = sheet.shownRows();
    EXPECT_EQ(rows.size(), 62);
    EXPECT_FALSE(rows.contains("auto") || rows.contains("original"));
    EXPECT_FALSE(sheet.findChild<QLabel*>("languages.footer"));
}

namespace {

// The first and last rows and the first column of `image` holding ink (pixels darker than the page).
struct Ink {
    // Each stays at -1 when the image has no ink; top and bottom are inclusive rows.
    int top = -1, bottom = -1, left = -1;
};
Ink inkOf(const QImage& image) {
    Ink ink;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qGray(image.pixel(x, y)) < 200) {
                // Rows are scanned from the top, so the first hit fixes top and the latest hit is
                // bottom. The left edge needs a minimum over all rows, since a lower row may begin
                // further left.
                if (ink.top < 0)
                    ink.top = y;
                ink.bottom = y;
                ink.left = ink.left < 0 ? x : std::min(ink.left, x);
            }
    return ink;
}

} // namespace

TEST_F(TaskViews, NativeNamesShowWholeAndStartAtTheRowsLeadingEdgeInEveryScript) {
    Binding language{"en"};
    VideoLanguageSheet sheet(language.binding(), false, false);
    sheet.setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    sheet.resize(420, 560);
    sheet.show();
    QApplication::processEvents();
    // Burmese draws above the line its font reports; Arabic is written right to left.
    for (const char* code : {"fr", "ar", "my", "am", "bn"}) {
        SCOPED_TRACE(code);
        auto* row = sheet.findChild<QAbstractButton*>(QStringLiteral("languages.row.") + QLatin1String(code));
        ASSERT_TRUE(row);
        const auto labels = row->findChildren<QLabel*>();
        ASSERT_EQ(labels.size(), 2);
        // findChildren lists direct children in the order they were added, so the title comes
        // before the native name.
        QLabel* title = labels[0];
        QLabel* native = labels[1];
        QImage shown(native->size(), QImage::Format_RGB32);
        shown.fill(Qt::white);
        // Rendering the label alone clips the text at the label's own edges, which is the cut
        // being tested for. Passing DrawChildren without the background flag keeps the white fill
        // that inkOf measures against.
        native->render(&shown, QPoint(), QRegion(), QWidget::DrawChildren);
        // The same text drawn with nothing around it to cut it off.
        QImage free(native->width() + 200, 300, QImage::Format_RGB32);
        free.fill(Qt::white);
        {
            QPainter painter(&free);
            painter.setFont(native->font());
            // Uses the label's own font and colour, so any difference in ink height comes from
            // clipping. The baseline at (100, 150) in a 300-pixel-high image leaves ample room on
            // every side.
            painter.setPen(native->palette().color(QPalette::WindowText));
            painter.drawText(QPointF(100, 150), native->text());
        }
        const Ink whole = inkOf(free);
        const Ink seen = inkOf(shown);
        ASSERT_GE(seen.top, 0) << "nothing drawn";
        // Ink in the very first or last row would touch the label's edge and might continue beyond
        // it, so one clear row is required at each end.
        EXPECT_GT(seen.top, 0) << "the ink is cut at the top";
        EXPECT_LT(seen.bottom, shown.height() - 1) << "the ink is cut at the bottom";
        // Compares ink heights rather than positions, because the two images place the baseline
        // differently. One pixel of difference is allowed.
        EXPECT_GE(seen.bottom - seen.top, whole.bottom - whole.top - 1) << "part of the name is missing";
        // In line with the title above it, whatever the script's direction.
        EXPECT_LE(native->mapTo(row, QPoint(seen.left, 0)).x() - title->mapTo(row, QPoint()).x(), 6);
    }
}

TEST_F(TaskViews, AScreenReaderMeetsTheFieldByCaptionAndValueAndTheBarAsAProgressBar) {
    Binding language{QStringLiteral("auto")};
    VideoLanguageField field(language.binding(), true, false);
    field.setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&field);
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->role(), QAccessible::Button);
    EXPECT_EQ(face->text(QAccessible::Name), "Video language: Detect automatically");
    // Changing the stored value without notifying the field shows that the accessible name is read
    // from the binding at each query, not cached.
    language.value = QStringLiteral("fr");
    EXPECT_EQ(face->text(QAccessible::Name), "Video language: French");
    ASSERT_NE(face->actionInterface(), nullptr);
    face->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    ASSERT_NE(field.sheet(), nullptr) << "pressed by a screen reader, the field opens its sheet";
    // Dismisses the sheet before the field is used no further, leaving the choice as it was.
    field.sheet()->reject();

    // This bar has no parent and is not shown, so each value set below applies without an
    // animation.
    TaskProgressBar bar(std::nullopt);
    QAccessibleInterface* barFace = QAccessible::queryAccessibleInterface(&bar);
    ASSERT_NE(barFace, nullptr);
    EXPECT_EQ(barFace->role(), QAccessible::ProgressBar);
    EXPECT_EQ(barFace->text(QAccessible::Name), "In progress");
    EXPECT_TRUE(barFace->state().busy);
    ASSERT_NE(barFace->valueInterface(), nullptr);
    for (const auto& [value, percent] : std::vector<std::pair<double, int>>{{0.42, 42}, {1.7, 100}, {-0.5, 0}}) {
        bar.setValue(value);
        // Receiving a value turns the bar determinate, which clears the busy state reported while
        // it had none.
        EXPECT_FALSE(barFace->state().busy);
        // Assistive tools get a whole percentage of the clamped fraction: 0.42 reads as 42, 1.7 as
        // 100 and -0.5 as 0.
        EXPECT_EQ(barFace->valueInterface()->currentValue().toInt(), percent) << value;
    }
}

} // namespace
