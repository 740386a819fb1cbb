/*
 * Cuts captured audio chunks of varying size into fixed-size frames and pushes them, with
 * timestamps, to the voice engine's custom track. Bytes short of a frame wait in pending_ for the
 * next chunk, and timestamps count samples from a start time instead of reading a clock.
 */
#include "app/live-audio/CapturedAudioPush.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace kivo::live_audio {

CapturedAudioPush::CapturedAudioPush(std::weak_ptr<platform::RealtimeVoiceEngine> engine, int track, double startMs)
    : engine_(std::move(engine)), track_(track), startMs_(startMs) {}

void CapturedAudioPush::push(const char* data, std::size_t size) {
    const auto engine = engine_.lock();
    if (!engine)
        return;
    // Complete the pending frame first, then push whole frames straight from the chunk.
    if (pendingSize_ > 0) {
        const std::size_t take = std::min(size, frameBytes - pendingSize_);
        std::memcpy(pending_.data() + pendingSize_, data, take);
        pendingSize_ += take;
        data += take;
        size -= take;
        if (pendingSize_ < frameBytes)
            return;
        pushFrame(*engine, pending_.data());
        pendingSize_ = 0;
    }
    while (size >= frameBytes) {
        pushFrame(*engine, data);
        data += frameBytes;
        size -= frameBytes;
    }
    // Fewer than frameBytes bytes remain here. A chunk that ended on a frame boundary leaves 0, so
    // the next call skips the pending step.
    std::memcpy(pending_.data(), data, size);
    pendingSize_ = size;
}

void CapturedAudioPush::pushFrame(platform::RealtimeVoiceEngine& engine, const char* frame) {
    // A refused frame is lost; the grid moves on regardless.
    const double timestamp = startMs_ + static_cast<double>(pushedSamples_) * msPerSample;
    engine.pushExternalAudioFrame(frame, frameSamples, sampleRate, 1, track_, timestamp);
    pushedSamples_ += frameSamples;
}

// Milliseconds on the monotonic clock, which setting the wall clock doesn't move; 2 s and
// 500000000 ns give 2500.0.
double CapturedAudioPush::uptimeMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

} // namespace kivo::live_audio
