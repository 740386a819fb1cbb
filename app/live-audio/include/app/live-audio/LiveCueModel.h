#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include <QAbstractListModel>
#include <QHash>
#include <QPointer>
#include <QStyledItemDelegate>

namespace kivo::live_audio {

class LiveCueList;

// The live cues as a list model: it follows the list's inserted, changed and removed rows one by one and
// never resets, so a view keeps its scroll position and selection while results arrive.
class LiveCueModel : public QAbstractListModel {
    Q_OBJECT

public:
    // StampRole: the list's stamp of the row (see LiveCueList::stamp).
    enum Role { IdRole = Qt::UserRole + 1, OriginalRole, TranslationRole, StampRole };

    explicit LiveCueModel(LiveCueList& cues, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    QPointer<LiveCueList> cues_;
};

// One cue block: the original text, small and secondary, above the translation, larger with 4 px of extra
// line spacing; both word-wrapped, 18 px above and below, a hairline under each block.
class LiveCueDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    static constexpr int verticalMargin = 18;
    static constexpr int horizontalMargin = 4;
    static constexpr int spacing = 7;
    static constexpr int translationLineSpacing = 4;

    // Blocks are as wide as `viewport`.
    explicit LiveCueDelegate(QWidget* viewport, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    QFont originalFont(const QFont& base) const;
    QFont translationFont(const QFont& base) const;

private:
    struct Measured {
        int width = -1;
        int height = 0;
    };
    int blockHeight(const QFont& base, int width, const QString& original, const QString& translation) const;

    QPointer<QWidget> viewport_;
    // Heights by the row's stamp: a row is measured again only when its cue or the width change. The
    // stamp is checked instead of the texts, since views ask for every row's size on each layout.
    mutable QHash<quint64, Measured> measured_;
};

} // namespace kivo::live_audio
