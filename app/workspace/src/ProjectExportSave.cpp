#include "app/workspace/ProjectController.h"

#include "ControllerSupport.h"

#include "app/async/Hops.h"
#include "app/export/ExportFileLocation.h"
#include "app/library/ImportCopy.h"
#include "app/library/MediaLibrary.h"
#include "app/shell/KivoModel.h"
#include "base/SafeFile.h"

#include <QPointer>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace kivo::workspace {

QString ProjectController::suggestedSaveName(const std::string& projectName, const std::filesystem::path& exportFile) {
    // The dialog takes the name as typed text: a "/" would make it a path and NUL would cut it.
    QString name = QString::fromStdString(projectName);
    name.replace(QLatin1Char('/'), QLatin1Char('-'));
    name.replace(QChar(u'\0'), QLatin1Char('-'));
    std::string extension = exportFile.extension().string();
    if (!extension.empty() && extension.front() == '.')
        extension.erase(0, 1);
    return name + QLatin1Char('.') + QString::fromStdString(extension);
}

void ProjectController::saveExport() {
    if (model().savingFile() || !canBeginWork())
        return;
    if (!project_)
        return;
    const library::LocalProject& record = *project_;
    const auto& chosen = record.lastExport ? record.lastExport : record.localExport;
    if (!chosen || chosen->status != "completed")
        return;
    const auto source = exports::exportFileURL(chosen->filename, record, library().projectDirectory(record));
    if (!source)
        return;

    const QString suggested = suggestedSaveName(record.name, *source);
    QPointer<ProjectController> self(this);
    const std::optional<std::string> owner = record.owner;
    const base::Uuid contextID = library().contextID();
    services_.savePanel(suggested, [self, source = *source, owner, contextID](std::optional<std::filesystem::path> destination) {
        if (self)
            self->confirmSave(std::move(destination), source, owner, contextID);
    });
}

void ProjectController::confirmSave(std::optional<std::filesystem::path> destination, std::filesystem::path source,
                                    std::optional<std::string> owner, base::Uuid contextID) {
    if (!destination || destination->empty())
        return;
    auto& model = this->model();
    if (!canBeginWork() || model.savingFile())
        return;
    const auto& libraryOwner = library().owner();
    if (!libraryOwner || libraryOwner != owner || library().contextID() != contextID)
        return;

    model.setSavingFile(true);
    QPointer<ProjectController> self(this);
    QPointer<shell::KivoModel> weakModel(&model);
    QPointer<library::MediaLibrary> weakLibrary(&library());
    saving_ = async::TaskHandle<void>::start(
        [self, weakModel, weakLibrary, source, destination = *destination, owner, contextID](base::CancellationToken token) {
            return saveTask(self, weakModel, weakLibrary, source, destination, owner, contextID, token);
        });
    emit savingChanged(true);
}

QCoro::Task<void> ProjectController::saveTask(QPointer<ProjectController> self, QPointer<shell::KivoModel> model,
                                              QPointer<library::MediaLibrary> library, std::filesystem::path source,
                                              std::filesystem::path destination, std::optional<std::string> owner,
                                              base::Uuid contextID, base::CancellationToken token) {
    const std::filesystem::path temporary =
        destination.parent_path() / (".kivo-export-" + base::Uuid::random().toString());
    std::exception_ptr failure;
    try {
        // The copy watches this task's token between chunks; its await is not cancellable, so the temporary
        // file is never removed while the worker may still create or write it.
        auto copy = [source, temporary, token] { library::copyIntoFile(source, temporary, [](double) {}, token); };
        co_await async::onPool(std::move(copy));
        token.throwIfCancelled();
        if (!library || !library->owner() || library->owner() != owner || library->contextID() != contextID)
            throw base::Cancelled();
        // One step that replaces an existing file: a failed save never leaves a half-written destination.
        if (std::rename(temporary.c_str(), destination.c_str()) != 0)
            throw base::FileError("file_move_failed", errno, destination);
        try {
            base::fsyncDirectory(destination.parent_path());
        } catch (...) {
            // The file is in place; a folder that cannot be synced does not undo that.
        }
    } catch (...) {
        failure = std::current_exception();
    }
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    if (model)
        model->setSavingFile(false);
    if (!self)
        co_return;
    ProjectController& controller = *self;
    const bool wasSaving = controller.saving_.isValid();
    controller.saving_ = {};
    if (wasSaving)
        emit controller.savingChanged(false);
    if (failure)
        controller.failWith(failure);
}

} // namespace kivo::workspace
