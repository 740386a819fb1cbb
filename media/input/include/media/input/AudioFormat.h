/*
 * Describes a PCM layout as a plain value and derives its byte sizes in a chain, from sample to
 * frame to second.
 */
#pragma once

#include <string>

namespace media {

// Interleaved PCM layout: frames per second, channels per frame, bits per sample.
struct AudioFormat {
    int sampleRate = 0;
    int channels = 0;
    int bitDepth = 0;

    constexpr AudioFormat() = default;
    constexpr AudioFormat(int sampleRate, int channels, int bitDepth)
        : sampleRate(sampleRate), channels(channels), bitDepth(bitDepth) {}

    // Only declared here, because the type is incomplete inside its own body; the constexpr
    // definitions follow the struct.
    static const AudioFormat pcm16kMono;
    static const AudioFormat pcm22kMono;
    static const AudioFormat pcm44kStereo;
    static const AudioFormat pcm48kStereo;

    // Integer division drops leftover bits: a depth of 12 gives 1.
    constexpr int bytesPerSample() const { return bitDepth / 8; }
    constexpr int bytesPerFrame() const { return channels * bytesPerSample(); }
    // 48000 Hz stereo at 16 bits gives 2 * 2 = 4 bytes per frame, so 192000 per second.
    constexpr int bytesPerSecond() const { return sampleRate * bytesPerFrame(); }

    // "16000Hz mono 16-bit", "48000Hz 6ch 16-bit".
    std::string description() const;

    friend constexpr bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

inline constexpr AudioFormat AudioFormat::pcm16kMono{16000, 1, 16};
inline constexpr AudioFormat AudioFormat::pcm22kMono{22050, 1, 16};
inline constexpr AudioFormat AudioFormat::pcm44kStereo{44100, 2, 16};
inline constexpr AudioFormat AudioFormat::pcm48kStereo{48000, 2, 16};

} // namespace media
