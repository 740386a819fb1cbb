#include "app/workspace/KivoProjectView.h"

#include "app/editor/SubtitleEditSession.h"
#include "app/editor/views/EditorSidebar.h"
#include "app/editor/views/EditorTools.h"
#include "app/export/SubtitleExports.h"
#include "app/jobs/SubtitleTaskProgressView.h"
#include "app/jobs/SubtitleTaskStatus.h"
#include "app/jobs/SubtitleTasks.h"
#include "app/jobs/VideoLanguageField.h"
#include "app/jobs/VideoLanguages.h"
#include "app/library/MediaLibrary.h"
#include "app/live-video/LiveVideoTranslation.h"
#include "app/live-video/VideoTranslationStream.h"
#include "app/ui/CardFrame.h"
#include "app/ui/KivoActionButton.h"
#include "app/shell/KivoModel.h"
#include "app/ui/Theme.h"
#include "app/workspace/PlayerControls.h"
#include "app/workspace/PlayerSurface.h"

#include "WorkspaceResources.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>
#include <cmath>

namespace kivo::workspace {

namespace {

// At the window's minimum size the video column keeps room for the player's controls and the editor's
// toolbar, and the side panel gives way first.
constexpr int mainMinimumWidth = 390;
constexpr int sideMinimumWidth = 240;

const shell::ThemeColors& colors() { return shell::Theme::colors(); }

QColor primaryText(const shell::ThemeColors& colours) { return colours.textPrimary; }

QString plain(const std::string& text) { return QString::fromStdString(text); }

// A one-line label that elides its text at the end instead of growing the row.
class ElidedLabel final : public QLabel {
public:
    explicit ElidedLabel(QWidget* parent) : QLabel(parent) {
        setTextFormat(Qt::PlainText);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setMinimumWidth(40);
    }
    void setFullText(const QString& text) {
        full_ = text;
        setToolTip(text);
        elide();
    }
    const QString& fullText() const { return full_; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        elide();
    }

private:
    void elide() { setText(fontMetrics().elidedText(full_, Qt::ElideRight, std::max(0, width()))); }
    QString full_;
};

// A QFrame painted as the app's rounded surface: the settings card and the export row.
class SurfaceFrame final : public QFrame {
public:
    SurfaceFrame(qreal radius, QWidget* parent) : QFrame(parent), radius_(radius) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colors().surface);
        painter.drawRoundedRect(QRectF(rect()), radius_, radius_);
    }

private:
    qreal radius_;
};

QToolButton* iconButton(const QString& name, const QString& icon, const QString& tip, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    button->setAutoRaise(true);
    shell::showIcon(button, icon, 18, primaryText);
    button->setIconSize(QSize(18, 18));
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QLabel* redLine(const QString& name, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(0xFF, 0x45, 0x3A));
    label->setPalette(palette);
    label->setVisible(false);
    return label;
}

// The page index of the export row for a record's status.
int exportPage(const std::string& status) {
    if (status == "running")
        return 0;
    if (status == "completed")
        return 1;
    if (status == "failed" || status == "interrupted")
        return 2;
    return 3;
}

} // namespace

