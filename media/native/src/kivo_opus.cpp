/*
 * Creates an Opus encoder for 16 kHz mono at 48 kbit/s with variable bitrate and reports its
 * lookahead; creation gives a fully configured encoder or null.
 */
#include "media/native/kivo_opus.h"

#include <opus/opus.h>

extern "C" OpusEncoder* kivo_opus_create(int32_t* error) {
    int status = OPUS_OK;
    OpusEncoder* encoder = opus_encoder_create(16000, 1, OPUS_APPLICATION_AUDIO, &status);
    if (error)
        *error = status;
    if (!encoder)
        return nullptr;
    // Each setting is applied only when the one before it succeeded.
    int result = opus_encoder_ctl(encoder, OPUS_SET_BITRATE(48000));
    if (result == OPUS_OK)
        result = opus_encoder_ctl(encoder, OPUS_SET_VBR(1));
    if (error)
        *error = result;
    if (result != OPUS_OK) {
        opus_encoder_destroy(encoder);
        return nullptr;
    }
    return encoder;
}

extern "C" int32_t kivo_opus_delay(OpusEncoder* encoder) {
    if (!encoder)
        return OPUS_BAD_ARG;
    opus_int32 lookahead = 0;
    const int result = opus_encoder_ctl(encoder, OPUS_GET_LOOKAHEAD(&lookahead));
    // Counted in samples at 16 kHz, so 104 would mean 6.5 ms; negative values are Opus error
    // codes.
    return result == OPUS_OK ? lookahead : result;
}
