#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

// The Tracks tab: one row per track (name, visibility, lock, menu), "Add track" and the link switch.

#include "app/async/ViewState.h"
#include "app/editor/SubtitleEditorState.h"

#include <QWidget>

#include <memory>

class QCheckBox;
class QVBoxLayout;

namespace kivo::editor {

class PlaybackPosition;
class SubtitleEditSession;

namespace views {

class TrackRow : public QWidget {
    Q_OBJECT

public:
    TrackRow(SubtitleEditSession& editor, PlaybackPosition& player, const EditorTrackInfo& track, bool selected,
             QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool selected_;
};

class TrackList : public QWidget {
    Q_OBJECT

public:
    TrackList(std::shared_ptr<SubtitleEditSession> editor, PlaybackPosition& player, QWidget* parent = nullptr);
    ~TrackList() override;

private:
    void showTracks(const SubtitleEditorState::Tracks& value);

    std::shared_ptr<SubtitleEditSession> editor_;
    PlaybackPosition& player_;
    QWidget* rows_ = nullptr;
    QCheckBox* link_ = nullptr;
    std::unique_ptr<async::StateReader<SubtitleEditorState::Tracks>> reader_;
};

} // namespace views
} // namespace kivo::editor
