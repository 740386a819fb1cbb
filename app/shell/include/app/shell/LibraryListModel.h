#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include "app/shell/Services.h"

#include <QAbstractListModel>

#include <vector>

namespace kivo::shell {

// The rows a library page lists. A new list is applied as removals, inserts, moves and row changes, never
// as a reset, so the view keeps its scroll position and only touched rows redraw.
class LibraryListModel : public QAbstractListModel {
    Q_OBJECT

public:
    using QAbstractListModel::QAbstractListModel;

    void setRows(const std::vector<LibraryRow>& rows);
    const std::vector<LibraryRow>& rows() const { return rows_; }
    const LibraryRow& row(int index) const { return rows_.at(static_cast<std::size_t>(index)); }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // A row as a screen reader reads it: everything its card shows (title, length, subtitles state).
    static QString spokenText(const LibraryRow& row);

private:
    std::vector<LibraryRow> rows_;
};

} // namespace kivo::shell
