#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo::exports {

// The dominant language of a text and how sure the recogniser is of it.
struct RecognizedLanguage {
    std::string identifier; // a language tag such as "en" or "zh-Hant"
    double probability = 0; // 0 to 1
};

// Finds the language a text is written in. Implementations are thread-safe.
class LanguageRecognizer {
public:
    virtual ~LanguageRecognizer() = default;
    // Nothing when no language is found.
    virtual std::optional<RecognizedLanguage> dominantLanguage(std::string_view text) const = 0;
};

} // namespace kivo::exports
