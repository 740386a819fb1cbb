#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace media {

// The look of subtitles. Stored values are kept as given; the derived values below limit them.
struct SubtitleStyle {
    double fontSize = 52;        // script pixels of a 1080-pixel-wide frame
    double bottomMargin = 0.1;   // fraction of the frame height, used when positionY is absent
    bool bilingual = true;
    bool darkBackground = false;
    std::optional<std::string> textColor;
    std::optional<double> outlineWidth;
    std::optional<std::string> outlineColor;
    std::optional<double> positionX;
    std::optional<double> positionY;
    std::optional<std::string> fontFamily;
    std::optional<bool> bold; // absent counts as bold

    double x() const;              // 0.05 ... 0.95
    double y() const;              // 0.08 ... 0.97
    double size() const;           // 18 ... 120
    double outline() const;        // 0 ... 6
    std::uint32_t outlineRGB() const; // 0xRRGGBB, 0 when absent or unusable

    // Exact comparison (NaN differs from itself); strings by canonical equivalence.
    friend bool operator==(const SubtitleStyle& a, const SubtitleStyle& b);

    // The four plain keys always, then each present optional key, in field order. Throws SubtitleJsonError
    // for an infinite or NaN number, which JSON cannot hold.
    nlohmann::ordered_json toJson() const;
    // "fontSize", "bottomMargin", "bilingual", "darkBackground" are required; optional keys may be
    // missing or null; other keys are ignored. Throws SubtitleJsonError.
    static SubtitleStyle fromJson(const nlohmann::json& json);
    static SubtitleStyle fromJson(const nlohmann::ordered_json& json);
};

void to_json(nlohmann::json& json, const SubtitleStyle& style);
void to_json(nlohmann::ordered_json& json, const SubtitleStyle& style);
void from_json(const nlohmann::json& json, SubtitleStyle& style);
void from_json(const nlohmann::ordered_json& json, SubtitleStyle& style);

} // namespace media
