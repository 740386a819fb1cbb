/*
 * Sets up a mono 16 kHz Opus encoder with variable bitrate around 32 kbit/s and reports its
 * lookahead. Callers get either a fully configured encoder or NULL with the reason in error.
 */
#include "app/live-video/lumora_opus_encoder.h"

#include <stddef.h>

OpusEncoder* lumora_opus_encoder_create(int* error) {
    OpusEncoder* encoder = opus_encoder_create(16000, 1, OPUS_APPLICATION_AUDIO, error);
    if (encoder == NULL)
        return NULL;
    *error = opus_encoder_ctl(encoder, OPUS_SET_BITRATE(32000));
    if (*error == OPUS_OK)
        *error = opus_encoder_ctl(encoder, OPUS_SET_VBR(1));
    if (*error != OPUS_OK) {
        opus_encoder_destroy(encoder);
        return NULL;
    }
    return encoder;
}

/* Returns samples, or a negative Opus error code. */
int lumora_opus_encoder_delay(OpusEncoder* encoder) {
    opus_int32 lookahead = 0;
    const int result = opus_encoder_ctl(encoder, OPUS_GET_LOOKAHEAD(&lookahead));
    return result != OPUS_OK ? result : (int)lookahead;
}
