#pragma once

#include "media/subtitles/CanonicalStringSet.h"
#include "media/subtitles/SubtitleCue.h"
#include "media/subtitles/SubtitleStyle.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace media {

// Strings throughout compare by canonical equivalence and order by the scalar values of their NFC forms.

enum class SubtitleTrackRole { source, translation, custom };

const char* rawValue(SubtitleTrackRole role) noexcept;
// Exactly "source", "translation" or "custom" (case-sensitive); anything else gives no role.
std::optional<SubtitleTrackRole> subtitleTrackRole(std::string_view rawValue) noexcept;

struct SubtitleTrack {
    std::string id;
    std::string name;
    std::optional<std::string> language;
    SubtitleTrackRole role = SubtitleTrackRole::source;
    bool hidden = false;
    bool locked = false; // editor flag only
    SubtitleStyle style;

    SubtitleTrack() = default;
    SubtitleTrack(std::string id, std::string name, std::optional<std::string> language, SubtitleTrackRole role,
                  SubtitleStyle style);

    friend bool operator==(const SubtitleTrack& a, const SubtitleTrack& b);

    nlohmann::ordered_json toJson() const;
    static SubtitleTrack fromJson(const nlohmann::json& json); // throws SubtitleJsonError
    static SubtitleTrack fromJson(const nlohmann::ordered_json& json);
};

struct SubtitleClip {
    std::string id;
    std::string trackID;
    std::int64_t startMs = 0; // inclusive
    std::int64_t endMs = 0;   // exclusive
    std::string text;
    std::optional<SubtitleStyle> style;     // unset: the track's look applies
    std::optional<std::string> pairID;      // the bilingual cue both lines came from
    std::optional<std::string> sourceCueID; // the imported cue the clip was made from

    // The clip as a cue: its text as original, an empty translation.
    SubtitleCue cue() const;

    friend bool operator==(const SubtitleClip& a, const SubtitleClip& b);

    nlohmann::ordered_json toJson() const;
    static SubtitleClip fromJson(const nlohmann::json& json); // throws SubtitleJsonError
    static SubtitleClip fromJson(const nlohmann::ordered_json& json);
};

struct SubtitleDocument {
    std::int64_t version = 1;
    std::vector<SubtitleTrack> tracks; // list order is render order
    std::vector<SubtitleClip> clips;
    bool linkTiming = true;
    CanonicalStringSet importedCueIDs; // every cue ever imported, also those whose clips were deleted

    SubtitleDocument() = default;
    SubtitleDocument(std::vector<SubtitleTrack> tracks, std::vector<SubtitleClip> clips,
                     CanonicalStringSet importedCueIDs);

    friend bool operator==(const SubtitleDocument& a, const SubtitleDocument& b);

    nlohmann::ordered_json toJson() const;
    // Every key is required; other keys are ignored; no invariant is checked. Throws SubtitleJsonError.
    static SubtitleDocument fromJson(const nlohmann::json& json);
    static SubtitleDocument fromJson(const nlohmann::ordered_json& json);

    // --- Operations ---

    // Checks the invariants against the media duration and orders clips by start, end, id.
    // Throws MediaOperationError::invalidSubtitles; this document is left as it was.
    SubtitleDocument validated(std::int64_t durationMs) const;

    // The clip's own look, else its track's, else the default look.
    SubtitleStyle style(const SubtitleClip& clip) const;

    // Clips of visible (not hidden, and selected when trackIDs is given) tracks whose text is not blank,
    // ordered by track order, start, id.
    std::vector<SubtitleClip> renderClips(const std::optional<CanonicalStringSet>& trackIDs = std::nullopt) const;

    // The render list flattened into non-overlapping cues for a switchable subtitle track.
    std::vector<SubtitleCue> softCues(const std::optional<CanonicalStringSet>& trackIDs = std::nullopt) const;

    // The render list cut at every boundary into non-overlapping bilingual cues for playback.
    std::vector<SubtitleCue> playbackCues() const;

    // A two-track bilingual document made from a flat cue list.
    static SubtitleDocument migrating(const std::vector<SubtitleCue>& cues, const SubtitleStyle& style,
                                      const std::unordered_map<std::string, SubtitleStyle>& overrides,
                                      const std::string& sourceName, const std::string& translationName,
                                      const std::optional<std::string>& sourceLanguage,
                                      const std::optional<std::string>& targetLanguage, bool showSource,
                                      bool showTranslation);

    // Merges newly delivered cues into this document, keeping what the user changed.
    void reconcile(const std::vector<SubtitleCue>& previous, const std::vector<SubtitleCue>& incoming);
};

void to_json(nlohmann::json& json, const SubtitleTrack& track);
void to_json(nlohmann::ordered_json& json, const SubtitleTrack& track);
void from_json(const nlohmann::json& json, SubtitleTrack& track);
void from_json(const nlohmann::ordered_json& json, SubtitleTrack& track);
void to_json(nlohmann::json& json, const SubtitleClip& clip);
void to_json(nlohmann::ordered_json& json, const SubtitleClip& clip);
void from_json(const nlohmann::json& json, SubtitleClip& clip);
void from_json(const nlohmann::ordered_json& json, SubtitleClip& clip);
void to_json(nlohmann::json& json, const SubtitleDocument& document);
void to_json(nlohmann::ordered_json& json, const SubtitleDocument& document);
void from_json(const nlohmann::json& json, SubtitleDocument& document);
void from_json(const nlohmann::ordered_json& json, SubtitleDocument& document);

} // namespace media
