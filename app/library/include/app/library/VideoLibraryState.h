#pragma once

#include "app/async/ViewState.h"
#include "app/library/LibraryCatalog.h"
#include "app/library/LocalProject.h"

#include "base/Uuid.h"

#include <QAbstractListModel>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::library {

class VideoThumbnailStore;

// The phase a library row shows for a project: "finishing" while a finished result waits for download,
// "result_failed" when that download recorded a failure, "no_speech" for a completed job whose current
// result holds no cues and no clips, else the project's own phase.
std::string taskStatusPhase(const LocalProject& project);

// One row of the library list, derived from a project record and its video's location.
struct VideoRecord {
    base::Uuid id;
    std::string owner;
    std::string name;
    std::int64_t durationMs = 0;
    std::string phase;
    bool hasPendingSubtitleTask = false;
    bool hasCompleteSubtitles = false;
    std::optional<std::string> exportStatus;
    Date lastOpenedAt; // the last opening, else the creation
    std::filesystem::path videoURL;

    static VideoRecord make(const LocalProject& project, std::filesystem::path videoURL);

    friend bool operator==(const VideoRecord&, const VideoRecord&) = default;
};

// The observable list model of the library views: one row per project of the owner, newest first, the
// state of the last load, a progress value per project and the shared thumbnail cache. Main thread only;
// the library is its only writer. Changes reach views as row inserts, moves, removals and data changes
// (never a reset), and as one recordsChanged() per operation that changed the list.
class VideoLibraryState : public QAbstractListModel, public LibraryCatalog {
    Q_OBJECT

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        OwnerRole,
        NameRole,
        DurationMsRole,
        PhaseRole,
        HasPendingSubtitleTaskRole,
        HasCompleteSubtitlesRole,
        ExportStatusRole,
        LastOpenedAtRole,
        VideoURLRole,
    };

    explicit VideoLibraryState(std::shared_ptr<VideoThumbnailStore> thumbnails, QObject* parent = nullptr);
    ~VideoLibraryState() override;

    LoadState loadState() const override { return loadState_; }
    // Every assignment notifies, also of the current value.
    void setLoadState(LoadState state) override;

    const std::vector<VideoRecord>& records() const noexcept { return records_; }

    // Takes the new list only when it differs (count, or a row at some position).
    void replaceRecords(std::vector<VideoRecord> records);
    // Replaces the row with the same id when it differs (re-sorting newest first only when its date
    // changed), or inserts the row at the front, unsorted, when there is none.
    void upsert(VideoRecord record);
    // Clears the project's progress, then removes its rows; notifies even when no row matched.
    void remove(const base::Uuid& id) override;

    // The library's side: rows built from records.
    void replaceRows(const std::vector<CatalogRowSource>& rows) override;
    void upsert(const LocalProject& record, const std::filesystem::path& videoURL) override;

    async::KeyedViewState<base::Uuid, double>& progress() override { return progress_; }
    VideoThumbnailStore& thumbnails() const noexcept { return *thumbnails_; }
    const std::shared_ptr<VideoThumbnailStore>& sharedThumbnails() const noexcept { return thumbnails_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void loadStateChanged();
    void recordsChanged();

private:
    // Turns the rows into `target` with removals, moves, inserts and data changes.
    void morphInto(std::vector<VideoRecord> target);

    LoadState loadState_ = LoadState::loading;
    std::vector<VideoRecord> records_;
    async::KeyedViewState<base::Uuid, double> progress_{0.0};
    std::shared_ptr<VideoThumbnailStore> thumbnails_;
};

} // namespace kivo::library
