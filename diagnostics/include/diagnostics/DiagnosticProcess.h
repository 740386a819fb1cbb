#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace diagnostics {

// The process that writes a line. Its raw value is also its folder under the diagnostics root.
enum class DiagnosticProcess {
    app,
    broadcast,
    share,
};

inline constexpr std::array<DiagnosticProcess, 3> allDiagnosticProcesses{
    DiagnosticProcess::app, DiagnosticProcess::broadcast, DiagnosticProcess::share};

std::string_view rawValue(DiagnosticProcess process) noexcept;

// The exact, case-sensitive name; anything else gives none.
std::optional<DiagnosticProcess> diagnosticProcessFromRawValue(std::string_view text) noexcept;

} // namespace diagnostics
