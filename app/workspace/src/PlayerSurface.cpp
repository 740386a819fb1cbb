/*
 * Paints the video area: the latest picture, the subtitle overlay on it and a spinner while the
 * controller is not ready. Nothing is painted when an event arrives; the handlers update the
 * overlay or the spinner and ask for a repaint, and paintEvent then reads the current state. The
 * overlay is fed from the editor session's preview, which a reader watches for changes, while the
 * playback position moves its time.
 */
#include "app/workspace/PlayerSurface.h"

#include "app/editor/SubtitleEditSession.h"
#include "app/workspace/ProjectController.h"
#include "app/workspace/ProjectPlayer.h"

#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include <cmath>

namespace kivo::workspace {

namespace {

// A full turn takes 12 steps of 30 degrees, so 960 milliseconds.
constexpr int spinnerStepMs = 80;
constexpr int spinnerStepDegrees = 30;

} // namespace

// The controller and the player are held by reference and must outlive the surface.
PlayerSurface::PlayerSurface(ProjectController& controller, ProjectPlayer& player, QWidget* parent)
    : QWidget(parent), controller_(controller), player_(player) {
    setObjectName(QStringLiteral("playerSurface"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setMinimumSize(160, 90);

    spinner_ = new QTimer(this);
    spinner_->setInterval(spinnerStepMs);
    connect(spinner_, &QTimer::timeout, this, [this] {
        spinnerAngle_ = (spinnerAngle_ + spinnerStepDegrees) % 360;
        update();
    });

    connect(&controller_, &ProjectController::editorChanged, this, &PlayerSurface::followEditor);
    connect(&controller_, &ProjectController::aspectChanged, this, &PlayerSurface::followEditor);
    connect(&controller_, &ProjectController::readyChanged, this, &PlayerSurface::followReady);
    connect(&player_, &ProjectPlayer::positionChanged, this, &PlayerSurface::positionChanged);

    player_.attach(this);
    // Both handlers are called once by hand, because an editor or a ready state that existed
    // before the connections sends no signal.
    followEditor();
    followReady();
}

// The player holds its host weakly, so nothing is detached here.
PlayerSurface::~PlayerSurface() = default;

QSize PlayerSurface::sizeHint() const { return {640, 360}; }

// Finds the largest centred rectangle of the given aspect inside the bounds. It tries the full
// width first: 640x480 at 16:9 gives 640x360. If that is too tall it uses the full height instead:
// 800x300 would need 450, so it becomes 533x300. An aspect that is zero, negative or not finite
// returns the bounds unchanged.
QRect PlayerSurface::fitted(const QRect& bounds, double aspect) {
    if (bounds.isEmpty() || !std::isfinite(aspect) || aspect <= 0)
        return bounds;
    int width = bounds.width();
    int height = static_cast<int>(std::lround(width / aspect));
    if (height > bounds.height()) {
        height = bounds.height();
        width = static_cast<int>(std::lround(height * aspect));
    }
    // A very wide or very tall aspect can round a side to 0, so each side is kept at 1 or more.
    QRect rect(0, 0, std::max(width, 1), std::max(height, 1));
    rect.moveCenter(bounds.center());
    return rect;
}

QRect PlayerSurface::videoRect() const { return fitted(rect(), controller_.aspect()); }

bool PlayerSurface::spinnerShown() const { return !controller_.ready(); }

// Handles both a new session and a new aspect. The reader is rebuilt only when it watches another
// preview state; otherwise the overlay is just shown again with the new aspect.
void PlayerSurface::followEditor() {
    player_.attach(this);
    const std::shared_ptr<editor::SubtitleEditSession>& editor = controller_.editor();
    // The reader is dropped before the overlay is hidden, so a late preview value cannot bring it
    // back.
    if (!editor) {
        preview_.reset();
        overlay_.hide();
        update();
        return;
    }
    if (!preview_ || preview_->state() != editor->presentation().preview) {
        preview_.reset();
        preview_ = std::make_unique<async::StateReader<editor::SubtitleEditorState::Preview>>(
            editor->presentation().preview, [this](const editor::SubtitleEditorState::Preview& value) {
                // Asks the controller anew instead of capturing the session, so the reader does
                // not keep an old session alive.
                const std::shared_ptr<editor::SubtitleEditSession>& session = controller_.editor();
                if (!session)
                    return;
                overlay_.show(session, playerMilliseconds(player_.position()), controller_.aspect(),
                              value.revision + value.draftRevision);
                update();
            });
        return;
    }
    // Same session, new aspect.
    const editor::SubtitleEditorState::Preview& value = preview_->state()->value();
    overlay_.show(editor, playerMilliseconds(player_.position()), controller_.aspect(),
                  value.revision + value.draftRevision);
    update();
}

// The timer runs only while the spinner is visible, so a ready player causes no repaints from it.
void PlayerSurface::followReady() {
    if (controller_.ready())
        spinner_->stop();
    else
        spinner_->start();
    update();
}

void PlayerSurface::positionChanged() {
    player_.attach(this);
    overlay_.setTime(playerMilliseconds(player_.position()));
    update();
}

void PlayerSurface::paintEvent(QPaintEvent*) {
    const QRect video = videoRect();
    if (video.isEmpty())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(video), cornerRadius, cornerRadius);
    // The clip applies to everything drawn below, so picture, black fill, subtitles and spinner
    // all keep to the rounded corners.
    painter.setClipPath(clip);

    // Held for the whole paint: the player may publish a newer picture meanwhile.
    const std::shared_ptr<const QImage> frame = player_.latestFrame();
    // Stays empty when there is no picture, which makes the test below fill the whole area with
    // black.
    QRect placed;
    if (frame && !frame->isNull()) {
        // Uses the picture's own proportions, which can differ from the controller's aspect. A
        // 1920x1080 picture fills a 640x360 area and needs no black, while a 4:3 one becomes
        // 480x360 with black at the sides.
        placed = QRect(QPoint(0, 0), frame->size().scaled(video.size(), Qt::KeepAspectRatio));
        placed.moveCenter(video.center());
    }
    // Black only where the picture does not cover: a full-size fill per frame costs as much as the frame.
    if (!placed.contains(video))
        painter.fillRect(video, Qt::black);
    if (!placed.isEmpty())
        painter.drawImage(placed, *frame);

    overlay_.paint(painter, video);

    if (spinnerShown()) {
        // At most 32 pixels and at most half the shorter side: 640x360 gives 32, and 40x24 gives
        // 12. The line is a ninth of that but not thinner than 2.
        const int side = std::min(32, std::min(video.width(), video.height()) / 2);
        QRectF ring(0, 0, side, side);
        ring.moveCenter(QRectF(video).center());
        QPen pen(Qt::white, std::max(2.0, side / 9.0));
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        // Qt counts arcs in sixteenths of a degree, counterclockwise. The negative start makes the
        // ring turn clockwise, and 270 degrees leave a quarter open so that the turning can be
        // seen.
        painter.drawArc(ring, -spinnerAngle_ * 16, 270 * 16);
    }
}

} // namespace kivo::workspace
