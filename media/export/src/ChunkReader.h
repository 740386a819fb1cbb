#pragma once

#include "media/input/AudioExtractor.h"

#include <future>
#include <optional>

namespace media::exporting {

// The extractor's chunk stream with the next window already requested while the caller works on the current
// one, so decoding and encoding overlap.
class ChunkReader {
public:
    explicit ChunkReader(AudioChunkStream stream) : stream_(std::move(stream)), next_(stream_.next()) {}
    ChunkReader(const ChunkReader&) = delete;
    ChunkReader& operator=(const ChunkReader&) = delete;

    std::optional<AudioChunk> next() {
        std::optional<AudioChunk> chunk = next_.get();
        if (chunk)
            next_ = stream_.next();
        return chunk;
    }

private:
    AudioChunkStream stream_;
    std::future<std::optional<AudioChunk>> next_;
};

// Cancels the extractor when the export leaves, so a window requested ahead is not decoded for nothing.
class StopOnExit {
public:
    explicit StopOnExit(AudioExtractor& extractor) : extractor_(extractor) {}
    ~StopOnExit() { extractor_.cancel(); }
    StopOnExit(const StopOnExit&) = delete;
    StopOnExit& operator=(const StopOnExit&) = delete;

private:
    AudioExtractor& extractor_;
};

} // namespace media::exporting
