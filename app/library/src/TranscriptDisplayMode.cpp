/*
 * Converts the transcript display mode to text and back, with bilingual as the answer for missing
 * or unknown text.
 */
#include "app/library/TranscriptDisplayMode.h"

#include <QString>

namespace kivo::library {

const char* rawValue(TranscriptDisplayMode mode) noexcept {
    switch (mode) {
    case TranscriptDisplayMode::bilingual: return "bilingual";
    case TranscriptDisplayMode::original: return "original";
    case TranscriptDisplayMode::translation: return "translation";
    }
    // Reached only by a value outside the enumerators.
    return "bilingual";
}

TranscriptDisplayMode parseTranscriptDisplayMode(std::optional<std::string_view> text) {
    if (!text)
        return TranscriptDisplayMode::bilingual;
    // Unicode white space and line breaks at both ends; Unicode lower-casing.
    const QString word = QString::fromUtf8(text->data(), static_cast<qsizetype>(text->size())).trimmed().toLower();
    // "transcription" is accepted as a second word for the original, though rawValue never
    // produces it. " Transcription " is trimmed and lower-cased first, so it matches too.
    if (word == u"original" || word == u"transcription")
        return TranscriptDisplayMode::original;
    if (word == u"translation")
        return TranscriptDisplayMode::translation;
    return TranscriptDisplayMode::bilingual;
}

} // namespace kivo::library
