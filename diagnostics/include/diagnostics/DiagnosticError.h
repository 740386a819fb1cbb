#pragma once

#include "diagnostics/StaticText.h"

#include <cstdint>

namespace diagnostics {

// Adopted by an error type (beside its own base, for example base::Error) to give each of its errors a
// stable diagnostic code. The logger's failure operation writes the code as the field "reason".
class DiagnosticError {
public:
    virtual ~DiagnosticError() = default;

    // Lower snake_case, fixed per error case, no run-time detail ("cannot_open_file").
    virtual StaticText diagnosticCode() const noexcept = 0;

    // The integer written as "code" for errors of the program's own kinds. Fixed per case; by default a
    // stable number derived from the diagnostic code.
    virtual std::int64_t diagnosticNumber() const noexcept;
};

// Adopted by the errors of the network layer. Their codes follow the URL-loading numbering, in which
// -999 means the request was cancelled; failures with that code are recorded at debug level.
class DiagnosticNetworkError {
public:
    static constexpr std::int64_t cancelledCode = -999;

    virtual ~DiagnosticNetworkError() = default;
    virtual std::int64_t networkErrorCode() const noexcept = 0;
};

// A stable number for a code text (32-bit FNV-1a), used where an error kind gives no number of its own.
std::int64_t stableDiagnosticNumber(std::string_view code) noexcept;

} // namespace diagnostics
