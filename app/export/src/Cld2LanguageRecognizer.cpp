/*
 * Adapts CLD2's summary detection to the recogniser interface: the text is made valid UTF-8,
 * checked for size, classified, and returned as a language code with its share. No state is kept
 * between calls.
 */
#include "app/export/Cld2LanguageRecognizer.h"

#include "base/Unicode.h"

#include <cld2/public/compact_lang_det.h>
#include <cld2/public/encodings.h>

#include <climits>
#include <string>

namespace kivo::exports {

std::optional<RecognizedLanguage> Cld2LanguageRecognizer::dominantLanguage(std::string_view text) const {
    // CLD2 requires well-formed UTF-8; repair first rather than trust the stored text.
    const std::string input = base::unicode::isValidUtf8(text) ? std::string(text) : base::unicode::nfc(text);
    // CLD2 takes the length as an int, so longer text is turned away before the cast below could
    // overflow.
    if (input.empty() || input.size() > static_cast<std::size_t>(INT_MAX))
        return std::nullopt;
    CLD2::Language top3[3];
    int percent3[3] = {0, 0, 0};
    int textBytes = 0;
    bool reliable = false;
    const CLD2::Language language = CLD2::ExtDetectLanguageSummary(
        input.data(), static_cast<int>(input.size()), true, top3, percent3, &textBytes, &reliable);
    if (!reliable || language == CLD2::UNKNOWN_LANGUAGE || language == CLD2::TG_UNKNOWN_LANGUAGE)
        return std::nullopt;
    const char* code = CLD2::LanguageCode(language);
    if (!code || !*code)
        return std::nullopt;
    // CLD2 reports whole percents, so 87 becomes 0.87; a summary language that is not among the
    // top three keeps a share of 0.
    double share = 0;
    for (int i = 0; i < 3; ++i) {
        if (top3[i] == language) {
            share = percent3[i] / 100.0;
            break;
        }
    }
    return RecognizedLanguage{code, share};
}

} // namespace kivo::exports
