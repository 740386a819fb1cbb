// Times building the cue interval index and asking it which cues show at an instant, beside a linear scan
// over the same cue list answering the same questions.
#include "media/native/qmx_index.h"
#include "media/subtitles/SubtitleIntervalIndex.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

namespace {

// Counts heap allocations so the figures show that a query allocates nothing.
std::atomic<long> allocations{0};

} // namespace

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr std::size_t queryCount = 1 << 14;
constexpr std::size_t capacity = 32;

// An ordinary subtitle list: one cue after another, 1 to 4 s long, with short gaps.
std::vector<QMXRange> subtitleRanges(std::size_t count) {
    std::mt19937_64 random(42);
    std::vector<QMXRange> ranges;
    ranges.reserve(count);
    std::int64_t t = 0;
    for (std::size_t i = 0; i < count; ++i) {
        t += static_cast<std::int64_t>(random() % 400);
        const std::int64_t length = 1000 + static_cast<std::int64_t>(random() % 3000);
        ranges.push_back({t, t + length});
        t += length;
    }
    return ranges;
}

std::vector<std::int64_t> queryTimes(const std::vector<QMXRange>& ranges) {
    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::int64_t> time(0, ranges.back().end);
    std::vector<std::int64_t> times(queryCount);
    for (auto& t : times)
        t = time(random);
    return times;
}

// The reference: what a caller without the index does for every instant.
std::size_t linearActive(const std::vector<QMXRange>& ranges, std::int64_t t, std::uint64_t* out, std::size_t cap) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (ranges[i].start <= t && t < ranges[i].end) {
            if (count < cap)
                out[count] = i;
            ++count;
        }
    }
    return count;
}

void BM_BuildIndex(benchmark::State& state) {
    const auto ranges = subtitleRanges(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        QMXIndex* index = qmx_index_create(ranges.data(), ranges.size());
        benchmark::DoNotOptimize(index);
        qmx_index_destroy(index);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The linear scan needs no structure; its "build" is keeping a copy of the ranges.
void BM_BuildLinear(benchmark::State& state) {
    const auto ranges = subtitleRanges(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::vector<QMXRange> copy(ranges);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_QueryIndex(benchmark::State& state) {
    const auto ranges = subtitleRanges(static_cast<std::size_t>(state.range(0)));
    const auto times = queryTimes(ranges);
    QMXIndex* index = qmx_index_create(ranges.data(), ranges.size());
    std::uint64_t out[capacity];
    std::size_t next = 0;
    std::size_t found = 0;
    const long allocationsBefore = allocations.load();
    for (auto _ : state) {
        found += qmx_index_active(index, times[next], out, capacity);
        next = (next + 1) & (queryCount - 1);
        benchmark::DoNotOptimize(out);
    }
    state.counters["allocs_per_query"] =
        static_cast<double>(allocations.load() - allocationsBefore) / static_cast<double>(state.iterations());
    state.counters["hits_per_query"] = static_cast<double>(found) / static_cast<double>(state.iterations());
    qmx_index_destroy(index);
}

// The wrapper returns a fresh list per query, so it pays one allocation.
void BM_QueryWrapper(benchmark::State& state) {
    const auto ranges = subtitleRanges(static_cast<std::size_t>(state.range(0)));
    const auto times = queryTimes(ranges);
    std::vector<media::SubtitleCue> cues;
    cues.reserve(ranges.size());
    for (const auto& r : ranges)
        cues.push_back(media::SubtitleCue{"", r.start, r.end, "", ""});
    const media::SubtitleIntervalIndex index(cues);
    std::size_t next = 0;
    for (auto _ : state) {
        auto positions = index.active(times[next]);
        benchmark::DoNotOptimize(positions.data());
        next = (next + 1) & (queryCount - 1);
    }
}

void BM_QueryLinear(benchmark::State& state) {
    const auto ranges = subtitleRanges(static_cast<std::size_t>(state.range(0)));
    const auto times = queryTimes(ranges);
    std::uint64_t out[capacity];
    std::size_t next = 0;
    std::size_t found = 0;
    for (auto _ : state) {
        found += linearActive(ranges, times[next], out, capacity);
        next = (next + 1) & (queryCount - 1);
        benchmark::DoNotOptimize(out);
    }
    state.counters["hits_per_query"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

} // namespace

BENCHMARK(BM_BuildIndex)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildLinear)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryIndex)->Arg(10'000)->Arg(100'000)->Arg(1'000'000);
BENCHMARK(BM_QueryWrapper)->Arg(10'000)->Arg(100'000)->Arg(1'000'000);
BENCHMARK(BM_QueryLinear)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
