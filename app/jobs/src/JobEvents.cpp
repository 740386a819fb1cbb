/*
 * Writes the diagnostic records for the milestones of a subtitle job, all in the subtitles
 * category and under one source name. The functions keep no state and take what they log from
 * their arguments, so they can be called in any order. Failures hand their exception pointer to
 * the failure macro, while the state change calls the recorder itself with a field list built by a
 * separate function.
 */
#include "app/jobs/JobEvents.h"

#include <diagnostics/Diagnostics.h>

namespace kivo::jobs::events {

namespace {
using diagnostics::DiagnosticCategory;
using diagnostics::DiagnosticLevel;
constexpr diagnostics::StaticText source{"Kivo/SubtitleTasks"};
} // namespace

void preparing(const base::Uuid& project) {
    LUMORA_RECORD(DiagnosticLevel::info, DiagnosticCategory::subtitles, "job.preparing", source, {"project", project});
}

void created(const base::Uuid& project, const api::SubtitleJob& job) {
    LUMORA_RECORD(DiagnosticLevel::info, DiagnosticCategory::subtitles, "job.created", source, {"project", project},
                  {"generation", job.runGeneration});
}

// The "completed" field is true for the exact status "completed" and nothing else, whatever label
// "phase" shows.
diagnostics::DiagnosticFields stateChangedFields(const base::Uuid& project, const api::SubtitleJob& job) {
    return {{"project", project},
            {"phase", job.statusLabel()},
            {"terminal", job.isTerminal()},
            {"completed", job.status == "completed"},
            {"generation", job.runGeneration}};
}

void stateChanged(const base::Uuid& project, const api::SubtitleJob& job) {
    // The lambda borrows both arguments by reference, so it is valid only until this call returns.
    // The line number is passed by hand because no macro adds it here.
    diagnostics::Diagnostics::shared().record(
        DiagnosticLevel::info, DiagnosticCategory::subtitles, "job.state_changed",
        [&] { return stateChangedFields(project, job); }, source, static_cast<unsigned>(__LINE__));
}

void retry(const base::Uuid& project) {
    LUMORA_RECORD(DiagnosticLevel::info, DiagnosticCategory::subtitles, "job.retry", source, {"project", project});
}

void cancel(const base::Uuid& project) {
    LUMORA_RECORD(DiagnosticLevel::info, DiagnosticCategory::subtitles, "job.cancel", source, {"project", project});
}

void resultDownloaded(const base::Uuid& project, std::int64_t cues) {
    LUMORA_RECORD(DiagnosticLevel::info, DiagnosticCategory::subtitles, "job.result_downloaded", source,
                  {"project", project}, {"cues", cues});
}

void failed(const base::Uuid& project, const std::exception_ptr& error) {
    LUMORA_FAILURE(DiagnosticCategory::subtitles, "job.failed", error, source, {"project", project});
}

void cancelFailed(const base::Uuid& project, const std::exception_ptr& error) {
    LUMORA_FAILURE(DiagnosticCategory::subtitles, "job.cancel_failed", error, source, {"project", project});
}

} // namespace kivo::jobs::events
