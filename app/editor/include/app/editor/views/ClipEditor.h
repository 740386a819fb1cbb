#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

// Edits the selected clip: its text becomes the session's text draft as the user types; its times are
// queued as a trim only by Save, after a validity check. One editor per clip id.

#include "media/subtitles/SubtitleDocument.h"

#include <QWidget>

#include <memory>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace kivo::editor {

class SubtitleEditSession;

class ClipEditor : public QWidget {
    Q_OBJECT

public:
    ClipEditor(std::shared_ptr<SubtitleEditSession> editor, media::SubtitleClip clip, QWidget* parent = nullptr);
    ~ClipEditor() override;

    const std::string& clipID() const { return clip_.id; }

    // The sidebar passes the clip again after every change of the selection; a changed clip reloads the
    // fields unless a text draft is pending. Also re-reads whether the track is locked.
    void setClip(const media::SubtitleClip& clip);

    // The edited times in seconds, unrounded (NaN when a field holds no number).
    double start() const { return start_; }
    double end() const { return end_; }

    // Puts the keyboard in the clip's text, as a clip opened at the keyboard does.
    void focusText();

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void applyTheme();
    void load();
    void showTimes();
    void textEdited();
    void save();
    void refreshEnabled();

    std::shared_ptr<SubtitleEditSession> editor_;
    media::SubtitleClip clip_;
    double start_ = 0;
    double end_ = 0;
    bool loading_ = false;
    QPlainTextEdit* text_ = nullptr;
    QLineEdit* startField_ = nullptr;
    QLineEdit* endField_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* duplicate_ = nullptr;
    QToolButton* delete_ = nullptr;
};

} // namespace kivo::editor
