#ifndef KIVO_LIVE_VIDEO_LUMORA_OPUS_ENCODER_H
#define KIVO_LIVE_VIDEO_LUMORA_OPUS_ENCODER_H

/* The two libopus calls the live stream's encoder needs, kept in C so the encoder's settings live in one
   place: a 16 kHz mono encoder for general audio at 32 kbit/s VBR, and its lookahead. */

#include <opus.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A new encoder, or NULL. *error receives the libopus result of the step that failed (0 when all succeed). */
OpusEncoder* lumora_opus_encoder_create(int* error);

/* The encoder's lookahead in samples, or the negative libopus result when the query fails. */
int lumora_opus_encoder_delay(OpusEncoder* encoder);

#ifdef __cplusplus
}
#endif

#endif
