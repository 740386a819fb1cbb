#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

// The video of the project page: black, the player's newest picture, the edited subtitles and, until the
// controller is ready, a white spinner, all in the aspect-fit rectangle of the video, rounded by 12. The
// surface itself is the player's video host (there is no native child window), so the overlay and the
// rounded clip apply to the picture too.

#include "app/async/ViewState.h"
#include "app/editor/SubtitleEditorState.h"
#include "app/workspace/SubtitleBitmapOverlay.h"

#include <QWidget>

#include <memory>

class QTimer;

namespace kivo::workspace {

class ProjectController;
class ProjectPlayer;

class PlayerSurface : public QWidget {
    Q_OBJECT

public:
    static constexpr qreal cornerRadius = 12;

    PlayerSurface(ProjectController& controller, ProjectPlayer& player, QWidget* parent = nullptr);
    ~PlayerSurface() override;

    // The largest rectangle of width/height `aspect` centred in `bounds` (all of it for an unusable aspect).
    static QRect fitted(const QRect& bounds, double aspect);
    // Where the video shows now.
    QRect videoRect() const;

    const SubtitleBitmapOverlay& overlay() const { return overlay_; }
    bool spinnerShown() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void followEditor();
    void followReady();
    void positionChanged();

    ProjectController& controller_;
    ProjectPlayer& player_;
    SubtitleBitmapOverlay overlay_;
    std::unique_ptr<async::StateReader<editor::SubtitleEditorState::Preview>> preview_;
    QTimer* spinner_ = nullptr;
    int spinnerAngle_ = 0;
};

} // namespace kivo::workspace
