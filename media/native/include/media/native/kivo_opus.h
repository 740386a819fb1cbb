#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct OpusEncoder;

/* A libopus encoder for 16 kHz mono speech uploads: application "audio", 48000 bit/s, variable bit rate.
   Each libopus status is stored through `error` (may be null); returns null when creation or a setting
   fails. Release it with opus_encoder_destroy. */
struct OpusEncoder* kivo_opus_create(int32_t* error);

/* The encoder's lookahead in samples, or the (negative) libopus error of the query. */
int32_t kivo_opus_delay(struct OpusEncoder* encoder);

#ifdef __cplusplus
}
#endif
