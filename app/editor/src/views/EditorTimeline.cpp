/*
 * Draws the subtitle clips as blocks on one row per track, with a line for the playback position,
 * and lets a click select a clip and seek to it. Zoom, duration and viewport width give the scale;
 * the scale and the scroll offset turn times into viewport coordinates. blocks does this for the
 * visible clips and serves both painting and hit testing, so the two agree. Changes to the
 * timeline, zoom or size go through updateRange, while a moving playback position repaints just
 * two narrow strips.
 */
#include "app/editor/views/EditorTimeline.h"

#include "TimelineAccessible.h"
#include "ViewSupport.h"
#include "app/editor/SubtitleEditSession.h"
#include "app/editor/views/PlaybackPosition.h"
#include "app/editor/views/TimelineGeometry.h"

#include <QAccessible>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>

#include <cmath>
#include <limits>
#include <unordered_map>

namespace kivo::editor {

EditorTimeline::EditorTimeline(std::shared_ptr<SubtitleEditSession> editor, PlaybackPosition& player,
                               std::function<void(double)> seek, double zoom, QWidget* parent)
    : QAbstractScrollArea(parent), editor_(std::move(editor)), player_(player), seek_(std::move(seek)),
      zoom_(timeline::initialZoom(zoom)), headPosition_(player.position()) {
    installTimelineAccessibility();
    setObjectName(QStringLiteral("editor.timeline"));
    setAccessibleName(tr("Timeline"));
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    connect(&player_, &PlaybackPosition::positionChanged, this, &EditorTimeline::moveHead);
    connect(&shell::Theme::instance(), &shell::Theme::schemeChanged, viewport(), qOverload<>(&QWidget::update));
    reader_ = std::make_unique<async::StateReader<SubtitleEditorState::Timeline>>(
        editor_->presentation().timeline, [this](const auto& value) { showTimeline(value); });
    // A queued text edit changes only the preview; the blocks show it before the library confirms it.
    preview_ = std::make_unique<async::StateReader<SubtitleEditorState::Preview>>(
        editor_->presentation().preview, [this](const auto&) {
            // Of the preview's changes, only a different pending text alters the blocks, so others
            // cause no repaint.
            if (editor_->pendingText() == shownText_)
                return;
            shownText_ = editor_->pendingText();
            viewport()->update();
        });
}

EditorTimeline::~EditorTimeline() = default;

double EditorTimeline::scale() const { return timeline::effectiveScale(editor_->durationMs(), zoom_, viewportWidth()); }

double EditorTimeline::scrollOffset() const { return std::max(horizontalScrollBar()->value(), 0); }

// At least 1, so the scale is never worked out from a zero width before the widget is laid out.
double EditorTimeline::viewportWidth() const { return std::max(viewport()->width(), 1); }

void EditorTimeline::setZoom(double zoom) {
    // Compared after passing through initialZoom, so a request that comes out at the current zoom
    // does no work.
    const double value = timeline::initialZoom(zoom);
    if (value == zoom_)
        return;
    zoom_ = value;
    updateRange();
    viewport()->update();
}

void EditorTimeline::showTimeline(const SubtitleEditorState::Timeline& value) {
    // Compared before timeline_ is overwritten. Assistive tools hear of a reorder only when the
    // tracks differ, not on each change of selection.
    const bool rowsChanged = value.tracks != timeline_.tracks;
    timeline_ = value;
    if (rowsChanged && QAccessible::isActive()) {
        QAccessibleEvent event(this, QAccessible::ObjectReorder);
        QAccessible::updateAccessibility(&event);
    }
    // The horizontal scroll bar is always shown, so its height is added to that of the rows or it
    // would cover part of them.
    const int bar = horizontalScrollBar()->sizeHint().height();
    setFixedHeight(static_cast<int>(timeline::frameHeight(timeline_.tracks.size())) + bar);
    updateRange();
    viewport()->update();
}

void EditorTimeline::updateRange() {
    const double width = timeline::rowWidth(editor_->durationMs(), scale());
    // The scroll bar counts in int; a video too long for it scrolls as far as int reaches.
    const double overflow = std::ceil(std::max(width - viewportWidth(), 0.0));
    const int maximum = static_cast<int>(std::min(overflow, static_cast<double>(std::numeric_limits<int>::max())));
    horizontalScrollBar()->setRange(0, maximum);
    horizontalScrollBar()->setPageStep(static_cast<int>(viewportWidth()));
    horizontalScrollBar()->setSingleStep(20);
}

// Returns the blocks in the index's order, which is also the drawing order, with rectangles in
// viewport coordinates.
std::vector<EditorTimeline::Block> EditorTimeline::blocks() const {
    std::vector<Block> result;
    if (timeline_.tracks.empty())
        return result;
    // Maps a track id to its row number, so each clip finds its row without a search through the
    // tracks.
    std::unordered_map<std::string, std::size_t> rows;
    for (std::size_t i = 0; i < timeline_.tracks.size(); ++i)
        rows.emplace(timeline_.tracks[i].id, i);
    const double s = scale();
    const double offset = scrollOffset();
    const auto window = timeline::visibleWindow(offset, viewportWidth(), s);
    const auto& cues = editor_->timelineCues();
    // One query serves every row: each row keeps the clips of its own track, in the index's order.
    for (std::size_t position : editor_->index().visible(window.startMs, window.endMs)) {
        // A position is an index into the cues, so one beyond their end is skipped rather than
        // read. A clip that can't be found, or whose track has no row, is left out too.
        if (position >= cues.size())
            continue;
        auto clip = editor_->clip(cues[position].id);
        if (!clip)
            continue;
        auto row = rows.find(clip->trackID);
        if (row == rows.end())
            continue;
        QRectF rect = timeline::blockRect(clip->startMs, clip->endMs, s);
        // blockRect knows neither scroll nor row: the shift left applies the scroll offset and the
        // shift down places the block in its track's row.
        rect.translate(-offset, timeline::rowTop(row->second));
        const bool selected = timeline_.selectedID == clip->id;
        result.push_back({std::move(clip->id), row->second, rect, clip->startMs, QString::fromStdString(clip->text),
                          selected});
    }
    return result;
}

QRect EditorTimeline::headStrip(double position) const {
    const double x = position * scale() - scrollOffset();
    // Nothing to repaint when the line is out of view. The margin of 4 keeps a line that is partly
    // over the edge.
    if (!std::isfinite(x) || x < -4 || x > viewportWidth() + 4)
        return {};
    // Wider than the line itself, to cover fractional positions. Position 2 at scale 50 with
    // offset 30 gives x = 70 and a strip from 69 up to 73, around a line from 70 to 71.
    return QRect(static_cast<int>(std::floor(x)) - 1, 0, 4, viewport()->height());
}

// Repaints the strip at the old place to erase the line and the one at the new place to draw it.
// headPosition_ has to change between the two calculations.
void EditorTimeline::moveHead(double position) {
    const QRect before = headStrip(headPosition_);
    headPosition_ = position;
    const QRect after = headStrip(headPosition_);
    if (!before.isEmpty())
        viewport()->update(before);
    if (!after.isEmpty())
        viewport()->update(after);
}

void EditorTimeline::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    paintContent(painter, event->rect());
}

