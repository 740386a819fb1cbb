/*
 * Computes how much of an audio file has been uploaded and limits how often a transfer may report
 * it. The throttle keeps the last admitted time of each transfer behind a lock until it is
 * forgotten.
 */
#include "app/jobs/MultipartProgress.h"

#include <algorithm>

namespace kivo::jobs {

double MultipartProgress::fraction(std::int64_t audioSize, std::int64_t partSize,
                                   const std::vector<api::UploadedPart>& received,
                                   const std::map<std::int64_t, std::int64_t>& inFlight) {
    if (audioSize <= 0 || partSize <= 0)
        return 0;
    std::map<std::int64_t, std::int64_t> merged = inFlight;
    for (const auto& part : received) {
        const std::int64_t remaining = std::max<std::int64_t>(audioSize - (part.partNumber - 1) * partSize, 0);
        // Replaces the in-flight count of the same part, so its bytes count once. With 250 bytes
        // in parts of 100, part 3 is held to 50; part 1 received and 30 bytes of part 2 in flight
        // give 130 / 250 = 0.52.
        merged[part.partNumber] = std::min(part.size.value_or(partSize), remaining);
    }
    std::int64_t sum = 0;
    for (const auto& [number, bytes] : merged) {
        if (number <= 0)
            continue;
        const std::int64_t start = (number - 1) * partSize;
        if (start > audioSize)
            continue;
        const std::int64_t cap = std::min(partSize, audioSize - start);
        sum += std::max<std::int64_t>(std::min(bytes, cap), 0);
    }
    return std::min(static_cast<double>(sum) / static_cast<double>(audioSize), 1.0);
}

bool UploadProgressThrottle::admit(std::uint64_t taskIdentifier, std::int64_t sent, std::int64_t expected) {
    std::lock_guard guard(lock_);
    const auto now = clock_.now();
    const bool last = expected > 0 && sent >= expected;
    if (!last) {
        // A task's first callback always passes.
        const auto found = lastUpdate_.find(taskIdentifier);
        if (found != lastUpdate_.end() && now - found->second < spacing)
            return false;
    }
    // Refused callbacks leave the time alone, so a steady stream of them cannot put off the next
    // update.
    lastUpdate_[taskIdentifier] = now;
    return true;
}

void UploadProgressThrottle::forget(std::uint64_t taskIdentifier) {
    std::lock_guard guard(lock_);
    lastUpdate_.erase(taskIdentifier);
}

} // namespace kivo::jobs
