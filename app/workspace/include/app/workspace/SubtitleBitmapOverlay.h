#pragma once

// The edited subtitles drawn over the video. The ASS script of the whole document is rebuilt only when the
// editor's preview or draft revision moves (or on the first showing); playback, seeking and resizing only
// ask the one rasterizer for the picture at the current time, which it caches while the picture stays.
// Main thread only.

#include "media/subtitles/SubtitleBitmap.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

class QPainter;
class QRect;

namespace kivo::editor {
class SubtitleEditSession;
}

namespace kivo::workspace {

// The rasterizer as the overlay uses it: made once from a script, then only given new scripts. Tests wrap
// the real one to make a load fail.
class OverlayRasterizer {
public:
    virtual ~OverlayRasterizer() = default;
    // Throws when the script cannot be loaded; the previous script stays.
    virtual void update(std::string_view script) = 0;
    virtual std::optional<media::SubtitleBitmap> render(std::int64_t at, double width, double height) = 0;
};

class SubtitleBitmapOverlay {
public:
    // Makes a rasterizer from a first script; throws when it cannot. Empty: the media library's rasterizer.
    using RasterizerFactory = std::function<std::unique_ptr<OverlayRasterizer>(std::string_view script)>;

    explicit SubtitleBitmapOverlay(RasterizerFactory factory = {});
    ~SubtitleBitmapOverlay();

    SubtitleBitmapOverlay(const SubtitleBitmapOverlay&) = delete;
    SubtitleBitmapOverlay& operator=(const SubtitleBitmapOverlay&) = delete;

    // The values the overlay draws with. A new session or revision rebuilds the script at once; `time`
    // and `aspect` alone never do.
    void show(std::shared_ptr<editor::SubtitleEditSession> editor, std::int64_t time, double aspect,
              std::int64_t revision);
    void setTime(std::int64_t time) { time_ = time; }
    // Forgets the session; the rasterizer stays for the next one.
    void hide();

    // Draws the picture at the current time into `frame` (the video's rectangle in the painter's
    // coordinates); nothing without a rasterizer, a session or a visible subtitle.
    void paint(QPainter& painter, const QRect& frame);

    // Raised by one after every successful rebuild.
    std::int64_t paintRevision() const { return paintRevision_; }
    bool hasRasterizer() const { return rasterizer_ != nullptr; }
    std::int64_t time() const { return time_; }
    // The last bitmap painted (absent when the last paint drew nothing), in the frame's coordinates.
    const std::optional<media::SubtitleBitmap>& lastBitmap() const { return lastBitmap_; }

private:
    void rebuild();

    RasterizerFactory factory_;
    std::shared_ptr<editor::SubtitleEditSession> editor_;
    std::int64_t time_ = 0;
    double aspect_ = 16.0 / 9.0;
    std::optional<std::int64_t> revision_;
    std::unique_ptr<OverlayRasterizer> rasterizer_;
    std::int64_t paintRevision_ = 0;
    std::optional<media::SubtitleBitmap> lastBitmap_;
};

// Player seconds as whole milliseconds, truncated toward zero; 0 for a time that is not finite, and
// clamped to what 64 bits hold (converting such values is undefined behaviour).
std::int64_t playerMilliseconds(double seconds);

} // namespace kivo::workspace