void EditorTimeline::paintContent(QPainter& painter, const QRect& clip) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setClipRect(clip);
    const double s = scale();
    const double offset = scrollOffset();
    const double width = timeline::rowWidth(editor_->durationMs(), s);
    painter.setPen(Qt::NoPen);
    painter.setBrush(views::primary(0.04));
    for (std::size_t row = 0; row < timeline_.tracks.size(); ++row)
        painter.drawRoundedRect(QRectF(-offset, timeline::rowTop(row), width, timeline::rowHeight), 5, 5);

    painted_ = blocks();
    QFont font = painter.font();
    font.setPixelSize(11);
    painter.setFont(font);
    const QFontMetrics metrics(font);
    const QColor selectedFill = views::primary(0.28);
    const QColor fill = views::primary(0.12);
    const QColor text = views::primary();
    for (const Block& block : painted_) {
        // While playback runs, the clip is often just a narrow strip, so most blocks need no
        // drawing.
        if (!block.rect.intersects(clip))
            continue;
        painter.setPen(Qt::NoPen);
        painter.setBrush(block.selected ? selectedFill : fill);
        painter.drawRoundedRect(block.rect, 5, 5);
        const QRectF label = block.rect.adjusted(5, 0, -5, 0);
        // The label is inset by 5 on both sides, so a block 10 wide or less gets its fill but no
        // text.
        if (label.width() <= 0)
            continue;
        painter.setPen(text);
        QString line = block.text;
        // The label is a single line, so the line breaks of a subtitle become spaces before it is
        // measured and shortened.
        line.replace(QLatin1Char('\n'), QLatin1Char(' '));
        painter.drawText(label, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         metrics.elidedText(line, Qt::ElideRight, static_cast<int>(label.width())));
    }

    // Drawn after the blocks so the line stays visible over them, and only across the rows, not
    // the gaps between them.
    const double x = headPosition_ * s - offset;
    if (std::isfinite(x)) {
        for (std::size_t row = 0; row < timeline_.tracks.size(); ++row)
            painter.fillRect(QRectF(x, timeline::rowTop(row), 1, timeline::rowHeight), text);
    }
}

void EditorTimeline::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return;
    const QPointF point = event->position();
    // Worked out anew instead of taken from painted_, so a click that comes before the next
    // repaint still meets the current scroll, zoom and clips.
    const auto shown = blocks();
    // The block drawn last lies on top.
    for (auto block = shown.rbegin(); block != shown.rend(); ++block) {
        if (!block->rect.contains(point))
            continue;
        activate(*block);
        return;
    }
}

void EditorTimeline::activate(const Block& block) {
    // Copied first: selecting republishes the timeline, which may rebuild what `block` refers to.
    const std::string id = block.id;
    const std::int64_t startMs = block.startMs;
    editor_->select(id);
    // The seek function takes seconds: a block starting at 2500 ms seeks to 2.5.
    if (seek_)
        seek_(static_cast<double>(startMs) / 1000.0);
}

void EditorTimeline::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    // The viewport's width enters both the scale and the overflow, so the scroll range has to
    // follow each resize.
    updateRange();
}

// Existing pixels are not moved: the content is painted relative to the scroll offset, so the
// whole viewport is drawn again.
void EditorTimeline::scrollContentsBy(int, int) { viewport()->update(); }

} // namespace kivo::editor
