#pragma once

// The audio path of a live session: captured 16 kHz mono s16le chunks of any size are cut into 20 ms
// frames and pushed into the voice engine's custom track with timestamps on an unbroken 20 ms grid.

#include "app/platform/RealtimeVoice.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kivo::live_audio {

// The PCM handler's state for one session. Used on the capture's queue only, one chunk at a time; it
// reaches the engine through a weak reference and allocates nothing per chunk or frame.
class CapturedAudioPush {
public:
    static constexpr int sampleRate = 16000;
    static constexpr int frameSamples = 320;
    static constexpr std::size_t frameBytes = frameSamples * 2;
    static constexpr double msPerSample = 1000.0 / sampleRate;

    CapturedAudioPush(std::weak_ptr<platform::RealtimeVoiceEngine> engine, int track, double startMs);

    // One captured chunk. Dropped without buffering once the engine is gone.
    void push(const char* data, std::size_t size);

    std::size_t pendingBytes() const noexcept { return pendingSize_; }
    std::int64_t pushedSamples() const noexcept { return pushedSamples_; }
    double startMs() const noexcept { return startMs_; }

    // Milliseconds of the system's monotonic clock (time since boot, suspend excluded).
    static double uptimeMs();

private:
    void pushFrame(platform::RealtimeVoiceEngine& engine, const char* frame);

    std::weak_ptr<platform::RealtimeVoiceEngine> engine_;
    std::array<char, frameBytes> pending_{};
    std::size_t pendingSize_ = 0; // below frameBytes between chunks
    int track_;
    double startMs_;
    std::int64_t pushedSamples_ = 0;
};

} // namespace kivo::live_audio
