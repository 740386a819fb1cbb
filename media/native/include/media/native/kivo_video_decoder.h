#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Decodes the best video stream of a local file in presentation order and converts frames to BGRA (bytes
   blue, green, red, alpha; rows of `stride` bytes, top row first). Status functions return 0 (or 1, see
   next) on success and a negative FFmpeg error code on failure; free and cancel accept null. One thread uses
   a handle at a time; kivo_video_decoder_cancel may be called from any thread. */
typedef struct KivoVideoDecoder KivoVideoDecoder;

typedef struct KivoVideoInfo {
    int32_t width;       /* decoded picture size, 1 ... 8192 */
    int32_t height;
    int32_t sar_num;     /* sample aspect ratio, each at least 1 (1:1 when the file gives none) */
    int32_t sar_den;
    double rotation;     /* display rotation, degrees counter-clockwise, -180 ... 180; 0 when none */
    int64_t duration_ms; /* container duration, truncated; negative when unknown */
} KivoVideoInfo;

/* A zero-filled handle, or null when memory runs out. */
KivoVideoDecoder* kivo_video_decoder_create(void);

/* Opens `path` (UTF-8) and fills `info`. A failed open leaves a handle that only free accepts usefully. */
int kivo_video_decoder_open(KivoVideoDecoder* decoder, const char* path, KivoVideoInfo* info);

/* 1: a new frame, its time in microseconds from the container's start written to `time_us` (strictly
   increasing between seeks); 0: end of stream; negative: failure, refused frame (AVERROR(ENOSYS) for a size
   change or high-dynamic-range colour) or cancellation (AVERROR_EXIT). */
int kivo_video_decoder_next(KivoVideoDecoder* decoder, int64_t* time_us);

/* Seeks to the key frame at or before `time_ms` (from the container's start); decode forward from there. */
int kivo_video_decoder_seek(KivoVideoDecoder* decoder, int64_t time_ms);

/* Converts the current frame to BGRA at width x height (each 1 ... 8192) into `destination`. */
int kivo_video_decoder_bgra_scaled(KivoVideoDecoder* decoder, uint8_t* destination, int32_t stride, int32_t width,
                                   int32_t height);

/* The same at the stream's own size. */
int kivo_video_decoder_bgra(KivoVideoDecoder* decoder, uint8_t* destination, int32_t stride);

/* Makes every later next return AVERROR_EXIT and interrupts a blocking read. Never cleared. */
void kivo_video_decoder_cancel(KivoVideoDecoder* decoder);

void kivo_video_decoder_free(KivoVideoDecoder* decoder);

#ifdef __cplusplus
}
#endif
