/*
 * Shows the cue list in an item view. LiveCueModel holds no copy of the cues: it reads them from
 * LiveCueList on request and turns that list's signals into the begin and end calls that Qt
 * demands around a change. LiveCueDelegate draws a cue as original text above translation, with a
 * border line below. Measuring and painting share layoutText, the fonts and the spacing, so the
 * height from sizeHint fits what paint draws at the same width.
 */
#include "app/live-audio/LiveCueModel.h"

#include "app/live-audio/LiveCueList.h"
#include "app/ui/Theme.h"

#include <QApplication>
#include <QPainter>
#include <QTextLayout>

namespace kivo::live_audio {

LiveCueModel::LiveCueModel(LiveCueList& cues, QObject* parent) : QAbstractListModel(parent), cues_(&cues) {
    // QAbstractItemModel requires the begin call before the data changes and the end call
    // afterwards; LiveCueList emits its signals in that order.
    connect(&cues, &LiveCueList::rowsAboutToBeInserted, this,
            [this](int first, int last) { beginInsertRows({}, first, last); });
    connect(&cues, &LiveCueList::rowsInserted, this, [this] { endInsertRows(); });
    connect(&cues, &LiveCueList::rowsAboutToBeRemoved, this,
            [this](int first, int last) { beginRemoveRows({}, first, last); });
    connect(&cues, &LiveCueList::rowsRemoved, this, [this] { endRemoveRows(); });
    connect(&cues, &LiveCueList::rowChanged, this, [this](int row) {
        const QModelIndex changed = index(row);
        emit dataChanged(changed, changed);
    });
}

int LiveCueModel::rowCount(const QModelIndex& parent) const {
    // A flat list must report no children under a valid parent, or views could take it for a tree.
    return parent.isValid() || !cues_ ? 0 : cues_->size();
}

QVariant LiveCueModel::data(const QModelIndex& index, int role) const {
    if (!cues_ || !index.isValid() || index.row() >= cues_->size())
        return {};
    const media::SubtitleCue& cue = cues_->at(index.row());
    switch (role) {
    case IdRole:
        return QString::fromStdString(cue.id);
    case OriginalRole:
        return QString::fromStdString(cue.original);
    case TranslationRole:
        return QString::fromStdString(cue.translation);
    case StampRole:
        // The stamp changes when a cue is replaced, while the id stays the same, which makes it
        // fit as the delegate's cache key.
        return QVariant::fromValue<quint64>(cues_->stamp(index.row()));
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return QString::fromStdString(cue.original) + QLatin1Char('\n') + QString::fromStdString(cue.translation);
    default:
        return {};
    }
}

QHash<int, QByteArray> LiveCueModel::roleNames() const {
    return {{IdRole, "id"}, {OriginalRole, "original"}, {TranslationRole, "translation"}};
}

namespace {

// Lays `text` out word-wrapped in `width`; returns its height. Draws it at `origin` when a painter is given.
qreal layoutText(const QString& text, const QFont& font, int width, qreal extraSpacing, QPainter* painter = nullptr,
                 QPointF origin = {}) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    const QFontMetricsF metrics(font);
    qreal y = 0;
    int lines = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        // Spacing goes between lines, not before the first: three lines of height 20 with an extra
        // 4 give 20 + 24 + 24 = 68.
        if (lines > 0)
            y += extraSpacing;
        line.setPosition(QPointF(0, y));
        y += line.height();
        ++lines;
    }
    layout.endLayout();
    if (lines == 0)
        y = metrics.height(); // an empty text still takes its line
    if (painter)
        layout.draw(painter, origin);
    return y;
}

} // namespace

LiveCueDelegate::LiveCueDelegate(QWidget* viewport, QObject* parent)
    : QStyledItemDelegate(parent), viewport_(viewport) {}

QFont LiveCueDelegate::originalFont(const QFont& base) const {
    QFont font = base;
    font.setPixelSize(13);
    return font;
}

QFont LiveCueDelegate::translationFont(const QFont& base) const {
    QFont font = base;
    font.setPixelSize(17);
    return font;
}

int LiveCueDelegate::blockHeight(const QFont& base, int width, const QString& original,
                                 const QString& translation) const {
    // Must stay in step with paint, which uses the same fonts and gaps. The text height is rounded
    // up, so 40.2 counts as 41, and the extra pixel is the border line.
    const qreal text = layoutText(original, originalFont(base), width, 0) + spacing +
                       layoutText(translation, translationFont(base), width, translationLineSpacing);
    return qCeil(text) + 2 * verticalMargin + 1;
}

QSize LiveCueDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const int full = viewport_ ? viewport_->width() : option.rect.width();
    // At least 40 pixels are kept for text, so a viewport narrower than its margins cannot give a
    // zero or negative wrap width.
    const int width = qMax(40, full - 2 * horizontalMargin);
    const quint64 stamp = index.data(LiveCueModel::StampRole).toULongLong();
    const auto found = measured_.constFind(stamp);
    // A cached height counts for the width it was measured at; after a resize the entry is
    // measured again and overwritten.
    if (found != measured_.cend() && found->width == width)
        return {full, found->height};
    const int height = blockHeight(option.font, width, index.data(LiveCueModel::OriginalRole).toString(),
                                   index.data(LiveCueModel::TranslationRole).toString());
    if (measured_.size() >= 8000)
        measured_.clear(); // stamps of cues long changed or gone
    measured_.insert(stamp, Measured{width, height});
    return {full, height};
}

void LiveCueDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const shell::ThemeColors& colors = shell::Theme::colors();
    painter->save();
    if (option.state & QStyle::State_Selected)
        painter->fillRect(option.rect, colors.track);
    // Has to equal the width used in sizeHint, or lines may wrap differently and the text run past
    // its row.
    const int width = qMax(40, option.rect.width() - 2 * horizontalMargin);
    const QPointF origin(option.rect.left() + horizontalMargin, option.rect.top() + verticalMargin);
    painter->setPen(colors.textSecondary);
    // The height returned for the original text decides where the translation begins.
    const qreal originalHeight = layoutText(index.data(LiveCueModel::OriginalRole).toString(),
                                            originalFont(option.font), width, 0, painter, origin);
    painter->setPen(colors.textPrimary);
    layoutText(index.data(LiveCueModel::TranslationRole).toString(), translationFont(option.font), width,
               translationLineSpacing, painter, origin + QPointF(0, originalHeight + spacing));
    // QRect::bottom is the last pixel row inside the rectangle: top 0 and height 50 give 49, so
    // the line stays within this item.
    painter->fillRect(QRect(option.rect.left(), option.rect.bottom(), option.rect.width(), 1), colors.border);
    painter->restore();
}

} // namespace kivo::live_audio
