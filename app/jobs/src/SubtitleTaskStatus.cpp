/*
 * Turns a stored project record into what the user is told about its subtitle task. from() settles
 * the phase first, since a waiting result or an empty transcript overrides the stored one, and
 * then derives from that phase whether the task can be cancelled, retried or measured. The other
 * functions map a phase string to translated text or to the bar's visibility and keep no state, so
 * callers can pass any phase.
 */
#include "app/jobs/SubtitleTaskStatus.h"

#include <QCoreApplication>

#include <array>

namespace kivo::jobs {

namespace {

// The context must equal the one in the QT_TRANSLATE_NOOP marks below; otherwise the lookup misses
// and the English text is shown.
QString tr(const char* english) {
    return QCoreApplication::translate("SubtitleTaskStatus", english);
}

struct PhaseTitle {
    std::string_view phase;
    const char* title;
};

// The marks only flag the text for extraction; translation happens at each lookup, so the table
// can be constexpr and still follow the current language. Phases may share a title, as
// "validating" and "queued" do.
constexpr std::array titles{
    PhaseTitle{"preparing", QT_TRANSLATE_NOOP("SubtitleTaskStatus", "Preparing")},
    PhaseTitle{"uploading", QT_TRANSLATE_NOOP("SubtitleTaskStatus", "Uploading")},
    PhaseTitle{"validating", QT_TRANSLATE_NOOP("SubtitleTaskStatus", "Queued")},
    PhaseTitle{"queued", QT_TRANSLATE_NOOP("SubtitleTaskStatus", "Queued")},
    PhaseTitle{"processing", QT_TRANSLATE_NOOP("SubtitleTaskStatus", "Creating subtitles")},
    PhaseTitle{"retrying", QT_TRANSLATE_NOOP("SubtitleTaskStatus", "Creating subtitles")},
    PhaseTitle{"finishing", QT_TRANSLATE_NOOP("SubtitleTaskStatus", "Saving subtitles")},
    PhaseTitle{"cancelling", QT_TRANSLATE_NOOP("SubtitleTaskStatus", "Cancelling\u2026")},
    PhaseTitle{"cancel_failed", QT_TRANSLATE_NOOP("SubtitleTaskStatus", "Could not cancel")},
    PhaseTitle{"retry_failed", QT_TRANSLATE_NOOP("SubtitleTaskStatus", "Could not continue")},
    PhaseTitle{"upload_interrupted", QT_TRANSLATE_NOOP("SubtitleTaskStatus", "Upload interrupted")},
    PhaseTitle{"interrupted", QT_TRANSLATE_NOOP("SubtitleTaskStatus", "Preparation interrupted")},
    PhaseTitle{"result_failed", QT_TRANSLATE_NOOP("SubtitleTaskStatus", "Could not save subtitles")},
    PhaseTitle{"completed", QT_TRANSLATE_NOOP("SubtitleTaskStatus", "Subtitles ready")},
    PhaseTitle{"no_speech", QT_TRANSLATE_NOOP("SubtitleTaskStatus", "No speech detected")},
    PhaseTitle{"cancelled", QT_TRANSLATE_NOOP("SubtitleTaskStatus", "Cancelled")},
    PhaseTitle{"partially_completed", QT_TRANSLATE_NOOP("SubtitleTaskStatus", "Some subtitles are unfinished")},
    PhaseTitle{"result_expired", QT_TRANSLATE_NOOP("SubtitleTaskStatus", "Subtitle download expired")},
};

// Completed with nothing to show, and the stored result must belong to the job's current run: with
// a result from run 1 and a job at run 2, the empty cue list proves nothing yet.
bool noSpeech(const library::LocalProject& record) {
    return record.job && record.job->status == "completed" && record.resultRunGeneration &&
           *record.resultRunGeneration == record.job->runGeneration && record.cues.empty() &&
           record.coreClipCount == 0 && record.phase != "result_expired";
}

} // namespace

SubtitleTaskStatus SubtitleTaskStatus::from(const library::LocalProject& record) {
    SubtitleTaskStatus status;
    // Tested before the stored phase: a record in "completed" whose result is not downloaded yet
    // becomes "finishing", so the title reads "Saving subtitles" and not "Subtitles ready".
    const bool undownloaded = record.hasUndownloadedResult();
    if (undownloaded)
        status.phase = record.failure ? "result_failed" : "finishing";
    else if (noSpeech(record))
        status.phase = "no_speech";
    else
        status.phase = record.phase;
    status.failure = record.failure;
    // Uses the derived phase and excludes a waiting result, so neither "finishing" nor
    // "result_failed" set above offers cancellation.
    status.canCancel = record.hasPendingSubtitleTask() && !undownloaded && status.phase != "cancelling" &&
                       status.phase != "cancel_failed";
    const std::string& phase = status.phase;
    // The phase decides before the job does. "retrying" refuses even when the job is marked
    // retryable, and "interrupted" allows a retry even with no job at all; other phases follow the
    // job's flag, where a missing job or flag means no.
    if (phase == "result_expired" || phase == "retrying")
        status.canRetry = false;
    else if (phase == "interrupted" || phase == "upload_interrupted" || phase == "result_failed" ||
             phase == "retry_failed")
        status.canRetry = true;
    else
        status.canRetry = record.job && record.job->retryable.value_or(false);
    // Preparing and uploading count as measurable outright, while processing needs a job that
    // reports progress. Other phases keep the member's initial value.
    if (phase == "preparing" || phase == "uploading")
        status.isDeterminate = true;
    else if (phase == "processing")
        status.isDeterminate = record.job && record.job->progress.has_value();
    return status;
}

QString SubtitleTaskStatus::title(std::string_view phase) {
    for (const PhaseTitle& entry : titles)
        if (entry.phase == phase)
            return tr(entry.title);
    // A phase absent from the table ends here, so a new one still gets a title.
    return tr(QT_TRANSLATE_NOOP("SubtitleTaskStatus", "Needs attention"));
}

// A shorter vocabulary than title(): "uploading" gives "Creating subtitles" here but "Uploading"
// there. Only the four listed phases keep their own title.
QString SubtitleTaskStatus::rowTitle(std::string_view phase) {
    static constexpr std::array<std::string_view, 4> stopped{"cancelling", "cancel_failed", "upload_interrupted",
                                                             "interrupted"};
    for (std::string_view held : stopped)
        if (held == phase)
            return title(phase);
    return tr(QT_TRANSLATE_NOOP("SubtitleTaskStatus", "Creating subtitles"));
}

QString SubtitleTaskStatus::retryTitle(std::string_view phase) {
    if (phase == "upload_interrupted")
        return tr(QT_TRANSLATE_NOOP("SubtitleTaskStatus", "Continue upload"));
    if (phase == "interrupted")
        return tr(QT_TRANSLATE_NOOP("SubtitleTaskStatus", "Prepare again"));
    return tr(QT_TRANSLATE_NOOP("SubtitleTaskStatus", "Retry"));
}

// An empty string means no caption, and the card then hides the label.
QString SubtitleTaskStatus::caption(std::string_view phase) {
    if (phase == "preparing")
        return tr(QT_TRANSLATE_NOOP("SubtitleTaskStatus", "Keep the app open."));
    if (phase == "queued" || phase == "processing")
        return tr(QT_TRANSLATE_NOOP("SubtitleTaskStatus", "You can leave this page."));
    return {};
}

// Says whether a bar appears, not whether it has a value: "queued" shows one without an amount.
// Phases left out, such as "completed" or "cancel_failed", show none.
bool SubtitleTaskStatus::showsProgress(std::string_view phase) noexcept {
    static constexpr std::array<std::string_view, 8> phases{"preparing",  "uploading",  "validating", "queued",
                                                            "processing", "finishing", "cancelling", "retrying"};
    for (std::string_view shown : phases)
        if (shown == phase)
            return true;
    return false;
}

} // namespace kivo::jobs
