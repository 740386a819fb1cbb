#include "media/native/qmx_renderer.h"

#include "diagnostics/Diagnostics.h"

#include <ass/ass.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

struct QMXRenderer {
    ASS_Library* library = nullptr;
    ASS_Renderer* renderer = nullptr;
    ASS_Track* track = nullptr;
    std::vector<uint8_t> canvas; // capacity kept between renders
    QMXRenderResult cached{};    // pixels point into canvas; null when there is none
    int32_t frameWidth = 0;
    int32_t frameHeight = 0;
    // Per event of the track: whether its picture moves while it shows (fades, moves, karaoke, ...).
    std::vector<uint8_t> animated;
    // The events showing in the cached picture, and the same for the time asked now (kept for its capacity).
    std::vector<int> shown;
    std::vector<int> showing;
    bool shownKnown = false;
};

namespace {

constexpr const char* fallbackFamily = "Noto Sans CJK SC";
constexpr int glyphCacheLimit = 512;
constexpr int bitmapCacheMegabytes = 24;

void discardMessage(int, const char*, va_list, void*) {}

void freeRenderer(QMXRenderer* renderer) noexcept {
    if (!renderer)
        return;
    if (renderer->track)
        ass_free_track(renderer->track);
    if (renderer->renderer)
        ass_renderer_done(renderer->renderer);
    if (renderer->library)
        ass_library_done(renderer->library);
    delete renderer;
}

// Builds without libunibreak refuse Unicode line breaking; such scripts keep libass's classic wrapping.
// Said once per process, since every load would say the same.
void noteClassicWrapping() noexcept {
    static std::atomic<bool> noted{false};
    if (noted.exchange(true, std::memory_order_relaxed))
        return;
    try {
        using diagnostics::DiagnosticCategory;
        using diagnostics::DiagnosticLevel;
        LUMORA_RECORD(DiagnosticLevel::debug, DiagnosticCategory::subtitles, "renderer.unicode_wrap_unavailable",
                      "LumoraFFmpegKit/QMXRenderer", {"fallback", "classic"});
    } catch (...) {
    }
}

struct Box {
    int32_t left, top, right, bottom;
};

bool visible(const ASS_Image* image) {
    return image->w > 0 && image->h > 0 && (image->color & 0xFF) != 0xFF;
}

Box boundingBox(const ASS_Image* images, int32_t width, int32_t height) {
    Box box{width, height, 0, 0};
    for (const ASS_Image* image = images; image; image = image->next) {
        if (!visible(image))
            continue;
        box.left = std::min(box.left, std::max(image->dst_x, 0));
        box.top = std::min(box.top, std::max(image->dst_y, 0));
        // 64-bit sums: a mask's far edge may lie beyond what 32 bits hold.
        box.right = static_cast<int32_t>(std::max<int64_t>(box.right, std::min<int64_t>(int64_t{image->dst_x} + image->w, width)));
        box.bottom = static_cast<int32_t>(std::max<int64_t>(box.bottom, std::min<int64_t>(int64_t{image->dst_y} + image->h, height)));
    }
    return box;
}

// Source-over of one coloured mask onto the premultiplied canvas, in integers with rounding:
//   a = (m * o + 127) / 255;  d = (c * a + d * (255 - a) + 127) / 255;  alpha = a + ((255 - a) * alpha + 127) / 255.
// A zero coverage leaves a pixel exactly as it is and a full one replaces it exactly, so both skip the sums.
void composite(const ASS_Image* image, uint8_t* canvas, const Box& box) {
    const uint32_t opacity = 255 - (image->color & 0xFF);
    if (opacity == 0)
        return;
    const uint32_t red = image->color >> 24;
    const uint32_t green = (image->color >> 16) & 0xFF;
    const uint32_t blue = (image->color >> 8) & 0xFF;

    const int64_t rowBegin = std::max<int64_t>(image->dst_y, box.top);
    const int64_t rowEnd = std::min<int64_t>(int64_t{image->dst_y} + image->h, box.bottom);
    const int64_t columnBegin = std::max<int64_t>(image->dst_x, box.left);
    const int64_t columnEnd = std::min<int64_t>(int64_t{image->dst_x} + image->w, box.right);
    if (rowBegin >= rowEnd || columnBegin >= columnEnd)
        return;

    uint8_t coverage[256];
    for (uint32_t m = 0; m < 256; ++m)
        coverage[m] = static_cast<uint8_t>((m * opacity + 127) / 255);

    const int64_t canvasStride = int64_t{box.right - box.left} * 4;
    const int64_t count = columnEnd - columnBegin;
    for (int64_t row = rowBegin; row < rowEnd; ++row) {
        const uint8_t* mask = image->bitmap + (row - image->dst_y) * image->stride + (columnBegin - image->dst_x);
        uint8_t* pixel = canvas + (row - box.top) * canvasStride + (columnBegin - box.left) * 4;
        for (int64_t i = 0; i < count; ++i, pixel += 4) {
            const uint32_t a = coverage[mask[i]];
            if (a == 0)
                continue;
            if (a == 255) {
                pixel[0] = static_cast<uint8_t>(red);
                pixel[1] = static_cast<uint8_t>(green);
                pixel[2] = static_cast<uint8_t>(blue);
                pixel[3] = 255;
                continue;
            }
            const uint32_t keep = 255 - a;
            pixel[0] = static_cast<uint8_t>((red * a + pixel[0] * keep + 127) / 255);
            pixel[1] = static_cast<uint8_t>((green * a + pixel[1] * keep + 127) / 255);
            pixel[2] = static_cast<uint8_t>((blue * a + pixel[2] * keep + 127) / 255);
            pixel[3] = static_cast<uint8_t>(a + (keep * pixel[3] + 127) / 255);
        }
    }
}

// Whether an event's picture can change while it shows. Errs towards yes: a literal text that merely
// looks like a tag only costs a render.
bool animates(const ASS_Event& event) {
    if (event.Effect && *event.Effect)
        return true; // banner and scroll effects
    if (!event.Text)
        return false;
    for (const char* c = std::strchr(event.Text, '\\'); c; c = std::strchr(c + 1, '\\')) {
        // \t(...) transforms, \k \K \kf \ko karaoke, \move, \fad and \fade
        if (c[1] == 't' || c[1] == 'k' || c[1] == 'K' || std::strncmp(c + 1, "move", 4) == 0 ||
            std::strncmp(c + 1, "fad", 3) == 0)
            return true;
    }
    return false;
}

void collectShowing(const ASS_Track* track, int64_t time, std::vector<int>& out) {
    out.clear();
    for (int i = 0; i < track->n_events; ++i) {
        const ASS_Event& event = track->events[i];
        if (event.Start <= time && time < event.Start + event.Duration)
            out.push_back(i);
    }
}

} // namespace

