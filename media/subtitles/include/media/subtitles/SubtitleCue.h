#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace media {

// One flat bilingual subtitle over the half-open span [startMs, endMs).
struct SubtitleCue {
    std::string id;
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
    std::string original;
    std::string translation;

    // The non-empty texts of original and translation, joined by one line feed.
    std::string bilingual() const;

    // Strings compare by canonical equivalence.
    friend bool operator==(const SubtitleCue& a, const SubtitleCue& b);

    // Writes "id", "startMs", "endMs", "original", "translation" in that order.
    nlohmann::ordered_json toJson() const;
    // All five keys are required; other keys are ignored. Throws SubtitleJsonError.
    static SubtitleCue fromJson(const nlohmann::json& json);
    static SubtitleCue fromJson(const nlohmann::ordered_json& json);
};

void to_json(nlohmann::json& json, const SubtitleCue& cue);
void to_json(nlohmann::ordered_json& json, const SubtitleCue& cue);
void from_json(const nlohmann::json& json, SubtitleCue& cue);
void from_json(const nlohmann::ordered_json& json, SubtitleCue& cue);

} // namespace media
