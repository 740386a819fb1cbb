#include "app/shell/LibraryAdapters.h"

#include "app/library/MediaLibrary.h"
#include "app/library/VideoLibraryState.h"
#include "app/library/VideoThumbnailStore.h"
#include "base/Error.h"

#if __has_include("app/library/VideoImport.h")
#include "app/library/VideoImport.h"
#define KIVO_SHELL_HAS_IMPORT 1
#endif

#include <QPointer>

namespace kivo::shell {

VideoLibraryCatalog::VideoLibraryCatalog(library::VideoLibraryState& state, QObject* parent)
    : LibraryCatalog(parent), state_(state) {
    connect(&state_, &library::VideoLibraryState::recordsChanged, this, &VideoLibraryCatalog::reload);
    reload();
}

void VideoLibraryCatalog::reload() {
    std::vector<LibraryRow> rows;
    rows.reserve(state_.records().size());
    for (const auto& record : state_.records()) {
        LibraryRow row;
        row.id = record.id;
        row.name = QString::fromStdString(record.name);
        row.durationMs = record.durationMs;
        row.hasPendingSubtitleTask = record.hasPendingSubtitleTask;
        row.hasCompleteSubtitles = record.hasCompleteSubtitles;
        row.videoPath = QString::fromStdString(record.videoURL.string());
        rows.push_back(std::move(row));
    }
    if (rows == rows_)
        return;
    rows_ = std::move(rows);
    emit rowsChanged();
}

QCoro::Task<std::optional<QImage>> VideoLibraryCatalog::thumbnail(QString videoPath, base::CancellationToken token) {
    std::shared_ptr<library::VideoThumbnailStore> store = state_.sharedThumbnails();
    std::optional<QImage> image = co_await store->image(std::filesystem::path(videoPath.toStdString()), token);
    // The store answers a cancelled wait with no picture; the list must not keep that as the row's answer.
    token.throwIfCancelled();
    co_return image;
}

MediaLibraryService::MediaLibraryService(std::unique_ptr<library::MediaLibrary> library, QObject* parent)
    : ProjectLibrary(parent), library_(std::move(library)) {
    auto* state = dynamic_cast<library::VideoLibraryState*>(&library_->catalog());
    if (!state)
        throw std::logic_error("the media library holds no list state");
    catalog_ = std::make_unique<VideoLibraryCatalog>(*state);
    connect(library_.get(), &library::MediaLibrary::errorChanged, this, [this] { emit errorAssigned(library_->error()); });
}

MediaLibraryService::~MediaLibraryService() {
    catalog_.reset();
    library_.reset();
}

QCoro::Task<void> MediaLibraryService::load(std::optional<QString> owner) {
    std::optional<std::string> name;
    if (owner)
        name = owner->toStdString();
    co_await library_->load(std::move(name));
}

QCoro::Task<base::Uuid> MediaLibraryService::importVideo(QString path) {
#ifdef KIVO_SHELL_HAS_IMPORT
    base::Uuid id = co_await library::importVideo(*library_, std::filesystem::path(path.toStdString()));
    co_return id;
#else
    (void)path;
    throw base::Error("import_unavailable", tr("Importing videos is not available in this build yet.").toStdString());
    co_return base::Uuid();
#endif
}

QCoro::Task<void> MediaLibraryService::refreshFromEditor(base::Uuid id) { co_await library_->refreshFromEditor(id); }

QCoro::Task<bool> MediaLibraryService::deleteProject(base::Uuid id) {
    if (!library_->project(id))
        co_return false;
    throw base::Error("delete_unavailable", tr("Deleting videos is not available in this build yet.").toStdString());
    co_return false;
}

bool MediaLibraryService::hasUploadingProject() const {
    const auto& projects = library_->projects();
    return std::any_of(projects.begin(), projects.end(),
                       [](const library::LocalProject& project) { return project.phase == "uploading"; });
}

std::optional<QString> MediaLibraryService::error() const { return library_->error(); }

void MediaLibraryService::setError(std::optional<QString> text) { library_->setError(std::move(text)); }

} // namespace kivo::shell
