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
    std::exception_ptr failure;
    try {
        // The copy goes to a temporary file beside the destination, which replaces an existing file in one
        // step once complete: a failed or killed save never leaves a half-written destination. The await is
        // not cancellable (the copy watches the token between chunks), so the writer is gone when it resumes.
        auto writer = std::make_shared<base::SafeFileWriter>(destination);
        auto copy = [source, writer, token] {
            library::copyWithFingerprint(source, writer->fd(), [](double) {}, token, async::Clock::steady(),
                                         library::SourceLinks::follow);
        };
        co_await async::onPool(std::move(copy));
        token.throwIfCancelled();
        if (!library || !library->owner() || library->owner() != owner || library->contextID() != contextID)
            throw base::Cancelled();
        auto commit = [writer] { writer->commit(true); };
        co_await async::onPool(std::move(commit));
    } catch (...) {
        failure = std::current_exception();
    }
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
