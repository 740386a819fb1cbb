#pragma once

#include "media/subtitles/SubtitleCue.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace media {

// Pure functions over cue lists. Every failure is MediaOperationError::invalidSubtitles.
class SubtitleFiles {
public:
    SubtitleFiles() = delete;

    // Rejects repeated ids, negative or empty spans, ends past the duration and blank texts; returns the
    // cues sorted by start, end, id.
    static std::vector<SubtitleCue> validated(const std::vector<SubtitleCue>& cues,
                                              std::optional<std::int64_t> durationMs = std::nullopt);

    // Non-overlapping cues for a soft subtitle stream; overlapping texts are joined per span.
    static std::vector<SubtitleCue> softTrack(const std::vector<SubtitleCue>& cues, bool preservingOrder);

    static std::string srt(const std::vector<SubtitleCue>& cues, bool bilingual);
    static std::string vtt(const std::vector<SubtitleCue>& cues, bool bilingual);

    // HH:MM:SS, the separator, then three millisecond digits; hours grow without limit.
    static std::string timestamp(std::int64_t milliseconds, std::string_view separator);
};

} // namespace media