KivoProjectView::KivoProjectView(ProjectPageServices services, base::Uuid id, QWidget* parent)
    : QWidget(parent), services_(std::move(services)), id_(id) {
    registerWorkspaceResources();
    setObjectName(QStringLiteral("projectView"));
    // The page follows the appearance in force like every other page: its colours come from the
    // application palette and the theme, never from a palette of its own.
    setAutoFillBackground(true);

    target_ = (services_.defaultTarget.isEmpty() ? jobs::VideoLanguages::defaultTarget() : services_.defaultTarget).toStdString();
    controller_ = std::make_unique<ProjectController>(services_.controller, id_);
    position_ = std::make_unique<editor::PlayerPlaybackPosition<ProjectPlayer>>(controller_->player());

    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(20, 20, 20, 20);
    page->setSpacing(14);
    page->addWidget(makeToolbar());
    page->addWidget(makeSettingsCard());
    error_ = redLine(QStringLiteral("errorLabel"), this);
    page->addWidget(error_);
    liveWait_ = new QLabel(this);
    liveWait_->setObjectName(QStringLiteral("liveWaitLabel"));
    liveWait_->setTextFormat(Qt::PlainText);
    liveWait_->setVisible(false);
    page->addWidget(liveWait_);
    page->addWidget(makeWorkspace(), 1);
    exportFailure_ = redLine(QStringLiteral("exportFailureLabel"), this);
    page->addWidget(exportFailure_);
    page->addWidget(makeExportRow());

    shell::KivoModel& model = controller_->model();
    ProjectController& controller = *controller_;
    connect(&controller, &ProjectController::projectChanged, this, &KivoProjectView::refresh);
    connect(&controller, &ProjectController::editorChanged, this, &KivoProjectView::refresh);
    connect(&controller, &ProjectController::readyChanged, this, &KivoProjectView::refresh);
    connect(&controller, &ProjectController::configuringChanged, this, &KivoProjectView::refresh);
    connect(&controller, &ProjectController::errorChanged, this, &KivoProjectView::refresh);
    connect(&controller, &ProjectController::tracksChanged, this, &KivoProjectView::refresh);
    connect(&model.live(), &shell::LiveVideoTranslation::activeChanged, this, &KivoProjectView::refresh);
    connect(&model.updates(), &shell::AppUpdates::changed, this, &KivoProjectView::refresh);
    connect(&model, &shell::KivoModel::importPurposeChanged, this, &KivoProjectView::refresh);
    if (services_.live) {
        connect(services_.live, &live::LiveVideoTranslation::errorChanged, this, &KivoProjectView::refresh);
        connect(services_.live, &live::LiveVideoTranslation::acknowledgementWaitChanged, this,
                &KivoProjectView::refreshErrorLine);
    }
    if (services_.exports)
        connect(&services_.exports->availability(), &async::ViewStateSignals::changed, this,
                &KivoProjectView::refresh);
    refresh();

    opening_ = async::TaskHandle<void>::start([page = QPointer<KivoProjectView>(this)](base::CancellationToken token) {
        return openFlow(page, std::move(token));
    });
}

KivoProjectView::~KivoProjectView() {
    const bool wasClosed = std::exchange(closed_, true); // from here on refresh() draws nothing
    opening_.cancel();
    if (confirmation_)
        confirmation_->disconnect(this);
    // Views that observe the controller's session and player go before the controller.
    failureReader_.reset();
    progressReader_.reset();
    delete split_;
    split_ = nullptr;
    if (!wasClosed)
        controller_->close();
}

// --- Building ---

