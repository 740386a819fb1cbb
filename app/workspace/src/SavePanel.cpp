#include "app/workspace/SavePanel.h"

#include <QFileDialog>
#include <QPointer>

#include <memory>

namespace kivo::workspace {

SavePanel fileDialogSavePanel(QWidget* parent) {
    QPointer<QWidget> weakParent(parent);
    return [weakParent](const QString& suggestedName, std::function<void(std::optional<std::filesystem::path>)> done) {
        auto* dialog = new QFileDialog(weakParent.data());
        dialog->setObjectName(QStringLiteral("exportSaveDialog"));
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->selectFile(suggestedName);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setModal(false);
        // Exactly one answer, whichever signal comes first.
        auto answer = std::make_shared<std::function<void(std::optional<std::filesystem::path>)>>(std::move(done));
        QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [answer](const QString& file) {
            if (auto reply = std::exchange(*answer, {}))
                reply(file.isEmpty() ? std::nullopt : std::optional(std::filesystem::path(file.toStdString())));
        });
        QObject::connect(dialog, &QFileDialog::rejected, dialog, [answer] {
            if (auto reply = std::exchange(*answer, {}))
                reply(std::nullopt);
        });
        dialog->show();
    };
}

} // namespace kivo::workspace
