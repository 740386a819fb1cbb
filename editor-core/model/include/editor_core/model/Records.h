#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace editor_core::json {
class JsonValue;
}

namespace editor_core::model {

// Maps and sets of the document are ordered by the bytes of their keys; std::string's ordering compares
// as unsigned bytes, shorter prefix first, which is exactly that order.
template <typename T>
using OrderedMap = std::map<std::string, T>;
using TextSet = std::set<std::string>;

inline constexpr std::string_view format_identifier = "com.halvorine.editor-project";
inline constexpr std::uint32_t schema_version = 1;
inline constexpr std::uint32_t minimum_reader_version = 1;
inline constexpr std::string_view capability_subtitles = "subtitles.v1";
inline constexpr std::string_view capability_source_overrides = "source-overrides.v1";

struct TimeRange {
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;

    // 0 <= startMs < endMs <= durationMs, else invalid_project "time range".
    void validate(std::int64_t durationMs) const;

    // The record's written text.
    std::string serialize() const;

    friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

struct Style {
    double fontSize = 52.0;
    double positionX = 0.5;
    double positionY = 0.9;
    std::string textColor = "FFFFFF";
    std::string outlineColor = "000000";
    double outlineWidth = 2.0;
    bool darkBackground = false;
    std::optional<std::string> fontFamily;
    bool bold = false;

    static Style default_style() { return Style{}; }

    // Ranges, colours and the font family's length; invalid_project with the failing rule's detail.
    void validate() const;

    // The record's written text.
    std::string serialize() const;

    friend bool operator==(const Style&, const Style&) = default;
};

enum class TrackRole : std::uint8_t { source, translation, custom };

std::string_view track_role_name(TrackRole role) noexcept;
std::optional<TrackRole> track_role_from_name(std::string_view name) noexcept;

struct Track {
    std::string name;
    std::optional<std::string> language;
    TrackRole role = TrackRole::custom;
    bool hidden = false;
    bool locked = false;
    Style style;

    // The record's written text.
    std::string serialize() const;

    friend bool operator==(const Track&, const Track&) = default;
};

struct MediaAsset {
    std::string id;
    std::string relativePath;
    std::string fingerprint;
    std::int64_t durationMs = 0;

    // The record's written text.
    std::string serialize() const;

    friend bool operator==(const MediaAsset&, const MediaAsset&) = default;
};

struct ManualContent {
    std::string text;
    TimeRange range;

    friend bool operator==(const ManualContent&, const ManualContent&) = default;
};

struct SourceContent {
    std::string runId;
    std::uint32_t generation = 0;
    std::string cueId;
    std::optional<std::string> textOverride;
    std::optional<TimeRange> timingOverride;

    friend bool operator==(const SourceContent&, const SourceContent&) = default;
};

// Tagged by "kind": "manual" (0) or "source" (1).
using Content = std::variant<ManualContent, SourceContent>;

struct SourceCue {
    TimeRange range;
    OrderedMap<std::string> texts; // track id to text

    // The record's written text.
    std::string serialize() const;

    friend bool operator==(const SourceCue&, const SourceCue&) = default;
};

struct SourceRun {
    TextSet targetTrackIds;
    std::uint32_t generation = 0;
    std::uint64_t checkpoint = 0;
    OrderedMap<SourceCue> cues;

    // The sources text (run id to run) read back from the store. Throws json::DecodingError.
    static std::map<std::string, SourceRun> map_from_json(std::string_view text);
    // The run's written text, and the written text of a whole sources map.
    std::string serialize() const;
    static std::string serialize_map(const std::map<std::string, SourceRun>& sources);

    friend bool operator==(const SourceRun&, const SourceRun&) = default;
};

// Kept beside the document, not inside it: run id to run.
using SourcesMap = OrderedMap<SourceRun>;

struct ResolvedClip;

// What a clip shows: its text and its range.
struct Resolution {
    std::string text;
    TimeRange range;

    friend bool operator==(const Resolution&, const Resolution&) = default;
};

// The same, viewing the text where it is held (valid while the clip and sources are unchanged).
struct ResolutionView {
    std::string_view text;
    TimeRange range;
};

struct Clip {
    std::string trackId;
    Content content;
    std::optional<Style> style;
    std::optional<std::string> timingGroup;

    // The shown text and range; fails with invalid_project "source run", "source cue" or "source track".
    Resolution resolve(const SourcesMap& sources) const;
    // The same without copying the text.
    ResolutionView resolve_view(const SourcesMap& sources) const;
    // For a source-bound clip the version-5 identifier of its run, generation, cue and track.
    std::optional<std::string> source_identity() const;
    bool is_source_bound() const noexcept { return std::holds_alternative<SourceContent>(content); }

    // The record's written text.
    std::string serialize() const;

    friend bool operator==(const Clip&, const Clip&) = default;
};

struct ResolvedClip {
    std::string id;
    std::string trackId;
    std::string text;
    TimeRange range;
    Style style;
    bool hidden = false;
    std::optional<std::string> timingGroup;
    std::optional<Style> styleOverride;

    // The record's written text.
    std::string serialize() const;

    friend bool operator==(const ResolvedClip&, const ResolvedClip&) = default;
};

// The clip's resolved form against one document state's track and sources.
ResolvedClip resolved_clip(const std::string& clipId, const Clip& clip, const Track& track, const SourcesMap& sources);

} // namespace editor_core::model
