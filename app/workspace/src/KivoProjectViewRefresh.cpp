/*
 * Brings the page's widgets in line with the controller, the model and the services. One call to
 * refresh runs through every area, and it can be repeated at will because the costly parts, such
 * as the version menu, the audio list and the editor widgets, are rebuilt only when their source
 * differs from what was last shown. The editor step also decides where the job card sits: beside
 * the video above the sidebar, or under the video when there is no editor.
 */
#include "app/workspace/KivoProjectView.h"

#include "app/editor/SubtitleEditSession.h"
#include "app/editor/views/EditorSidebar.h"
#include "app/editor/views/EditorTools.h"
#include "app/export/SubtitleExports.h"
#include "app/jobs/SubtitleTaskProgressView.h"
#include "app/jobs/SubtitleTaskStatus.h"
#include "app/jobs/SubtitleTasks.h"
#include "app/jobs/VideoLanguageField.h"
#include "app/library/MediaLibrary.h"
#include "app/live-video/LiveVideoTranslation.h"
#include "app/live-video/VideoTranslationStream.h"
#include "app/shell/KivoModel.h"
#include "app/ui/KivoActionButton.h"
#include "app/workspace/PlayerControls.h"

#include "ProjectViewSupport.h"

#include <QComboBox>
#include <QMenu>
#include <QPushButton>
#include <QSplitter>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>
#include <cmath>

namespace kivo::workspace {

// --- State to controls ---

void KivoProjectView::refresh() {
    // After closing, the controls keep their last state and the controller is no longer asked.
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

// Shows the button only when there are archived versions. An empty list is treated like a missing
// one, so the comparison with shownArchives_ sees no change between the two.
void KivoProjectView::refreshVersions() {
    const auto& project = controller_->project();
    std::optional<std::vector<std::string>> archives;
    if (project && project->subtitleArchives && !project->subtitleArchives->empty())
        archives = project->subtitleArchives;
    versionsButton_->setVisible(archives.has_value());
    // An equal list leaves the menu untouched, so a menu that is open keeps its actions.
    if (archives == shownArchives_)
        return;
    shownArchives_ = archives;
    versionsMenu_->clear();
    if (!archives)
        return;
    for (std::size_t i = 0; i < archives->size(); ++i) {
        // Each action keeps its own copy of the entry, because the local list is gone when the
        // user clicks. Labels count from 1, so index 0 reads as version 1.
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
    // The loop stops at the first difference. Since same starts as the comparison of the counts,
    // tracks is not indexed beyond its end; with 2 items and 3 tracks the loop is not entered at
    // all.
    for (int i = 0; same && i < audioPicker_->count(); ++i)
        same = audioPicker_->itemData(i).toInt() == tracks[static_cast<std::size_t>(i)].id &&
               audioPicker_->itemText(i) == plain(tracks[static_cast<std::size_t>(i)].displayName());
    if (!same) {
        audioPicker_->clear();
        for (const auto& track : tracks)
            audioPicker_->addItem(plain(track.displayName()), track.id);
    }
    // Index -1 shows no selection. It results both when no track is chosen and when the chosen id
    // is missing from the list, as findData then returns -1.
    audioPicker_->setCurrentIndex(audio_ ? audioPicker_->findData(*audio_) : -1);
}

// One line serves two sources. The controller's own error comes first, and a live translation's
// error is used only when there is none.
void KivoProjectView::refreshErrorLine() {
    std::optional<QString> text = controller_->error();
    // A live translation's failure belongs to the page of the project it was started for.
    if (!text && services_.live && !earlierLiveError_ && services_.live->startedProject() == id_)
        text = services_.live->error();
    error_->setText(text.value_or(QString()));
    error_->setVisible(text.has_value());
    // The live stream's wait for the server's answer, second by second, so a slow start is not a blank.
    const std::optional<double> wait = services_.live ? services_.live->acknowledgementWait() : std::nullopt;
    liveWait_->setVisible(wait.has_value());
    if (wait) {
        // The wait is a fraction of the whole limit, which is the poll interval times the number
        // of polls. With a limit of 30 seconds, a wait of 0.5 would read as 15 of 30.
        const auto limit = std::chrono::duration_cast<std::chrono::seconds>(
            live::VideoTranslationStream::acknowledgementPoll * live::VideoTranslationStream::acknowledgementPolls);
        const auto waited = static_cast<int>(std::lround(*wait * static_cast<double>(limit.count())));
        liveWait_->setText(tr("Waiting for the live translation service to answer (%1 of %2 seconds)\u2026")
                               .arg(waited)
                               .arg(limit.count()));
    }
}

// Derives what can be clicked from the current state on every refresh, so no control has to be
// switched back by the action that disabled it.
void KivoProjectView::refreshEnabling() {
    const shell::KivoModel& model = controller_->model();
    const auto& project = controller_->project();
    const bool pending = project && project->hasPendingSubtitleTask();
    const bool exporting = services_.exports && services_.exports->isExporting();
    // Disabling the page also disables its children in Qt, so the setEnabled(true) calls below do
    // not make a button usable while an update installs.
    setEnabled(!model.updates().installing());
    // Export needs an open editor, at least one core clip, no export under way and no pending
    // subtitle task.
    exportButton_->setEnabled(controller_->editor() && !exporting && project && project->coreClipCount != 0 &&
                              !pending);
    card_->setEnabled(controller_->ready() && !controller_->configuring());
    apply_->setEnabled(!model.live().active() && !pending);
    create_->setEnabled(controller_->ready() && !pending);
}

// The job card exists only while there is something to report: a pending task, one that can be
// retried, or a failure. Otherwise the widget is deleted and its slot hidden, so the slot takes no
// room.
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
        // An existing card is updated in place, not replaced, so it keeps its progress state and
        // callbacks.
        job_->setStatus(*status);
    } else {
        jobProgress_ = controller_->library().catalog().progress().state(id_);
        // The callbacks take copies of the task lookup and the id instead of the page. The lookup
        // runs at the click, and a null result makes the click do nothing.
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

// Swaps the timeline tools and the sidebar when the session changes. The test is on the session's
// identity, so edits within the same session leave both widgets alone.
void KivoProjectView::refreshEditor() {
    const std::shared_ptr<editor::SubtitleEditSession>& editor = controller_->editor();
    if (editor == shownEditor_)
        return;
    // The old widgets go before shownEditor_ is replaced, so the session they were built on is
    // still held while they are destroyed.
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
    // The widgets' callbacks hold the controller weakly and do nothing once it is gone.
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
    // Adding the slot to this layout moves it out of the one it was in. It is added before the
    // sidebar, so it stays on top, and the sidebar gets all remaining height from its stretch of
    // 1.
    side->addWidget(jobSlot_);
    side->addWidget(sidebar_, 1);
    jobSlot_->layout()->setContentsMargins(12, 0, 0, 0); // in line with the sidebar's own inset
    // Read before the column is made visible, as the answer would otherwise be false every time.
    const bool firstShown = sideColumn_->isHidden();
    sideColumn_->setVisible(true);
    // The widths are set only when the column appears, so a change of session keeps a divider the
    // user has dragged. A splitter 1200 wide gives 860 to the video and 340 to the column; a
    // narrow one keeps mainMinimumWidth for the video.
    if (firstShown)
        split_->setSizes({std::max(mainMinimumWidth, split_->width() - 340), 340});
}

// Updates the card and its button at once, without a full refresh.
void KivoProjectView::setShowSettings(bool show) {
    showSettings_ = show;
    refreshSettings();
}

} // namespace kivo::workspace
