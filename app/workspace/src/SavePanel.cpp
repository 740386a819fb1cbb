/*
 * Opens the two windows that saving an export needs, a file dialog that asks where to save and a
 * notice that says it was saved, and hands each out as a callable. Both callables hold the parent
 * through a QPointer, so one that outlives the parent opens its window without a parent instead of
 * using a dangling pointer. Neither call blocks: the path arrives later through `done`, the
 * notice's click through a signal, and each window deletes itself when closed.
 */
#include "app/workspace/SavePanel.h"

#include "app/shell/LibraryView.h"
#include "base/SafeFile.h"

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStandardPaths>

#include <memory>

namespace kivo::workspace {

namespace {

// The system can name a videos folder that was not created yet, so existence is checked before the
// home folder is taken instead.
QString saveFolder() {
    const QString videos = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    if (!videos.isEmpty() && QDir(videos).exists())
        return videos;
    return QDir::homePath();
}

} // namespace

SavePanel fileDialogSavePanel(QWidget* parent) {
    QPointer<QWidget> weakParent(parent);
    return [weakParent](const SaveRequest& request, std::function<void(std::optional<std::filesystem::path>)> done) {
        auto* dialog = new QFileDialog(weakParent.data());
        dialog->setObjectName(QStringLiteral("exportSaveDialog"));
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        const QString folder = saveFolder();
        dialog->setDirectory(folder);
        if (!request.nameFilter.isEmpty())
            dialog->setNameFilter(request.nameFilter);
        // A long project name would make a name the folder refuses: the suggestion is cut to fit it.
        const std::size_t limit = base::fileNameLimit(std::filesystem::path(folder.toStdString()));
        dialog->selectFile(QString::fromStdString(base::fitFileName(request.suggestedName.toStdString(), limit)));
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setModal(false);
        // Exactly one answer, whichever signal comes first.
        auto answer = std::make_shared<std::function<void(std::optional<std::filesystem::path>)>>(std::move(done));
        // The callback is moved out of the shared holder before it runs, so a later signal finds
        // the holder empty and does nothing.
        QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [answer](const QString& file) {
            if (auto reply = std::exchange(*answer, {}))
                reply(file.isEmpty() ? std::nullopt : std::optional(std::filesystem::path(file.toStdString())));
        });
        // Closing the window also ends here, since QDialog turns a close into a rejection; the
        // caller gets nullopt.
        QObject::connect(dialog, &QFileDialog::rejected, dialog, [answer] {
            if (auto reply = std::exchange(*answer, {}))
                reply(std::nullopt);
        });
        dialog->show();
    };
}

SavedNotice messageBoxSavedNotice(QWidget* parent) {
    QPointer<QWidget> weakParent(parent);
    return [weakParent](const std::filesystem::path& saved) {
        const QString file = QString::fromStdString(saved.string());
        // No title of its own: the window manager adds the program's name to any title, and the pair does
        // not fit the notice's title bar. The text says what happened.
        auto* box = new QMessageBox(QMessageBox::Information, QString(), QObject::tr("Your export was saved."),
                                    QMessageBox::NoButton, weakParent.data());
        box->setObjectName(QStringLiteral("exportSavedNotice"));
        box->setTextFormat(Qt::PlainText);
        box->setInformativeText(QString::fromStdString(saved.filename().string()));
        QPushButton* show = box->addButton(QObject::tr("Show in File Manager"), QMessageBox::ActionRole);
        show->setObjectName(QStringLiteral("exportSavedShow"));
        QPushButton* ok = box->addButton(QMessageBox::Ok);
        // Enter then dismisses the notice and does not open the file manager.
        box->setDefaultButton(ok);
        box->setAttribute(Qt::WA_DeleteOnClose);
        // `file` is captured by value because the click comes after `saved`, a reference, may be
        // gone.
        QObject::connect(box, &QMessageBox::buttonClicked, box, [show, file](QAbstractButton* clicked) {
            if (clicked == show)
                shell::revealInFileManager(file);
        });
        box->open();
    };
}

} // namespace kivo::workspace
