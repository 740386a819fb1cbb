#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

// The timeline of the editor card: one row per track, the clips of the visible window as blocks, and the
// playhead. One widget draws everything; clicking a block selects its clip and seeks to its start.

#include "app/async/ViewState.h"
#include "app/editor/SubtitleEditorState.h"

#include <QAbstractScrollArea>
#include <QRectF>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kivo::editor {

class PlaybackPosition;
class SubtitleEditSession;

class EditorTimeline : public QAbstractScrollArea {
    Q_OBJECT

public:
    // A clip block as drawn: its row, and its rectangle in viewport coordinates.
    struct Block {
        std::string id;
        std::size_t row = 0;
        QRectF rect;
        std::int64_t startMs = 0;
        QString text;
        bool selected = false;
    };

    EditorTimeline(std::shared_ptr<SubtitleEditSession> editor, PlaybackPosition& player,
                   std::function<void(double)> seek, double zoom, QWidget* parent = nullptr);
    ~EditorTimeline() override;

    void setZoom(double zoom);
    double zoom() const { return zoom_; }
    double scale() const;
    double scrollOffset() const;
    double viewportWidth() const;

    // The blocks of the current window, in the order they are drawn.
    std::vector<Block> blocks() const;
    // The tracks and selection the rows show now.
    const SubtitleEditorState::Timeline& shownTimeline() const { return timeline_; }
    // What the last paint drew.
    const std::vector<Block>& paintedBlocks() const { return painted_; }

    // What clicking the block does: selects its clip, then seeks to its start.
    void activate(const Block& block);

    // Draws the viewport into `painter` (also used by the benchmark to paint offscreen).
    void paintContent(QPainter& painter, const QRect& clip);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void showTimeline(const SubtitleEditorState::Timeline& value);
    void updateRange();
    void moveHead(double position);
    QRect headStrip(double position) const;

    std::shared_ptr<SubtitleEditSession> editor_;
    PlaybackPosition& player_;
    std::function<void(double)> seek_;
    double zoom_;
    double headPosition_ = 0;
    SubtitleEditorState::Timeline timeline_;
    std::vector<Block> painted_;
    std::map<std::string, std::string> shownText_; // the queued texts last drawn
    std::unique_ptr<async::StateReader<SubtitleEditorState::Timeline>> reader_;
    std::unique_ptr<async::StateReader<SubtitleEditorState::Preview>> preview_;
};

} // namespace kivo::editor
