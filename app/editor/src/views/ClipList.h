#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

// The rows of the sidebar's clip list: a model of clip ids filtered by track, whose texts come from the
// session's lookup at paint time, and a delegate that paints each row.

#include <QAbstractListModel>
#include <QStyledItemDelegate>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::editor {

class SubtitleEditSession;

namespace views {

class ClipListModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role { IdRole = Qt::UserRole + 1, TimesRole, SelectedRole, StartRole };

    explicit ClipListModel(std::shared_ptr<SubtitleEditSession> editor, QObject* parent = nullptr);

    // Refilters from the session's document: the clips of `trackID` (all clips when none), in document order.
    void refilter(const std::optional<std::string>& trackID, const std::optional<std::string>& selectedID);

    // The texts of the rows may have changed (a queued text edit): rows stay, their contents are redrawn.
    void textsChanged();

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    const std::vector<std::string>& ids() const { return ids_; }

private:
    std::shared_ptr<SubtitleEditSession> editor_;
    std::vector<std::string> ids_;
    std::optional<std::string> selectedID_;
};

class ClipRowDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

} // namespace views
} // namespace kivo::editor
