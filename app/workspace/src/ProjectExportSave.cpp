#include "app/workspace/ProjectController.h"

#include "ControllerSupport.h"

#include "app/async/Hops.h"
#include "app/export/ExportFileLocation.h"
#include "app/library/ImportCopy.h"
#include "app/library/MediaLibrary.h"
#include "app/shell/KivoModel.h"
#include "base/SafeFile.h"

#include <QCoreApplication>
#include <QPointer>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>

#include <sys/stat.h>

namespace kivo::workspace {

namespace {

// The process's umask without changing it (umask(2) can only be read by setting it, which races with
// other threads creating files).
mode_t currentUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
    }
    return 022;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    std::error_code error;
    const auto resolved = std::filesystem::weakly_canonical(path, error);
    if (error)
        return false;
    const auto root = std::filesystem::weakly_canonical(folder, error);
    if (error)
        return false;
    const auto relative = resolved.lexically_relative(root);
    return !relative.empty() && *relative.begin() != "..";
}

// Whether writing `destination` would replace a file of the library: anything under its folder, or a file
// (a link to one included) that is one of its projects' videos.
bool libraryHolds(const library::MediaLibrary& library, const std::filesystem::path& destination) {
    if (inside(destination, library.root()))
        return true;
    struct stat target {};
    if (::stat(destination.c_str(), &target) != 0)
        return false;
    for (const library::LocalProject& project : library.projects()) {
        struct stat video {};
        if (::stat(library.videoURL(project).c_str(), &video) == 0 && sameFile(video, target))
            return true;
    }
    return false;
}

// Whether a save failed because the export's own file was gone when the copy opened it.
bool sourceWentMissing(const std::exception_ptr& failure, const std::filesystem::path& source) {
    try {
        std::rethrow_exception(failure);
    } catch (const base::FileError& error) {
        return error.errorNumber() == ENOENT && error.path() == source;
    } catch (...) {
        return false;
    }
}

QString nameFilter(library::SubtitleExportKind kind, const std::filesystem::path& exportFile) {
    const QString extension = QString::fromStdString(exportFile.extension().string()).mid(1);
    const QString title = QCoreApplication::translate("SubtitleExportKind", library::title(kind));
    return QStringLiteral("%1 (*.%2)").arg(title, extension);
}

} // namespace

unsigned ProjectController::savedFileMode(const std::filesystem::path& destination) {
    struct stat existing {};
    if (::stat(destination.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        return existing.st_mode & 0777;
    return 0666 & ~currentUmask();
}

QString ProjectController::suggestedSaveName(const std::string& projectName, const std::filesystem::path& exportFile) {
    // The dialog takes the name as typed text: a "/" would make it a path and NUL would cut it.
    QString name = QString::fromStdString(projectName);
    name.replace(QLatin1Char('/'), QLatin1Char('-'));
    name.replace(QChar(u'\0'), QLatin1Char('-'));
    std::string extension = exportFile.extension().string();
    if (!extension.empty() && extension.front() == '.')
        extension.erase(0, 1);
    return QCoreApplication::translate("ProjectController", "%1 (subtitled).%2")
        .arg(name, QString::fromStdString(extension));
}

void ProjectController::saveExport() {
    if (model().savingFile() || !canBeginWork())
        return;
    if (!project_)
        return;
    const library::LocalProject& record = *project_;
    // The export the page's row shows as ready: the current one. An earlier finished export is not saved
    // in place of one that is starting, running or failed.
    const auto& chosen = record.localExport ? record.localExport : record.lastExport;
    if (!chosen || chosen->status != "completed")
        return;
    const auto source = exports::exportFileURL(chosen->filename, record, library().projectDirectory(record));
    if (!source)
        return;

    const SaveRequest request{suggestedSaveName(record.name, *source), nameFilter(chosen->kind, *source)};
    QPointer<ProjectController> self(this);
    const std::optional<std::string> owner = record.owner;
    const base::Uuid contextID = library().contextID();
    services_.savePanel(request, [self, source = *source, owner, contextID](std::optional<std::filesystem::path> destination) {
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
    if (libraryHolds(library(), *destination)) {
        // Replacing it would destroy a project's video or files the library keeps.
        setError(tr("This file belongs to your video library and cannot be replaced. Choose another name or folder."));
        return;
    }
    // The dialog was for this export: a newer export may have tidied its file away while it was open.
    std::error_code missing;
    if (!std::filesystem::is_regular_file(source, missing)) {
        setError(missingExportMessage());
        return;
    }
    const auto folder = destination->has_parent_path() ? destination->parent_path() : std::filesystem::path(".");
    if (destination->filename().string().size() > base::fileNameLimit(folder)) {
        setError(tr("This file name is too long for the chosen folder. Choose a shorter name."));
        return;
    }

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
        // The saved file is the user's: the mode a file of theirs would have, or the one it replaces.
        const auto mode = static_cast<mode_t>(savedFileMode(destination));
        auto writer = std::make_shared<base::SafeFileWriter>(destination, mode);
        // open() applies the umask; a replaced file keeps its own mode whatever the umask is.
        if (::fchmod(writer->fd(), mode) != 0)
            throw base::FileError("chmod_failed", errno, destination);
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
    if (failure && sourceWentMissing(failure, source))
        controller.setError(missingExportMessage());
    else if (failure)
        controller.failWith(failure);
    else
        controller.services_.savedNotice(destination);
}

QString ProjectController::missingExportMessage() {
    return tr("The exported file is no longer there. Export again, then save it.");
}

} // namespace kivo::workspace
