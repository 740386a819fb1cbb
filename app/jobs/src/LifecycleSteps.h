#pragma once

// What the steps of the job lifecycle share: the record change they hand the library, and the test that
// tells a cancellation from a failure.

#include <app/api/KivoFailure.h>
#include <app/library/LocalProject.h>
#include <app/session/HttpError.h>
#include <base/Error.h>

#include <exception>
#include <functional>

namespace kivo::jobs {

using library::LocalProject;

// The task's own cancellation, a refused library write and a cancelled transfer: never a failure.
inline bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const base::Cancelled&) {
        return true;
    } catch (const std::exception& other) {
        return session::httpErrorCode(other) == session::HttpError::Code::cancelled;
    } catch (...) {
    }
    return false;
}

// The cloud answered that it has no such job (any more): asking again can never help.
inline bool isJobGone(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const api::KivoFailure& failure) {
        return failure.status() == 404 || failure.status() == 410;
    } catch (...) {
    }
    return false;
}

using Mutation = std::function<void(LocalProject&)>;

} // namespace kivo::jobs
