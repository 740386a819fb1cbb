// The project page over the real controller, library and export service, on the shell's fake app model and
// the recording player: opening, the enabling rules, the flows, versions and the export row.

#include "ViewsFixture.h"

#include "app/api/KivoFailure.h"
#include "app/api/LiveSession.h"
#include "app/api/SubtitleJob.h"
#include "app/editor/SubtitleEditSession.h"
#include "app/export/SubtitleExports.h"
#include "app/jobs/VideoLanguageField.h"
#include "app/live-video/LiveVideoTranslation.h"
#include "app/ui/KivoActionButton.h"
#include "app/ui/Theme.h"
#include "app/workspace/KivoProjectView.h"

#include "../../shell/tests/Fakes.h"

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>

#include <cmath>
#include <fstream>
#include <condition_variable>
#include <mutex>

namespace kivo::workspace::testing {
namespace {

// An export writer that blocks its worker until the export is cancelled or the test lets it go.
struct HeldWriter {
    std::mutex mutex;
    std::condition_variable wake;
    bool released = false;

    exports::ExportWriter writer() {
        return [this](const exports::ExportOutputJob&, const exports::ExportProgress&, base::CancellationToken token) {
            auto callback = token.onCancel([this] {
                const std::lock_guard lock(mutex);
                wake.notify_all();
            });
            std::unique_lock lock(mutex);
            wake.wait(lock, [&] { return released || token.isCancelled(); });
            token.throwIfCancelled();
            throw std::runtime_error("released");
        };
    }
    void release() {
        const std::lock_guard lock(mutex);
        released = true;
        wake.notify_all();
    }
};

struct PageTest : ViewsFixture {
    HeldWriter held;
    std::unique_ptr<exports::SubtitleExports> exports;
    std::unique_ptr<live::LiveVideoTranslation> live;
    std::unique_ptr<KivoProjectView> page;

    PageTest() {
        exports::SubtitleExportsServices parts;
        parts.writer = held.writer();
        parts.beginAwake = [] { return base::Uuid::random(); };
        parts.endAwake = [](const base::Uuid&) {};
        exports = std::make_unique<exports::SubtitleExports>(*library, std::move(parts));
        live::LiveVideoTranslation::Parts liveParts;
        liveParts.library = library.get();
        liveParts.loadSession = [](std::string, std::optional<std::string>) -> QCoro::Task<api::LiveSession> {
            throw api::KivoFailure("live_session_not_found", 404);
            co_return api::LiveSession{};
        };
        live = std::make_unique<live::LiveVideoTranslation>(std::move(liveParts));
    }
    void TearDown() override {
        held.release();
        page.reset();
        live.reset();
        exports.reset();
        ViewsFixture::TearDown();
    }

    ProjectPageServices pageServices() {
        ProjectPageServices parts;
        parts.controller = services();
        parts.exports = exports.get();
        parts.live = live.get();
        parts.defaultTarget = QStringLiteral("en");
        return parts;
    }

    // Shows the page and lets it open (or not, when the probe is held).
    KivoProjectView& show(const base::Uuid& id, bool waitUntilReady = true) {
        page = std::make_unique<KivoProjectView>(pageServices(), id);
        page->resize(1280, 820);
        page->setAttribute(Qt::WA_DontShowOnScreen);
        page->show();
        if (waitUntilReady) {
            EXPECT_TRUE(spinUntil([&] { return page->opening().isFinished(); }));
            EXPECT_TRUE(page->controller().ready() && page->controller().editor());
        }
        spinRounds(3);
        return *page;
    }

