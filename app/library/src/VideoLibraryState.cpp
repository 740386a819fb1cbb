/*
 * Keeps the list of videos as a Qt list model, with one row of display values per project. Whole
 * lists and single changes arrive as project records, are turned into rows and compared with the
 * current ones, so unchanged data causes no signals. Larger changes go through morphInto, which
 * reaches the new list by removing, moving, inserting and updating rows rather than resetting the
 * model, so views can keep their selection and scroll position. Each change of the rows must sit
 * between the matching begin and end calls.
 */
#include "app/library/VideoLibraryState.h"

#include "app/library/VideoThumbnailStore.h"

#include <QDateTime>
#include <QString>
#include <QUrl>

#include <algorithm>
#include <unordered_set>

namespace kivo::library {

// Derives the phase shown to the user. A result still to be downloaded comes first, then a
// finished job that found nothing, and otherwise the project's own phase is used.
std::string taskStatusPhase(const LocalProject& project) {
    if (project.hasUndownloadedResult())
        return project.failure ? "result_failed" : "finishing";
    if (project.job && project.job->status == "completed") {
        // False when no result generation is stored. A result from run 2 does not count while the
        // job is at run 3, so its empty cues are not reported as missing speech.
        const bool currentRun = project.resultRunGeneration == std::optional(project.job->runGeneration);
        if (currentRun && project.cues.empty() && project.coreClipCount == 0 && project.phase != "result_expired")
            return "no_speech";
    }
    return project.phase;
}

VideoRecord VideoRecord::make(const LocalProject& project, std::filesystem::path videoURL) {
    VideoRecord row;
    row.id = project.id;
    row.owner = project.owner;
    row.name = project.name;
    row.durationMs = project.durationMs;
    row.phase = taskStatusPhase(project);
    row.hasPendingSubtitleTask = project.hasPendingSubtitleTask();
    row.hasCompleteSubtitles = project.hasCompleteSubtitles();
    if (project.localExport)
        row.exportStatus = project.localExport->status;
    // A project never opened is dated by its creation, so it still has a place in the order.
    row.lastOpenedAt = project.lastOpenedAt.value_or(project.createdAt);
    row.videoURL = std::move(videoURL);
    return row;
}

VideoLibraryState::VideoLibraryState(std::shared_ptr<VideoThumbnailStore> thumbnails, QObject* parent)
    : QAbstractListModel(parent), thumbnails_(std::move(thumbnails)) {}

VideoLibraryState::~VideoLibraryState() = default;

void VideoLibraryState::setLoadState(LoadState state) {
    loadState_ = state;
    emit loadStateChanged();
}

// The sources' record pointers are read only during this call; the rows hold their own values.
void VideoLibraryState::replaceRows(const std::vector<CatalogRowSource>& rows) {
    std::vector<VideoRecord> records;
    records.reserve(rows.size());
    for (const auto& row : rows)
        records.push_back(VideoRecord::make(*row.record, row.videoURL));
    replaceRecords(std::move(records));
}

void VideoLibraryState::upsert(const LocalProject& record, const std::filesystem::path& videoURL) {
    upsert(VideoRecord::make(record, videoURL));
}

void VideoLibraryState::replaceRecords(std::vector<VideoRecord> records) {
    // Equal lists end here, so a repeated refresh emits nothing.
    if (records == records_)
        return;
    morphInto(std::move(records));
    emit recordsChanged();
}

void VideoLibraryState::upsert(VideoRecord record) {
    const auto found = std::find_if(records_.begin(), records_.end(),
                                    [&](const VideoRecord& row) { return row.id == record.id; });
    if (found == records_.end()) {
        // An unknown project goes to the top whatever its date; the order by date is applied only
        // when an existing row's date changes.
        beginInsertRows({}, 0, 0);
        records_.insert(records_.begin(), std::move(record));
        endInsertRows();
        emit recordsChanged();
        return;
    }
    if (*found == record)
        return;
    // Must be worked out before the record is moved from below.
    const bool dateChanged = found->lastOpenedAt != record.lastOpenedAt;
    // The change is made on a copy, so that morphInto can compare it with the current rows and
    // announce each difference.
    std::vector<VideoRecord> copy = records_;
    copy[static_cast<std::size_t>(found - records_.begin())] = std::move(record);
    // Without a new date the row keeps its place. The stable sort puts the latest first and leaves
    // rows with equal dates in their order.
    if (dateChanged) {
        std::stable_sort(copy.begin(), copy.end(), [](const VideoRecord& a, const VideoRecord& b) {
            return a.lastOpenedAt.secondsSinceReference > b.lastOpenedAt.secondsSinceReference;
        });
    }
    morphInto(std::move(copy));
    emit recordsChanged();
}

void VideoLibraryState::remove(const base::Uuid& id) {
    // Progress is cleared even when no row has this ID.
    progress_.set(std::nullopt, id);
    // Goes on after a match so that duplicates disappear too, and runs from the back so that an
    // erase does not shift rows still to be visited.
    for (std::size_t i = records_.size(); i-- > 0;) {
        if (records_[i].id != id)
            continue;
        const int row = static_cast<int>(i);
        beginRemoveRows({}, row, row);
        records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(i));
        endRemoveRows();
    }
    emit recordsChanged();
}

