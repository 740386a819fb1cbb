#pragma once

#include "media/subtitles/SubtitleCue.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct QMXIndex;

namespace media {

// Answers which cues of a list overlap a window or show at an instant, without scanning the list.
// Results are positions in the list the index was built from, ordered by start, then by position.
// Immutable after construction, so any number of threads may query it at once.
class SubtitleIntervalIndex {
public:
    // Throws MediaOperationError::invalidSubtitles when the index cannot be built (more than
    // 1,000,000 cues, or no memory).
    explicit SubtitleIntervalIndex(const std::vector<SubtitleCue>& cues);
    ~SubtitleIntervalIndex();

    SubtitleIntervalIndex(const SubtitleIntervalIndex&) = delete;
    SubtitleIntervalIndex& operator=(const SubtitleIntervalIndex&) = delete;

    // Cues overlapping [startMs, endMs).
    std::vector<std::size_t> visible(std::int64_t startMs, std::int64_t endMs) const;
    // Cues with start <= at < end.
    std::vector<std::size_t> active(std::int64_t at) const;

private:
    QMXIndex* index_ = nullptr;
};

} // namespace media
