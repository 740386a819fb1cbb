// Which cues show at an instant and which overlap a window, through the call the application makes
// (SubtitleIntervalIndex::active and ::visible, each returning a fresh list of positions), beside the
// reference an expert would write for subtitle cues: the starts sorted once, a binary search, and the
// longest cue duration as the bound of how far back a cue can still overlap, its answer's buffer reserved
// for all candidates at once. Overlapping cues, 10^4 to 10^6
// of them; both answer the same queries, their answers are compared before anything is timed, and the
// timed rounds alternate. Prints both sides' figures and ends with "ratio: R", the median over the rounds at
// 10^5 cues of our time / the reference's.
#include "../support/Rounds.h"
#include "media/subtitles/SubtitleIntervalIndex.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

using kivo::bench::median;
using kivo::bench::samples;

using Clock = std::chrono::steady_clock;
constexpr std::size_t queryCount = 1 << 14;
constexpr std::int64_t windowMs = 10'000; // a timeline view's width
constexpr int rounds = 7;

// Two speakers' lines over each other: starts 0 to 1.5 s apart, each 1 to 4 s long, so a few overlap at
// most instants.
std::vector<media::SubtitleCue> overlappingCues(std::size_t count) {
    std::mt19937_64 random(42);
    std::vector<media::SubtitleCue> cues;
    cues.reserve(count);
    std::int64_t t = 0;
    for (std::size_t i = 0; i < count; ++i) {
        t += static_cast<std::int64_t>(random() % 1500);
        const std::int64_t length = 1000 + static_cast<std::int64_t>(random() % 3000);
        cues.push_back(media::SubtitleCue{"", t, t + length, "", ""});
    }
    return cues;
}

std::vector<std::int64_t> queryTimes(const std::vector<media::SubtitleCue>& cues) {
    std::mt19937_64 random(7);
    std::int64_t last = 0;
    for (const auto& cue : cues)
        last = std::max(last, cue.endMs);
    std::uniform_int_distribution<std::int64_t> time(0, last);
    std::vector<std::int64_t> times(queryCount);
    for (auto& t : times)
        t = time(random);
    return times;
}

// The reference: entries sorted by start (then position), and the longest duration, so the cues that can
// overlap [from, to) are exactly those starting in (from - longest, to).
class SortedStarts {
public:
    explicit SortedStarts(const std::vector<media::SubtitleCue>& cues) {
        entries_.reserve(cues.size());
        for (std::size_t i = 0; i < cues.size(); ++i) {
            if (cues[i].endMs > cues[i].startMs) {
                entries_.push_back({cues[i].startMs, cues[i].endMs, i});
                longest_ = std::max(longest_, cues[i].endMs - cues[i].startMs);
            }
        }
        std::sort(entries_.begin(), entries_.end(),
                  [](const Entry& a, const Entry& b) { return a.start != b.start ? a.start < b.start : a.position < b.position; });
        starts_.reserve(entries_.size());
        for (const auto& entry : entries_)
            starts_.push_back(entry.start);
    }

    std::vector<std::size_t> visible(std::int64_t from, std::int64_t to) const {
        std::vector<std::size_t> positions;
        if (to <= from)
            return positions;
        const auto first = std::upper_bound(starts_.begin(), starts_.end(), from - longest_);
        const auto last = std::lower_bound(first, starts_.end(), to);
        // Every answer is among the candidates: one allocation, never a regrowth.
        positions.reserve(static_cast<std::size_t>(last - first));
        for (auto i = static_cast<std::size_t>(first - starts_.begin()), end = static_cast<std::size_t>(last - starts_.begin());
             i < end; ++i) {
            if (entries_[i].end > from)
                positions.push_back(entries_[i].position);
        }
        return positions;
    }
    std::vector<std::size_t> active(std::int64_t at) const {
        if (at < 0 || at == INT64_MAX)
            return {};
        return visible(at, at + 1);
    }

private:
    struct Entry {
        std::int64_t start;
        std::int64_t end;
        std::size_t position;
    };
    std::vector<Entry> entries_;
    std::vector<std::int64_t> starts_;
    std::int64_t longest_ = 0;
};

// What a round answered: the number of positions and their sum, so a round that answers differently shows.
struct Answers {
    std::size_t hits = 0;
    std::size_t positionSum = 0;
    bool operator==(const Answers&) const = default;
    void add(const std::vector<std::size_t>& positions) {
        hits += positions.size();
        for (const std::size_t p : positions)
            positionSum += p;
    }
};

// One round: every instant asked with active, then every window with visible. Returns seconds.
template <typename Index>
double round(const Index& index, const std::vector<std::int64_t>& times, Answers& answers) {
    const auto start = Clock::now();
    for (const std::int64_t t : times)
        answers.add(index.active(t));
    for (const std::int64_t t : times)
        answers.add(index.visible(t, t + windowMs));
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main() {
    double ratioAt100k = 0;
    std::printf("%9s %12s %12s %14s %14s %12s %10s\n", "cues", "build ours", "build ref", "query ours",
                "query ref", "hits/query", "ratio");
    for (const std::size_t count : {std::size_t{10'000}, std::size_t{100'000}, std::size_t{1'000'000}}) {
        const auto cues = overlappingCues(count);
        const auto times = queryTimes(cues);

        auto start = Clock::now();
        const media::SubtitleIntervalIndex ours(cues);
        const double buildOurs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        start = Clock::now();
        const SortedStarts reference(cues);
        const double buildReference = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

        // The same answers, in the same order, for every query.
        for (const std::int64_t t : times) {
            if (ours.active(t) != reference.active(t) || ours.visible(t, t + windowMs) != reference.visible(t, t + windowMs)) {
                std::printf("outputs equal (positions): NO at %zu cues, t = %lld\n", count, static_cast<long long>(t));
                return 1;
            }
        }

        std::vector<double> oursTimes, referenceTimes, ratios;
        std::size_t hits = 0;
        for (int r = 0; r < rounds; ++r) {
            Answers answersOurs, answersReference;
            double a = 0, b = 0;
            if (r % 2 == 0) {
                a = round(ours, times, answersOurs);
                b = round(reference, times, answersReference);
            } else {
                b = round(reference, times, answersReference);
                a = round(ours, times, answersOurs);
            }
            if (answersOurs != answersReference) {
                std::printf("outputs equal (answers of round %d): NO at %zu cues\n", r + 1, count);
                return 1;
            }
            hits += answersOurs.hits;
            oursTimes.push_back(a);
            referenceTimes.push_back(b);
            ratios.push_back(a / b);
        }
        const double perQuery = 1e9 / (2.0 * queryCount);
        const double ratio = median(ratios);
        std::printf("%9zu %9.3f ms %9.3f ms %11.1f ns %11.1f ns %12.2f %10.3f\n", count, buildOurs, buildReference,
                    median(oursTimes) * perQuery, median(referenceTimes) * perQuery,
                    static_cast<double>(hits) / (2.0 * queryCount * rounds), ratio);
        if (count == 100'000)
            ratioAt100k = ratio;
    }
    std::printf("outputs equal (positions of every active and visible query, at every size, and each timed round's"
                " count and sum of positions): yes\n");
    std::printf("queries: %zu instants with active, then %zu 10 s windows with visible, per round; %d alternating rounds\n",
                queryCount, queryCount, rounds);
    std::printf("ratio: %.3f\n", ratioAt100k);
    return 0;
}
