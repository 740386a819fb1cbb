#pragma once

namespace media {

// A span of media time in seconds, half-open: [start, start + duration).
struct TimeRange {
    double start = 0;
    double duration = 0;

    constexpr TimeRange() = default;
    constexpr TimeRange(double start, double duration) : start(start), duration(duration) {}

    // Duration end - start, or 0 when that is negative or not a number.
    static TimeRange fromStartEnd(double start, double end);

    double end() const { return start + duration; }
    bool contains(double time) const { return start <= time && time < start + duration; }
    bool overlaps(const TimeRange& other) const { return start < other.end() && other.start < end(); }

    friend constexpr bool operator==(const TimeRange&, const TimeRange&) = default;
};

} // namespace media
