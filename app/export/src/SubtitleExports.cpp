/*
 * Runs subtitle exports in the background, one at a time across all projects. start registers a
 * task that refreshes the project, prepares the export on a worker, then either reuses an
 * identical finished file or stores a "running" record and calls runExport. That writes to a
 * staging path, publishes the file and settles the record. The task ends in endTask, which clears
 * the work, progress, subscription and screen-awake state. Since the service, the account or the
 * record may change during a suspension, the steps check these again before acting on them.
 */
#include "app/export/SubtitleExports.h"

#include "app/export/Cld2LanguageRecognizer.h"
#include "app/export/ExportFileLocation.h"
#include "app/export/ExportProgressThrottle.h"
#include "app/export/ExportRecordUpdates.h"

#include "app/api/KivoFailure.h"
#include <app/api/UserMessage.h>
#include "app/api/ScreenAwake.h"
#include "app/async/Guards.h"
#include "app/async/Hops.h"

#include "base/Cancellation.h"
#include "base/Error.h"
#include "base/SafeFile.h"

#include "diagnostics/Diagnostics.h"

#include <QLocale>
#include <QPointer>

#include <algorithm>
#include <cmath>

namespace kivo::exports {

using async::guarded;
using diagnostics::DiagnosticCategory;
using diagnostics::DiagnosticLevel;
using library::LocalProject;
using library::LocalSubtitleExport;
using library::SubtitleExportKind;

namespace {

constexpr diagnostics::StaticText logSource = "Kivo/SubtitleExports";

} // namespace

SubtitleExports::SubtitleExports(library::MediaLibrary& library, Services services, QObject* parent)
    : QObject(parent), library_(library), services_(std::move(services)) {
    // Defaults fill just the services the caller left out, so a caller can supply its own writer,
    // clock or recognizer.
    if (!services_.writer)
        services_.writer = writeExportOutput;
    if (!services_.recognizer)
        services_.recognizer = std::make_shared<Cld2LanguageRecognizer>();
    if (!services_.clock)
        services_.clock = &async::Clock::steady();
    if (!services_.beginAwake)
        services_.beginAwake = [] { return api::ScreenAwake::begin(); };
    if (!services_.endAwake)
        services_.endAwake = [](const base::Uuid& token) { api::ScreenAwake::end(token); };
    if (services_.locale.empty())
        services_.locale = QLocale::system().name().toStdString();
}

SubtitleExports::~SubtitleExports() {
    for (auto& entry : work_)
        entry.second.cancel();
    // QPointer turns null only in the QObject base destructor, which runs later. Dropping the
    // subscriptions here stops a watcher from reaching this object while its members are being
    // destroyed.
    projectSubscriptions_.clear();
    if (awakeToken_)
        services_.endAwake(*awakeToken_);
}

diagnostics::Diagnostics& SubtitleExports::log() const {
    return services_.diagnostics ? *services_.diagnostics : diagnostics::Diagnostics::shared();
}

std::string SubtitleExports::describe(const std::exception_ptr& error) {
    return api::userMessage(error).toStdString();
}

// --- Published bookkeeping ---

void SubtitleExports::setWork(const base::Uuid& projectID, std::optional<Work> task) {
    // Collects the ids known before the change plus the changed one, so a project whose entry is
    // erased below is also told that it is no longer active.
    std::set<base::Uuid> touched;
    for (const auto& entry : work_)
        touched.insert(entry.first);
    touched.insert(projectID);
    if (task)
        work_.insert_or_assign(projectID, std::move(*task));
    else
        work_.erase(projectID);
    // Published after work_ has changed, so an observer that looks at the service in response
    // finds the new state.
    availability_->setValue(!work_.empty());
    for (const auto& id : touched)
        activeStates_.set(work_.contains(id), id);
}

void SubtitleExports::setProgress(const base::Uuid& projectID, std::optional<double> value) {
    const auto existing = progress_.find(projectID);
    // No value means no export is running for the project. Clearing an absent entry or storing an
    // equal value returns early and notifies nobody.
    if (!value) {
        if (existing == progress_.end())
            return;
        progress_.erase(existing);
    } else {
        if (existing != progress_.end() && existing->second == *value)
            return;
        progress_.insert_or_assign(projectID, *value);
    }
    progressStates_.set(value, projectID);
}

// Only asks the task to stop. Its entry stays in work_ until endTask runs, so start and retry keep
// refusing until the cancelled run has wound down.
void SubtitleExports::cancelWork(const base::Uuid& projectID) {
    if (auto task = work_.find(projectID); task != work_.end())
        task->second.cancel();
}

void SubtitleExports::cancel(const base::Uuid& projectID) {
    cancelWork(projectID);
}

void SubtitleExports::registerTask(const base::Uuid& projectID,
                                   std::function<QCoro::Task<void>(base::CancellationToken)> body) {
    // At most one token is held, so an earlier one is given back before a new one is taken.
    if (awakeToken_)
        services_.endAwake(*awakeToken_);
    awakeToken_ = services_.beginAwake();
    // Clears the message of an earlier attempt, so a new run does not begin with an old failure
    // showing.
    failureStates_.set(std::nullopt, projectID);
    setWork(projectID, Work::start(std::move(body)));
}

// Shared end of the start and retry tasks. A cancellation is not published as a failure, but the
// cleanup in finish happens on every outcome. Errors that runExport settles itself do not arrive
// here, because it returns normally after them.
void SubtitleExports::endTask(const base::Uuid& projectID, const std::exception_ptr& error) {
    if (error && !base::isCancellation(error))
        failureStates_.set(describe(error), projectID);
    finish(projectID);
}

void SubtitleExports::finish(const base::Uuid& projectID) {
    setWork(projectID, std::nullopt);
    projectSubscriptions_.erase(projectID);
    watchedProjects_.erase(projectID);
    setProgress(projectID, std::nullopt);
    if (awakeToken_) {
        // The member is reset before the call, so code reached from endAwake no longer sees the
        // token and cannot end it a second time.
        const base::Uuid token = *awakeToken_;
        awakeToken_.reset();
        services_.endAwake(token);
    }
}

// True while the same owner is signed in and the project's latest export is still this one. The
// status is not looked at, so a record already settled still counts as current.
bool SubtitleExports::isCurrentExport(const LocalProject& project, const base::Uuid& exportID) const {
    const auto& owner = library_.owner();
    if (!owner || *owner != project.owner)
        return false;
    const LocalProject* current = library_.project(project.id);
    return current && current->localExport && current->localExport->id == exportID;
}

void SubtitleExports::applyExportProgress(const LocalProject& project, const base::Uuid& projectID,
                                          const LocalSubtitleExport& record, double fraction) {
    const auto& owner = library_.owner();
    if (!owner || *owner != project.owner)
        return;
    const LocalProject* current = library_.project(projectID);
    if (!current || !current->localExport || current->localExport->id != record.id)
        return;
    // Updates are posted from the writer's thread and can arrive after the record was settled;
    // such late ones stop here.
    if (current->localExport->status != "running")
        return;
    const double clamped = std::clamp(fraction, 0.0, 1.0);
    const auto stored = progress_.find(projectID);
    const double shown = stored == progress_.end() ? 0.0 : stored->second;
    // Compares with the value on display, counting a missing one as 0: with 0.50 shown, 0.503 is
    // ignored and 0.506 is published.
    if (std::abs(clamped - shown) >= 0.005)
        setProgress(projectID, clamped);
}

// --- Starting an export ---

std::optional<base::Uuid> SubtitleExports::start(const base::Uuid& projectID, SubtitleExportKind kind,
                                                 std::optional<std::set<std::string>> trackIDs) {
    // A running export of any project blocks a new one. The returned id is available before
    // preparation has begun, so later errors reach the caller through the published failure state
    // or the stored record.
    if (!work_.empty())
        return std::nullopt;
    const base::Uuid exportID = base::Uuid::random();
    // Captured now so that the steps can tell whether the library has moved to another context
    // since the user asked.
    const base::Uuid context = library_.contextID();
    registerTask(projectID, [this, projectID, context, trackIDs = std::move(trackIDs), kind,
                             exportID](base::CancellationToken cancellation) {
        return performExport(projectID, context, trackIDs, kind, exportID, std::move(cancellation));
    });
    return exportID;
}

QCoro::Task<void> SubtitleExports::performExport(base::Uuid projectID, base::Uuid context,
                                                 std::optional<std::set<std::string>> trackIDs, SubtitleExportKind kind,
                                                 base::Uuid exportID, base::CancellationToken cancellation) {
    QPointer<SubtitleExports> self(this);
    std::exception_ptr error;
    try {
        // Moved, never copied, into the call: GCC 12 destroys temporaries of a co_await expression twice.
        std::optional<std::set<std::string>> selection = trackIDs;
        base::CancellationToken token = cancellation;
        co_await exportSteps(projectID, context, std::move(selection), kind, exportID, std::move(token));
    } catch (...) {
        error = std::current_exception();
    }
    // The service may have been destroyed during the await, in which case no member may be
    // touched, not even to clean up.
    if (!self)
        co_return;
    endTask(projectID, error);
}

QCoro::Task<void> SubtitleExports::exportSteps(base::Uuid projectID, base::Uuid context,
                                               std::optional<std::set<std::string>> trackIDs, SubtitleExportKind kind,
                                               base::Uuid exportID, base::CancellationToken cancellation) {
    const base::Uuid id = projectID;
    const base::Uuid startContext = context;
    const base::CancellationToken token = cancellation;

    // 1-3. The record carries the editor's latest subtitles.
    token.throwIfCancelled();
    co_await guarded(this, library_.refreshFromEditor(id));
    token.throwIfCancelled();

    // 4-7.
    const LocalProject* found = library_.project(id);
    // Ends quietly with nothing stored: the project is gone, a subtitle task is still pending, or
    // the context changed during the refresh.
    if (!found || found->hasPendingSubtitleTask() || library_.contextID() != startContext)
        co_return;
    // A copy, because the library may replace or drop the project while this coroutine is
    // suspended. The later steps work from this one state.
    const LocalProject project = *found;
    const std::filesystem::path folder = library_.projectDirectory(project);

    // 8. Preparation is pure and runs on a worker; a cancellation is noticed once it returned.
    const std::optional<std::set<std::string>> selection = trackIDs;
    const SubtitleExportKind exportKind = kind;
    const base::Uuid newID = exportID;
    // The shared pointer is captured by the worker's function and keeps the recognizer alive, as
    // the metadata context holds just a raw pointer to it.
    const std::shared_ptr<const LanguageRecognizer> recognizer = services_.recognizer;
    const std::string locale = services_.locale;
    auto prepare = [project, selection, exportKind, newID, recognizer, locale] {
        const TrackMetadataContext metadata{recognizer.get(), locale};
        return prepareExport(project, selection, exportKind, newID, metadata);
    };
    PreparedExport prepared = co_await guarded(this, async::onPool(std::move(prepare)));

    // 9-10.
    token.throwIfCancelled();
    // Thrown as a cancellation, so endTask shows no failure for an account switch.
    if (library_.contextID() != startContext)
        throw base::Cancelled();

    // 11-12. An identical finished output is reused when its file is still there.
    std::optional<LocalSubtitleExport> previous = project.lastExport;
    // Falls back to a completed attempt that has not been adopted as lastExport yet.
    if (!previous && project.localExport && project.localExport->status == "completed")
        previous = project.localExport;
    // Two exports of unchanged content have different ids but equal signatures, as
    // renderSignatureInput leaves the job id out. The file check comes last because a matching
    // record is of no use once its file was deleted.
    const bool reuse = previous && previous->renderSignature &&
                       previous->renderSignature == prepared.record.renderSignature &&
                       existingExportFile(previous->filename, project, folder).has_value();

    LocalSubtitleExport record = prepared.record;
    if (reuse) {
        // 13.
        record.filename = previous->filename;
        record.status = "completed";
        std::string snapshotText = prepared.snapshotText;
        co_await guarded(this, library_.saveExport(id, std::move(record), std::move(snapshotText)));
        co_await guarded(this, checkLastExport(id, startContext));
        co_return;
    }

    // 14.
    LocalSubtitleExport saved = record;
    std::string snapshotText = prepared.snapshotText;
    // The record is stored as "running" before any output is written. If the process ends during
    // the run, recoverProject and retry can find it and settle it.
    co_await guarded(this, library_.saveExport(id, std::move(saved), std::move(snapshotText)));
    if (library_.contextID() != startContext)
        throw base::Cancelled();
    LocalProject runProject = project;
    ExportSnapshot snapshot = prepared.snapshot;
    base::CancellationToken runToken = token;
    co_await guarded(this, runExport(std::move(runProject), std::move(record), std::move(snapshot), std::move(runToken)));
}

// --- The run ---

QCoro::Task<void> SubtitleExports::runExport(LocalProject projectIn, LocalSubtitleExport recordIn,
                                             ExportSnapshot snapshotIn, base::CancellationToken cancellation) {
    QPointer<SubtitleExports> self(this);
    // Shared by this coroutine and the progress callbacks, which then need not copy the project
    // for every report.
    const auto project = std::make_shared<const LocalProject>(std::move(projectIn));
    const LocalSubtitleExport record = recordIn;
    const ExportSnapshot snapshot = snapshotIn;
    const base::CancellationToken token = cancellation;
    const base::Uuid projectID = project->id;
    const base::Uuid exportID = record.id;

    // 1-2.
    const std::filesystem::path folder = library_.projectDirectory(*project);
    const std::filesystem::path video = library_.videoURL(*project);
    const auto output = exportFileURL(record.filename, *project, folder);
    if (!output) {
        const std::string message = api::KivoFailure("storage_failed", 0).what();
        // Set here because this path returns normally, so endTask receives no error to publish.
        failureStates_.set(message, projectID);
        // A refused location settles the export as failed, so no "running" record is left without a task.
        if (isCurrentExport(*project, exportID)) {
            std::function<void(LocalProject&)> fail = [exportID, message](LocalProject& record) {
                failOrCancelLocalExport(record, exportID, false, message);
            };
            try {
                co_await library_.update(projectID, std::move(fail));
            } catch (...) {
            }
        }
        co_return;
    }

    // 3-4. The watcher cancels the task when the project goes or changes owner.
    const std::filesystem::path workFolder = folder / ".export-work";
    // The relative name is kept below the work folder, for example
    // .export-work/Exports/<id>/Talk.srt, so removing the work folder clears the unfinished file
    // with its directories.
    const std::filesystem::path staging = workFolder / record.filename;
    auto channel = library_.channel(projectID);
    watchedProjects_.insert_or_assign(projectID, channel);
    const std::string owner = project->owner;
    const QPointer<SubtitleExports> weak(this);
    auto watch = [weak, projectID, owner](const library::ProjectChannel::Value& value) {
        if (!weak)
            return;
        if (!value || value->owner != owner)
            weak->cancelWork(projectID);
    };
    // Stored under the project id so that finish can drop it. A watcher left behind would cancel
    // later exports of the same project.
    projectSubscriptions_.insert_or_assign(projectID, channel->subscribe(std::move(watch)));

    // 5-6.
    setProgress(projectID, 0.0);
    const bool burnIn = record.kind == SubtitleExportKind::hard;
    LUMORA_RECORD_TO(log(), DiagnosticLevel::info, DiagnosticCategory::export_, "export.started", logSource,
                     {"project", projectID}, {"burn_in", burnIn});

    // Tells the error path whether there may be staged output to remove. It stays false if the run
    // is cancelled or setup fails before the writer's turn.
    bool writerStarted = false;
    std::exception_ptr error;
    try {
        // 7-8.
        token.throwIfCancelled();
        // Clears what an earlier, interrupted run may have left in the work folder.
        removeItemQuietly(workFolder);
        base::createDirectories(staging.parent_path());

        // 9. The writer always returns before the run goes on, also when the run is cancelled.
        writerStarted = true;
        const ExportOutputJob job{record.kind, snapshot, staging, video};
        const ExportWriter writer = services_.writer;
        SubtitleExports* service = this;
        auto forward = [service, project, projectID, record](double fraction) {
            // The writer reports from a pool thread, while progress_ and the library belong to the
            // main thread, so the report is handed over. The throttle sits before this hop and
            // keeps the number of posted calls low.
            async::postToMain(service, [service, project, projectID, record, fraction] {
                service->applyExportProgress(*project, projectID, record, fraction);
            });
        };
        auto throttle = std::make_shared<ExportProgressThrottle>(*services_.clock, std::move(forward));
        const ExportProgress progress = [throttle](double fraction) { throttle->report(fraction); };
        auto write = [writer, job, progress, token] { writer(job, progress, token); };
        co_await async::onPool(std::move(write));
        if (!self)
            co_return;

        // 10-12.
        token.throwIfCancelled();
        if (!isCurrentExport(*project, exportID))
            throw base::Cancelled();
        base::createDirectories(output->parent_path());
        base::publishFile(staging, *output, false);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;

    // Handled outside the catch block because C++ does not allow co_await inside a handler.
    if (error) {
        // 16-18.
        if (writerStarted)
            removeItemQuietly(workFolder);
        const bool cancelled = base::isCancellation(error);
        if (isCurrentExport(*project, exportID)) {
            const std::string failure = cancelled ? std::string() : describe(error);
            // The id is compared again inside failOrCancelLocalExport, since the record may be
            // replaced between the check above and the moment the update is applied.
            std::function<void(LocalProject&)> settle = [exportID, cancelled, failure](LocalProject& record) {
                failOrCancelLocalExport(record, exportID, cancelled, failure);
            };
            try {
                co_await library_.update(projectID, std::move(settle));
            } catch (...) {
            }
            if (!self)
                co_return;
        }
        // A cancellation is a normal outcome and is not logged as a failure.
        if (!cancelled)
            LUMORA_FAILURE_TO(log(), DiagnosticCategory::export_, "export.failed", error, logSource);
        co_return;
    }

    // 13.
    std::function<void(LocalProject&)> complete = [record](LocalProject& stored) { completeLocalExport(stored, record); };
    std::exception_ptr updateError;
    try {
        co_await library_.update(projectID, std::move(complete));
    } catch (...) {
        updateError = std::current_exception();
    }
    if (!self)
        co_return;

    if (!updateError) {
        // 14.
        const base::Uuid context = library_.contextID();
        co_await checkLastExport(projectID, context);
        if (!self)
            co_return;
        LUMORA_RECORD_TO(log(), DiagnosticLevel::info, DiagnosticCategory::export_, "export.completed", logSource,
                         {"project", projectID});
        removeItemQuietly(workFolder);
        co_return;
    }

    // 15. The file is in place but the record still says "running"; recovery completes it later.
    removeItemQuietly(workFolder);
    LUMORA_FAILURE_TO(log(), DiagnosticCategory::storage, "export.completion_pending", updateError, logSource);
    // The update error is caught here and does not reach endTask, so its message is published
    // directly.
    if (!base::isCancellation(updateError))
        failureStates_.set(describe(updateError), projectID);
}

} // namespace kivo::exports
