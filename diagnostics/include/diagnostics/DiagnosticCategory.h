#pragma once

#include <optional>
#include <string_view>

namespace diagnostics {

// The area an event belongs to; its raw value is its name.
enum class DiagnosticCategory {
    app,
    auth,
    subscription,
    network,
    playback,
    subtitles,
    upload,
    storage,
    browser,
    export_, // raw value "export" (a reserved word in C++)
    media,
};

std::string_view rawValue(DiagnosticCategory category) noexcept;

// The exact, case-sensitive name; anything else gives none.
std::optional<DiagnosticCategory> diagnosticCategoryFromRawValue(std::string_view text) noexcept;

} // namespace diagnostics
