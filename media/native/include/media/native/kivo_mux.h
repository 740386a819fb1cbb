#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Shared between the caller of a native mux and the mux itself, without locks: the caller sets `cancel`,
   the mux publishes `progress` (ten-thousandths of the source's duration, 10000 after a successful finish).
   Writers use atomic exchanges; readers use atomic loads of the aligned 32-bit fields. */
typedef struct KivoMuxControl {
    int32_t cancel;
    int32_t progress;
} KivoMuxControl;

/* A zero-filled block, or null when memory is short. */
KivoMuxControl* kivo_mux_control_create(void);
/* Asks the mux to stop; null does nothing. Safe from any thread, any number of times. */
void kivo_mux_control_cancel(KivoMuxControl* control);
/* Releases the block; null does nothing. */
void kivo_mux_control_free(KivoMuxControl* control);
/* progress / 10000, not clamped; 0.0 for null. */
double kivo_mux_progress(const KivoMuxControl* control);

/* Copies the video streams and the selected audio streams of `input` into the MP4 file `output` and adds a
   mov_text subtitle track holding `count` cues verbatim, with the language "und", the title
   "Quorvia Subtitles" and shown by default. Audio selection: -2 none, other negative values every audio
   stream, 0 or more the audio stream with that container index. Returns 0 (or the trailer's non-negative
   result) on success, a negative FFmpeg error code on failure. `control` may be null. */
int kivo_mux_subtitles(const char* input, const char* output, int32_t audio, const int64_t* starts,
                       const int64_t* ends, const char* const* texts, int32_t count, KivoMuxControl* control);

/* The same with the track's ISO 639-2 language (three letters a-z), title (handler name) and whether it
   carries the "default" disposition. */
int kivo_mux_subtitles_with_metadata(const char* input, const char* output, int32_t audio, const int64_t* starts,
                                     const int64_t* ends, const char* const* texts, int32_t count,
                                     const char* language, const char* title, int32_t visible,
                                     KivoMuxControl* control);

#ifdef __cplusplus
}
#endif
