/*
 * Classifies job states by exact text and turns a membership's end time, in seconds since the
 * epoch, into a clock time.
 */
#include "app/api/Benefits.h"
#include "app/api/SubtitleJob.h"

#include <array>

namespace kivo::api {

namespace {

constexpr std::array<diagnostics::StaticText, 8> knownStates{
    "uploading", "validating", "queued", "processing", "completed", "partially_completed", "failed", "cancelled",
};

} // namespace

bool SubtitleJob::isTerminal() const noexcept {
    return status == "completed" || status == "partially_completed" || status == "failed" || status == "cancelled";
}

diagnostics::StaticText SubtitleJob::statusLabel() const noexcept {
    // The comparison is case-sensitive, so "Completed" gives "other".
    for (const diagnostics::StaticText& state : knownStates)
        if (state.view() == status)
            return state;
    return "other";
}

std::optional<std::chrono::system_clock::time_point> MembershipDetails::expirationDate() const {
    if (!levelEndTime || *levelEndTime <= 0)
        return std::nullopt;
    using namespace std::chrono;
    // Beyond what the clock can hold, the latest time it can.
    constexpr auto latest = duration_cast<seconds>(system_clock::duration::max()).count();
    // This test has to precede the conversion, which multiplies seconds into clock ticks and would
    // overflow. With 64-bit nanosecond ticks the limit is 9223372036 seconds.
    if (*levelEndTime >= latest)
        return system_clock::time_point::max();
    return system_clock::time_point(seconds(*levelEndTime));
}

} // namespace kivo::api
