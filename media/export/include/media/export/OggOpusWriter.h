#pragma once

#include "media/input/MediaURL.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

struct AVIOContext;
struct OpusEncoder;

namespace media {

// Writes 16 kHz mono 16-bit PCM as an Ogg Opus file: the identification and comment header pages, then one
// page per 20 ms Opus packet. The last page carries the end-of-stream flag and a granule position that makes
// decoders play exactly the samples appended. One owner, one thread.
class OggOpusWriter {
public:
    // Creates or truncates the file and writes the two header pages. Throws MediaOperationError
    // (invalidAudio when the encoder cannot be made, outputFailed when the file cannot be created) or
    // base::FileError.
    explicit OggOpusWriter(const MediaURL& url);
    ~OggOpusWriter();
    OggOpusWriter(const OggOpusWriter&) = delete;
    OggOpusWriter& operator=(const OggOpusWriter&) = delete;

    // Little-endian samples, any even byte count. A page is written for every complete frame except the
    // last one received, which waits for more audio or finish(). Throws MediaOperationError::invalidAudio
    // for an odd count or after finish().
    void append(std::span<const std::uint8_t> pcm);

    // Encodes the rest (padded with silence to a whole frame, plus the encoder's lookahead), writes the last
    // page, syncs the file to storage and closes it. A second call does nothing.
    void finish();

    // The encoder's lookahead in 16 kHz samples.
    int delay() const noexcept { return delay_; }
    std::uint32_t serial() const noexcept { return serial_; }

private:
    void encodeFrame(const std::uint8_t* frame, bool last);
    void writePage(std::span<const std::uint8_t> payload, std::uint8_t headerType, std::uint64_t granule);
    void closeOutput();

    OpusEncoder* encoder_ = nullptr;
    AVIOContext* output_ = nullptr;
    int delay_ = 0;
    std::uint32_t serial_ = 0;
    std::uint32_t sequence_ = 0;
    std::vector<std::uint8_t> pending_;
    std::int64_t inputSamples_ = 0;
    std::int64_t encodedSamples_ = 0;
    bool finished_ = false;
    std::filesystem::path path_;
    std::vector<std::uint8_t> page_;
};

} // namespace media
