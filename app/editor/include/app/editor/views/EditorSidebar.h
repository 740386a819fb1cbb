#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

// The side panel of the subtitle editor: Subtitles (the clip list of the selected track and the clip
// editor of the selected clip), Style (the style panel) and Tracks. It edits nothing itself.

#include "app/async/ViewState.h"
#include "app/editor/SubtitleEditorState.h"

#include <QWidget>

#include <functional>
#include <map>
#include <memory>

class QButtonGroup;
class QLabel;
class QListView;
class QStackedWidget;
class QVBoxLayout;

namespace kivo::editor {

class ClipEditor;
class PlaybackPosition;
class StylePanel;
class SubtitleEditSession;

namespace views {
class ClipListModel;
class TrackList;
} // namespace views

class EditorSidebar : public QWidget {
    Q_OBJECT

public:
    EditorSidebar(std::shared_ptr<SubtitleEditSession> editor, PlaybackPosition& player,
                  std::function<void(double)> seek, QWidget* parent = nullptr);
    ~EditorSidebar() override;

    int tab() const;
    void setTab(int tab);
    // The clip editor of the selected clip, or null.
    ClipEditor* clipEditor() const { return clipEditor_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showTimeline(const SubtitleEditorState::Timeline& value);
    void showSelection(const SubtitleEditorState::Selection& value);
    // Selects the clip of `index` and seeks to it; at the keyboard its editor then takes the focus.
    void openClip(const QModelIndex& index, bool fromKeyboard);

    std::shared_ptr<SubtitleEditSession> editor_;
    PlaybackPosition& player_;
    std::function<void(double)> seek_;
    QButtonGroup* tabs_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    QListView* clips_ = nullptr;
    views::ClipListModel* model_ = nullptr;
    QLabel* hint_ = nullptr;
    QVBoxLayout* subtitles_ = nullptr;
    ClipEditor* clipEditor_ = nullptr;
    bool focusEditor_ = false; // the next clip editor shown takes the focus
    StylePanel* style_ = nullptr;
    views::TrackList* tracks_ = nullptr;
    std::unique_ptr<async::StateReader<SubtitleEditorState::Timeline>> timeline_;
    std::unique_ptr<async::StateReader<SubtitleEditorState::Selection>> selection_;
    std::map<std::string, std::string> shownText_; // the queued texts the rows last showed
    std::unique_ptr<async::StateReader<SubtitleEditorState::Preview>> preview_;
};

} // namespace kivo::editor
