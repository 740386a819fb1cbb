#include "app/jobs/SubtitleTasks.h"

#include <app/api/KivoFailure.h>

// The preparation, refresh, retry, cancel and failure steps of the job lifecycle.

namespace kivo::jobs {

using library::LocalProject;

QCoro::Task<void> SubtitleTasks::prepare(base::Uuid id) {
    // The preparation's entry leaves `operations` when it ends, on every path.
    operations.erase(id);
    co_return;
}

QCoro::Task<void> SubtitleTasks::refresh() {
    co_return;
}

QCoro::Task<void> SubtitleTasks::retry(base::Uuid id) {
    (void)id;
    co_return;
}

QCoro::Task<void> SubtitleTasks::cancel(base::Uuid id) {
    (void)id;
    co_return;
}

QCoro::Task<void> SubtitleTasks::fail(base::Uuid id, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const base::Cancelled&) {
        co_return;
    } catch (...) {
    }
    QString message;
    try {
        std::rethrow_exception(error);
    } catch (const api::KivoFailure& failure) {
        message = failure.userMessage();
    } catch (const std::exception&) {
        message = api::KivoFailure("request_failed", 0).userMessage();
    }
    const std::string text = message.toStdString();
    auto failing = library_.update(id, [text](LocalProject& current) {
        if (isCancellationPhase(current.phase))
            return;
        current.failure = text;
        if (current.phase == "preparing")
            current.phase = "interrupted";
        else if (current.phase == "uploading")
            current.phase = "upload_interrupted";
        else if (current.phase == "retrying")
            current.phase = "retry_failed";
    });
    try {
        co_await std::move(failing);
    } catch (...) {
    }
}

} // namespace kivo::jobs
