#include "media/native/qmx_index.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

struct QMXIndex {
    struct Entry {
        int64_t start;
        int64_t end;
        uint64_t index;  // position in the caller's input array
        int64_t maxEnd;  // largest end among this entry and all before it, never below 0
    };
    static_assert(sizeof(Entry) == 32);

    std::vector<Entry> entries;
};

namespace {

constexpr size_t maxRanges = 1'000'000;

// Number of leading entries whose start is below `to`.
size_t countStartingBefore(const std::vector<QMXIndex::Entry>& entries, int64_t to) {
    const QMXIndex::Entry* base = entries.data();
    size_t length = entries.size();
    // Branch-free halving: the loop runs log2(n) times whatever the data, and the compiler emits cmov.
    while (length > 1) {
        const size_t half = length / 2;
        base = (base[half - 1].start < to) ? base + half : base;
        length -= half;
    }
    return static_cast<size_t>(base - entries.data()) + (base->start < to ? 1 : 0);
}

// Number of leading entries (of the first `hi`) whose maxEnd is at most `from`. Matches sit just before
// `hi` in ordinary lists, so the search gallops back from there and stays within a few cache lines.
size_t countEndingBy(const std::vector<QMXIndex::Entry>& entries, size_t hi, int64_t from) {
    if (hi == 0 || entries[hi - 1].maxEnd <= from)
        return hi;
    // Invariant: entries[upper].maxEnd > from.
    size_t upper = hi - 1;
    size_t step = 1;
    size_t lower = 0;
    while (step <= upper) {
        const size_t probe = upper - step;
        if (entries[probe].maxEnd <= from) {
            lower = probe + 1;
            break;
        }
        upper = probe;
        step *= 2;
    }
    // The answer lies in [lower, upper]: the first position whose maxEnd exceeds `from`.
    const auto first = std::partition_point(entries.begin() + static_cast<std::ptrdiff_t>(lower),
                                            entries.begin() + static_cast<std::ptrdiff_t>(upper),
                                            [from](const QMXIndex::Entry& e) { return e.maxEnd <= from; });
    return static_cast<size_t>(first - entries.begin());
}

} // namespace

extern "C" {

QMXIndex* qmx_index_create(const QMXRange* ranges, size_t count) {
    if (count > maxRanges || (ranges == nullptr && count != 0))
        return nullptr;
    try {
        auto* index = new QMXIndex;
        try {
            index->entries.reserve(count);
            for (size_t i = 0; i < count; ++i)
                index->entries.push_back({ranges[i].start, ranges[i].end, static_cast<uint64_t>(i), 0});
            auto& entries = index->entries;
            const auto byStart = [](const QMXIndex::Entry& a, const QMXIndex::Entry& b) { return a.start < b.start; };
            // Subtitle lists usually arrive sorted; the tie on position makes the sort stable.
            if (!std::is_sorted(entries.begin(), entries.end(), byStart)) {
                std::sort(entries.begin(), entries.end(), [](const QMXIndex::Entry& a, const QMXIndex::Entry& b) {
                    return a.start != b.start ? a.start < b.start : a.index < b.index;
                });
            }
            int64_t running = 0;
            for (auto& entry : entries) {
                running = std::max(running, entry.end);
                entry.maxEnd = running;
            }
        } catch (...) {
            delete index;
            return nullptr;
        }
        return index;
    } catch (...) {
        return nullptr;
    }
}

void qmx_index_destroy(QMXIndex* index) {
    delete index;
}

size_t qmx_index_visible(const QMXIndex* index, int64_t from, int64_t to, uint64_t* out, size_t capacity) {
    if (index == nullptr || to <= from || index->entries.empty())
        return 0;
    const auto& entries = index->entries;
    const size_t hi = countStartingBefore(entries, to);
    const size_t lo = countEndingBy(entries, hi, from);
    size_t count = 0;
    for (size_t i = lo; i < hi; ++i) {
        const QMXIndex::Entry& entry = entries[i];
        // An empty or reversed range holds no instant, so it matches no window, however wide.
        if (entry.end > from && entry.end > entry.start) {
            if (out != nullptr && count < capacity)
                out[count] = entry.index;
            ++count;
        }
    }
    return count;
}

size_t qmx_index_active(const QMXIndex* index, int64_t t, uint64_t* out, size_t capacity) {
    if (t < 0 || t == std::numeric_limits<int64_t>::max())
        return 0;
    return qmx_index_visible(index, t, t + 1, out, capacity);
}

bool qmx_valid_range(int64_t start, int64_t end, int64_t limit) {
    return start >= 0 && end > start && end <= limit;
}

} // extern "C"
