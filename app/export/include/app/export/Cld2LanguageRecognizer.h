#pragma once

#include "app/export/LanguageRecognizer.h"

namespace kivo::exports {

// CLD2: the top language with its share of the text as the probability; nothing when CLD2 calls its
// result unreliable or finds no language.
class Cld2LanguageRecognizer final : public LanguageRecognizer {
public:
    std::optional<RecognizedLanguage> dominantLanguage(std::string_view text) const override;
};

} // namespace kivo::exports
