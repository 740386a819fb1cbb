/*
 * Carries out what a row of the library list offers: opening it, showing its video in the file
 * manager and deleting it. The menu and the question box both return at once, and their answers
 * arrive later through lambdas that hold copies of what they need. A confirmed delete runs on as a
 * detached coroutine that reaches the model through a guarded pointer; its failures, other than
 * cancellation, end up as the model's error text.
 */
#include "app/shell/LibraryView.h"

#include <app/api/UserMessage.h>

#include "app/shell/KivoModel.h"
#include "app/shell/LibraryListModel.h"
#include "base/Error.h"

#include <QAbstractButton>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

namespace kivo::shell {

namespace {

// Runs after the dialog has closed and is not tied to the page, which may be gone by then.
QCoro::Task<void> deleteProject(QPointer<KivoModel> model, base::Uuid id) {
    if (!model)
        co_return;
    try {
        co_await model->library().refreshFromEditor(id);
        // The model may have been destroyed while the refresh was awaited, so the pointer is
        // tested again before its next use.
        if (!model)
            co_return;
        co_await model->library().deleteProject(id);
    } catch (const base::Cancelled&) {
    } catch (...) {
        if (model)
            model->setError(api::userMessage(std::current_exception()));
    }
}

} // namespace

void LibraryView::open(const LibraryRow& row) { model_.setOpened(row.id); }

void LibraryView::reveal(const LibraryRow& row) { revealInFileManager(row.videoPath); }

void LibraryView::showRowMenu(const QPoint& position) {
    const QModelIndex index = list_->indexAt(position);
    if (!index.isValid())
        return;
    // A copy, because the menu stays open after this call and a refresh may replace the list's
    // rows meanwhile; an index could then mean another video.
    const LibraryRow row = listModel_->row(index.row());
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("library.rowMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(tr("Open"), this, [this, row] { open(row); })->setObjectName(QStringLiteral("library.rowMenu.open"));
    menu->addAction(tr("Show in File Manager"), this, [this, row] { reveal(row); })
        ->setObjectName(QStringLiteral("library.rowMenu.reveal"));
    menu->addSeparator();
    menu->addAction(tr("Delete"), this, [this, row] { requestDelete(row); })
        ->setObjectName(QStringLiteral("library.rowMenu.delete"));
    menu->popup(list_->viewport()->mapToGlobal(position));
}

void LibraryView::requestDelete(const LibraryRow& row) {
    auto* confirm = new QMessageBox(this);
    confirm->setObjectName(QStringLiteral("library.deleteConfirm"));
    confirm->setAttribute(Qt::WA_DeleteOnClose);
    confirm->setIcon(QMessageBox::Warning);
    // No title: the window manager adds the program's name to any, and the pair does not fit the box.
    confirm->setText(tr("Delete this video and its subtitles?"));
    confirm->setTextFormat(Qt::PlainText);
    auto* remove = confirm->addButton(tr("Delete"), QMessageBox::DestructiveRole);
    remove->setObjectName(QStringLiteral("library.deleteConfirm.delete"));
    auto* cancel = confirm->addButton(tr("Cancel"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("library.deleteConfirm.cancel"));
    // Enter and Escape both land on Cancel, so a stray key press deletes nothing.
    confirm->setDefaultButton(cancel);
    confirm->setEscapeButton(cancel);
    QPointer<KivoModel> model(&model_);
    // The answer comes after this call has returned, when the row reference may be gone, so the id
    // is copied.
    const base::Uuid id = row.id;
    connect(confirm, &QMessageBox::buttonClicked, this, [remove, model, id](QAbstractButton* clicked) {
        if (clicked == remove)
            (void)deleteProject(model, id);
    });
    confirm->setWindowModality(Qt::WindowModal);
    confirm->open();
}

} // namespace kivo::shell
