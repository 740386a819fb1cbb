/*
 * Describes one audio track, gives it a label for display and matches it to a track id of a
 * player. The label prefers the track's title, then the language name from ICU, then a fixed text.
 * Matching compares stream ids first and falls back on the position among the audio tracks.
 */
#include "media/input/MediaAudioTrack.h"

#include <algorithm>
#include <set>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace media {

MediaAudioTrack::MediaAudioTrack(int id, std::optional<int> streamID, int ordinal, std::string codec,
                                 std::optional<std::string> language, std::optional<std::string> title,
                                 bool isDecodable)
    : id(id), streamID(streamID), ordinal(ordinal), codec(std::move(codec)), language(std::move(language)),
      title(std::move(title)), isDecodable(isDecodable) {}

MediaAudioTrack::MediaAudioTrack(const AudioStreamInfo& info)
    : MediaAudioTrack(info.streamIndex, info.streamID, info.audioOrdinal, info.codecName, info.language, info.title,
                      info.isDecodable) {}

namespace {

// The locale's name for a language code (ISO 639-1 or -2, e.g. "en", "eng", "fre"); none when unknown.
std::optional<std::string> languageName(const std::string& code, const icu::Locale& displayLocale) {
    if (code.empty())
        return std::nullopt;
    // The canonical form lets two- and three-letter codes of the same language lead to the same
    // name.
    const icu::Locale locale = icu::Locale::createCanonical(code.c_str());
    if (locale.isBogus())
        return std::nullopt;
    icu::UnicodeString name;
    locale.getDisplayLanguage(displayLocale, name);
    std::string text;
    name.toUTF8String(text);
    // ICU answers with the code itself when it has no name for it.
    if (text.empty() || text == code || text == locale.getLanguage())
        return std::nullopt;
    return text;
}

// Numbers start at 1 for display, so ordinal 1 with language "eng" and codec "aac" reads "2.
// English · aac" in an English locale.
std::string displayNameIn(const MediaAudioTrack& track, const icu::Locale& locale) {
    std::string name;
    if (track.title && !track.title->empty())
        name = *track.title;
    else if (auto languageText = track.language ? languageName(*track.language, locale) : std::nullopt)
        name = *languageText;
    else
        name = "Audio Track"; // no string table in this library: the key is its own text
    return std::to_string(track.ordinal + 1) + ". " + name + " \u00B7 " + track.codec;
}

} // namespace

std::string MediaAudioTrack::displayName() const { return displayNameIn(*this, icu::Locale::getDefault()); }

std::string MediaAudioTrack::displayName(const std::string& localeName) const {
    return displayNameIn(*this, icu::Locale(localeName.c_str()));
}

std::optional<std::int32_t> MediaAudioTrack::playbackTrackID(const std::vector<std::int32_t>& playerTrackIDs,
                                                             const std::vector<MediaAudioTrack>& allTracks) const {
    // Negative ids are dropped first, so that they count neither in the comparison of ids nor in
    // the positions used below.
    std::vector<std::int32_t> player;
    std::copy_if(playerTrackIDs.begin(), playerTrackIDs.end(), std::back_inserter(player),
                 [](std::int32_t value) { return value >= 0; });

    const bool allHaveIDs =
        std::all_of(allTracks.begin(), allTracks.end(), [](const MediaAudioTrack& t) { return t.streamID.has_value(); });
    if (allHaveIDs) {
        std::set<std::int64_t> trackIDs;
        for (const auto& track : allTracks)
            trackIDs.insert(*track.streamID);
        const std::set<std::int64_t> playerIDs(player.begin(), player.end());
        // Ids are trusted only if they are unique and the two sets are equal. Tracks {1, 2} match
        // a player listing [2, 1] whatever the order; two tracks that share an id shrink the set
        // and fail the size test.
        if (trackIDs.size() == allTracks.size() && trackIDs == playerIDs && streamID)
            return static_cast<std::int32_t>(*streamID);
    }
    // Without matching ids, equal counts let the position decide: ordinal 1 with player ids [5, 7]
    // gives 7. Unequal counts give no answer, since a guess could select the wrong track.
    if (allTracks.size() == player.size() && ordinal >= 0 && static_cast<std::size_t>(ordinal) < player.size())
        return player[static_cast<std::size_t>(ordinal)];
    return std::nullopt;
}

} // namespace media