extern "C" {

QMXRenderer* qmx_renderer_create(const char* fonts_dir) {
    auto* renderer = new (std::nothrow) QMXRenderer();
    if (!renderer)
        return nullptr;
    renderer->library = ass_library_init();
    if (!renderer->library) {
        freeRenderer(renderer);
        return nullptr;
    }
    ass_set_message_cb(renderer->library, discardMessage, nullptr);
    if (fonts_dir)
        ass_set_fonts_dir(renderer->library, fonts_dir);
    renderer->renderer = ass_renderer_init(renderer->library);
    if (!renderer->renderer) {
        freeRenderer(renderer);
        return nullptr;
    }
    ass_set_fonts(renderer->renderer, nullptr, fallbackFamily, ASS_FONTPROVIDER_AUTODETECT, nullptr, 1);
    ass_set_cache_limits(renderer->renderer, glyphCacheLimit, bitmapCacheMegabytes);
    return renderer;
}

void qmx_renderer_destroy(QMXRenderer* renderer) {
    freeRenderer(renderer);
}

int qmx_renderer_load(QMXRenderer* renderer, const char* bytes, size_t length) {
    if (!renderer || !bytes || length > QMX_RENDERER_MAX_SCRIPT_BYTES)
        return 0;
    // libass copies the bytes before parsing and never writes through the pointer.
    ASS_Track* track = ass_read_memory(renderer->library, const_cast<char*>(bytes), length, nullptr);
    if (!track)
        return 0;
    if (ass_track_set_feature(track, ASS_FEATURE_WRAP_UNICODE, 1) != 0)
        noteClassicWrapping();
    if (renderer->track)
        ass_free_track(renderer->track);
    renderer->track = track;
    renderer->cached = QMXRenderResult{};
    renderer->shownKnown = false;
    try {
        renderer->animated.assign(static_cast<size_t>(std::max(track->n_events, 0)), 0);
    } catch (const std::bad_alloc&) {
        // Without the flags every render asks libass.
        renderer->animated.clear();
    }
    for (size_t i = 0; i < renderer->animated.size(); ++i)
        renderer->animated[i] = animates(track->events[i]) ? 1 : 0;
    return 1;
}

QMXRenderResult qmx_renderer_render(QMXRenderer* renderer, int64_t time_ms, int32_t width, int32_t height) {
    if (!renderer || width < 1 || width > QMX_RENDERER_MAX_FRAME_SIDE || height < 1 ||
        height > QMX_RENDERER_MAX_FRAME_SIDE || !renderer->track)
        return QMXRenderResult{};

    bool resized = false;
    if (width != renderer->frameWidth || height != renderer->frameHeight) {
        ass_set_frame_size(renderer->renderer, width, height);
        renderer->frameWidth = width;
        renderer->frameHeight = height;
        resized = true;
    }

    // libass lays out every showing event before it can tell that nothing changed; the same still events
    // at the same size give the same picture, so that is checked first.
    bool still = false;
    try {
        collectShowing(renderer->track, time_ms, renderer->showing);
        still = renderer->animated.size() == static_cast<size_t>(renderer->track->n_events);
        for (const int index : renderer->showing)
            still = still && renderer->animated[static_cast<size_t>(index)] == 0;
    } catch (const std::bad_alloc&) {
        renderer->showing.clear();
        still = false;
    }
    const bool sameEvents = still && renderer->shownKnown && renderer->showing == renderer->shown;
    if (sameEvents && !resized && renderer->cached.pixels) {
        QMXRenderResult result = renderer->cached;
        result.changed = 0;
        return result;
    }
    // What the picture rendered now shows; unknown when an event animates.
    renderer->shownKnown = still;
    if (still)
        renderer->shown.swap(renderer->showing);
    if (still && renderer->shown.empty()) {
        renderer->canvas.clear();
        renderer->cached = QMXRenderResult{};
        QMXRenderResult empty{};
        empty.changed = 1;
        return empty;
    }

    int change = 0;
    const ASS_Image* images = ass_render_frame(renderer->renderer, renderer->track, time_ms, &change);
    if (change == 0 && !resized && renderer->cached.pixels) {
        QMXRenderResult result = renderer->cached;
        result.changed = 0;
        return result;
    }

    const Box box = boundingBox(images, width, height);
    if (box.right <= box.left || box.bottom <= box.top) {
        renderer->canvas.clear();
        renderer->cached = QMXRenderResult{};
        QMXRenderResult empty{};
        empty.changed = 1;
        return empty;
    }

    const int32_t w = box.right - box.left;
    const int32_t h = box.bottom - box.top;
    try {
        renderer->canvas.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, 0);
    } catch (const std::bad_alloc&) {
        renderer->cached = QMXRenderResult{};
        return QMXRenderResult{};
    }
    for (const ASS_Image* image = images; image; image = image->next) {
        if (image->w > 0 && image->h > 0)
            composite(image, renderer->canvas.data(), box);
    }

    renderer->cached = QMXRenderResult{renderer->canvas.data(), box.left, box.top, w, h, w * 4, 1};
    return renderer->cached;
}

} // extern "C"
