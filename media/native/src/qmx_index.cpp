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

    // Search aids, derived from `entries` at creation: the starts alone (eight per cache line instead of
    // two), and every `fenceStride`-th start, small enough to stay in cache on large lists.
    static constexpr size_t fenceStride = 16;
    std::vector<int64_t> starts;
    std::vector<int64_t> fences;
};

namespace {

constexpr size_t maxRanges = 1'000'000;

// Number of leading values below `bound` in a sorted array. Branch-free halving: the loop runs log2(n)
// times whatever the data, and the compiler emits a conditional move.
size_t countBelow(const int64_t* values, size_t length, int64_t bound) {
    if (length == 0)
        return 0;
    const int64_t* base = values;
    while (length > 1) {
        const size_t half = length / 2;
        base = (base[half - 1] < bound) ? base + half : base;
        length -= half;
    }
    return static_cast<size_t>(base - values) + (*base < bound ? 1 : 0);
}

// Number of leading entries whose start is below `to`: first the fence, then one block of starts.
size_t countStartingBefore(const QMXIndex& index, int64_t to) {
    const size_t blocks = countBelow(index.fences.data(), index.fences.size(), to);
    if (blocks == 0)
        return 0;
    const size_t first = (blocks - 1) * QMXIndex::fenceStride;
    const size_t last = std::min(first + QMXIndex::fenceStride, index.starts.size());
    size_t count = first;
    for (size_t i = first; i < last; ++i)
        count += index.starts[i] < to ? 1 : 0;
    return count;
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
            index->starts.reserve(count);
            index->fences.reserve((count + QMXIndex::fenceStride - 1) / QMXIndex::fenceStride);
            for (size_t i = 0; i < count; ++i) {
                QMXIndex::Entry& entry = entries[i];
                running = std::max(running, entry.end);
                entry.maxEnd = running;
                index->starts.push_back(entry.start);
                if (i % QMXIndex::fenceStride == 0)
                    index->fences.push_back(entry.start);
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
    const size_t hi = countStartingBefore(*index, to);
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
