/*
 * Checks how a stored project record is turned into what the user sees about its subtitle task.
 * SubtitleTaskStatus::from derives a display phase, the retry and cancel permissions and the kind
 * of progress bar, and the static functions map a phase to texts. The derived phase can differ
 * from the stored one, so the table feeds the derived phase into the text functions. A second test
 * covers the shorter title used in a list row.
 */
#include "app/jobs/SubtitleTaskStatus.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using kivo::api::SubtitleJob;
using kivo::jobs::SubtitleTaskStatus;
using kivo::library::LocalProject;

// The id is fixed because these rows depend on status, run, retryable flag and progress. An unset
// retryable stays distinct from false.
SubtitleJob job(std::string status, std::int64_t generation = 1, std::optional<bool> retryable = std::nullopt,
                std::optional<double> progress = std::nullopt) {
    SubtitleJob value;
    value.id = "job-1";
    value.status = std::move(status);
    value.runGeneration = generation;
    value.retryable = retryable;
    value.progress = progress;
    return value;
}

LocalProject record(std::string phase, std::optional<SubtitleJob> current = std::nullopt,
                    std::optional<std::string> failure = std::nullopt) {
    LocalProject value = LocalProject::initial("de");
    value.phase = std::move(phase);
    value.job = std::move(current);
    value.failure = std::move(failure);
    return value;
}

// Holds the input record and the full expected display, so a new phase needs a decision for every
// visible part.
struct Case {
    const char* name;
    LocalProject record;
    // expectations
    std::string phase;
    std::string title;
    // Tells whether a bar is shown at all, which depends on the phase alone.
    bool bar;
    // Separate from the bar: "queued" shows one without a known fraction, and "processing" becomes
    // determinate once the job reports progress, 0.4 in the table.
    bool determinate;
    std::string caption;
    bool canRetry;
    std::string retryLabel;
    bool canCancel;
};

// Builds a job completed in run 2; the stored run decides what is shown. Nothing stored gives
// "finishing". Run 1 stored together with a failure gives "result_failed". Run 2 stored gives
// "completed" with clips and "no_speech" without them.
LocalProject completed(std::optional<std::int64_t> stored, std::string phase = "completed",
                       std::optional<std::string> failure = std::nullopt, bool withCues = false) {
    LocalProject value = record(std::move(phase), job("completed", 2, true), std::move(failure));
    value.resultRunGeneration = stored;
    if (withCues)
        value.coreClipCount = 3;
    return value;
}

