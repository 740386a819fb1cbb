#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace diagnostics {

// Severity of an event. Declaration order is severity order; `off` is only a threshold.
enum class DiagnosticLevel : int {
    debug = 10,
    info = 20,
    warning = 30,
    error = 40,
    off = 100,
};

inline constexpr std::array<DiagnosticLevel, 5> allDiagnosticLevels{
    DiagnosticLevel::debug, DiagnosticLevel::info, DiagnosticLevel::warning, DiagnosticLevel::error,
    DiagnosticLevel::off};

constexpr int rawValue(DiagnosticLevel level) noexcept { return static_cast<int>(level); }

constexpr std::string_view name(DiagnosticLevel level) noexcept {
    switch (level) {
    case DiagnosticLevel::debug: return "debug";
    case DiagnosticLevel::info: return "info";
    case DiagnosticLevel::warning: return "warning";
    case DiagnosticLevel::error: return "error";
    case DiagnosticLevel::off: return "off";
    }
    return "off";
}

// The one-hot severity under which a line reaches the sinks; `off` has none.
constexpr std::uint32_t severityMask(DiagnosticLevel level) noexcept {
    switch (level) {
    case DiagnosticLevel::debug: return 8;
    case DiagnosticLevel::info: return 4;
    case DiagnosticLevel::warning: return 2;
    case DiagnosticLevel::error: return 1;
    case DiagnosticLevel::off: return 0;
    }
    return 0;
}

// Exactly 10, 20, 30, 40 or 100; anything else gives none.
std::optional<DiagnosticLevel> diagnosticLevelFromRawValue(int raw) noexcept;

// Case-insensitive match of a level's name, without trimming ("Warning" gives warning, " info" none).
std::optional<DiagnosticLevel> parseDiagnosticLevel(std::string_view text) noexcept;

} // namespace diagnostics