QWidget* KivoProjectView::makeToolbar() {
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("projectToolbar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);

    auto* back = new QToolButton(bar);
    back->setObjectName(QStringLiteral("backButton"));
    back->setAutoRaise(true);
    back->setText(tr("Back"));
    shell::showIcon(back, QStringLiteral("workspace-chevron-backward"), 14, primaryText);
    back->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    back->setCursor(Qt::PointingHandCursor);
    connect(back, &QToolButton::clicked, this, [this] { controller_->model().setOpened(std::nullopt); });
    row->addWidget(back);

    auto* title = new ElidedLabel(bar);
    title->setObjectName(QStringLiteral("titleLabel"));
    QFont headline = title->font();
    headline.setPixelSize(15);
    headline.setWeight(QFont::DemiBold);
    title->setFont(headline);
    title_ = title;
    row->addWidget(title_, 1);

    settingsButton_ = iconButton(QStringLiteral("settingsButton"), QStringLiteral("workspace-sliders"),
                                 tr("Translation settings"), bar);
    settingsButton_->setCheckable(true);
    connect(settingsButton_, &QToolButton::clicked, this, [this] { setShowSettings(!showSettings_); });
    row->addWidget(settingsButton_);

    versionsButton_ = iconButton(QStringLiteral("versionsButton"), QStringLiteral("workspace-clock-arrow"),
                                 tr("Previous subtitle versions"), bar);
    versionsMenu_ = new QMenu(versionsButton_);
    versionsMenu_->setObjectName(QStringLiteral("versionsMenu"));
    versionsButton_->setMenu(versionsMenu_);
    versionsButton_->setPopupMode(QToolButton::InstantPopup);
    versionsButton_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    versionsButton_->setVisible(false);
    row->addWidget(versionsButton_);

    exportButton_ = new QToolButton(bar);
    exportButton_->setObjectName(QStringLiteral("exportButton"));
    exportButton_->setText(tr("Export"));
    exportButton_->setIcon(shell::iconPixmap(QStringLiteral("workspace-share"), 16, Qt::black, devicePixelRatioF()));
    exportButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    exportButton_->setPopupMode(QToolButton::InstantPopup);
    exportButton_->setCursor(Qt::PointingHandCursor);
    exportButton_->setProperty(shell::primaryProperty, true);
    exportButton_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* exportMenu = new QMenu(exportButton_);
    exportMenu->setObjectName(QStringLiteral("exportMenu"));
    for (library::SubtitleExportKind kind : library::allSubtitleExportKinds) {
        QAction* action = exportMenu->addAction(QCoreApplication::translate("SubtitleExportKind", library::title(kind)));
        action->setObjectName(QStringLiteral("exportAction.%1").arg(QString::fromLatin1(library::rawValue(kind))));
        connect(action, &QAction::triggered, this, [this, kind] { exportAs(kind); });
    }
    shell::keepMenuInWindow(exportMenu);
    exportButton_->setMenu(exportMenu);
    row->addWidget(exportButton_);
    return bar;
}

QWidget* KivoProjectView::makeSettingsCard() {
    card_ = new SurfaceFrame(22, this);
    card_->setObjectName(QStringLiteral("settingsCard"));
    auto* row = new QHBoxLayout(card_);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(16);

    sourcePicker_ = jobs::makeSourceLanguagePicker(
        {[this] { return plain(source_); },
         [this](const QString& value) {
             source_ = value.toStdString();
             settingsChosen_ = true;
         }},
        card_);
    sourcePicker_->setObjectName(QStringLiteral("sourcePicker"));
    row->addWidget(sourcePicker_);
    targetPicker_ = jobs::makeLanguagePicker(
        {[this] { return plain(target_); },
         [this](const QString& value) {
             target_ = value.toStdString();
             settingsChosen_ = true;
         }},
        true,
        card_);
    targetPicker_->setObjectName(QStringLiteral("targetPicker"));
    row->addWidget(targetPicker_);

    audioPicker_ = new QComboBox(card_);
    audioPicker_->setObjectName(QStringLiteral("audioPicker"));
    audioPicker_->setAccessibleName(tr("Audio"));
    audioPicker_->setToolTip(tr("Audio"));
    audioPicker_->setMaximumWidth(250);
    audioPicker_->setVisible(false);
    connect(audioPicker_, &QComboBox::activated, this, [this](int index) {
        const QVariant id = audioPicker_->itemData(index);
        if (id.isValid()) {
            audio_ = id.toInt();
            settingsChosen_ = true;
        }
    });
    row->addWidget(audioPicker_);
    row->addStretch(1);

    apply_ = new QPushButton(tr("Apply"), card_);
    apply_->setObjectName(QStringLiteral("applyButton"));
    apply_->setDefault(true);
    connect(apply_, &QPushButton::clicked, this, [this] {
        (void)applyFlow(QPointer<KivoProjectView>(this), source_, target_, audio_);
    });
    row->addWidget(apply_);
    return card_;
}

QWidget* KivoProjectView::makeWorkspace() {
    split_ = new QSplitter(Qt::Horizontal, this);
    split_->setObjectName(QStringLiteral("workspaceSplitter"));
    split_->setChildrenCollapsible(false);

    auto* main = new QWidget(split_);
    main->setObjectName(QStringLiteral("mainColumn"));
    main->setMinimumWidth(mainMinimumWidth);
    column_ = new QVBoxLayout(main);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(12);
    column_->setAlignment(Qt::AlignTop);

    ProjectController& controller = *controller_;
    surface_ = new PlayerSurface(controller, controller.player(), main);
    column_->addWidget(surface_, 1);

    auto start = [this] { (void)liveFlow(QPointer<KivoProjectView>(this), source_, target_, audio_); };
    auto seek = [controller = QPointer<ProjectController>(&controller)](double seconds) {
        if (controller)
            controller->seek(seconds);
    };
    auto toggle = [controller = QPointer<ProjectController>(&controller)] {
        if (controller)
            controller->togglePlayback();
    };
    controls_ = new PlayerControls(controller.player(), controller.model().live(), start, seek, toggle,
                                   controller.model().importPurpose() == shell::KivoImportPurpose::video, main);
    column_->addWidget(controls_);

    auto* createRow = new QHBoxLayout();
    create_ = new shell::KivoActionButton(tr("Create subtitles"), main);
    create_->setObjectName(QStringLiteral("createSubtitlesButton"));
    connect(create_, &QAbstractButton::clicked, this, [this] {
        (void)createFlow(QPointer<KivoProjectView>(this), source_, target_, audio_);
    });
    createRow->addWidget(create_);
    createRow->addStretch(1);
    column_->addLayout(createRow);

    jobSlot_ = new QWidget(main);
    jobSlot_->setObjectName(QStringLiteral("jobProgressSlot"));
    auto* jobLayout = new QVBoxLayout(jobSlot_);
    jobLayout->setContentsMargins(0, 0, 0, 0);
    jobSlot_->setVisible(false);
    column_->addWidget(jobSlot_);

    split_->addWidget(main);
    split_->setStretchFactor(0, 1);
    sideColumn_ = new QWidget(split_);
    sideColumn_->setObjectName(QStringLiteral("sideColumn"));
    sideColumn_->setMinimumWidth(sideMinimumWidth);
    sideColumn_->setMaximumWidth(440);
    auto* side = new QVBoxLayout(sideColumn_);
    side->setContentsMargins(0, 0, 0, 0);
    side->setSpacing(12);
    sideColumn_->setVisible(false);
    split_->addWidget(sideColumn_);
    split_->setStretchFactor(1, 0);
    return split_;
}

QWidget* KivoProjectView::makeExportRow() {
    exportRow_ = new SurfaceFrame(12, this);
    exportRow_->setObjectName(QStringLiteral("exportRow"));
    auto* outer = new QHBoxLayout(exportRow_);
    outer->setContentsMargins(12, 12, 12, 12);
    exportPages_ = new QStackedWidget(exportRow_);
    exportPages_->setObjectName(QStringLiteral("exportRowPages"));
    outer->addWidget(exportPages_);

    auto page = [this](const QString& name) {
        auto* widget = new QWidget(exportPages_);
        widget->setObjectName(name);
        auto* row = new QHBoxLayout(widget);
        row->setContentsMargins(0, 0, 0, 0);
        exportPages_->addWidget(widget);
        return row;
    };

    QHBoxLayout* running = page(QStringLiteral("exportRunning"));
    auto* exporting = new QLabel(tr("Exporting…"), exportPages_);
    exporting->setTextFormat(Qt::PlainText);
    running->addWidget(exporting);
    exportProgress_ = new QProgressBar(exportPages_);
    exportProgress_->setObjectName(QStringLiteral("exportProgress"));
    exportProgress_->setRange(0, 1000);
    exportProgress_->setTextVisible(false);
    exportProgress_->setFixedWidth(180);
    running->addWidget(exportProgress_);
    auto* cancel = new QPushButton(tr("Cancel"), exportPages_);
    cancel->setObjectName(QStringLiteral("exportCancelButton"));
    connect(cancel, &QPushButton::clicked, this, [this] {
        if (services_.exports)
            services_.exports->cancel(id_);
    });
    running->addWidget(cancel);
    running->addStretch(1);

    QHBoxLayout* completed = page(QStringLiteral("exportCompleted"));
    auto* check = new QLabel(exportPages_);
    shell::showIcon(check, QStringLiteral("workspace-checkmark-circle"), 16, primaryText);
    completed->addWidget(check);
    auto* ready = new QLabel(tr("Export ready"), exportPages_);
    ready->setTextFormat(Qt::PlainText);
    completed->addWidget(ready);
    auto* save = new QPushButton(tr("Save as…"), exportPages_);
    save->setObjectName(QStringLiteral("exportSaveButton"));
    connect(save, &QPushButton::clicked, this, [this] { controller_->saveExport(); });
    completed->addWidget(save);
    completed->addStretch(1);

    QHBoxLayout* failed = page(QStringLiteral("exportFailed"));
    exportFailedText_ = new QLabel(exportPages_);
    exportFailedText_->setObjectName(QStringLiteral("exportFailedText"));
    exportFailedText_->setTextFormat(Qt::PlainText);
    failed->addWidget(exportFailedText_);
    auto* retry = new QPushButton(tr("Retry"), exportPages_);
    retry->setObjectName(QStringLiteral("exportRetryButton"));
    connect(retry, &QPushButton::clicked, this, [this] {
        if (services_.exports && controller_->model().canBeginWork())
            (void)services_.exports->retry(id_);
    });
    failed->addWidget(retry);
    failed->addStretch(1);

    QHBoxLayout* other = page(QStringLiteral("exportOther"));
    other->addStretch(1);

    if (services_.exports) {
        progressReader_ = std::make_unique<async::StateReader<double>>(
            services_.exports->progressStates().state(id_), [this](const double& value) {
                exportProgress_->setValue(static_cast<int>(std::lround(std::clamp(value, 0.0, 1.0) * 1000)));
            });
        failureReader_ = std::make_unique<async::StateReader<std::optional<std::string>>>(
            services_.exports->failureStates().state(id_), [this](const std::optional<std::string>& text) {
                exportFailure_->setText(text ? plain(*text) : QString());
                exportFailure_->setVisible(text.has_value());
            });
    }
    exportRow_->setVisible(false);
    return exportRow_;
}

// --- State to controls ---

void KivoProjectView::refresh() {
    if (closed_)
        return;
    refreshTitle();
    refreshVersions();
    refreshSettings();
    refreshErrorLine();
    refreshEditor();
    refreshJob();
    refreshExportRow();
    refreshEnabling();
    if (controls_)
        controls_->setAllowLive(controller_->model().importPurpose() == shell::KivoImportPurpose::video);
}

void KivoProjectView::refreshTitle() {
    const auto& project = controller_->project();
    static_cast<ElidedLabel*>(title_)->setFullText(project ? plain(project->name) : tr("Video"));
}

void KivoProjectView::refreshVersions() {
    const auto& project = controller_->project();
    std::optional<std::vector<std::string>> archives;
    if (project && project->subtitleArchives && !project->subtitleArchives->empty())
        archives = project->subtitleArchives;
    versionsButton_->setVisible(archives.has_value());
    if (archives == shownArchives_)
        return;
    shownArchives_ = archives;
    versionsMenu_->clear();
    if (!archives)
        return;
    for (std::size_t i = 0; i < archives->size(); ++i) {
        const std::string entry = (*archives)[i];
        QAction* action = versionsMenu_->addAction(tr("Subtitle version %1").arg(static_cast<qlonglong>(i + 1)));
        action->setData(plain(entry));
        action->setObjectName(QStringLiteral("versionAction.%1").arg(i + 1));
        connect(action, &QAction::triggered, this, [this, entry] { pickVersion(entry); });
    }
}

void KivoProjectView::refreshSettings() {
    card_->setVisible(showSettings_);
    settingsButton_->setChecked(showSettings_);
    sourcePicker_->update();
    targetPicker_->update();
    const auto& tracks = controller_->tracks();
    audioPicker_->setVisible(!tracks.empty());
    // Rebuilt only when the list changed, so an open popup is not disturbed by other refreshes.
    bool same = audioPicker_->count() == static_cast<int>(tracks.size());
    for (int i = 0; same && i < audioPicker_->count(); ++i)
        same = audioPicker_->itemData(i).toInt() == tracks[static_cast<std::size_t>(i)].id &&
               audioPicker_->itemText(i) == plain(tracks[static_cast<std::size_t>(i)].displayName());
    if (!same) {
        audioPicker_->clear();
        for (const auto& track : tracks)
            audioPicker_->addItem(plain(track.displayName()), track.id);
    }
    audioPicker_->setCurrentIndex(audio_ ? audioPicker_->findData(*audio_) : -1);
}

void KivoProjectView::refreshErrorLine() {
    std::optional<QString> text = controller_->error();
    if (!text && services_.live)
        text = services_.live->error();
    error_->setText(text.value_or(QString()));
    error_->setVisible(text.has_value());
    // The live stream's wait for the server's answer, second by second, so a slow start is not a blank.
    const std::optional<double> wait = services_.live ? services_.live->acknowledgementWait() : std::nullopt;
    liveWait_->setVisible(wait.has_value());
    if (wait) {
        const auto limit = std::chrono::duration_cast<std::chrono::seconds>(
            live::VideoTranslationStream::acknowledgementPoll * live::VideoTranslationStream::acknowledgementPolls);
        const auto waited = static_cast<int>(std::lround(*wait * static_cast<double>(limit.count())));
        liveWait_->setText(tr("Waiting for the live translation service to answer (%1 of %2 seconds)\u2026")
                               .arg(waited)
                               .arg(limit.count()));
    }
}

void KivoProjectView::refreshEnabling() {
    const shell::KivoModel& model = controller_->model();
    const auto& project = controller_->project();
    const bool pending = project && project->hasPendingSubtitleTask();
    const bool exporting = services_.exports && services_.exports->isExporting();
    setEnabled(!model.updates().installing());
    exportButton_->setEnabled(controller_->editor() && !exporting && project && project->coreClipCount != 0 &&
                              !pending);
    card_->setEnabled(controller_->ready() && !controller_->configuring());
    apply_->setEnabled(!model.live().active() && !pending);
    create_->setEnabled(controller_->ready() && !pending);
}

void KivoProjectView::refreshJob() {
    const auto& project = controller_->project();
    std::optional<jobs::SubtitleTaskStatus> status;
    if (project) {
        jobs::SubtitleTaskStatus current = jobs::SubtitleTaskStatus::from(*project);
        if (project->hasPendingSubtitleTask() || current.canRetry || project->failure)
            status = std::move(current);
    }
    if (!status) {
        if (job_) {
            delete job_;
            job_ = nullptr;
            jobProgress_.reset();
        }
        jobSlot_->setVisible(false);
        return;
    }
    if (job_) {
        job_->setStatus(*status);
    } else {
        jobProgress_ = controller_->library().catalog().progress().state(id_);
        auto tasks = services_.tasks;
        const base::Uuid id = id_;
        auto cancel = [tasks, id] {
            if (jobs::SubtitleTasks* controller = tasks ? tasks() : nullptr)
                (void)controller->cancel(id);
        };
        auto retry = [tasks, id] {
            if (jobs::SubtitleTasks* controller = tasks ? tasks() : nullptr)
                (void)controller->retry(id);
        };
        job_ = new jobs::SubtitleTaskProgressView(*status, jobProgress_, cancel, retry, jobSlot_);
        job_->setObjectName(QStringLiteral("jobProgress"));
        jobSlot_->layout()->addWidget(job_);
    }
    jobSlot_->setVisible(true);
}

void KivoProjectView::refreshEditor() {
    const std::shared_ptr<editor::SubtitleEditSession>& editor = controller_->editor();
    if (editor == shownEditor_)
        return;
    delete tools_;
    tools_ = nullptr;
    delete sidebar_;
    sidebar_ = nullptr;
    shownEditor_ = editor;
    if (!editor) {
        // Without the sidebar the card goes back under the video, where there is room for it then.
        column_->insertWidget(column_->indexOf(controls_) + 2, jobSlot_);
        jobSlot_->layout()->setContentsMargins(0, 0, 0, 0);
        sideColumn_->setVisible(false);
        return;
    }
    const auto& project = controller_->project();
    const double zoom = project && project->editorViewport ? project->editorViewport->pointsPerSecond
                                                           : ProjectController::defaultPointsPerSecond;
    QPointer<ProjectController> controller(controller_.get());
    auto seek = [controller](double seconds) {
        if (controller)
            controller->seek(seconds);
    };
    auto saveZoom = [controller](double pointsPerSecond) {
        if (controller)
            controller->saveViewport(std::nullopt, pointsPerSecond);
    };
    tools_ = new editor::EditorTools(editor, *position_, seek, zoom, saveZoom);
    tools_->setObjectName(QStringLiteral("editorTools"));
    column_->addWidget(tools_);
    sidebar_ = new editor::EditorSidebar(editor, *position_, seek);
    sidebar_->setObjectName(QStringLiteral("editorSidebar"));
    sidebar_->setMinimumWidth(sideMinimumWidth);
    sidebar_->setMaximumWidth(440);
    auto* side = static_cast<QVBoxLayout*>(sideColumn_->layout());
    side->addWidget(jobSlot_);
    side->addWidget(sidebar_, 1);
    jobSlot_->layout()->setContentsMargins(12, 0, 0, 0); // in line with the sidebar's own inset
    const bool firstShown = sideColumn_->isHidden();
    sideColumn_->setVisible(true);
    if (firstShown)
        split_->setSizes({std::max(mainMinimumWidth, split_->width() - 340), 340});
}

void KivoProjectView::refreshExportRow() {
    const auto& project = controller_->project();
    if (!project || !project->localExport) {
        exportRow_->setVisible(false);
        return;
    }
    const library::LocalSubtitleExport& record = *project->localExport;
    exportPages_->setCurrentIndex(exportPage(record.status));
    exportFailedText_->setText(record.failure ? plain(*record.failure) : tr("Export interrupted"));
    exportRow_->setVisible(true);
}

void KivoProjectView::setShowSettings(bool show) {
    showSettings_ = show;
    refreshSettings();
}

// --- Versions ---

void KivoProjectView::pickVersion(const std::string& entry) {
    restoringVersion_ = entry;
    if (confirmation_)
        return;
    confirmation_ = new QMessageBox(QMessageBox::Question, tr("Restore this subtitle version?"),
                                    tr("Restore this subtitle version?"), QMessageBox::NoButton, this);
    confirmation_->setObjectName(QStringLiteral("restoreConfirmation"));
    confirmation_->setTextFormat(Qt::PlainText);
    confirmation_->setInformativeText(tr("Your current subtitles will be archived before restoring."));
    QPushButton* restore = confirmation_->addButton(tr("Restore"), QMessageBox::AcceptRole);
    restore->setObjectName(QStringLiteral("restoreButton"));
    QPushButton* cancel = confirmation_->addButton(tr("Cancel"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("restoreCancelButton"));
    confirmation_->setDefaultButton(cancel);
    confirmation_->setEscapeButton(cancel);
    confirmation_->setAttribute(Qt::WA_DeleteOnClose);
    connect(confirmation_, &QMessageBox::buttonClicked, this,
            [this, restore](QAbstractButton* button) { confirmationClosed(button == restore); });
    // Any other way of closing it (Escape, the window's close) restores nothing.
    connect(confirmation_, &QMessageBox::finished, this, [this] { confirmationClosed(false); });
    confirmation_->open();
}

void KivoProjectView::confirmationClosed(bool restore) {
    confirmation_ = nullptr;
    const std::optional<std::string> entry = std::exchange(restoringVersion_, std::nullopt);
    if (restore && entry)
        (void)restoreFlow(QPointer<ProjectController>(controller_.get()), *entry);
}

// --- Flows ---

void KivoProjectView::exportAs(library::SubtitleExportKind kind) { (void)exportFlow(QPointer<KivoProjectView>(this), kind); }

QCoro::Task<void> KivoProjectView::openFlow(QPointer<KivoProjectView> page, base::CancellationToken token) {
    if (!page)
        co_return;
    ProjectController* controller = page->controller_.get();
    QCoro::Task<void> opening = controller->open(token);
    co_await std::move(opening);
    if (!page || token.isCancelled())
        co_return;
    const std::optional<library::LocalProject> project = page->controller_->project();
    if (!project)
        co_return;
    if (!page->settingsChosen_) {
        page->source_ = project->sourceLanguage;
        page->target_ = project->effectiveTargetLanguage().value_or("original");
        page->audio_ = project->audioStreamIndex ? std::optional<int>(static_cast<int>(*project->audioStreamIndex))
                                                 : std::nullopt;
    }
    page->showSettings_ = !project->liveSessionID && !project->job && project->cues.empty();
    page->refresh();
}

QCoro::Task<void> KivoProjectView::applyFlow(QPointer<KivoProjectView> page, std::string source, std::string target,
                                             std::optional<int> audio) {
    if (!page)
        co_return;
    QPointer<ProjectController> controller(page->controller_.get());
    QCoro::Task<void> apply = controller->applySettings(source, target, audio);
    co_await std::move(apply);
    if (!page || !controller)
        co_return;
    if (!controller->error())
        page->setShowSettings(false);
}

QCoro::Task<void> KivoProjectView::createFlow(QPointer<KivoProjectView> page, std::string source,
                                              std::string target, std::optional<int> audio) {
    if (!page)
        co_return;
    QPointer<ProjectController> controller(page->controller_.get());
    QCoro::Task<void> apply = controller->applySettings(source, target, audio);
    co_await std::move(apply);
    if (!page || !controller || controller->error())
        co_return;
    QCoro::Task<void> create = controller->createSubtitles();
    co_await std::move(create);
}

QCoro::Task<void> KivoProjectView::liveFlow(QPointer<KivoProjectView> page, std::string source, std::string target,
                                            std::optional<int> audio) {
    if (!page)
        co_return;
    QPointer<ProjectController> controller(page->controller_.get());
    QCoro::Task<void> apply = controller->applySettings(source, target, audio);
    co_await std::move(apply);
    if (!page || !controller || controller->error())
        co_return;
    QCoro::Task<void> start = controller->startLiveTranslation();
    co_await std::move(start);
}

QCoro::Task<void> KivoProjectView::exportFlow(QPointer<KivoProjectView> page, library::SubtitleExportKind kind) {
    if (!page || !page->services_.exports)
        co_return;
    if (!page->controller_->model().canBeginWork())
        co_return;
    const std::shared_ptr<editor::SubtitleEditSession> editor = page->controller_->editor();
    if (!editor)
        co_return;
    QCoro::Task<bool> flush = editor->flush();
    const bool flushed = co_await std::move(flush);
    if (!page || !flushed)
        co_return;
    if (!page->controller_->model().canBeginWork())
        co_return;
    const base::Uuid id = page->id_;
    (void)page->services_.exports->start(id, kind);
}

QCoro::Task<void> KivoProjectView::restoreFlow(QPointer<ProjectController> controller, std::string entry) {
    if (!controller)
        co_return;
    QCoro::Task<void> restore = controller->restoreVersion(entry);
    co_await std::move(restore);
}

} // namespace kivo::workspace
