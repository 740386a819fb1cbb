/*
 * Presents the timeline to assistive tools as a list whose rows are tracks and whose row children
 * are the clip blocks in view. Rows and blocks hold ids and look their track or clip up again when
 * asked, so they follow edits and scrolling and report themselves invalid once it is gone. Parents
 * create these children on demand, register them with Qt and delete them in their destructors. Qt
 * makes the root through a factory, which must be installed before the timeline's interface is
 * first requested.
 */
#include "TimelineAccessible.h"

#include "app/editor/views/EditorTimeline.h"
#include "app/editor/views/TimelineGeometry.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kivo::editor {

namespace {

// A clip block in the shown window: a button labelled with the clip's text that selects the clip and seeks.
class ClipBlockAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    // row is a bare pointer to the parent. It stays usable because the row deletes its blocks in
    // its own destructor, before it goes away itself.
    ClipBlockAccessible(EditorTimeline* timeline, std::string clipID, QAccessibleInterface* row)
        : timeline_(timeline), clipID_(std::move(clipID)), row_(row) {}

    // Searches the blocks currently shown on each call. A clip that is deleted or scrolled out of
    // that window yields nullopt, which makes the element invalid, nameless and without a
    // rectangle until the clip comes back.
    std::optional<EditorTimeline::Block> block() const {
        if (!timeline_)
            return std::nullopt;
        for (auto& shown : timeline_->blocks()) {
            if (shown.id == clipID_)
                return std::move(shown);
        }
        return std::nullopt;
    }

    bool isValid() const override { return block().has_value(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return timeline_ ? timeline_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override { return row_; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    QString text(QAccessible::Text t) const override {
        if (t != QAccessible::Name)
            return {};
        const auto shown = block();
        return shown ? shown->text : QString();
    }
    void setText(QAccessible::Text, const QString&) override {}

    QRect rect() const override {
        const auto shown = block();
        if (!shown)
            return {};
        // Fractional edges are widened to whole pixels, then cut to the visible part: a block from
        // x = -40 to 60 is reported as starting at 0 with a width of 60. The result is in screen
        // coordinates, as Qt expects.
        const QRect local = shown->rect.toAlignedRect().intersected(timeline_->viewport()->rect());
        return QRect(timeline_->viewport()->mapToGlobal(local.topLeft()), local.size());
    }

    QAccessible::Role role() const override { return QAccessible::Button; }

    QAccessible::State state() const override {
        QAccessible::State state;
        const auto shown = block();
        if (!shown)
            state.invalid = true;
        else if (shown->selected)
            state.selected = true;
        return state;
    }

    // Qt reaches the press action through this cast. The static_cast is needed because the action
    // base sits at a different address from the object, and a void* would lose the adjustment.
    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }

    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        if (name != pressAction())
            return;
        if (const auto shown = block())
            timeline_->activate(*shown);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    // Turns null when the timeline is destroyed, which covers an element that outlives its widget.
    QPointer<EditorTimeline> timeline_;
    std::string clipID_;
    QAccessibleInterface* row_;
};

// A track as a list item whose children are its clip blocks. Child positions count the blocks in
// view, so scrolling can change both the count and the indexes.
class TrackRowAccessible : public QAccessibleInterface {
public:
    TrackRowAccessible(EditorTimeline* timeline, std::string trackID)
        : timeline_(timeline), trackID_(std::move(trackID)) {}

    // The row is found by track id each time, so a reordered or renamed track stays the same element.
    std::optional<std::size_t> row() const {
        if (!timeline_)
            return std::nullopt;
        const auto& tracks = timeline_->shownTimeline().tracks;
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            if (tracks[i].id == trackID_)
                return i;
        }
        return std::nullopt;
    }

    bool isValid() const override { return row().has_value(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override {
        return timeline_ ? timeline_->window()->windowHandle() : nullptr;
    }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(timeline_.data()); }
    // Qt's register owns the blocks, so they are deleted through it by id and not with delete.
    ~TrackRowAccessible() override {
        for (const auto& entry : blocks_)
            QAccessible::deleteAccessibleInterface(entry.second);
    }

    // The row's clip blocks in the shown window, in drawing order.
    std::vector<std::string> blockIDs() const {
        std::vector<std::string> ids;
        const auto index = row();
        if (!index)
            return ids;
        for (const auto& block : timeline_->blocks()) {
            if (block.row == *index)
                ids.push_back(block.id);
        }
        return ids;
    }

    QAccessibleInterface* child(int index) const override {
        const auto ids = blockIDs();
        if (index < 0 || index >= static_cast<int>(ids.size()))
            return nullptr;
        return blockInterface(ids[static_cast<std::size_t>(index)]);
    }
    int childCount() const override { return static_cast<int>(blockIDs().size()); }
    // Compares pointers, which works because blockInterface returns the same element for the same
    // clip id while it is registered.
    int indexOfChild(const QAccessibleInterface* child) const override {
        const auto ids = blockIDs();
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (blockInterface(ids[i]) == child)
                return static_cast<int>(i);
        }
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        // The block drawn last lies on top.
        for (int i = childCount() - 1; i >= 0; --i) {
            QAccessibleInterface* block = child(i);
            if (block && block->rect().contains(x, y))
                return block;
        }
        return nullptr;
    }

    QString text(QAccessible::Text t) const override {
        const auto index = row();
        if (t != QAccessible::Name || !index)
            return {};
        // Stored names are plain text: no markup, no mnemonic.
        return QString::fromStdString(timeline_->shownTimeline().tracks[*index].name);
    }
    void setText(QAccessible::Text, const QString&) override {}

    QRect rect() const override {
        const auto index = row();
        if (!index)
            return {};
        QWidget* viewport = timeline_->viewport();
        // The row spans the whole viewport width even where it has no clips, and a row partly out
        // of view is cut to its visible part.
        const QRect local(0, static_cast<int>(timeline::rowTop(*index)), viewport->width(),
                          static_cast<int>(timeline::rowHeight));
        const QRect shown = local.intersected(viewport->rect());
        return QRect(viewport->mapToGlobal(shown.topLeft()), shown.size());
    }

    QAccessible::Role role() const override { return QAccessible::ListItem; }

    QAccessible::State state() const override {
        QAccessible::State state;
        if (!isValid())
            state.invalid = true;
        else if (!timeline_->isVisible())
            state.invisible = true;
        return state;
    }

private:
    // Returns the element for a clip, making it on first request. The map keeps ids, not pointers:
    // if Qt has already deleted an element, its id no longer resolves and a new one replaces it,
    // where a stored pointer would dangle.
    QAccessibleInterface* blockInterface(const std::string& clipID) const {
        auto found = blocks_.find(clipID);
        if (found != blocks_.end()) {
            if (QAccessibleInterface* known = QAccessible::accessibleInterface(found->second))
                return known;
        }
        auto* block = new ClipBlockAccessible(timeline_.data(), clipID, const_cast<TrackRowAccessible*>(this));
        blocks_[clipID] = QAccessible::registerAccessibleInterface(block);
        return block;
    }

    QPointer<EditorTimeline> timeline_;
    std::string trackID_;
    // Mutable because const queries fill it. Entries stay when a clip scrolls away, so it can
    // return as the same element.
    mutable std::map<std::string, QAccessible::Id> blocks_;
};

class TimelineAccessible : public QAccessibleWidget {
public:
    explicit TimelineAccessible(EditorTimeline* timeline) : QAccessibleWidget(timeline, QAccessible::List) {}