// Turns the current rows into the target with single notified steps. From A, B, C to C, A, D: B is
// removed, C moves from position 1 to 0, A already fits, and D is inserted at 2.
void VideoLibraryState::morphInto(std::vector<VideoRecord> target) {
    // 1. Rows whose project is not in the target go, from the back so positions stay valid.
    std::unordered_set<base::Uuid> wanted;
    for (const auto& row : target)
        wanted.insert(row.id);
    for (std::size_t i = records_.size(); i-- > 0;) {
        if (wanted.contains(records_[i].id))
            continue;
        const int row = static_cast<int>(i);
        beginRemoveRows({}, row, row);
        records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(i));
        endRemoveRows();
    }
    // 2. Position by position: move the project's row up from further down, or insert it; then refresh
    // its data when it differs.
    for (std::size_t i = 0; i < target.size(); ++i) {
        const auto from = std::find_if(records_.begin() + static_cast<std::ptrdiff_t>(i), records_.end(),
                                       [&](const VideoRecord& row) { return row.id == target[i].id; });
        const int to = static_cast<int>(i);
        if (from == records_.end()) {
            beginInsertRows({}, to, to);
            records_.insert(records_.begin() + to, target[i]);
            endInsertRows();
            continue;
        }
        const int source = static_cast<int>(from - records_.begin());
        if (source != to) {
            // The source always lies below the destination position, so the target index can be
            // passed as it is; Qt's different counting for downward moves does not come into play.
            beginMoveRows({}, source, source, {}, to);
            // Taken out before the erase, which destroys the element and invalidates the iterator.
            VideoRecord moving = std::move(*from);
            records_.erase(from);
            records_.insert(records_.begin() + to, std::move(moving));
            endMoveRows();
        }
        // Runs after a move as well, since a row can change its place and its content together.
        if (!(records_[i] == target[i])) {
            records_[i] = target[i];
            emit dataChanged(index(to), index(to));
        }
    }
    // 3. Whatever is left past the target's length (rows of a project listed twice) goes too.
    if (records_.size() > target.size()) {
        beginRemoveRows({}, static_cast<int>(target.size()), static_cast<int>(records_.size()) - 1);
        records_.resize(target.size());
        endRemoveRows();
    }
}

int VideoLibraryState::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(records_.size());
}

QVariant VideoLibraryState::data(const QModelIndex& index, int role) const {
    // Also covers an index that a view kept from before rows were removed.
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount())
        return {};
    const VideoRecord& row = records_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case NameRole: return QString::fromStdString(row.name);
    case IdRole: return QString::fromStdString(row.id.toString());
    case OwnerRole: return QString::fromStdString(row.owner);
    case DurationMsRole: return QVariant::fromValue<qint64>(row.durationMs);
    case PhaseRole: return QString::fromStdString(row.phase);
    case HasPendingSubtitleTaskRole: return row.hasPendingSubtitleTask;
    case HasCompleteSubtitlesRole: return row.hasCompleteSubtitles;
    // Without an export the value is an invalid QVariant, which QML sees as undefined.
    case ExportStatusRole: return row.exportStatus ? QVariant(QString::fromStdString(*row.exportStatus)) : QVariant();
    // Seconds become whole milliseconds, any finer part is cut off, and the time is given in UTC.
    case LastOpenedAtRole:
        return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(row.lastOpenedAt.unixSeconds() * 1000.0),
                                              Qt::UTC);
    case VideoURLRole: return QUrl::fromLocalFile(QString::fromStdString(row.videoURL.string()));
    default: return {};
    }
}

// These names are how QML delegates address the roles, so renaming one breaks the delegates that
// use it.
QHash<int, QByteArray> VideoLibraryState::roleNames() const {
    return {{IdRole, "id"},
            {OwnerRole, "owner"},
            {NameRole, "name"},
            {DurationMsRole, "durationMs"},
            {PhaseRole, "phase"},
            {HasPendingSubtitleTaskRole, "hasPendingSubtitleTask"},
            {HasCompleteSubtitlesRole, "hasCompleteSubtitles"},
            {ExportStatusRole, "exportStatus"},
            {LastOpenedAtRole, "lastOpenedAt"},
            {VideoURLRole, "videoURL"}};
}

} // namespace kivo::library
