#pragma once

#include <cstdint>
#include <vector>

namespace media {

class AudioDecodingSession;
namespace detail {
struct AudioChunkAccess;
}

// One extracted window of interleaved PCM, placed on the file's time line. Made only by the extractor.
class AudioChunk {
public:
    const std::vector<std::uint8_t>& data() const noexcept { return data_; }
    // Seconds from the file's origin to the first frame.
    double startTime() const noexcept { return startTime_; }
    // Seconds covered: sampleCount / sample rate.
    double duration() const noexcept { return duration_; }
    // Frames (samples per channel) in data.
    std::int64_t sampleCount() const noexcept { return sampleCount_; }

    double endTime() const noexcept { return startTime_ + duration_; }
    bool isEmpty() const noexcept { return data_.empty(); }

private:
    friend class AudioDecodingSession;
    friend struct detail::AudioChunkAccess;

    AudioChunk(std::vector<std::uint8_t> data, double startTime, double duration, std::int64_t sampleCount)
        : data_(std::move(data)), startTime_(startTime), duration_(duration), sampleCount_(sampleCount) {}

    std::vector<std::uint8_t> data_;
    double startTime_ = 0;
    double duration_ = 0;
    std::int64_t sampleCount_ = 0;
};

} // namespace media