    // Deleting a row also deletes its blocks, through the row's destructor.
    ~TimelineAccessible() override {
        for (const auto& entry : rows_)
            QAccessible::deleteAccessibleInterface(entry.second);
    }

    // The rows come first, then the scroll area's own parts.
    int childCount() const override { return rowCount() + QAccessibleWidget::childCount(); }

    // With 3 tracks, indexes 0 to 2 are rows, and index 4 becomes 4 - 3 = 1 for the base class. A
    // negative index is refused first, since it would pass the row test and reach the track list.
    QAccessibleInterface* child(int index) const override {
        if (index < 0)
            return nullptr;
        if (index < rowCount())
            return rowInterface(timeline()->shownTimeline().tracks[static_cast<std::size_t>(index)].id);
        return QAccessibleWidget::child(index - rowCount());
    }

    // The inverse of child(): base-class parts are shifted up by the row count, and their -1 is
    // kept apart so it is not shifted into a valid index. A row whose track is gone gives -1.
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (const auto* row = dynamic_cast<const TrackRowAccessible*>(child)) {
            const auto index = row->row();
            return index ? static_cast<int>(*index) : -1;
        }
        const int index = QAccessibleWidget::indexOfChild(child);
        return index < 0 ? -1 : index + rowCount();
    }

    // Row rectangles are cut to the viewport, so a point on a scroll bar outside it matches no row
    // and reaches the base class.
    QAccessibleInterface* childAt(int x, int y) const override {
        for (int i = 0; i < rowCount(); ++i) {
            QAccessibleInterface* row = child(i);
            if (row && row->rect().contains(x, y))
                return row;
        }
        return QAccessibleWidget::childAt(x, y);
    }

private:
    EditorTimeline* timeline() const { return static_cast<EditorTimeline*>(widget()); }
    int rowCount() const { return static_cast<int>(timeline()->shownTimeline().tracks.size()); }

    // Caches like blockInterface, keyed by track id, so a reordered track keeps its element.
    QAccessibleInterface* rowInterface(const std::string& trackID) const {
        auto found = rows_.find(trackID);
        if (found != rows_.end()) {
            if (QAccessibleInterface* known = QAccessible::accessibleInterface(found->second))
                return known;
        }
        auto* row = new TrackRowAccessible(timeline(), trackID);
        rows_[trackID] = QAccessible::registerAccessibleInterface(row);
        return row;
    }

    mutable std::map<std::string, QAccessible::Id> rows_;
};

// Returning nullptr leaves the object to another factory or to Qt's default.
QAccessibleInterface* timelineFactory(const QString& className, QObject* object) {
    if (className != QLatin1String(EditorTimeline::staticMetaObject.className()))
        return nullptr;
    auto* timeline = qobject_cast<EditorTimeline*>(object);
    return timeline ? new TimelineAccessible(timeline) : nullptr;
}

} // namespace

// The static is initialised on the first call, so later calls do not install the factory again.
void installTimelineAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(&timelineFactory);
        return true;
    }();
    (void)installed;
}

} // namespace kivo::editor
