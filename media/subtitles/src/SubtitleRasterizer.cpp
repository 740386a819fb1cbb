/*
 * Draws the subtitle script for a given time and frame size into an RGBA bitmap, using a native
 * renderer behind a handle. A script is loaded through the second constructor or update, then
 * render is called for each frame. The last bitmap is cached and handed out again while the
 * renderer reports no change. One lock covers the handle and the cache, so update and render can
 * be called from different threads.
 */
#include "media/subtitles/SubtitleRasterizer.h"

#include "media/input/FrameworkResources.h"
#include "media/native/qmx_renderer.h"
#include "media/subtitles/MediaOperationError.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

namespace media {

namespace {

std::string fontsFolder() {
    try {
        return FrameworkResources::resource("Fonts").string();
    } catch (const FrameworkResourceError&) {
        // An empty path becomes a null folder in the constructor, so missing bundled fonts do not
        // by themselves stop the renderer from being created.
        return {};
    }
}

// Rounds first, then limits: 0.4 rounds to 0 and becomes 1. The value must not be NaN, which clamp
// would let through to an undefined cast; render rejects it beforehand.
std::int32_t frameSide(double value) {
    return static_cast<std::int32_t>(std::clamp(std::round(value), 1.0, double{QMX_RENDERER_MAX_FRAME_SIDE}));
}

} // namespace

SubtitleRasterizer::SubtitleRasterizer() {
    const std::string fonts = fontsFolder();
    handle_ = qmx_renderer_create(fonts.empty() ? nullptr : fonts.c_str());
    if (!handle_)
        throw MediaOperationError(MediaOperationError::outputFailed);
}

// The delegated constructor has finished, so a throw here still runs the destructor.
SubtitleRasterizer::SubtitleRasterizer(std::string_view script) : SubtitleRasterizer() {
    // No lock is needed, as no other thread can know the object during construction.
    if (!qmx_renderer_load(handle_, script.data(), script.size()))
        throw MediaOperationError(MediaOperationError::invalidSubtitles);
}

SubtitleRasterizer::~SubtitleRasterizer() {
    qmx_renderer_destroy(handle_);
}

void SubtitleRasterizer::update(std::string_view script) {
    const std::lock_guard guard(lock_);
    if (!qmx_renderer_load(handle_, script.data(), script.size()))
        throw MediaOperationError(MediaOperationError::invalidSubtitles);
    // The cached bitmap belongs to the previous script. It is dropped only once the new script has
    // loaded.
    cached_.reset();
}

std::optional<SubtitleBitmap> SubtitleRasterizer::render(std::int64_t at, double width, double height) {
    const std::lock_guard guard(lock_);
    if (!std::isfinite(width) || !std::isfinite(height))
        return std::nullopt;
    const QMXRenderResult result = qmx_renderer_render(handle_, at, frameSide(width), frameSide(height));
    // Nothing to show at this time, so the cache is emptied along with the answer.
    if (!result.pixels || result.width <= 0 || result.height <= 0) {
        cached_.reset();
        return std::nullopt;
    }
    if (result.changed == 0)
        return cached_;
    try {
        // A new image for each change, never a rewrite of the old one, so bitmaps handed out
        // earlier keep their pixels.
        auto image = std::make_shared<RGBAImage>();
        image->width = result.width;
        image->height = result.height;
        image->stride = result.stride;
        // Both factors are widened before multiplying, so a large frame cannot overflow 32 bits.
        // Whole rows are copied, padding included, which keeps the stride valid for the copy.
        const auto bytes = static_cast<std::size_t>(result.height) * static_cast<std::size_t>(result.stride);
        image->pixels.assign(result.pixels, result.pixels + bytes);
        cached_ = SubtitleBitmap{std::move(image), SubtitleRect{double(result.x), double(result.y),
                                                                double(result.width), double(result.height)}};
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    return cached_;
}

} // namespace media
