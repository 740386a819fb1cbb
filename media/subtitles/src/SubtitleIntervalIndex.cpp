#include "media/subtitles/SubtitleIntervalIndex.h"

#include "media/native/qmx_index.h"
#include "media/subtitles/MediaOperationError.h"

#include <array>
#include <cstddef>
#include <limits>
#include <type_traits>

namespace media {

// Positions go straight from the native index into the result.
static_assert(std::is_same_v<std::size_t, std::uint64_t>);

namespace {

constexpr std::size_t firstCapacity = 32;

} // namespace

SubtitleIntervalIndex::SubtitleIntervalIndex(const std::vector<SubtitleCue>& cues) {
    std::vector<QMXRange> ranges;
    ranges.reserve(cues.size());
    for (const auto& cue : cues)
        ranges.push_back(QMXRange{cue.startMs, cue.endMs});
    index_ = qmx_index_create(ranges.data(), ranges.size());
    if (!index_)
        throw MediaOperationError(MediaOperationError::invalidSubtitles);
}

SubtitleIntervalIndex::~SubtitleIntervalIndex() {
    qmx_index_destroy(index_);
}

std::vector<std::size_t> SubtitleIntervalIndex::visible(std::int64_t startMs, std::int64_t endMs) const {
    // The usual few answers land on the stack first, so the result is allocated once at its size and never
    // filled twice; a crowded window asks again with room for all.
    std::array<std::uint64_t, firstCapacity> first;
    const std::size_t count = qmx_index_visible(index_, startMs, endMs, first.data(), first.size());
    if (count <= first.size())
        return std::vector<std::size_t>(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(count));
    std::vector<std::size_t> positions(count);
    positions.resize(qmx_index_visible(index_, startMs, endMs, positions.data(), positions.size()));
    return positions;
}

std::vector<std::size_t> SubtitleIntervalIndex::active(std::int64_t at) const {
    if (at < 0 || at == std::numeric_limits<std::int64_t>::max())
        return {};
    return visible(at, at + 1);
}

} // namespace media
