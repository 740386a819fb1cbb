#pragma once

#include "base/Error.h"
#include "diagnostics/DiagnosticError.h"

#include <cstdint>
#include <exception>
#include <optional>

namespace kivo::session {

// A transport failure of the HTTP layer. The numbers follow the URL-loading numbering that the diagnostics
// log expects of network errors. An HTTP answer of any status is never one of these. Texts carry no URL.
class HttpError : public base::Error, public diagnostics::DiagnosticNetworkError {
public:
    enum class Code : int {
        cancelled = -999,
        badURL = -1000,
        timedOut = -1001,
        cannotFindHost = -1003,
        cannotConnectToHost = -1004,
        networkConnectionLost = -1005,
        notConnectedToInternet = -1009,
        badServerResponse = -1011,
        cannotParseResponse = -1017,
        secureConnectionFailed = -1200,
    };

    explicit HttpError(Code code);

    Code errorCode() const noexcept { return code_; }
    std::int64_t networkErrorCode() const noexcept override { return static_cast<std::int64_t>(code_); }

private:
    Code code_;
};

// A request ended by its cancellation token or its task's cancel(): the code base's one cancellation
// error, carrying the network code `cancelled` for the log.
class HttpCancelled : public base::Cancelled, public diagnostics::DiagnosticNetworkError {
public:
    std::int64_t networkErrorCode() const noexcept override { return cancelledCode; }
};

// The network code of an error of this layer (cancellation included), or nothing for other errors.
std::optional<HttpError::Code> httpErrorCode(const std::exception& error);
std::optional<HttpError::Code> httpErrorCode(const std::exception_ptr& error);

} // namespace kivo::session
