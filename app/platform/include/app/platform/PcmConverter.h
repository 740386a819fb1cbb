#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace kivo::platform {

// The layout of captured samples as the sound server hands them over.
struct CaptureFormat {
    enum class Sample { float32, int16 };
    Sample sample = Sample::float32;
    int sampleRate = 48000;
    int channels = 1;

    int bytesPerFrame() const noexcept { return channels * (sample == Sample::float32 ? 4 : 2); }
    friend bool operator==(const CaptureFormat&, const CaptureFormat&) = default;
};

// Turns captured interleaved PCM into 16 kHz mono signed 16-bit little-endian chunks. The resampler is
// kept while the input format stays the same and made again when it changes. Not thread-safe: it lives on
// the capture queue.
class PcmConverter {
public:
    static constexpr int outputRate = 16000;

    PcmConverter();
    ~PcmConverter();
    PcmConverter(const PcmConverter&) = delete;
    PcmConverter& operator=(const PcmConverter&) = delete;

    // Room for the converted frames of `frames` input frames at `sampleRate`, with headroom for what the
    // resampler held back from earlier input.
    static int outputCapacity(int frames, int sampleRate) noexcept;

    // Converts `frames` frames of `data`; none when the input cannot be converted or gives no frame.
    std::optional<QByteArray> convert(const CaptureFormat& format, const void* data, int frames);

    // How many resamplers have been made so far (a new one per change of input format).
    int resamplersMade() const noexcept { return made_; }
    // Forgets the resampler, as when capture stops.
    void reset() noexcept;

private:
    struct Resampler;
    std::unique_ptr<Resampler> resampler_;
    std::optional<CaptureFormat> input_;
    int made_ = 0;
};

} // namespace kivo::platform
