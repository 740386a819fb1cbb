#pragma once

// The export service: starts at most one export at a time, runs it (prepare, reuse or render, move into
// place, settle the record), retries failed ones, recovers records left "running" after a restart or an
// account switch, and tidies superseded export files. GUI thread only; it publishes per-project progress,
// failure text and activity, and whether any export runs.

#include <QObject> // first: moc parses the standard headers only after Qt's

#include "app/export/ExportOutput.h"
#include "app/export/ExportPreparation.h"
#include "app/export/LanguageRecognizer.h"

#include "app/async/Clock.h"
#include "app/async/TaskHandle.h"
#include "app/async/ViewState.h"
#include "app/library/MediaLibrary.h"
#include "app/library/ProjectChannel.h"

#include "base/Uuid.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

namespace diagnostics {
class Diagnostics;
}

namespace kivo::exports {

// What the export service works with besides the library; tests replace each.
struct SubtitleExportsServices {
    ExportWriter writer = writeExportOutput;
    std::shared_ptr<const LanguageRecognizer> recognizer; // none: CLD2
    const async::Clock* clock = nullptr;                  // none: the steady clock
    diagnostics::Diagnostics* diagnostics = nullptr;      // none: the shared logger
    std::function<base::Uuid()> beginAwake;               // none: api::ScreenAwake
    std::function<void(const base::Uuid&)> endAwake;
    std::string locale;                                   // none: the user's locale
};

class SubtitleExports : public QObject {
    Q_OBJECT

public:
    using Services = SubtitleExportsServices;

    explicit SubtitleExports(library::MediaLibrary& library, Services services = {}, QObject* parent = nullptr);
    ~SubtitleExports() override;

    // --- Operations (GUI thread) ---

    // Starts an export and returns its id, or nothing while any export task is registered.
    std::optional<base::Uuid> start(const base::Uuid& projectID, library::SubtitleExportKind kind,
                                    std::optional<std::set<std::string>> trackIDs = std::nullopt);
    // Cancels the project's export task, if any.
    void cancel(const base::Uuid& projectID);
    // Re-runs a failed, cancelled or interrupted export from its stored snapshot, or completes a "running"
    // one whose file is in place. Returns the export's id, or nothing when no retry was started.
    std::optional<base::Uuid> retry(const base::Uuid& projectID);
    // Switches to an account: cancels every task, then recovers and tidies that account's projects.
    QCoro::Task<void> setOwner(std::optional<std::string> owner);

    bool isExporting() const noexcept { return !work_.empty(); }

    // --- Published state ---

    async::KeyedViewState<base::Uuid, double>& progressStates() noexcept { return progressStates_; }
    async::ViewState<bool>& availability() noexcept { return *availability_; }
    async::KeyedViewState<base::Uuid, std::optional<std::string>>& failureStates() noexcept { return failureStates_; }
    async::KeyedViewState<base::Uuid, bool>& activeStates() noexcept { return activeStates_; }

    // --- Bookkeeping, read by tests and the views ---

    bool hasWork(const base::Uuid& projectID) const { return work_.contains(projectID); }
    const std::unordered_map<base::Uuid, double>& progress() const noexcept { return progress_; }
    bool isWatching(const base::Uuid& projectID) const { return watchedProjects_.contains(projectID); }
    bool isSubscribed(const base::Uuid& projectID) const { return projectSubscriptions_.contains(projectID); }
    std::size_t registeredCount() const noexcept {
        return work_.size() + progress_.size() + watchedProjects_.size() + projectSubscriptions_.size();
    }
    const std::optional<base::Uuid>& awakeToken() const noexcept { return awakeToken_; }
    const std::optional<std::string>& owner() const noexcept { return owner_; }

    // --- Steps shared by the export task, the run and retry ---

    // Ends an export task: drops its work entry, subscription, watch and progress, and the keep-awake token.
    void finish(const base::Uuid& projectID);
    // Stores a forwarded progress fraction while the export is the project's current, running one.
    void applyExportProgress(const library::LocalProject& project, const base::Uuid& projectID,
                             const library::LocalSubtitleExport& record, double fraction);
    // Removes superseded export files while the project's last export file exists, then drops the settled
    // names, unless the library context changed meanwhile.
    QCoro::Task<void> checkLastExport(base::Uuid projectID, base::Uuid context);
    // Produces the output of a saved "running" record and settles the record. Never throws.
    QCoro::Task<void> runExport(library::LocalProject project, library::LocalSubtitleExport record,
                                ExportSnapshot snapshot, base::CancellationToken cancellation);

    // The user-facing text of an error.
    static std::string describe(const std::exception_ptr& error);

private:
    using Work = async::TaskHandle<void>;

    QCoro::Task<void> performExport(base::Uuid projectID, base::Uuid context, std::optional<std::set<std::string>> trackIDs,
                                    library::SubtitleExportKind kind, base::Uuid exportID,
                                    base::CancellationToken cancellation);
    QCoro::Task<void> exportSteps(base::Uuid projectID, base::Uuid context, std::optional<std::set<std::string>> trackIDs,
                                  library::SubtitleExportKind kind, base::Uuid exportID,
                                  base::CancellationToken cancellation);
    QCoro::Task<void> completionTask(base::Uuid projectID, base::Uuid context, library::LocalSubtitleExport record,
                                     base::CancellationToken cancellation);
    QCoro::Task<void> rerunTask(base::Uuid projectID, base::Uuid context, library::LocalSubtitleExport record,
                                library::LocalProject project, base::CancellationToken cancellation);
    QCoro::Task<void> recoverProject(base::Uuid projectID, base::Uuid context);

    // The run's settling steps.
    QCoro::Task<void> failRun(const library::LocalProject& project, const library::LocalSubtitleExport& record,
                              std::exception_ptr error, bool writerStarted, std::filesystem::path workFolder);
    bool isCurrentExport(const library::LocalProject& project, const base::Uuid& exportID) const;

    // Registers a task under the project, with a keep-awake token and a cleared failure text.
    void registerTask(const base::Uuid& projectID, std::function<QCoro::Task<void>(base::CancellationToken)> body);
    // The task's end: any non-cancellation error becomes the project's failure text, then finish().
    void endTask(const base::Uuid& projectID, const std::exception_ptr& error);

    void setWork(const base::Uuid& projectID, std::optional<Work> task);
    void setProgress(const base::Uuid& projectID, std::optional<double> value);
    void cancelWork(const base::Uuid& projectID);
    diagnostics::Diagnostics& log() const;

    async::KeyedViewState<base::Uuid, double> progressStates_{0.0};
    std::shared_ptr<async::ViewState<bool>> availability_ = async::ViewState<bool>::create(false);
    async::KeyedViewState<base::Uuid, std::optional<std::string>> failureStates_{std::nullopt};
    async::KeyedViewState<base::Uuid, bool> activeStates_{false};
    library::MediaLibrary& library_;
    std::unordered_map<base::Uuid, Work> work_;
    std::unordered_map<base::Uuid, double> progress_;
    std::unordered_map<base::Uuid, std::shared_ptr<library::ProjectChannel>> watchedProjects_;
    std::unordered_map<base::Uuid, library::ProjectChannel::Subscription> projectSubscriptions_;
    std::optional<std::string> owner_;
    std::optional<base::Uuid> awakeToken_;
    Services services_;
};

} // namespace kivo::exports
