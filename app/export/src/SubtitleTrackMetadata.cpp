/*
 * Works out the language code and title for a subtitle track from the clips a document renders.
 * Tracks are visited in document order, and those with no rendered clip are skipped. A track's own
 * language tag is tried first, then a recognizer fed with that track's clips. The results gather
 * in two duplicate-free lists, one of codes and one of names, which are then reduced to a single
 * code and a joined title.
 */
#include "app/export/SubtitleTrackMetadata.h"

#include "base/Unicode.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <set>
#include <vector>

namespace kivo::exports {

namespace {

// Both limits count graphemes, not bytes, so a cut does not split a character.
constexpr std::size_t sampleLimit = 4000;
constexpr std::size_t titleLimit = 200;

// Keeps first-seen order, which the title depends on; a set would sort the names.
void appendOnce(std::vector<std::string>& list, const std::string& value) {
    if (std::find(list.begin(), list.end(), value) == list.end())
        list.push_back(value);
}

} // namespace

// The region is dropped: "en-US" becomes language "en" and code "eng". Malformed tags, "und" and
// languages without a three-letter code give nullopt, which sends the caller on to its next
// source.
std::optional<LanguageName> languageOfTag(const std::string& tag, const std::string& locale) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale parsed = icu::Locale::forLanguageTag(tag, status);
    if (U_FAILURE(status) || parsed.isBogus())
        return std::nullopt;
    const std::string language = parsed.getLanguage();
    if (language.empty() || language == "und")
        return std::nullopt;
    const std::string alpha3 = parsed.getISO3Language();
    if (alpha3.empty() || alpha3 == "und")
        return std::nullopt;
    icu::UnicodeString name;
    icu::Locale(language.c_str()).getDisplayLanguage(icu::Locale(locale.c_str()), name);
    std::string displayName;
    name.toUTF8String(displayName);
    // ICU answers with the code itself when it has no name for it.
    if (displayName.empty() || displayName == language)
        displayName = alpha3;
    return LanguageName{alpha3, displayName};
}

std::string recognitionSample(const std::vector<media::SubtitleClip>& clips) {
    std::string sample;
    std::size_t length = 0;
    for (const auto& clip : clips) {
        // Also keeps the unsigned subtraction below from wrapping: a first clip cut to 4000
        // graphemes brings length to 4001 with its newline.
        if (length >= sampleLimit)
            break;
        const std::string_view part = base::unicode::prefixGraphemes(clip.text, sampleLimit - length);
        sample.append(part);
        sample.push_back('\n');
        length += base::unicode::graphemeCount(part) + 1;
    }
    return sample;
}

media::SubtitleMuxMetadata subtitleTrackMetadata(const media::SubtitleDocument& document, const std::string& locale,
                                                 const LanguageRecognizer& recognizer) {
    const auto clips = document.renderClips();
    std::set<std::string> contributing;
    for (const auto& clip : clips)
        contributing.insert(clip.trackID);

    std::vector<std::string> languages;
    std::vector<std::string> names;
    bool undetermined = false;
    for (const auto& track : document.tracks) {
        if (!contributing.contains(track.id))
            continue;
        std::optional<LanguageName> language;
        if (track.language)
            language = languageOfTag(*track.language, locale);
        // Reached for a tag that is missing and for one that could not be resolved.
        if (!language) {
            std::vector<media::SubtitleClip> own;
            for (const auto& clip : clips) {
                if (clip.trackID == track.id)
                    own.push_back(clip);
            }
            const auto recognised = recognizer.dominantLanguage(recognitionSample(own));
            // The recognised identifier goes through the same conversion as a tag, so a confident
            // but unresolvable answer still leaves the track undetermined.
            if (recognised && recognised->probability >= 0.7)
                language = languageOfTag(recognised->identifier, locale);
        }
        if (language) {
            appendOnce(languages, language->alpha3);
            appendOnce(names, language->displayName);
        } else {
            appendOnce(names, track.name);
            undetermined = true;
        }
    }

    media::SubtitleMuxMetadata metadata;
    // Two known languages win over an undetermined track, but one known language beside an
    // undetermined track gives "und", since a single code would mislabel part of the text.
    if (languages.size() >= 2)
        metadata.languageCode = "mul";
    else if (undetermined || languages.empty())
        metadata.languageCode = "und";
    else
        metadata.languageCode = languages.front();

    std::string title;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            title += " + ";
        title += names[i];
    }
    // NULs go before the cut, so they use up none of the 200 graphemes and cannot end the title
    // early for code that reads C strings.
    std::erase(title, '\0');
    title = std::string(base::unicode::prefixGraphemes(title, titleLimit));
    metadata.title = title.empty() ? "Subtitles" : title;
    metadata.initiallyVisible = true;
    return metadata;
}

} // namespace kivo::exports
