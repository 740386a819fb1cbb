#pragma once

#include "media/input/AudioChunk.h"
#include "media/input/AudioFormat.h"
#include "media/input/MediaInput.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVPacket;
struct AVFrame;
struct SwrContext;

namespace media {

// Decodes one audio stream of one file into sample-exact windows of interleaved signed 16-bit PCM placed on the
// file's time line. Adjacent windows continue one decode; any other window seeks (one second early) and drops
// the surplus. Driven by one thread at a time.
class AudioDecodingSession {
public:
    using Query = InputCancellation::Query;

    // Throws FFmpegError: unsupportedOutputFormat, the open errors, noAudioStream, invalidStreamIndex,
    // invalidTimeRange, decoderNotFound, cannotAllocateDecoderContext, cannotOpenDecoder, allocation errors.
    AudioDecodingSession(const MediaURL& url, AudioFormat outputFormat, std::optional<int> streamIndex,
                         Query isCancelled);
    ~AudioDecodingSession();
    AudioDecodingSession(const AudioDecodingSession&) = delete;
    AudioDecodingSession& operator=(const AudioDecodingSession&) = delete;

    // The window [start, start + duration) in seconds from the file's origin; shorter only at the stream's end.
    AudioChunk read(double start, double duration, Query isCancelled);

    int streamIndex() const noexcept { return streamIndex_; }

    // What the session had to do so far; lets callers and tests see seeks and resampler rebuilds.
    struct Statistics {
        int seeks = 0;
        int reopens = 0;
        int resamplerBuilds = 0;
    };
    const Statistics& statistics() const noexcept { return statistics_; }

private:
    struct PCMBlock {
        std::int64_t start = 0;
        std::vector<std::uint8_t> data;
    };

    void openDecoder();
    void seek(std::int64_t firstSample, double time, const Query& isCancelled);
    bool receiveFrame(const Query& isCancelled);
    void consumeFrame();
    void resample(const std::uint8_t* const* planes, int count);
    void drainResampler();
    void checkCancelled(const Query& isCancelled) const;
    int bytesPerFrame() const noexcept { return 2 * outputFormat_.channels; }

    std::shared_ptr<MediaInput> input_;
    int streamIndex_ = -1;
    AudioFormat outputFormat_;
    int timeBaseNum_ = 0;
    int timeBaseDen_ = 0;
    double origin_ = 0;
    double trackStart_ = 0;
    AVCodecContext* codecContext_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    SwrContext* resampler_ = nullptr;
    std::optional<std::string> resamplerSignature_;
    bool packetPending_ = false;
    bool inputEnded_ = false;
    bool drainSent_ = false;
    bool outputEnded_ = false;
    std::optional<double> nextInputTime_;
    std::optional<double> lastInputTimestamp_;
    std::optional<std::int64_t> nextOutputSample_;
    std::int64_t cursor_ = 0;
    std::deque<PCMBlock> blocks_;
    Statistics statistics_;
};

} // namespace media
