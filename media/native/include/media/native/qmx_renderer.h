#ifndef MEDIA_NATIVE_QMX_RENDERER_H
#define MEDIA_NATIVE_QMX_RENDERER_H

/* Subtitle renderer over libass: turns an ASS script into a premultiplied RGBA picture of what shows at a
   time, cut to the bounding box of the visible text. One renderer is single-threaded. No function lets an
   error out: failure is a null handle, a 0 result or a result without pixels. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QMXRenderer QMXRenderer;

typedef struct QMXRenderResult {
    /* Top row first, 4 bytes per pixel: red, green, blue, alpha, colours premultiplied by alpha. Null when
       nothing is visible or on failure. Valid until the next render, load or destroy of the renderer. */
    const uint8_t* pixels;
    int32_t x;       /* left edge in the frame */
    int32_t y;       /* top edge in the frame */
    int32_t width;
    int32_t height;
    int32_t stride;  /* width * 4 */
    int32_t changed; /* 1: composited (or found empty) by this call; 0: the previous picture, unchanged */
} QMXRenderResult;

/* Frames are at most this wide and high; scripts at most this long. */
#define QMX_RENDERER_MAX_FRAME_SIDE 8192
#define QMX_RENDERER_MAX_SCRIPT_BYTES 67108864

/* `fonts_dir` (may be null): a folder whose fonts can be used by family name. Null on failure. */
QMXRenderer* qmx_renderer_create(const char* fonts_dir);

/* Null is allowed. */
void qmx_renderer_destroy(QMXRenderer* renderer);

/* Replaces the script with `length` bytes of UTF-8 (no terminator needed). 1 on success; 0 when the
   script is too long or unreadable, and then the previous script and picture stay. */
int qmx_renderer_load(QMXRenderer* renderer, const char* bytes, size_t length);

/* The picture at `time_ms` for a frame of width x height (each 1 ... 8192). All fields 0 when the size is
   out of range, no script is loaded or memory runs out. */
QMXRenderResult qmx_renderer_render(QMXRenderer* renderer, int64_t time_ms, int32_t width, int32_t height);

#ifdef __cplusplus
}
#endif

#endif
