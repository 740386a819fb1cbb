#pragma once

#include "base/Cancellation.h"
#include "media/input/AudioChunk.h"
#include "media/input/AudioFormat.h"
#include "media/input/MediaInfo.h"
#include "media/input/MediaURL.h"

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <vector>

namespace media {

class AudioChunkStream;

// Probes files and decodes their audio into PCM of one format. All FFmpeg work of an extractor runs on its own
// serial queue, one request at a time in submission order; adjacent windows of the same stream reuse one open
// decoding session. Operations never block the caller: they return futures.
//
// Cancellation: cancel() fails every request, queued, running or later, with FFmpegError::cancelled until
// reset(); reset() fails only the requests submitted before it. Cancelling a request's token fails only that
// request. A running FFmpeg call is interrupted through the input's interrupt callback.
class AudioExtractor {
public:
    explicit AudioExtractor(AudioFormat outputFormat);
    ~AudioExtractor();
    AudioExtractor(const AudioExtractor&) = delete;
    AudioExtractor& operator=(const AudioExtractor&) = delete;

    const AudioFormat& outputFormat() const noexcept;

    // The file's description. Fails with FFmpegError.
    std::future<MediaInfo> getMediaInfo(const MediaURL& url, base::CancellationToken token = {});

    // The window [startTime, startTime + duration) of a stream (none: the main audio stream) in outputFormat.
    // Fails with FFmpegError.
    std::future<AudioChunk> extractAudioChunk(const MediaURL& url, double startTime, double duration,
                                              std::optional<int> audioStreamIndex = std::nullopt,
                                              base::CancellationToken token = {});

    // Adjacent windows of chunkDuration seconds from the file's origin, produced on demand.
    AudioChunkStream extractAudioStream(const MediaURL& url, double chunkDuration,
                                        std::optional<int> audioStreamIndex = std::nullopt);

    // Every sample of the stream, decoded in 2-second windows.
    std::future<std::vector<std::uint8_t>> extractFullAudio(const MediaURL& url,
                                                            std::optional<int> audioStreamIndex = std::nullopt,
                                                            base::CancellationToken token = {});

    void cancel();
    void reset();

    // Decoding sessions opened so far (each opens the file once).
    int sessionsOpened() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// A lazy sequence of adjacent audio windows. Ends after the first empty window or the first error.
class AudioChunkStream {
public:
    // The next window, or none once the stream has ended. Fails with FFmpegError (invalidTimeRange for a chunk
    // duration that is not a positive finite number).
    std::future<std::optional<AudioChunk>> next(base::CancellationToken token = {});

private:
    friend class AudioExtractor;
    struct State;
    explicit AudioChunkStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

} // namespace media