    template <typename T = QWidget>
    T* find(const char* name) {
        T* found = page->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    bool shown(const char* name) { return find(name)->isVisibleTo(page.get()); }
    bool enabled(const char* name) { return find(name)->isEnabled(); }
    QString text(const char* name) { return find<QLabel>(name)->text(); }

    void setLiveActive(bool active) {
        app.factory.live->activeFlag = active;
        emit app.factory.live->activeChanged(active);
    }
    void update(const base::Uuid& id, std::function<void(library::LocalProject&)> change) {
        run(library->update(id, std::move(change)));
        spinRounds(3);
    }
};

TEST_F(PageTest, BeforeTheRecordLoadsTheTitleReadsVideoAndWorkIsDisabled) {
    holdProbe = true;
    const auto record = createWithSubtitles({{"c1", 0, 1000, "Hi"}}, [](library::LocalProject& r) {
        r.subtitleArchives = std::vector<std::string>{"a.json"};
    });
    // Before the opening task has run: no record yet.
    page = std::make_unique<KivoProjectView>(pageServices(), record.id);
    page->resize(1280, 820);
    page->setAttribute(Qt::WA_DontShowOnScreen);
    page->show();
    EXPECT_EQ(find<QLabel>("titleLabel")->toolTip(), QStringLiteral("Video"));
    EXPECT_FALSE(shown("versionsButton"));
    EXPECT_TRUE(shown("settingsCard"));
    EXPECT_FALSE(enabled("settingsCard"));
    EXPECT_FALSE(enabled("createSubtitlesButton"));
    EXPECT_FALSE(enabled("exportButton"));

    // Record loaded, video still being probed: still not ready, no edit session.
    ASSERT_TRUE(spinUntil([&] { return gate.pendingTimers() > 0; })) << "the probe is held";
    spinRounds(3);
    EXPECT_TRUE(shown("versionsButton"));
    EXPECT_FALSE(enabled("settingsCard"));
    EXPECT_FALSE(enabled("createSubtitlesButton"));
    EXPECT_FALSE(enabled("exportButton"));
    saveScreenshot(picture(*page), QStringLiteral("project-page-loading"));

    releaseGate();
    ASSERT_TRUE(spinUntil([&] { return page->controller().ready() && page->controller().editor(); }));
    spinRounds(3);
    EXPECT_EQ(find<QLabel>("titleLabel")->toolTip(), QStringLiteral("Clip"));
    EXPECT_TRUE(shown("versionsButton"));
    EXPECT_TRUE(enabled("settingsCard"));
    EXPECT_TRUE(enabled("createSubtitlesButton"));
    EXPECT_TRUE(enabled("exportButton"));
}

TEST_F(PageTest, OpeningCopiesTheRecordIntoThePageState) {
    const struct {
        const char* name;
        std::function<void(library::LocalProject&)> change;
        bool card;
    } cases[] = {
        {"new project", [](library::LocalProject&) {}, true},
        {"with a job", [](library::LocalProject& r) { r.job = api::SubtitleJob{}; }, false},
        {"with a live session", [](library::LocalProject& r) { r.liveSessionID = "live-1"; }, false},
    };
    for (const auto& c : cases) {
        const auto record = create(c.name, [&](library::LocalProject& r) {
            r.sourceLanguage = "fr";
            r.audioStreamIndex = 2;
            c.change(r);
        });
        show(record.id);
        EXPECT_EQ(page->showSettings(), c.card) << c.name;
        EXPECT_EQ(shown("settingsCard"), c.card) << c.name;
        EXPECT_EQ(page->source(), "fr") << c.name;
        EXPECT_EQ(page->audio(), std::optional<int>(2)) << c.name;
        page.reset();
    }
}

TEST_F(PageTest, TranscriptionOnlyOpensWithTheOriginalTarget) {
    const auto record = create("Clip", [](library::LocalProject& r) {
        r.transcriptionOnly = true;
    });
    ASSERT_FALSE(library->project(record.id)->effectiveTargetLanguage());
    show(record.id);
    EXPECT_EQ(page->target(), "original");
}

TEST_F(PageTest, AudioPickerOnlyWithTracksAndAChoiceStoresTheTrackID) {
    media::MediaInfo silent = sampleInfo();
    silent.audioStreams.clear();
    silent.audioInfo.reset();
    probeAnswer = silent;
    auto record = create("Silent", [](library::LocalProject& r) { r.audioStreamIndex.reset(); });
    show(record.id);
    EXPECT_FALSE(shown("audioPicker"));
    page.reset();

    probeAnswer = sampleInfo();
    record = create("Two tracks");
    show(record.id);
    auto* picker = find<QComboBox>("audioPicker");
    ASSERT_TRUE(shown("audioPicker"));
    EXPECT_EQ(picker->count(), 2);
    EXPECT_LE(picker->maximumWidth(), 250);
    EXPECT_EQ(picker->currentData().toInt(), 1);
    picker->activated(1);
    EXPECT_EQ(page->audio(), std::optional<int>(picker->itemData(1).toInt()));
    EXPECT_EQ(page->audio(), std::optional<int>(2));
}

TEST_F(PageTest, EnablingTableRowByRow) {
    const auto record = createWithSubtitles({{"c1", 0, 1000, "Hi"}});
    const auto other = createWithSubtitles({{"o1", 0, 1000, "Other"}});
    show(record.id);
    EXPECT_TRUE(enabled("exportButton"));
    EXPECT_TRUE(enabled("applyButton"));
    EXPECT_TRUE(enabled("createSubtitlesButton"));
    EXPECT_TRUE(enabled("settingsCard"));

    // Another project's export disables Export until it ends.
    ASSERT_TRUE(exports->start(other.id, library::SubtitleExportKind::srt));
    spinRounds(2);
    EXPECT_FALSE(enabled("exportButton"));
    EXPECT_TRUE(enabled("applyButton"));
    exports->cancel(other.id);
    ASSERT_TRUE(spinUntil([&] { return !exports->isExporting(); }));
    spinRounds(2);
    EXPECT_TRUE(enabled("exportButton"));

    // No clips.
    update(record.id, [](library::LocalProject& r) { r.coreClipCount = 0; });
    EXPECT_FALSE(enabled("exportButton"));
    update(record.id, [](library::LocalProject& r) { r.coreClipCount = 1; });
    EXPECT_TRUE(enabled("exportButton"));

    // A pending subtitle job: Export, Apply and Create subtitles.
    update(record.id, [](library::LocalProject& r) { r.phase = "queued"; });
    ASSERT_TRUE(library->project(record.id)->hasPendingSubtitleTask());
    EXPECT_FALSE(enabled("exportButton"));
    EXPECT_FALSE(enabled("applyButton"));
    EXPECT_FALSE(enabled("createSubtitlesButton"));
    update(record.id, [](library::LocalProject& r) { r.phase = "ready"; });
    EXPECT_TRUE(enabled("applyButton"));

    // Live translation: Apply only.
    setLiveActive(true);
    EXPECT_FALSE(enabled("applyButton"));
    EXPECT_TRUE(enabled("createSubtitlesButton"));
    setLiveActive(false);
    EXPECT_TRUE(enabled("applyButton"));

    // An update install: nothing on the page reacts.
    app.factory.updates->setInstalling(true);
    EXPECT_FALSE(page->isEnabled());
    for (const char* name : {"backButton", "settingsButton", "applyButton", "positionSlider", "exportButton"})
        EXPECT_FALSE(find(name)->isEnabled()) << name;
    app.factory.updates->setInstalling(false);
    EXPECT_TRUE(enabled("backButton"));
}

TEST_F(PageTest, ApplyKeepsTheCardOnAnErrorAndHidesItAfterASuccess) {
    const auto record = create();
    show(record.id);
    ASSERT_TRUE(page->showSettings());
    player().failures["prepare"] = std::make_exception_ptr(api::KivoFailure("invalid_media", 0));
    page->findChild<QComboBox*>("audioPicker")->activated(1); // another track: the player prepares it
    find<QPushButton>("applyButton")->click();
    ASSERT_TRUE(spinUntil([&] { return page->controller().error().has_value(); }));
    spinRounds(3);
    EXPECT_TRUE(page->showSettings());
    EXPECT_TRUE(shown("settingsCard"));
    EXPECT_TRUE(shown("errorLabel"));
    EXPECT_EQ(text("errorLabel"), api::KivoFailure("invalid_media", 0).userMessage());

    player().failures.clear();
    find<QPushButton>("applyButton")->click();
    ASSERT_TRUE(spinUntil([&] { return !page->showSettings(); }));
    EXPECT_FALSE(shown("settingsCard"));
    EXPECT_FALSE(shown("errorLabel"));
    EXPECT_FALSE(find<QToolButton>("settingsButton")->isChecked());
    find<QToolButton>("settingsButton")->click();
    EXPECT_TRUE(shown("settingsCard"));
}

TEST_F(PageTest, AFailedApplyStopsCreateSubtitlesAndLive) {
    const auto record = create();
    show(record.id);
    player().failures["prepare"] = std::make_exception_ptr(api::KivoFailure("invalid_media", 0));
    page->findChild<QComboBox*>("audioPicker")->activated(1);
    find<shell::KivoActionButton>("createSubtitlesButton")->click();
    ASSERT_TRUE(spinUntil([&] { return page->controller().error().has_value(); }));
    find<QPushButton>("translationButton")->click();
    spinRounds(10);
    EXPECT_TRUE(subtitleStarts.empty());
    EXPECT_EQ(liveStarts(), 0);
    EXPECT_TRUE(page->showSettings());
}

TEST_F(PageTest, ErrorLineShowsTheControllersErrorBeforeLives) {
    const auto record = create("Clip", [](library::LocalProject& r) { r.liveSessionID = "live-1"; });
    show(record.id);
    EXPECT_FALSE(shown("errorLabel"));
    live->start(record.id, [] { return 0.0; });
    ASSERT_TRUE(spinUntil([&] { return live->error().has_value(); }));
    spinRounds(2);
    EXPECT_TRUE(shown("errorLabel"));
    EXPECT_EQ(text("errorLabel"), *live->error());
    page->controller().setError(QStringLiteral("Controller failure"));
    spinRounds(1);
    EXPECT_EQ(text("errorLabel"), QStringLiteral("Controller failure"));
    EXPECT_EQ(find<QLabel>("errorLabel")->textFormat(), Qt::PlainText);
}

TEST_F(PageTest, JobProgressShowsForPendingRetryableOrFailedJobsOnly) {
    const struct {
        const char* name;
        std::function<void(library::LocalProject&)> change;
        bool shown;
    } cases[] = {
        {"nothing", [](library::LocalProject&) {}, false},
        {"pending", [](library::LocalProject& r) { r.phase = "queued"; }, true},
        {"failed", [](library::LocalProject& r) {
             r.phase = "ready";
             r.failure = "The job failed.";
         }, true},
    };
    const auto record = createWithSubtitles({{"c1", 0, 1000, "Hi"}});
    show(record.id);
    page->resize(1120, 760);
    spinRounds(3);
    const QSize video = find("playerSurface")->size();
    for (const auto& c : cases) {
        update(record.id, [&](library::LocalProject& r) {
            r.phase = "ready";
            r.failure.reset();
            c.change(r);
        });
        EXPECT_EQ(shown("jobProgressSlot"), c.shown) << c.name;
        EXPECT_EQ(find("playerSurface")->size(), video) << c.name << ": the card takes no room from the video";
    }
}

// The page takes the appearance in force, like every other page: the same look whether it was made in
// the scheme or switched to it while shown, and readable text on it in both.
TEST_F(PageTest, FollowsTheAppearanceMadeFreshOrSwitchedWhileShown) {
    const auto record = createWithSubtitles({{"c1", 0, 1000, "Hi"}});
    // A failed job: its card shows, without the moving bar of a running one.
    update(record.id, [](library::LocalProject& r) {
        r.phase = "ready";
        r.failure = "The job failed.";
    });
    auto relative = [](const QColor& c) {
        auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    auto contrast = [&](const QColor& a, const QColor& b) {
        const double x = relative(a), y = relative(b);
        return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
    };
    for (auto scheme : {shell::ColorScheme::light, shell::ColorScheme::dark}) {
        SCOPED_TRACE(scheme == shell::ColorScheme::dark ? "dark" : "light");
        const auto other = scheme == shell::ColorScheme::dark ? shell::ColorScheme::light : shell::ColorScheme::dark;
        shell::Theme::instance().setScheme(scheme);
        show(record.id);
        const QImage fresh = page->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QString name = scheme == shell::ColorScheme::dark ? QStringLiteral("dark") : QStringLiteral("light");
        QDir().mkpath(QStringLiteral(KIVO_SCREENSHOT_DIR "/window"));
        saveScreenshot(fresh, QStringLiteral("window/project-page-") + name);
        const QColor canvas = shell::Theme::colorsFor(scheme).canvas;
        for (QLabel* label : page->findChildren<QLabel*>()) {
            // The red lines carry a fixed colour of their own.
            const bool redLine = label->objectName() == "errorLabel" || label->objectName() == "exportFailureLabel";
            if (!label->isVisibleTo(page.get()) || label->text().isEmpty() || redLine)
                continue;
            EXPECT_GE(contrast(label->palette().color(QPalette::WindowText), canvas), 4.5)
                << label->objectName().toStdString() << " " << label->text().toStdString();
        }
        page.reset();
        shell::Theme::instance().setScheme(other);
        show(record.id);
        shell::Theme::instance().setScheme(scheme);
        spinRounds(3);
        const QImage switched = page->grab().toImage().convertToFormat(QImage::Format_RGB32);
        saveScreenshot(switched, QStringLiteral("window/project-page-switched-to-") + name);
        EXPECT_EQ(switched, fresh);
        page.reset();
    }
    shell::Theme::instance().setScheme(shell::ColorScheme::light);
}

TEST_F(PageTest, EditorToolsStartAtTheSavedZoomOrTwelve) {
    const auto plain = createWithSubtitles({{"c1", 0, 1000, "Hi"}});
    show(plain.id);
    ASSERT_NE(page->findChild<QWidget*>("editorTools"), nullptr);
    ASSERT_NE(page->findChild<QWidget*>("editorSidebar"), nullptr);
    auto* zoom = page->findChild<QWidget*>("editorTools")->findChild<QSlider*>();
    ASSERT_NE(zoom, nullptr);
    EXPECT_EQ(zoom->value(), 1200);
    const auto sidebar = page->findChild<QWidget*>("editorSidebar");
    EXPECT_LE(sidebar->maximumWidth(), 440);
    saveScreenshot(picture(*page), QStringLiteral("project-page"));
}

TEST_F(PageTest, AtTheWindowsMinimumSizeThePageFitsAndCutsNoControl) {
    const auto plain = createWithSubtitles({{"c1", 0, 1000, "Hi"}});
    show(plain.id);
    ASSERT_NE(page->findChild<QWidget*>("editorSidebar"), nullptr);
    // The window's minimum, 880 x 640, less the navigation column and the menu bar.
    const QSize room(689, 600);
    EXPECT_LE(page->minimumSizeHint().width(), room.width());
    page->resize(room);
    spinRounds(3);
    EXPECT_EQ(page->width(), room.width());
    for (const char* name : {"playPauseButton", "timeLabel", "volumeSlider", "translationButton", "editor.undo",
                             "editor.addSubtitle", "editor.split", "editor.merge", "editor.zoom", "editor.zoomInMark",
                             "exportButton", "editorSidebar"}) {
        SCOPED_TRACE(name);
        QWidget* widget = find(name);
        ASSERT_NE(widget, nullptr);
        if (widget->isHidden())
            continue;
        EXPECT_GE(widget->width(), widget->minimumSizeHint().width()) << "squeezed";
        const QRect placed(widget->mapTo(page.get(), QPoint()), widget->size());
        EXPECT_TRUE(page->rect().contains(placed)) << "outside the page";
        // Within its own column too: cut by the column's edge otherwise.
        QWidget* column = widget->parentWidget();
        while (column && column->objectName() != QLatin1String("mainColumn") &&
               column->objectName() != QLatin1String("sideColumn") && column != page.get())
            column = column->parentWidget();
        ASSERT_NE(column, nullptr);
        EXPECT_TRUE(QRect(column->mapTo(page.get(), QPoint()), column->size()).contains(placed)) << "cut by its column";
    }
}

TEST_F(PageTest, VersionsAreNumberedFromOneAndOnlyRestoreRestores) {
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i)
        names.push_back("subtitle-project-" + base::Uuid::random().toString() + ".json");
    const auto created = createWithSubtitles({{"c1", 0, 1000, "Now"}}, [&](library::LocalProject& r) {
        r.subtitleArchives = names;
    });
    show(created.id);
    auto* menu = find<QToolButton>("versionsButton")->menu();
    ASSERT_NE(menu, nullptr);
    QStringList titles;
    for (QAction* action : menu->actions())
        titles << action->text();
    EXPECT_EQ(titles, (QStringList{"Subtitle version 1", "Subtitle version 2", "Subtitle version 3"}));
    EXPECT_EQ(menu->actions().at(1)->data().toString(), QString::fromStdString(names[1]));

    // Cancel, then closing the dialog otherwise: nothing restored, nothing waiting.
    menu->actions().at(1)->trigger();
    EXPECT_EQ(page->restoringVersion(), std::optional<std::string>(names[1]));
    ASSERT_NE(page->restoreConfirmation(), nullptr);
    EXPECT_EQ(page->restoreConfirmation()->informativeText(),
              QStringLiteral("Your current subtitles will be archived before restoring."));
    page->restoreConfirmation()->findChild<QPushButton*>("restoreCancelButton")->click();
    EXPECT_FALSE(page->restoringVersion());
    menu->actions().at(2)->trigger();
    ASSERT_NE(page->restoreConfirmation(), nullptr);
    page->restoreConfirmation()->reject();
    EXPECT_FALSE(page->restoringVersion());
    spinRounds(10);
    EXPECT_EQ(record(created.id).subtitleArchives, created.subtitleArchives);
    EXPECT_FALSE(page->controller().error());

    // Restore clears the choice at once and then asks the controller to restore that version (whose
    // archive file this fixture never wrote, so the attempt ends in the controller's error).
    menu->actions().at(0)->trigger();
    page->restoreConfirmation()->findChild<QPushButton*>("restoreButton")->click();
    EXPECT_FALSE(page->restoringVersion());
    EXPECT_EQ(page->restoreConfirmation(), nullptr);
    ASSERT_TRUE(spinUntil([&] {
        return page->controller().error() || record(created.id).subtitleArchives != created.subtitleArchives;
    }));
}

TEST_F(PageTest, ExportFlowChecksWorkAndTheFlushBeforeStarting) {
    const auto record = createWithSubtitles({{"c1", 0, 1000, "Hi"}});
    show(record.id);

    app.factory.updates->setInstalling(true);
    page->exportAs(library::SubtitleExportKind::srt);
    spinRounds(10);
    EXPECT_FALSE(exports->isExporting());
    app.factory.updates->setInstalling(false);

    // A text draft of a clip that is gone cannot be committed: the flush fails.
    media::SubtitleClip gone = subtitleDocument({{"gone", 0, 500, "x"}}).clips.front();
    page->controller().editor()->setTextDraft(gone);
    page->exportAs(library::SubtitleExportKind::srt);
    spinRounds(20);
    EXPECT_FALSE(exports->isExporting());
    page->controller().editor()->setTextDraft(std::nullopt);

    page->exportAs(library::SubtitleExportKind::vtt);
    ASSERT_TRUE(spinUntil([&] { return exports->isExporting(); }));
    ASSERT_TRUE(spinUntil([&] {
        const auto& current = library->project(record.id)->localExport;
        return current && current->status == "running";
    }));
    EXPECT_EQ(library->project(record.id)->localExport->kind, library::SubtitleExportKind::vtt);
}

TEST_F(PageTest, ExportRowFollowsTheRecordAndTheServicesState) {
    const auto record = createWithSubtitles({{"c1", 0, 1000, "Hi"}});
    show(record.id);
    EXPECT_FALSE(shown("exportRow"));
    EXPECT_FALSE(shown("exportFailureLabel"));
    auto* pages = find<QStackedWidget>("exportRowPages");

    // Running, with progress from the service and a Cancel that cancels this project's export.
    page->exportAs(library::SubtitleExportKind::srt);
    ASSERT_TRUE(spinUntil([&] {
        const auto& current = library->project(record.id)->localExport;
        return current && current->status == "running";
    }));
    spinRounds(3);
    EXPECT_TRUE(shown("exportRow"));
    EXPECT_EQ(pages->currentWidget()->objectName(), QStringLiteral("exportRunning"));
    EXPECT_EQ(find<QProgressBar>("exportProgress")->width(), 180);
    exports->progressStates().set(0.4, record.id);
    EXPECT_EQ(find<QProgressBar>("exportProgress")->value(), 400);
    find<QPushButton>("exportCancelButton")->click();
    ASSERT_TRUE(spinUntil([&] { return library->project(record.id)->localExport->status == "cancelled"; }));
    spinRounds(3);
    EXPECT_EQ(pages->currentWidget()->objectName(), QStringLiteral("exportOther"));
    EXPECT_TRUE(shown("exportRow"));

    const struct {
        const char* status;
        std::optional<std::string> failure;
        const char* page;
        const char* text;
    } cases[] = {
        {"completed", std::nullopt, "exportCompleted", nullptr},
        {"failed", std::nullopt, "exportFailed", "Export interrupted"},
        {"interrupted", std::string("Disk full"), "exportFailed", "Disk full"},
        {"cancelled", std::nullopt, "exportOther", nullptr},
        {"paused-by-future-version", std::nullopt, "exportOther", nullptr},
    };
    for (const auto& c : cases) {
        update(record.id, [&](library::LocalProject& r) {
            r.localExport->status = c.status;
            r.localExport->failure = c.failure;
        });
        EXPECT_EQ(pages->currentWidget()->objectName(), QString::fromLatin1(c.page)) << c.status;
        if (c.text) {
            EXPECT_EQ(text("exportFailedText"), QString::fromUtf8(c.text)) << c.status;
        }
    }

    // Retry does nothing while work may not begin, and retries otherwise.
    update(record.id, [&](library::LocalProject& r) {
        r.localExport->status = "failed";
        r.localExport->failure.reset();
    });
    app.factory.updates->setInstalling(true);
    find<QPushButton>("exportRetryButton")->click();
    spinRounds(5);
    EXPECT_FALSE(exports->isExporting());
    EXPECT_EQ(library->project(record.id)->localExport->status, "failed");
    app.factory.updates->setInstalling(false);
    find<QPushButton>("exportRetryButton")->click();
    EXPECT_TRUE(exports->isExporting());
    exports->cancel(record.id);
    ASSERT_TRUE(spinUntil([&] { return !exports->isExporting(); }));

    // The service's failure text shows in the failure line.
    exports->failureStates().set(std::optional<std::string>("Writing failed"), record.id);
    EXPECT_TRUE(shown("exportFailureLabel"));
    EXPECT_EQ(text("exportFailureLabel"), QStringLiteral("Writing failed"));
    exports->failureStates().set(std::nullopt, record.id);
    EXPECT_FALSE(shown("exportFailureLabel"));

    // Save as… hands over to the controller's save dialog.
    update(record.id, [&](library::LocalProject& r) { r.localExport->status = "completed"; });
    find<QPushButton>("exportSaveButton")->click();
    spinRounds(3);
    saveScreenshot(picture(*page), QStringLiteral("project-page-export-ready"));
}

// A finished export is ready; the user chooses another kind and presses "Save as…" before the new export
// reached the record: the row already shows the export on its way, and the press saves nothing of the
// export before. A flow that starts nothing gives the row back to the record.
TEST_F(PageTest, ChoosingAnExportKindShowsItInTheRowAtOnce) {
    const auto record = createWithSubtitles({{"c1", 0, 1000, "Hi"}});
    library::LocalSubtitleExport ready;
    ready.id = base::Uuid::random();
    ready.kind = library::SubtitleExportKind::soft;
    ready.status = "completed";
    ready.filename = "Exports/" + ready.id.toString() + "/Clip.mp4";
    const auto file = library->projectDirectory(record) / ready.filename;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "soft";
    update(record.id, [&](library::LocalProject& r) {
        r.localExport = ready;
        r.lastExport = ready;
    });
    show(record.id);
    auto* pages = find<QStackedWidget>("exportRowPages");
    auto* save = find<QPushButton>("exportSaveButton");
    ASSERT_EQ(pages->currentWidget()->objectName(), QStringLiteral("exportCompleted"));

    // Flushing fails: nothing starts and the row is the record's again.
    media::SubtitleClip gone = subtitleDocument({{"gone", 0, 500, "x"}}).clips.front();
    page->controller().editor()->setTextDraft(gone);
    page->exportAs(library::SubtitleExportKind::hard);
    spinRounds(20);
    EXPECT_FALSE(exports->isExporting());
    EXPECT_EQ(pages->currentWidget()->objectName(), QStringLiteral("exportCompleted"));
    page->controller().editor()->setTextDraft(std::nullopt);

    // Chosen, then Save pressed at once.
    page->exportAs(library::SubtitleExportKind::hard);
    EXPECT_EQ(pages->currentWidget()->objectName(), QStringLiteral("exportRunning"));
    EXPECT_FALSE(save->isVisibleTo(page.get()));
    save->click();
    spinRounds(3);
    EXPECT_FALSE(static_cast<bool>(openPanel)) << "the dialog opened for the export before";
    EXPECT_TRUE(suggestedNames.empty());
    ASSERT_TRUE(spinUntil([&] {
        const auto& current = library->project(record.id)->localExport;
        return current && current->status == "running";
    }));
    EXPECT_EQ(library->project(record.id)->localExport->kind, library::SubtitleExportKind::hard);
    EXPECT_EQ(pages->currentWidget()->objectName(), QStringLiteral("exportRunning"));
    find<QPushButton>("exportCancelButton")->click();
    ASSERT_TRUE(spinUntil([&] { return !exports->isExporting(); }));
    spinRounds(3);
    EXPECT_EQ(pages->currentWidget()->objectName(), QStringLiteral("exportOther"));
}

// A live translation that failed on an earlier visit of the project is not this visit's error.
TEST_F(PageTest, ALiveErrorOfAnEarlierVisitIsGoneWhenTheProjectOpensAgain) {
    const auto record = create("Clip", [](library::LocalProject& r) { r.liveSessionID = "live-1"; });
    show(record.id);
    live->start(record.id, [] { return 0.0; });
    ASSERT_TRUE(spinUntil([&] { return live->error().has_value(); }));
    spinRounds(2);
    EXPECT_TRUE(shown("errorLabel"));

    page.reset();
    show(record.id);
    EXPECT_FALSE(shown("errorLabel"));

    // A failure of this visit shows.
    live->start(record.id, [] { return 0.0; });
    ASSERT_TRUE(spinUntil([&] { return live->error().has_value(); }));
    spinRounds(2);
    EXPECT_TRUE(shown("errorLabel"));
    EXPECT_EQ(text("errorLabel"), *live->error());
}

TEST_F(PageTest, BackClearsTheOpenProjectAndTheGonePageClosesItsController) {
    const auto record = create();
    model().setOpened(record.id);
    show(record.id);
    ASSERT_TRUE(model().projectControllerID.has_value());
    EXPECT_EQ(model().projectControllerID, page->controller().controllerID());
    find<QToolButton>("backButton")->click();
    EXPECT_FALSE(model().opened().has_value());
    page.reset();
    EXPECT_FALSE(model().projectControllerID.has_value()) << "the controller closed and handed the model back";
}

TEST_F(PageTest, ControlsGetAllowLiveFromTheImportPurpose) {
    const auto record = create();
    show(record.id);
    auto* button = find<QPushButton>("translationButton");
    EXPECT_TRUE(button->isVisibleTo(page.get()));
    model().setImportPurpose(shell::KivoImportPurpose::subtitles);
    spinRounds(1);
    EXPECT_FALSE(button->isVisibleTo(page.get()));
    model().setImportPurpose(shell::KivoImportPurpose::video);
    spinRounds(1);
    EXPECT_TRUE(button->isVisibleTo(page.get()));
}

} // namespace
} // namespace kivo::workspace::testing
