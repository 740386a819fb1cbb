#pragma once

#include "app/shell/Services.h"

#include <app/jobs/SubtitleTasks.h>
#include <app/library/MediaLibrary.h>

#include <memory>

namespace kivo::app {

// The job controller in the app model's slot. It is made on the first turn of the event loop, after the
// window has painted, because making it opens the upload session, which reads its journal and sends again
// what an earlier process left unfinished. The library's upload-cancel hook goes to the shared uploader.
class SubtitleTasksService final : public shell::SubtitleTasks {
    Q_OBJECT

public:
    explicit SubtitleTasksService(library::MediaLibrary& library, QObject* parent = nullptr);
    ~SubtitleTasksService() override;

    bool isBusy() const override;
    QCoro::Task<void> refresh() override;

    // Null until the first turn of the event loop.
    jobs::SubtitleTasks* controller() const { return controller_.get(); }

private:
    library::MediaLibrary& library_;
    std::unique_ptr<jobs::SubtitleTasks> controller_;
};

} // namespace kivo::app
