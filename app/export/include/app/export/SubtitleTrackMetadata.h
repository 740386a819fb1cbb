#pragma once

#include "app/export/LanguageRecognizer.h"

#include "media/export/SubtitleMuxMetadata.h"
#include "media/subtitles/SubtitleDocument.h"

#include <optional>
#include <string>

namespace kivo::exports {

// Languages of a switchable subtitle track: each contributing track's language from its tag when the tag
// names a real language, else recognised from its own text (probability at least 0.7); "mul" for several,
// "und" when any is undetermined. The title lists the languages' display names in `locale` (an ICU locale
// id such as "en_US"), or a track's name where its language is unknown. Pure; never fails.
media::SubtitleMuxMetadata subtitleTrackMetadata(const media::SubtitleDocument& document, const std::string& locale,
                                                 const LanguageRecognizer& recognizer);

// The recognition sample of one track: its render clips' texts, each followed by a line feed, stopping
// once 4000 user-perceived characters are reached.
std::string recognitionSample(const std::vector<media::SubtitleClip>& clips);

// The ISO 639-2 code of a language tag and its name in `locale`; nothing when the tag names no language
// with a three-letter code.
struct LanguageName {
    std::string alpha3;
    std::string displayName;
};
std::optional<LanguageName> languageOfTag(const std::string& tag, const std::string& locale);

} // namespace kivo::exports
