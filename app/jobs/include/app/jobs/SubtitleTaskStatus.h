#pragma once

// What the task card shows of a project's subtitle task: a pure function of the project record.

#include "app/library/LocalProject.h"

#include <QString>

#include <optional>
#include <string>
#include <string_view>

namespace kivo::jobs {

struct SubtitleTaskStatus {
    // The record's phase, or the derived "finishing", "result_failed" or "no_speech".
    std::string phase;
    std::optional<std::string> failure;
    bool canCancel = false;
    bool canRetry = false;
    bool isDeterminate = false;

    static SubtitleTaskStatus from(const library::LocalProject& record);

    // Localized texts of a phase; every unknown phase is "Needs attention".
    static QString title(std::string_view phase);
    static QString retryTitle(std::string_view phase);
    // The status line of a library row with a pending task: "Creating subtitles" while the task moves on,
    // the task card's title while it waits for the user or is being cancelled.
    static QString rowTitle(std::string_view phase);
    // The hint line under the bar; empty when the phase has none.
    static QString caption(std::string_view phase);
    static bool showsProgress(std::string_view phase) noexcept;

    friend bool operator==(const SubtitleTaskStatus&, const SubtitleTaskStatus&) = default;
};

} // namespace kivo::jobs
