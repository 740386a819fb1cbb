#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct AVFormatContext;

/* Probes the streams of an opened input with single-threaded decoding ("threads" = "1" for every stream).
   Returns FFmpeg's result, or AVERROR(ENOMEM) when the options cannot be allocated. */
int kivo_find_stream_info(struct AVFormatContext* context);

#ifdef __cplusplus
}
#endif
