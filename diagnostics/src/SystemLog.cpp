#include "SystemLog.h"

#include <mutex>
#include <syslog.h>

namespace diagnostics::detail {

int systemLogPriority(DiagnosticLevel level) noexcept {
    switch (level) {
    case DiagnosticLevel::error:
    case DiagnosticLevel::warning: return LOG_ERR;
    case DiagnosticLevel::info: return LOG_INFO;
    case DiagnosticLevel::debug:
    case DiagnosticLevel::off: break;
    }
    return LOG_DEBUG;
}

void openSystemLog(const std::string& subsystem) {
    // openlog keeps the pointer it is given, so the text must outlive every later syslog call.
    static std::once_flag once;
    static std::string ident;
    std::call_once(once, [&] {
        ident = subsystem;
        ::openlog(ident.c_str(), LOG_PID, LOG_USER);
    });
}

void writeSystemLog(DiagnosticLevel level, std::string_view line) noexcept {
    // Lines hold fixed vocabulary, numbers and identifiers only, so they are logged as they stand.
    ::syslog(systemLogPriority(level), "[diagnostics] %.*s", static_cast<int>(line.size()), line.data());
}

} // namespace diagnostics::detail
