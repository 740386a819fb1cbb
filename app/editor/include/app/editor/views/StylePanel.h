#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

// The Style tab: the style of the current scope through the session's style draft. A slider drag is one
// gesture (begin on press, an update per move, commit on release); switches and the colour commit at once.

#include "app/async/ViewState.h"
#include "app/editor/SubtitleEditorState.h"

#include <QWidget>

#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QSlider;

namespace kivo::editor {

class SubtitleEditSession;

class StylePanel : public QWidget {
    Q_OBJECT

public:
    explicit StylePanel(std::shared_ptr<SubtitleEditSession> editor, QWidget* parent = nullptr);
    ~StylePanel() override;

    // What each slider shows for a stored style, clamped to its range.
    static double shownFontSize(const media::SubtitleStyle& style);
    static double shownPositionY(const media::SubtitleStyle& style);
    static double shownOutline(const media::SubtitleStyle& style);
    // The "Text color" option a stored colour selects: exact values only, -1 for none.
    static int textColorOption(const std::optional<std::string>& textColor);

private:
    using Change = std::function<void(media::SubtitleStyle&, double)>;
    QSlider* addSlider(const QString& name, const QString& label, double low, double high, double factor, Change change);
    void showAppearance(const SubtitleEditorState::Appearance& value);
    void commitNow(const std::function<void(media::SubtitleStyle&)>& change);

    std::shared_ptr<SubtitleEditSession> editor_;
    QComboBox* scope_ = nullptr;
    QSlider* fontSize_ = nullptr;
    QSlider* positionY_ = nullptr;
    QSlider* outline_ = nullptr;
    QCheckBox* bold_ = nullptr;
    QCheckBox* background_ = nullptr;
    QComboBox* textColor_ = nullptr;
    std::unique_ptr<async::StateReader<SubtitleEditorState::Appearance>> reader_;
};

} // namespace kivo::editor
