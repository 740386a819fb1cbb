/*
 * Connects the library's own classes to the interfaces the shell's views and root use. The catalog
 * and the media library share one state object: the library is handed it as a service, while the
 * catalog turns its records into rows and announces them when they differ from the last ones.
 * Loading, importing, deleting and closing are coroutines that convert the Qt types and pass on to
 * the library, whose errors come back as a signal. Disk work starts before the service exists, so
 * a read-ahead is already under way when it is constructed.
 */
#include "app/shell/LibraryAdapters.h"

#include "app/library/LibraryDiskStore.h"
#include "app/library/MediaLibrary.h"
#include "app/library/VideoImport.h"
#include "app/library/VideoLibraryState.h"
#include "app/library/VideoThumbnailStore.h"
#include "base/Error.h"

#include <QPointer>

namespace kivo::shell {

// Fills the rows at once, since recordsChanged only reports later changes. With no records the
// result equals the empty rows_ and nothing is emitted.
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
        row.taskPhase = record.phase;
        row.hasCompleteSubtitles = record.hasCompleteSubtitles;
        row.subtitlesFailed = record.phase == "result_failed";
        row.videoPath = QString::fromStdString(record.videoURL.string());
        rows.push_back(std::move(row));
    }
    // A change in the records that alters no field shown in a row stops here, so views do not
    // refresh for nothing.
    if (rows == rows_)
        return;
    rows_ = std::move(rows);
    emit rowsChanged();
}

QCoro::Task<std::optional<QImage>> VideoLibraryCatalog::thumbnail(QString videoPath, base::CancellationToken token) {
    // The coroutine's own shared pointer keeps the store alive while it is suspended; nothing
    // after the wait touches this object.
    std::shared_ptr<library::VideoThumbnailStore> store = state_.sharedThumbnails();
    std::optional<QImage> image = co_await store->image(std::filesystem::path(videoPath.toStdString()), token);
    // The store answers a cancelled wait with no picture; the list must not keep that as the row's answer.
    token.throwIfCancelled();
    co_return image;
}

MediaLibraryService::Start MediaLibraryService::begin(std::optional<std::filesystem::path> root) {
    auto disk = std::make_shared<library::LibraryDiskStore>(root ? *root : library::MediaLibrary::defaultRoot());
    disk->prepare(); // while the signed-in user is read
    // The disk store is shared with the read-ahead first and moved into Start only afterwards.
    auto ahead = library::MediaLibrary::beginReadAhead(disk, disk->root());
    return Start{std::move(disk), std::move(ahead)};
}

MediaLibraryService::MediaLibraryService(std::optional<std::filesystem::path> root, QObject* parent)
    : MediaLibraryService(begin(std::move(root)), parent) {}

MediaLibraryService::MediaLibraryService(Start start, QObject* parent)
    : ProjectLibrary(parent),
      state_(std::make_shared<library::VideoLibraryState>(std::make_shared<library::VideoThumbnailStore>())) {
    const std::filesystem::path folder = start.disk->root();
    // The library works on the same store and folder as the read-ahead, which it adopts on the
    // next line.
    library_ = std::make_unique<library::MediaLibrary>(folder, library::MediaLibrary::Services{start.disk, state_, {}});
    library_->adoptReadAhead(std::move(start.ahead)); // the account signed in last, read meanwhile
    catalog_ = std::make_unique<VideoLibraryCatalog>(*state_);
    connect(library_.get(), &library::MediaLibrary::errorChanged, this, [this] { emit errorAssigned(library_->error()); });
}

// The catalog refers to the state and goes first, then the library; the state itself is released
// after both.
MediaLibraryService::~MediaLibraryService() {
    catalog_.reset();
    library_.reset();
}

QCoro::Task<void> MediaLibraryService::load(std::optional<QString> owner) {
    // No owner stays an empty optional and does not become an empty name.
    std::optional<std::string> name;
    if (owner)
        name = owner->toStdString();
    co_await library_->load(std::move(name));
}

QCoro::Task<base::Uuid> MediaLibraryService::importVideo(QString path) {
    base::Uuid id = co_await library::importVideo(*library_, std::filesystem::path(path.toStdString()));
    co_return id;
}

QCoro::Task<void> MediaLibraryService::refreshFromEditor(base::Uuid id) { co_await library_->refreshFromEditor(id); }

// Answers false for an unknown id, true once the deletion has finished; an exception from the
// deletion reaches the awaiting caller.
QCoro::Task<bool> MediaLibraryService::deleteProject(base::Uuid id) {
    const library::LocalProject* found = library_->project(id);
    if (!found)
        co_return false;
    // A copy: the library drops its own record while the deletion runs.
    library::LocalProject record = *found;
    co_await library_->deleteProject(std::move(record));
    co_return true;
}

QCoro::Task<void> MediaLibraryService::close(base::CancellationToken token) {
    co_await library_->close(std::move(token));
}

bool MediaLibraryService::hasUploadingProject() const {
    const auto& projects = library_->projects();
    return std::any_of(projects.begin(), projects.end(),
                       [](const library::LocalProject& project) { return project.phase == "uploading"; });
}

std::optional<QString> MediaLibraryService::error() const { return library_->error(); }

void MediaLibraryService::setError(std::optional<QString> text) { library_->setError(std::move(text)); }

} // namespace kivo::shell
