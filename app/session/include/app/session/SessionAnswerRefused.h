#pragma once

#include "app/session/HttpError.h"

namespace kivo::session {

// The sessions client's failure for an answer outside 2xx. To its callers it is HttpError
// badServerResponse; the sign-out retry reads the status it keeps, the devices screen tells too many
// requests apart by it.
class SessionAnswerRefused : public HttpError {
public:
    explicit SessionAnswerRefused(int status) : HttpError(Code::badServerResponse), status_(status) {}
    int status() const noexcept { return status_; }

private:
    int status_;
};

} // namespace kivo::session
