#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace media {

// The soft subtitle track's description: ISO 639-2 language ("und" when undetermined), title (written as
// the track's handler name) and whether players show it without being asked.
struct SubtitleMuxMetadata {
    std::string languageCode;
    std::string title;
    bool initiallyVisible = false;

    friend bool operator==(const SubtitleMuxMetadata&, const SubtitleMuxMetadata&) = default;

    // Writes "languageCode", "title", "initiallyVisible" in that order.
    nlohmann::ordered_json toJson() const;
    // All three keys are required with their types; other keys are ignored. Throws SubtitleJsonError.
    static SubtitleMuxMetadata fromJson(const nlohmann::json& json);
    static SubtitleMuxMetadata fromJson(const nlohmann::ordered_json& json);
};

void to_json(nlohmann::json& json, const SubtitleMuxMetadata& metadata);
void to_json(nlohmann::ordered_json& json, const SubtitleMuxMetadata& metadata);
void from_json(const nlohmann::json& json, SubtitleMuxMetadata& metadata);
void from_json(const nlohmann::ordered_json& json, SubtitleMuxMetadata& metadata);

} // namespace media
