#pragma once

// The frozen input of one export: everything the run needs to produce the output without reading the
// project again. Stored as JSON beside the record; its text is hashed, so it is written by one
// deterministic encoder: keys sorted at every level, compact.

#include "base/Uuid.h"

#include "media/export/SubtitleMuxMetadata.h"
#include "media/subtitles/SubtitleCue.h"
#include "media/subtitles/SubtitleStyle.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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

    friend bool operator==(const ExportSnapshot&, const ExportSnapshot&) = default;

    // Keys sorted at every level; optional members only when set. Throws for a non-finite style number.
    nlohmann::json toJson() const;
    // Members 1 to 7 are required; other keys are ignored. Throws library::RecordDecodingError.
    static ExportSnapshot fromJson(const nlohmann::json& json);
};

// The stored text: compact, keys sorted. Throws nlohmann::json errors for text that is not UTF-8.
std::string encodeSnapshot(const ExportSnapshot& snapshot);
// Throws library::RecordDecodingError for malformed JSON or a missing or mistyped member.
ExportSnapshot decodeSnapshot(std::string_view text);

} // namespace kivo::exports
