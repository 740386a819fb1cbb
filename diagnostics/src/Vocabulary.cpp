/*
 * Translates levels, categories and processes between enum values and their stored text or number,
 * and derives a fixed number from an error code's text. Each direction of a category or process
 * lookup scans the same constant table, so a name that can be written can also be read back.
 * Unknown input gives an empty optional, and a value with no row gives an empty view.
 */
#include "diagnostics/DiagnosticCategory.h"
#include "diagnostics/DiagnosticError.h"
#include "diagnostics/DiagnosticLevel.h"
#include "diagnostics/DiagnosticProcess.h"

#include <array>
#include <utility>

namespace diagnostics {

namespace {

// A new category needs a row here and a larger size. If the size grows without the row, the spare
// element holds empty text, and an empty input would then match it.
constexpr std::array<std::pair<DiagnosticCategory, std::string_view>, 11> categoryNames{{
    {DiagnosticCategory::app, "app"},
    {DiagnosticCategory::auth, "auth"},
    {DiagnosticCategory::subscription, "subscription"},
    {DiagnosticCategory::network, "network"},
    {DiagnosticCategory::playback, "playback"},
    {DiagnosticCategory::subtitles, "subtitles"},
    {DiagnosticCategory::upload, "upload"},
    {DiagnosticCategory::storage, "storage"},
    {DiagnosticCategory::browser, "browser"},
    {DiagnosticCategory::export_, "export"},
    {DiagnosticCategory::media, "media"},
}};

constexpr std::array<std::pair<DiagnosticProcess, std::string_view>, 3> processNames{{
    {DiagnosticProcess::app, "app"},
    {DiagnosticProcess::broadcast, "broadcast"},
    {DiagnosticProcess::share, "share"},
}};

// Changes A to Z only and ignores the locale, so bytes of UTF-8 text pass through unchanged.
char asciiLower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

std::optional<DiagnosticLevel> diagnosticLevelFromRawValue(int raw) noexcept {
    for (DiagnosticLevel level : allDiagnosticLevels)
        if (rawValue(level) == raw)
            return level;
    return std::nullopt;
}

// Ignores ASCII case but trims nothing: "INFO" gives info, " info" gives none. Only the input is
// lowered, so the level names themselves must be lower case.
std::optional<DiagnosticLevel> parseDiagnosticLevel(std::string_view text) noexcept {
    for (DiagnosticLevel level : allDiagnosticLevels) {
        const std::string_view levelName = name(level);
        // Equal lengths keep levelName[i] in range below and stop a mere prefix from matching.
        if (levelName.size() != text.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; i < text.size() && same; ++i)
            same = asciiLower(text[i]) == levelName[i];
        if (same)
            return level;
    }
    return std::nullopt;
}

std::string_view rawValue(DiagnosticCategory category) noexcept {
    for (const auto& [value, text] : categoryNames)
        if (value == category)
            return text;
    return {};
}

// Compares exactly, unlike the level parser: "App" gives none.
std::optional<DiagnosticCategory> diagnosticCategoryFromRawValue(std::string_view text) noexcept {
    for (const auto& [value, valueText] : categoryNames)
        if (valueText == text)
            return value;
    return std::nullopt;
}

std::string_view rawValue(DiagnosticProcess process) noexcept {
    for (const auto& [value, text] : processNames)
        if (value == process)
            return text;
    return {};
}

std::optional<DiagnosticProcess> diagnosticProcessFromRawValue(std::string_view text) noexcept {
    for (const auto& [value, valueText] : processNames)
        if (valueText == text)
            return value;
    return std::nullopt;
}

// FNV-1a over the bytes, with 32-bit wraparound. Widening from unsigned keeps the result between 0
// and 4294967295, so it is never negative. Empty text gives the start value, 2166136261.
std::int64_t stableDiagnosticNumber(std::string_view code) noexcept {
    std::uint32_t hash = 2166136261u;
    // Reading bytes as unsigned stops those above 0x7F from being sign-extended, which would
    // change the hash.
    for (unsigned char c : code) {
        hash ^= c;
        hash *= 16777619u;
    }
    return static_cast<std::int64_t>(hash);
}

// The default for errors without a number of their own. It follows the code's text, so renaming a
// code changes its number.
std::int64_t DiagnosticError::diagnosticNumber() const noexcept { return stableDiagnosticNumber(diagnosticCode().view()); }

} // namespace diagnostics
