#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

// The upper card of the subtitle editor: the edit toolbar, the timeline and the session's error and notice
// lines. It edits nothing itself; each control calls one session operation.

#include "app/async/ViewState.h"
#include "app/editor/SubtitleEditorState.h"

#include <QWidget>

#include <functional>
#include <memory>

class QHBoxLayout;
class QLabel;
class QSlider;
class QToolButton;

namespace kivo::editor {

class EditorTimeline;
class PlaybackPosition;
class SubtitleEditSession;

class EditorTools : public QWidget {
    Q_OBJECT

public:
    // `zoom` is the saved points per second; `saveZoom` is called with every zoom the user picks.
    EditorTools(std::shared_ptr<SubtitleEditSession> editor, PlaybackPosition& player, std::function<void(double)> seek,
                double zoom, std::function<void(double)> saveZoom, QWidget* parent = nullptr);
    ~EditorTools() override;

    EditorTimeline& timeline() const { return *timeline_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void applyTheme();
    void fitToolbar();
    void addAtPosition(void (SubtitleEditSession::*command)(std::int64_t));

    std::shared_ptr<SubtitleEditSession> editor_;
    PlaybackPosition& player_;
    std::function<void(double)> saveZoom_;
    QToolButton* undo_ = nullptr;
    QToolButton* redo_ = nullptr;
    QToolButton* add_ = nullptr;
    QHBoxLayout* toolbar_ = nullptr;
    QLabel* zoomOut_ = nullptr;
    QLabel* zoomIn_ = nullptr;
    QSlider* zoomSlider_ = nullptr;
    EditorTimeline* timeline_ = nullptr;
    QLabel* error_ = nullptr;
    QLabel* notice_ = nullptr;
    std::unique_ptr<async::StateReader<SubtitleEditorState::History>> history_;
    std::unique_ptr<async::StateReader<SubtitleEditorState::Feedback>> feedback_;
};

// The zoom slider works in hundredths of a point per second.
inline constexpr int zoomSliderFactor = 100;

} // namespace kivo::editor
