#pragma once

// Opus for the live stream: 16 kHz mono 16-bit PCM in, 20 ms packets out, each framed with a six-byte
// little-endian header (payload length, pre-skip, padding) and grouped into batches of one second.

#include "base/Error.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

struct OpusEncoder;

namespace kivo::live {

class VideoAudioEncoder {
public:
    enum class Failure { unavailable, invalidPCM, alreadyFinished, encodingFailed };

    // What encode, finish and the constructor throw.
    class Error : public base::Error {
    public:
        explicit Error(Failure failure);
        Failure failure() const noexcept { return failure_; }

    private:
        Failure failure_;
    };

    // Up to 50 framed packets back to back: one second of audio, one binary message of the stream.
    using Batch = std::vector<std::uint8_t>;

    static constexpr int sampleRate = 16000;
    static constexpr int frameSamples = 320;
    static constexpr std::size_t frameBytes = frameSamples * 2;
    static constexpr std::size_t maxPacketBytes = 1275;
    static constexpr std::size_t headerBytes = 6;
    static constexpr std::size_t packetsPerBatch = 50;
    // The name the stream's start message announces.
    static constexpr const char* format = "opus";

    // Throws Error(unavailable) when libopus cannot make the encoder or reports an unusable lookahead.
    VideoAudioEncoder();
    ~VideoAudioEncoder();
    VideoAudioEncoder(const VideoAudioEncoder&) = delete;
    VideoAudioEncoder& operator=(const VideoAudioEncoder&) = delete;

    // The encoder's lookahead in samples (0 to 319): the first packet's pre-skip.
    int delay() const noexcept { return delay_; }

    // Encodes every whole frame of what has been given so far. Odd byte counts throw invalidPCM and change
    // nothing; a call after finish() throws alreadyFinished. Thread-safe.
    std::vector<Batch> encode(std::span<const std::uint8_t> pcm);
    // Pushes the remainder and the lookahead out with zero samples; the last packet's padding says how many
    // decoded samples lie beyond them. A second call returns nothing. Thread-safe.
    std::vector<Batch> finish();

private:
    // Encodes the frame at the front of the pending bytes and appends it, framed, to `packets`.
    void makePacket(std::uint16_t padding, std::vector<std::vector<std::uint8_t>>& packets);
    static std::vector<Batch> batched(const std::vector<std::vector<std::uint8_t>>& packets);

    OpusEncoder* encoder_ = nullptr;
    int delay_ = 0;
    std::mutex lock_;
    // Bytes from pendingStart_ on are not yet encoded; the consumed front is dropped once per call, so a
    // long call does not move the buffer for every packet.
    std::vector<std::uint8_t> pending_;
    std::size_t pendingStart_ = 0;
    std::int64_t inputSamples_ = 0;
    std::int64_t encodedSamples_ = 0;
    bool finished_ = false;
};

} // namespace kivo::live
