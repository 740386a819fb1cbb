#pragma once

#include "diagnostics/DiagnosticLevel.h"

#include <string>
#include <string_view>

namespace diagnostics::detail {

// The syslog priority a line is logged with: error and warning as errors, info as info, debug as debug.
int systemLogPriority(DiagnosticLevel level) noexcept;

// Opens the process's connection to syslog under `subsystem` (once per process) and logs lines there,
// tagged with the category "diagnostics".
void openSystemLog(const std::string& subsystem);
void writeSystemLog(DiagnosticLevel level, std::string_view line) noexcept;

} // namespace diagnostics::detail
