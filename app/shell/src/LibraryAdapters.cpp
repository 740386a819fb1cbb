#include "app/shell/LibraryAdapters.h"

#include "app/library/VideoLibraryState.h"
#include "app/library/VideoThumbnailStore.h"
#include "base/Error.h"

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

} // namespace kivo::shell
