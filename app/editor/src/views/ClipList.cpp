/*
 * Supplies and paints the rows of a clip list. The model keeps just the ids that pass the track
 * filter, plus the selected id, and looks each clip up in the session whenever a role is asked
 * for. The delegate draws a row from those roles, a small line of times above the wrapped text,
 * and its sizeHint must add up the same paddings and fonts that paint uses.
 */
#include "ClipList.h"

#include "ViewSupport.h"
#include "app/editor/SubtitleEditSession.h"

#include <QAbstractItemView>
#include <QPainter>

namespace kivo::editor::views {

namespace {

constexpr int horizontalPadding = 12;
constexpr int verticalPadding = 10;
constexpr int lineSpacing = 6;
constexpr int rowSpacing = 2;

QFont captionFont(const QFont& base) {
    QFont font = base;
    font.setPixelSize(11);
    return font;
}

// Rows span the list's width; the wrapped text's height follows from it.
int rowWidth(const QStyleOptionViewItem& option) {
    if (const auto* view = qobject_cast<const QAbstractItemView*>(option.widget))
        return view->viewport()->width();
    return option.rect.width();
}

} // namespace

ClipListModel::ClipListModel(std::shared_ptr<SubtitleEditSession> editor, QObject* parent)
    : QAbstractListModel(parent), editor_(std::move(editor)) {}

// With clips A and C on track 1 and B on track 2, filtering by track 1 gives A, C. The reset makes
// views drop their current index, so indexes taken earlier must not be used afterwards.
void ClipListModel::refilter(const std::optional<std::string>& trackID, const std::optional<std::string>& selectedID) {
    std::vector<std::string> ids;
    for (const auto& clip : editor_->document().clips) {
        if (!trackID || clip.trackID == *trackID)
            ids.push_back(clip.id);
    }
    beginResetModel();
    ids_ = std::move(ids);
    selectedID_ = selectedID;
    endResetModel();
}

void ClipListModel::textsChanged() {
    // An empty model has no first or last index to report, so it emits nothing.
    if (!ids_.empty())
        emit dataChanged(index(0), index(static_cast<int>(ids_.size()) - 1), {Qt::DisplayRole, Qt::AccessibleTextRole});
}

int ClipListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(ids_.size());
}

QVariant ClipListModel::data(const QModelIndex& index, int role) const {
    // A clip may be gone from the session while its id is still listed; the roles below then give
    // empty values instead of failing.
    if (!index.isValid() || index.row() >= static_cast<int>(ids_.size()))
        return {};
    const std::string& id = ids_[static_cast<std::size_t>(index.row())];
    // The lookup applies a queued text edit, so the row shows it before the library confirms it.
    const auto clip = editor_->clip(id);
    switch (role) {
    case IdRole:
        return QString::fromStdString(id);
    case Qt::DisplayRole:
        return clip ? QString::fromStdString(clip->text) : QString();
    case Qt::AccessibleTextRole:
        // Read as the eye reads the row: its times, then its text.
        return clip ? data(index, TimesRole).toString() + QStringLiteral(", ") + QString::fromStdString(clip->text)
                    : QString();
    case TimesRole:
        return clip ? shell::formatDuration(clip->startMs) + QStringLiteral(" \u2013 ") + shell::formatDuration(clip->endMs)
                    : QString();
    case StartRole:
        // An invalid value, unlike 0, tells the caller that there is no start to seek to.
        return clip ? QVariant::fromValue<qlonglong>(clip->startMs) : QVariant();
    case SelectedRole:
        return selectedID_ == id;
    default:
        return {};
    }
}

void ClipRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // The gap between rows is part of the item's height, so it is cut off here and neither the
    // highlight nor the focus ring fills it.
    const QRect row = option.rect.adjusted(0, 0, 0, -rowSpacing);
    if (index.data(ClipListModel::SelectedRole).toBool()) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(shell::Theme::colors().track);
        painter->drawRoundedRect(QRectF(row), 8, 8);
    }
    const QFont caption = captionFont(option.font);
    const QFontMetrics captionMetrics(caption);
    QRect line = row.adjusted(horizontalPadding, verticalPadding, -horizontalPadding, -verticalPadding);
    painter->setFont(caption);
    painter->setPen(shell::Theme::colors().textSecondary);
    painter->drawText(QRect(line.left(), line.top(), line.width(), captionMetrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, index.data(ClipListModel::TimesRole).toString());
    // With a caption 14 high, the text starts 10 + 14 + 6 = 30 below the row's top.
    line.setTop(line.top() + captionMetrics.height() + lineSpacing);
    painter->setFont(option.font);
    painter->setPen(shell::Theme::colors().textPrimary);
    painter->drawText(line, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, index.data(Qt::DisplayRole).toString());
    if (option.state & QStyle::State_HasFocus)
        shell::paintFocusRing(*painter, QRectF(row), 8);
    painter->restore();
}

QSize ClipRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // The view's width is used because the text's wrapping, and so the height, depends on it. The
    // minimum of 120 leaves 96 for text once both paddings are off.
    const int width = std::max(rowWidth(option), 120);
    const QFontMetrics captionMetrics(captionFont(option.font));
    const QFontMetrics bodyMetrics(option.font);
    // The rectangle is far taller than a subtitle needs, so just the width limits the wrapping.
    const QRect text = bodyMetrics.boundingRect(QRect(0, 0, width - 2 * horizontalPadding, 1 << 20), Qt::AlignLeft | Qt::TextWordWrap,
                                                index.data(Qt::DisplayRole).toString());
    // Empty text still takes one line. With a caption of 14 and a body of 32, the height is 20 +
    // 14 + 6 + 32 + 2 = 74.
    const int body = std::max(text.height(), bodyMetrics.height());
    return {width, 2 * verticalPadding + captionMetrics.height() + lineSpacing + body + rowSpacing};
}

} // namespace kivo::editor::views
