/*
 * Ties each request error code to a short identifier and an English message, and turns a caught
 * exception back into its code. Construction goes through one table, so a code cannot carry
 * different texts in different places. The pointer overload rethrows what it holds and passes it
 * to the reference overload, so both classify alike.
 */
#include "app/session/HttpError.h"

namespace kivo::session {

namespace {

// Both pointers refer to string literals, which live as long as the program, so a Text can be
// copied and returned freely.
struct Text {
    const char* code;
    const char* message;
};

Text textOf(HttpError::Code code) {
    using C = HttpError::Code;
    switch (code) {
    case C::cancelled: return {"cancelled", "The request was cancelled."};
    case C::badURL: return {"bad_url", "The request's address is not allowed."};
    case C::timedOut: return {"timed_out", "The request timed out."};
    case C::cannotFindHost: return {"cannot_find_host", "The server could not be found."};
    case C::cannotConnectToHost: return {"cannot_connect_to_host", "Could not connect to the server."};
    case C::networkConnectionLost: return {"network_connection_lost", "The network connection was lost."};
    case C::notConnectedToInternet: return {"not_connected_to_internet", "The network is not available."};
    case C::badServerResponse: return {"bad_server_response", "The server's answer was not valid."};
    case C::cannotParseResponse: return {"cannot_parse_response", "The server's answer could not be read."};
    case C::secureConnectionFailed: return {"secure_connection_failed", "A secure connection could not be made."};
    }
    // Reached only by a value that no case names.
    return {"network_error", "A network error occurred."};
}

} // namespace

HttpError::HttpError(Code code) : base::Error(textOf(code).code, textOf(code).message), code_(code) {}

std::optional<HttpError::Code> httpErrorCode(const std::exception& error) {
    if (const auto* http = dynamic_cast<const HttpError*>(&error))
        return http->errorCode();
    // Cancellation also travels as HttpCancelled, which carries no code to read here, so its type
    // alone decides the answer.
    if (dynamic_cast<const HttpCancelled*>(&error))
        return HttpError::Code::cancelled;
    return std::nullopt;
}

std::optional<HttpError::Code> httpErrorCode(const std::exception_ptr& error) {
    // Rethrowing a null exception_ptr is undefined, so null is answered first.
    if (!error)
        return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return httpErrorCode(e);
    } catch (...) {
        // Something not derived from std::exception was thrown; it has no code.
        return std::nullopt;
    }
}

} // namespace kivo::session
