/*
 * Runs the project page's longer actions as coroutines: opening, applying settings, exporting and
 * restoring a subtitle version. Each flow gets a weak pointer to the page or controller instead of
 * relying on this, and tests it again after a wait, because the page may be gone by then.
 * Restoring passes through a confirmation dialog whose answer is used once. Exports carry a
 * running number, so a flow that was overtaken by a newer choice leaves the row alone.
 */
#include "app/workspace/KivoProjectView.h"

#include "app/editor/SubtitleEditSession.h"
#include "app/export/SubtitleExports.h"
#include "app/shell/KivoModel.h"

#include <QMessageBox>
#include <QPushButton>

namespace kivo::workspace {

// --- Versions ---

void KivoProjectView::pickVersion(const std::string& entry) {
    // Stored even when the dialog is already open: the open dialog then asks about the newest
    // pick, and no second one appears.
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
    // Cancel is both the default and the escape button, so pressing Enter or Escape without
    // thinking keeps the current subtitles.
    confirmation_->setDefaultButton(cancel);
    confirmation_->setEscapeButton(cancel);
    // The dialog deletes itself on close, which is why confirmationClosed only clears the pointer.
    confirmation_->setAttribute(Qt::WA_DeleteOnClose);
    // A click on Restore reports here first and the finished signal follows, so confirmationClosed
    // runs twice for one answer. The first call decides and the second finds no entry left.
    connect(confirmation_, &QMessageBox::buttonClicked, this,
            [this, restore](QAbstractButton* button) { confirmationClosed(button == restore); });
    // Any other way of closing it (Escape, the window's close) restores nothing.
    connect(confirmation_, &QMessageBox::finished, this, [this] { confirmationClosed(false); });
    confirmation_->open();
}

// Takes the stored entry out while reading it. After Restore the calls are (true) and then
// (false): the first moves the entry into the local and starts the restore, the second gets
// nullopt and does nothing.
void KivoProjectView::confirmationClosed(bool restore) {
    confirmation_ = nullptr;
    const std::optional<std::string> entry = std::exchange(restoringVersion_, std::nullopt);
    if (restore && entry)
        (void)restoreFlow(QPointer<ProjectController>(controller_.get()), *entry);
}

// --- Flows ---

void KivoProjectView::exportAs(library::SubtitleExportKind kind) {
    // The number identifies this choice across the waits in exportFlow. If export 4 is still
    // flushing when export 5 is chosen, flow 4 sees 5 here and gives up.
    const std::uint64_t choice = ++exportChoice_;
    // The row shows the choice at once, so that "Save as…" of the export before is gone with it.
    startingExport_ = true;
    // Must come after startingExport_ is set, since the row is drawn from the state at this
    // moment.
    refreshExportRow();
    (void)exportFlow(QPointer<KivoProjectView>(this), kind, choice);
}

// Ends the starting phase only for the newest choice, and only once. A late call from choice 4
// while 5 is current returns at the test, so the row keeps showing that 5 is starting.
void KivoProjectView::endExportChoice(std::uint64_t choice) {
    if (choice != exportChoice_ || !startingExport_)
        return;
    startingExport_ = false;
    refreshExportRow();
}

// Opens the project and then copies its stored settings into the page. Nothing is touched if the
// page went away or the token was cancelled during the wait, or if opening left no project.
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
    // Settings already picked on the page win over the stored ones, so a choice made while the
    // project was opening is not overwritten.
    if (!page->settingsChosen_) {
        page->source_ = project->sourceLanguage;
        page->target_ = project->effectiveTargetLanguage().value_or("original");
        page->audio_ = project->audioStreamIndex ? std::optional<int>(static_cast<int>(*project->audioStreamIndex))
                                                 : std::nullopt;
    }
    // The settings card opens by itself only for an untouched project: no live session, no job and
    // no cues.
    page->showSettings_ = !project->liveSessionID && !project->job && project->cues.empty();
    page->refresh();
}

// Strings are taken by value because the coroutine runs on after its caller has returned. The card
// closes only when the controller reports no error, so after a failure the settings stay in view.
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

// Chains a controller method behind the settings. The method is skipped when applying them left an
// error, so it does not start with settings that were not accepted.
QCoro::Task<void> KivoProjectView::applyThen(QPointer<KivoProjectView> page, std::string source, std::string target,
                                             std::optional<int> audio, QCoro::Task<void> (ProjectController::*next)()) {
    if (!page)
        co_return;
    QPointer<ProjectController> controller(page->controller_.get());
    QCoro::Task<void> apply = controller->applySettings(source, target, audio);
    co_await std::move(apply);
    if (!page || !controller || controller->error())
        co_return;
    QCoro::Task<void> then = (controller.data()->*next)();
    co_await std::move(then);
}

QCoro::Task<void> KivoProjectView::exportFlow(QPointer<KivoProjectView> page, library::SubtitleExportKind kind,
                                              std::uint64_t choice) {
    if (!page)
        co_return;
    // Each early exit before the flush ends the choice, otherwise the row would stay in its
    // starting state.
    if (!page->services_.exports || !page->controller_->model().canBeginWork()) {
        page->endExportChoice(choice);
        co_return;
    }
    // Holds its own reference, so the session outlives the flush even if the controller switches
    // to another one meanwhile.
    const std::shared_ptr<editor::SubtitleEditSession> editor = page->controller_->editor();
    if (!editor) {
        page->endExportChoice(choice);
        co_return;
    }
    QCoro::Task<bool> flush = editor->flush();
    const bool flushed = co_await std::move(flush);
    if (!page)
        co_return;
    // Cancelled while the edits were flushed, or chosen again meanwhile: that choice speaks now.
    if (choice != page->exportChoice_ || !page->startingExport_)
        co_return;
    // Asked a second time because other work may have begun during the flush. A failed flush also
    // starts no export, so a file without the latest edits is not written.
    if (flushed && page->controller_->model().canBeginWork()) {
        const base::Uuid id = page->id_;
        (void)page->services_.exports->start(id, kind);
    }
    // From here the export service's task (or the record, when none started) decides what the row shows.
    page->endExportChoice(choice);
}

// Needs only the controller, not the page. The entry is a copy, since the local it came from in
// confirmationClosed is gone while the restore is still running.
QCoro::Task<void> KivoProjectView::restoreFlow(QPointer<ProjectController> controller, std::string entry) {
    if (!controller)
        co_return;
    QCoro::Task<void> restore = controller->restoreVersion(entry);
    co_await std::move(restore);
}

} // namespace kivo::workspace
