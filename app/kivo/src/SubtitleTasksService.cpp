/*
 * Stands in the shell's slot for a job controller that the constructor's queued call makes later;
 * until then the service reports itself idle.
 */
#include "SubtitleTasksService.h"

#include <app/jobs/MultipartUploader.h>
#include <app/library/DeletionHooks.h>

#include <QMetaObject>
#include <QPointer>

namespace kivo::app {

SubtitleTasksService::SubtitleTasksService(library::MediaLibrary& library, QObject* parent)
    : shell::SubtitleTasks(parent), library_(library) {
    QPointer<SubtitleTasksService> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (!self || self->controller_)
                return;
            self->controller_ = std::make_unique<jobs::SubtitleTasks>(self->library_);
            // The hook captures nothing of this service, so it stays callable after the service is
            // destroyed.
            library::uploadCancellation() = [](const base::Uuid& projectID) {
                jobs::MultipartUploader::shared().cancel(projectID);
            };
        },
        Qt::QueuedConnection);
}

SubtitleTasksService::~SubtitleTasksService() = default;

bool SubtitleTasksService::isBusy() const { return controller_ && controller_->isBusy(); }

QCoro::Task<void> SubtitleTasksService::refresh() {
    // A refresh asked for this early completes at once and is not repeated when the controller
    // appears.
    if (!controller_)
        co_return;
    auto pass = controller_->refresh();
    co_await std::move(pass);
}

} // namespace kivo::app
