#pragma once

// The frozen input of one export: everything the run needs to produce the output without reading the
// project again. Stored as JSON beside the record; its text is hashed, so it is written by one
// deterministic encoder: keys sorted at every level, compact.

#include "app/records/RecordCoding.h"

#include "base/Uuid.h"

#include "media/export/SubtitleMuxMetadata.h"
#include "media/subtitles/SubtitleCue.h"
#include "media/subtitles/SubtitleStyle.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace kivo::exports {

struct ExportSnapshot {
    base::Uuid jobID;
    base::Uuid projectID;
    std::string fingerprint;
    std::string coreRevision;
    std::vector<media::SubtitleCue> cues;
    media::SubtitleStyle style;
    std::map<std::string, media::SubtitleStyle> overrides; // by clip id
    std::optional<std::int64_t> audioStreamIndex;
    std::optional<bool> independentLayers;
    std::optional<media::SubtitleMuxMetadata> subtitleMetadata;

    // Members 1 to 7 are required; other keys are ignored.
    static constexpr auto members() {
        using R = ExportSnapshot;
        return std::tuple{records::Member{"jobID", &R::jobID},
                          records::Member{"projectID", &R::projectID},
                          records::Member{"fingerprint", &R::fingerprint},
                          records::Member{"coreRevision", &R::coreRevision},
                          records::Member{"cues", &R::cues},
                          records::Member{"style", &R::style},
                          records::Member{"overrides", &R::overrides},
                          records::Member{"audioStreamIndex", &R::audioStreamIndex},
                          records::Member{"independentLayers", &R::independentLayers},
                          records::Member{"subtitleMetadata", &R::subtitleMetadata}};
    }
    friend bool operator==(const ExportSnapshot&, const ExportSnapshot&) = default;
};

// The stored text: compact, keys sorted at every level, optional members only when set. Throws
// records::EncodingError for a non-finite style number or text that is not UTF-8.
std::string encodeSnapshot(const ExportSnapshot& snapshot);
// Throws records::DecodingError for malformed JSON or a missing or mistyped member.
ExportSnapshot decodeSnapshot(std::string_view text);

} // namespace kivo::exports
