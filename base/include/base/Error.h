#pragma once

#include <stdexcept>
#include <string>

namespace base {

// Root of the project's typed errors: a stable snake_case code beside a fixed user-facing message.
class Error : public std::runtime_error {
public:
    Error(std::string code, const std::string& message) : std::runtime_error(message), code_(std::move(code)) {}

    const std::string& code() const noexcept { return code_; }

private:
    std::string code_;
};

// The one error for cooperative cancellation. It is never shown to a user.
class Cancelled : public Error {
public:
    Cancelled() : Error("cancelled", "The operation was cancelled.") {}
};

} // namespace base
