/*
 * Draws the edited subtitles over a video frame. `show` stores the playback time and rebuilds the
 * ASS script when the editor, the revision or the aspect changed; `paint` then asks the rasterizer
 * for the bitmap at that time and places it inside the frame. The rasterizer is created by the
 * first rebuild that succeeds and survives `hide`, so later scripts update the same object.
 * Without a session from `show`, `paint` draws nothing.
 */
#include "app/workspace/SubtitleBitmapOverlay.h"

#include "app/editor/SubtitleEditSession.h"
#include "media/subtitles/MediaOperationError.h"
#include "media/subtitles/SubtitleRasterizer.h"
#include "media/subtitles/SubtitleScript.h"

#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <QRect>

#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

namespace kivo::workspace {

namespace {

class MediaRasterizer final : public OverlayRasterizer {
public:
    explicit MediaRasterizer(std::string_view script) : rasterizer_(script) {}
    void update(std::string_view script) override { rasterizer_.update(script); }
    std::optional<media::SubtitleBitmap> render(std::int64_t at, double width, double height) override {
        return rasterizer_.render(at, width, height);
    }

private:
    media::SubtitleRasterizer rasterizer_;
};

// Rethrows the stored exception so that the catch clauses can sort it by type.
QString describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const media::MediaOperationError& failure) {
        // The media errors' English messages are their translation keys.
        return QCoreApplication::translate("MediaOperationError", failure.what());
    } catch (...) {
        // Any other failure's own text (a library's message, a path) is not for the user.
    }
    return QCoreApplication::translate("SubtitleBitmapOverlay", "The subtitles could not be drawn.");
}

} // namespace

// Cuts toward zero instead of rounding: 1.9996 s is 1999.6 ms and gives 1999. NaN and both
// infinities give 0.
std::int64_t playerMilliseconds(double seconds) {
    const double milliseconds = std::trunc(seconds * 1000.0);
    if (!std::isfinite(milliseconds))
        return 0;
    // 2^63 is exact as a double; anything at or beyond it does not fit.
    constexpr double limit = 9223372036854775808.0;
    if (milliseconds >= limit)
        return std::numeric_limits<std::int64_t>::max();
    // -2^63 itself fits in the integer, so this test is strict while the upper one is not. Without
    // the two limits the cast below would be undefined behaviour.
    if (milliseconds < -limit)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(milliseconds);
}

SubtitleBitmapOverlay::SubtitleBitmapOverlay(RasterizerFactory factory) : factory_(std::move(factory)) {
    // An empty factory selects the media library's rasterizer; a caller can pass another.
    if (!factory_)
        factory_ = [](std::string_view script) { return std::make_unique<MediaRasterizer>(script); };
}

SubtitleBitmapOverlay::~SubtitleBitmapOverlay() = default;

void SubtitleBitmapOverlay::show(std::shared_ptr<editor::SubtitleEditSession> editor, std::int64_t time,
                                 double aspect, std::int64_t revision) {
    time_ = time;
    // The script's frame height follows the aspect, so a new aspect needs a new script like a new revision.
    const bool stale = editor != editor_ || revision_ != revision || aspect != aspect_;
    editor_ = std::move(editor);
    aspect_ = aspect;
    // This has to come before the rebuild, which dereferences `editor_`.
    if (!editor_) {
        revision_.reset();
        return;
    }
    if (stale) {
        // Stored before the rebuild, so a script that fails is not tried again on each call with
        // the same arguments.
        revision_ = revision;
        rebuild();
    }
}

void SubtitleBitmapOverlay::hide() {
    editor_.reset();
    revision_.reset();
    lastBitmap_.reset();
}

void SubtitleBitmapOverlay::rebuild() {
    const media::SubtitleDocument& document = editor_->document();
    const std::vector<media::SubtitleClip> clips = document.renderClips();
    std::vector<media::SubtitleCue> cues;
    cues.reserve(clips.size());
    std::unordered_map<std::string, media::SubtitleStyle> overrides;
    overrides.reserve(clips.size());
    for (const media::SubtitleClip& clip : clips) {
        cues.push_back(media::SubtitleCue{clip.id, clip.startMs, clip.endMs, clip.text, {}});
        // Each cue gets its style through its clip id, which is why the script call below can pass
        // a default style as the base.
        overrides.insert_or_assign(clip.id, editor_->effectiveStyle(clip.id));
    }
    const std::string script = media::SubtitleScript::ass(cues, media::SubtitleStyle{}, overrides, aspect_, true);
    try {
        if (rasterizer_)
            rasterizer_->update(script);
        else
            rasterizer_ = factory_(script);
    } catch (...) {
        // A failure is reported on the session, and `paintRevision_` stays as it was because
        // nothing new can be painted.
        editor_->setError(describe(std::current_exception()));
        return;
    }
    ++paintRevision_;
}

void SubtitleBitmapOverlay::paint(QPainter& painter, const QRect& frame) {
    // Cleared first, so an early return does not leave the bitmap of an earlier paint behind.
    lastBitmap_.reset();
    if (!rasterizer_ || !editor_ || frame.isEmpty())
        return;
    std::optional<media::SubtitleBitmap> bitmap = rasterizer_->render(time_, frame.width(), frame.height());
    if (!bitmap || !bitmap->image || bitmap->image->width <= 0 || bitmap->image->height <= 0)
        return;
    // Wraps the rasterizer's pixels without a copy; `bitmap` keeps them alive until the painter is done.
    const media::RGBAImage& pixels = *bitmap->image;
    const QImage image(pixels.pixels.data(), pixels.width, pixels.height, pixels.stride,
                       QImage::Format_RGBA8888_Premultiplied);
    // The bitmap's rectangle counts from the frame's corner: with the frame at (10, 20), a bitmap
    // at (5, 300) is drawn at (15, 320).
    const QRectF target(frame.x() + bitmap->rect.x, frame.y() + bitmap->rect.y, bitmap->rect.width,
                        bitmap->rect.height);
    painter.drawImage(target, image);
    // Reached only after drawing, so a value here means that the latest paint put a bitmap on the
    // screen.
    lastBitmap_ = std::move(bitmap);
}

} // namespace kivo::workspace
