#pragma once

#include "media/input/MediaInfo.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace media {

// An audio track as the player and the track picker see it; identified by its stream index.
struct MediaAudioTrack {
    int id = 0;
    std::optional<int> streamID;
    int ordinal = 0;
    std::string codec;
    std::optional<std::string> language;
    std::optional<std::string> title;
    bool isDecodable = false;

    MediaAudioTrack() = default;
    MediaAudioTrack(int id, std::optional<int> streamID, int ordinal, std::string codec,
                    std::optional<std::string> language, std::optional<std::string> title, bool isDecodable);
    explicit MediaAudioTrack(const AudioStreamInfo& info);

    // The player cannot decode these codecs; they are converted for playback.
    bool needsPlaybackAudioConversion() const { return codec == "truehd" || codec == "mlp"; }

    // "1. English · aac": title, else the language's display name, else "Audio Track".
    // Uses the process's default locale.
    std::string displayName() const;
    // The same in the given ICU locale (e.g. "en", "de_DE").
    std::string displayName(const std::string& localeName) const;

    // The player's identifier for this track: by container track ids when they match the player's set,
    // else by ordinal when the counts agree; none otherwise.
    std::optional<std::int32_t> playbackTrackID(const std::vector<std::int32_t>& playerTrackIDs,
                                                const std::vector<MediaAudioTrack>& allTracks) const;

    friend bool operator==(const MediaAudioTrack&, const MediaAudioTrack&) = default;
};

} // namespace media
