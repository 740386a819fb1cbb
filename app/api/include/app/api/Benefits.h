#pragma once

// The account's translation-time balance and membership expiry, as the cloud service describes them.

#include "app/api/RecordCoding.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

namespace kivo::api {

// Durations are milliseconds of translation time. The period texts are kept as sent and never parsed.
struct Benefits {
    bool isPro = false;
    std::int64_t availableMs = 0;
    std::int64_t reservedMs = 0;
    std::int64_t consumedMs = 0;
    std::optional<std::int64_t> membershipAvailableMs;
    std::optional<std::int64_t> bonusAvailableMs;
    std::optional<std::int64_t> freeAvailableMs;
    std::optional<std::int64_t> monthlyLimitMs;
    std::optional<std::string> admissionState;
    std::optional<bool> canStart;
    std::optional<std::string> blockedReason;
    std::optional<std::string> periodStart;
    std::optional<std::string> periodEnd;
    std::optional<std::string> nextRefreshAt;

    static constexpr auto members() {
        return std::tuple{Member{"isPro", &Benefits::isPro},
                          Member{"availableMs", &Benefits::availableMs},
                          Member{"reservedMs", &Benefits::reservedMs},
                          Member{"consumedMs", &Benefits::consumedMs},
                          Member{"membershipAvailableMs", &Benefits::membershipAvailableMs},
                          Member{"bonusAvailableMs", &Benefits::bonusAvailableMs},
                          Member{"freeAvailableMs", &Benefits::freeAvailableMs},
                          Member{"monthlyLimitMs", &Benefits::monthlyLimitMs},
                          Member{"admissionState", &Benefits::admissionState},
                          Member{"canStart", &Benefits::canStart},
                          Member{"blockedReason", &Benefits::blockedReason},
                          Member{"periodStart", &Benefits::periodStart},
                          Member{"periodEnd", &Benefits::periodEnd},
                          Member{"nextRefreshAt", &Benefits::nextRefreshAt}};
    }
    friend bool operator==(const Benefits&, const Benefits&) = default;
};

// Of the user info answer only level_end_time is read: seconds since 1970-01-01 00:00:00 UTC.
struct MembershipDetails {
    std::optional<std::int64_t> levelEndTime;

    static constexpr auto members() { return std::tuple{Member{"levelEndTime", &MembershipDetails::levelEndTime}}; }
    friend bool operator==(const MembershipDetails&, const MembershipDetails&) = default;

    // None unless levelEndTime is greater than 0.
    std::optional<std::chrono::system_clock::time_point> expirationDate() const;
};

} // namespace kivo::api
