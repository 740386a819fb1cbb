/* The reference for the live stream's packets: a plain C loop over libopus with the same settings (16 kHz
   mono, general audio, 32 kbit/s VBR, 20 ms frames), the input zero-padded to cover the encoder's lookahead,
   each packet written as our batches hold it (length, pre-skip, padding as LE16, then the payload).
   Usage: bench_opus-packets-reference PCM_FILE OUTPUT, or --empty for start-up and exit only. */
#include <opus.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* 320 samples at 16,000 per second are one 20 ms frame. The packet buffer has room for the header
   plus the largest payload. */
enum { sampleRate = 16000, frameSamples = 320, maxPacketBytes = 1275, headerBytes = 6 };

/* Low byte first whatever the host's byte order: 320 becomes 0x40, 0x01. The value must fit in 16
   bits. */
static void putLE16(unsigned char* at, unsigned value) {
    at[0] = (unsigned char)(value & 0xff);
    at[1] = (unsigned char)(value >> 8);
}

/* Returns a buffer the caller frees, or NULL on failure. The extra byte keeps malloc from being
   asked for zero bytes, so an empty file still gives a buffer and NULL means an error. */
static unsigned char* readAll(const char* path, size_t* size) {
    FILE* file = fopen(path, "rb");
    if (!file)
        return NULL;
    unsigned char* data = NULL;
    if (fseek(file, 0, SEEK_END) == 0) {
        const long length = ftell(file);
        if (length >= 0 && fseek(file, 0, SEEK_SET) == 0 && (data = malloc((size_t)length + 1)) != NULL) {
            *size = fread(data, 1, (size_t)length, file);
            /* A short read counts as a failure, so a partial input is never encoded. */
            if (*size != (size_t)length) {
                free(data);
                data = NULL;
            }
        }
    }
    fclose(file);
    return data;
}

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "--empty") == 0)
        return 0;
    if (argc < 3) {
        fprintf(stderr, "usage: %s PCM_FILE OUTPUT\n", argv[0]);
        return 2;
    }
    size_t bytes = 0;
    unsigned char* pcm = readAll(argv[1], &bytes);
    if (!pcm) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(sampleRate, 1, OPUS_APPLICATION_AUDIO, &error);
    opus_int32 lookahead = 0;
    if (!encoder || opus_encoder_ctl(encoder, OPUS_SET_BITRATE(32000)) != OPUS_OK ||
        opus_encoder_ctl(encoder, OPUS_SET_VBR(1)) != OPUS_OK ||
        opus_encoder_ctl(encoder, OPUS_GET_LOOKAHEAD(&lookahead)) != OPUS_OK) {
        fprintf(stderr, "cannot make the encoder\n");
        return 1;
    }
    FILE* output = fopen(argv[2], "wb");
    if (!output) {
        fprintf(stderr, "cannot write %s\n", argv[2]);
        return 2;
    }
    /* An odd last byte is dropped, as it is only half a sample. */
    const long long samples = (long long)(bytes / 2);
    const long long target = samples + lookahead;
    opus_int16 frame[frameSamples];
    unsigned char packet[headerBytes + maxPacketBytes];
    /* Runs past the samples until the lookahead is covered too. With 16,000 samples and a
       lookahead of 104, target is 16,104, which takes 51 frames. Empty input writes no packet. */
    for (long long at = 0; samples > 0 && at < target; at += frameSamples) {
        for (int k = 0; k < frameSamples; ++k) {
            const long long i = at + k;
            /* Joins the two bytes low byte first; past the end of the input it feeds silence. */
            frame[k] = i < samples ? (opus_int16)(pcm[2 * i] | (pcm[2 * i + 1] << 8)) : 0;
        }
        const opus_int32 length = opus_encode(encoder, frame, frameSamples, packet + headerBytes, maxPacketBytes);
        if (length <= 0) {
            fprintf(stderr, "encoding failed\n");
            return 1;
        }
        /* Samples of the last frame that lie past target. In the example above the last frame
           starts at 16,000, so this is 16,320 - 16,104 = 216; for earlier frames it is zero or
           negative and stored as 0. */
        const long long beyond = at + frameSamples - target;
        putLE16(packet, (unsigned)length);
        putLE16(packet + 2, at == 0 ? (unsigned)lookahead : 0);
        putLE16(packet + 4, beyond > 0 ? (unsigned)beyond : 0);
        if (fwrite(packet, 1, headerBytes + (size_t)length, output) != headerBytes + (size_t)length)
            return 1;
    }
    opus_encoder_destroy(encoder);
    free(pcm);
    /* Closing flushes the buffered output, so a late write error shows up here and becomes the
       exit code. */
    return fclose(output) == 0 ? 0 : 1;
}
