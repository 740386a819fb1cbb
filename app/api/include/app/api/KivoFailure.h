#pragma once

#include "base/Error.h"

#include <diagnostics/DiagnosticError.h>

#include <QString>

#include <string>
#include <vector>

namespace kivo::api {

// The failure the application's services carry: a snake_case code, stored as given, and the HTTP status it
// came with (0 when none applies). Every code shows a fixed user message; the log gets a short code from a
// closed set, so a server's free-form code never reaches a log line.
class KivoFailure : public base::Error, public diagnostics::DiagnosticError {
public:
    KivoFailure(std::string code, int status = 0);

    int status() const noexcept { return status_; }

    // The user message in the current locale (the English text is the translation key).
    QString userMessage() const;

    diagnostics::StaticText diagnosticCode() const noexcept override;

    friend bool operator==(const KivoFailure& a, const KivoFailure& b) noexcept {
        return a.code() == b.code() && a.status_ == b.status_;
    }

    // The English message of a code; codes compare exactly. A failure with the status 429 shows the message
    // of "rate_limited" whatever its code.
    static const char* englishMessage(const std::string& code) noexcept;
    // Every code with a message of its own.
    static std::vector<std::string> messageCodes();
    // One of "pro_required", "kivo_quota_exhausted", "sign_in_required", "account_changed", "upload_expired",
    // "invalid_media", "storage_failed", "configuration_missing", else "request_failed".
    static diagnostics::StaticText diagnosticCodeFor(const std::string& code) noexcept;

private:
    int status_;
};

} // namespace kivo::api