TEST(SubtitleTaskStatus, PhaseTable) {
    // Some permissions do not follow the job's retryable flag. After "retry_failed" a retry is
    // offered although the flag is false, while "retrying" offers none although it is true. An
    // unknown server status such as "warming_up" keeps Cancel available, since its job may still
    // run, whereas "ready" has no job to cancel.
    const std::vector<Case> cases{
        {"preparing, no job", record("preparing"), "preparing", "Preparing", true, true, "Keep the app open.", false,
         "Retry", true},
        {"uploading", record("uploading", job("uploading", 1, true)), "uploading", "Uploading", true, true, "", true,
         "Retry", true},
        {"validating", record("validating", job("validating")), "validating", "Queued", true, false, "", false, "Retry",
         true},
        {"queued", record("queued", job("queued")), "queued", "Queued", true, false, "You can leave this page.", false,
         "Retry", true},
        {"processing without progress", record("processing", job("processing")), "processing", "Creating subtitles",
         true, false, "You can leave this page.", false, "Retry", true},
        {"processing with progress", record("processing", job("processing", 1, std::nullopt, 0.4)), "processing",
         "Creating subtitles", true, true, "You can leave this page.", false, "Retry", true},
        {"retrying, retryable job", record("retrying", job("failed", 1, true)), "retrying", "Creating subtitles", true,
         false, "", false, "Retry", true},
        {"cancelling", record("cancelling", job("processing", 1, true)), "cancelling", "Cancelling\u2026", true, false,
         "", true, "Retry", false},
        {"cancel_failed", record("cancel_failed", job("processing", 1, true), "Try cancelling again."),
         "cancel_failed", "Could not cancel", false, false, "", true, "Retry", false},
        {"retry_failed", record("retry_failed", job("failed", 1, false)), "retry_failed", "Could not continue", false,
         false, "", true, "Retry", false},
        {"upload_interrupted", record("upload_interrupted", job("uploading")), "upload_interrupted",
         "Upload interrupted", false, false, "", true, "Continue upload", true},
        {"interrupted", record("interrupted"), "interrupted", "Preparation interrupted", false, false, "", true,
         "Prepare again", true},
        {"finishing", completed(std::nullopt, "completed"), "finishing", "Saving subtitles", true, false, "", true,
         "Retry", false},
        {"result_failed", completed(1, "completed", "Download failed"), "result_failed", "Could not save subtitles",
         false, false, "", true, "Retry", false},
        {"completed with cues", completed(2, "completed", std::nullopt, true), "completed", "Subtitles ready", false,
         false, "", true, "Retry", false},
        {"no speech", completed(2), "no_speech", "No speech detected", false, false, "", true, "Retry", false},
        {"expired, result stored", completed(2, "result_expired"), "result_expired", "Subtitle download expired",
         false, false, "", false, "Retry", false},
        {"expired, result missing", completed(std::nullopt, "result_expired"), "result_expired",
         "Subtitle download expired", false, false, "", false, "Retry", false},
        {"cancelled", record("cancelled", job("cancelled")), "cancelled", "Cancelled", false, false, "", false,
         "Retry", false},
        {"partially completed, downloaded",
         [] {
             // The stored run equals the job's run and there are no clips, yet the phase must stay
             // "partially_completed" and not turn into "no_speech".
             LocalProject value = record("partially_completed", job("partially_completed", 2));
             value.resultRunGeneration = 2;
             return value;
         }(),
         "partially_completed", "Some subtitles are unfinished", false, false, "", false, "Retry", false},
        {"failed, retryable", record("failed", job("failed", 1, true)), "failed", "Needs attention", false, false, "",
         true, "Retry", false},
        {"unknown server status", record("warming_up", job("warming_up")), "warming_up", "Needs attention", false,
         false, "", false, "Retry", true},
        {"ready", record("ready"), "ready", "Needs attention", false, false, "", false, "Retry", false},
    };
    for (const Case& c : cases) {
        // The derived phase, not c.record.phase, goes into the text functions below. For the
        // "finishing" row the record says "completed", but the title has to be "Saving subtitles".
        const SubtitleTaskStatus status = SubtitleTaskStatus::from(c.record);
        EXPECT_EQ(status.phase, c.phase) << c.name;
        EXPECT_EQ(SubtitleTaskStatus::title(status.phase).toStdString(), c.title) << c.name;
        EXPECT_EQ(SubtitleTaskStatus::showsProgress(status.phase), c.bar) << c.name;
        EXPECT_EQ(status.isDeterminate, c.determinate) << c.name;
        EXPECT_EQ(SubtitleTaskStatus::caption(status.phase).toStdString(), c.caption) << c.name;
        EXPECT_EQ(status.canRetry, c.canRetry) << c.name;
        EXPECT_EQ(SubtitleTaskStatus::retryTitle(status.phase).toStdString(), c.retryLabel) << c.name;
        EXPECT_EQ(status.canCancel, c.canCancel) << c.name;
        // The failure text passes through unchanged, and an absent one stays absent.
        EXPECT_EQ(status.failure, c.record.failure) << c.name;
    }
}

// A row sums up the moving phases in one title, so it does not change with each small step. Phases
// that wait for the user or for a cancel keep their precise title.
TEST(SubtitleTaskStatus, ARowShowsCreatingWhileTheTaskMovesAndTheCardsTitleWhileItWaits) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"preparing", "Creating subtitles"},
        {"uploading", "Creating subtitles"},
        {"queued", "Creating subtitles"},
        {"processing", "Creating subtitles"},
        {"retrying", "Creating subtitles"},
        {"finishing", "Creating subtitles"},
        {"warming_up", "Creating subtitles"}, // a server status of a job still running
        {"cancelling", "Cancelling\u2026"},
        {"cancel_failed", "Could not cancel"},
        {"upload_interrupted", "Upload interrupted"},
        {"interrupted", "Preparation interrupted"},
    };
    for (const auto& [phase, title] : cases) {
        EXPECT_EQ(SubtitleTaskStatus::rowTitle(phase).toStdString(), title) << phase;
        // For the remaining phases the row text is also compared with title(), so the two cannot
        // drift apart if the wording changes in one place.
        if (title != "Creating subtitles") {
            EXPECT_EQ(SubtitleTaskStatus::rowTitle(phase), SubtitleTaskStatus::title(phase)) << phase;
        }
    }
}

} // namespace
