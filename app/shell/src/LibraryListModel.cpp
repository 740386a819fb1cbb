/*
 * Brings the list's rows to a wanted order with the smallest announcements: removals, insertions,
 * moves and changes of single rows instead of a reset, so a view keeps its scroll position and
 * current row. Rows are matched by id, and the text roles serve the name and a spoken summary.
 */
#include "app/shell/LibraryListModel.h"

#include "app/ui/Theme.h"

#include <QCoreApplication>

#include <algorithm>
#include <set>

namespace kivo::shell {

// With rows A, B, C and target C, A: B is removed, C is found at 1 and moved to 0, and A is then
// already in place.
void LibraryListModel::setRows(const std::vector<LibraryRow>& target) {
    std::set<base::Uuid> wanted;
    for (const auto& row : target)
        wanted.insert(row.id);

    // Rows that are gone, from the back so indexes stay valid.
    for (int i = static_cast<int>(rows_.size()) - 1; i >= 0; --i) {
        if (wanted.contains(rows_[static_cast<std::size_t>(i)].id))
            continue;
        beginRemoveRows({}, i, i);
        rows_.erase(rows_.begin() + i);
        endRemoveRows();
    }

    // Then every target position in order: positions before i are settled, so a row to move is after it.
    for (std::size_t i = 0; i < target.size(); ++i) {
        const auto& next = target[i];
        const auto found = std::find_if(rows_.begin() + static_cast<std::ptrdiff_t>(i), rows_.end(),
                                        [&](const LibraryRow& row) { return row.id == next.id; });
        const int position = static_cast<int>(i);
        if (found == rows_.end()) {
            beginInsertRows({}, position, position);
            rows_.insert(rows_.begin() + position, next);
            endInsertRows();
            continue;
        }
        const int from = static_cast<int>(found - rows_.begin());
        if (from != position) {
            // Moves only go towards the front, so the destination is simply the final index; Qt
            // counts it before the row is taken out.
            beginMoveRows({}, from, from, {}, position);
            LibraryRow moved = std::move(*found);
            rows_.erase(found);
            rows_.insert(rows_.begin() + position, std::move(moved));
            endMoveRows();
        }
        // The id matches but other fields may not, for example after a rename; only then is the
        // row repainted.
        if (!(rows_[i] == next)) {
            rows_[i] = next;
            const QModelIndex changed = index(position);
            emit dataChanged(changed, changed);
        }
    }
}

int LibraryListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant LibraryListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const auto& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        return row.name;
    case Qt::AccessibleTextRole:
        return spokenText(row);
    case Qt::ToolTipRole:
        return row.name;
    default:
        return {};
    }
}

// The states are tested in the order the card uses, so a pending task hides an earlier failure.
// With no state only name and duration are read.
QString LibraryListModel::spokenText(const LibraryRow& row) {
    QStringList parts{row.name, formatDuration(row.durationMs)};
    // The card's own words for its state.
    if (row.hasPendingSubtitleTask)
        parts << QCoreApplication::translate("VideoCardDelegate", "Creating subtitles");
    else if (row.subtitlesFailed)
        parts << QCoreApplication::translate("VideoCardDelegate", "Could not save subtitles");
    else if (row.hasCompleteSubtitles)
        parts << QCoreApplication::translate("VideoCardDelegate", "Subtitles ready");
    return parts.join(QStringLiteral(", "));
}

} // namespace kivo::shell
