#pragma once

// The upload fraction of a project and the rate limit of the transfers' progress callbacks.

#include <app/api/SubtitleJob.h>
#include <app/async/Clock.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kivo::jobs {

namespace MultipartProgress {

// The share of `audioSize` that received parts (their size, else `partSize`) and in-flight bytes (by part
// number) cover, each part capped at its own length; 0 for a zero size, at most 1.
double fraction(std::int64_t audioSize, std::int64_t partSize, const std::vector<api::UploadedPart>& received,
                const std::map<std::int64_t, std::int64_t>& inFlight);

} // namespace MultipartProgress

// Lets one progress callback per transfer through every 0.15 s, and always the last one (sent equals
// expected). Called from the transfer callbacks; thread-safe.
class UploadProgressThrottle {
public:
    static constexpr std::chrono::milliseconds spacing{150};

    explicit UploadProgressThrottle(async::Clock& clock) : clock_(clock) {}

    // True when the callback goes on (and it counts as the task's last one let through).
    bool admit(std::uint64_t taskIdentifier, std::int64_t sent, std::int64_t expected);
    // The transfer has ended.
    void forget(std::uint64_t taskIdentifier);

private:
    async::Clock& clock_;
    std::mutex lock_;
    std::unordered_map<std::uint64_t, async::Clock::TimePoint> lastUpdate_;
};

} // namespace kivo::jobs
