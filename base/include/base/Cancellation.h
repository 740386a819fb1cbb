#pragma once

#include "base/Error.h"

#include <exception>
#include <functional>
#include <memory>
#include <stop_token>

namespace base {

// Keeps a cancellation callback registered; dropping it unregisters the callback.
// Destruction waits for the callback if it is running on another thread at that moment.
using CancellationRegistration = std::unique_ptr<std::stop_callback<std::function<void()>>>;

// Read side of a cancellation: observed by the work, never able to cancel it.
// A default-constructed token is never cancelled.
class CancellationToken {
public:
    CancellationToken() = default;

    bool isCancelled() const noexcept { return token_.stop_requested(); }
    bool canBeCancelled() const noexcept { return token_.stop_possible(); }

    void throwIfCancelled() const {
        if (isCancelled())
            throw Cancelled();
    }

    // Runs `callback` once when the source is cancelled; at once, on this thread, when it already is.
    [[nodiscard]] CancellationRegistration onCancel(std::function<void()> callback) const {
        return std::make_unique<std::stop_callback<std::function<void()>>>(token_, std::move(callback));
    }

private:
    friend class CancellationSource;
    explicit CancellationToken(std::stop_token token) : token_(std::move(token)) {}

    std::stop_token token_;
};

class CancellationSource {
public:
    CancellationToken token() const noexcept { return CancellationToken(source_.get_token()); }

    // Returns true for the call that cancelled; callbacks run on this thread before it returns.
    bool cancel() noexcept { return source_.request_stop(); }
    bool isCancelled() const noexcept { return source_.stop_requested(); }

private:
    std::stop_source source_;
};

// Whether `error` is a cancellation (none is not).
inline bool isCancellation(const std::exception_ptr& error) {
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const Cancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace base
