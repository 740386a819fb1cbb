/*
 * Checks lookups of the cues that overlap a time window or show at one moment, both through the
 * C++ wrapper and through the C functions. Answers are positions in the input list, ordered by
 * start and then by position. Fixed cases pin the edges of windows, extreme times, buffer sizes
 * and the limit on entries, and a slow scan serves as the standard for random lists.
 */
#include "media/native/qmx_index.h"
#include "media/subtitles/MediaOperationError.h"
#include "media/subtitles/SubtitleIntervalIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <random>

namespace media {
namespace {

constexpr std::int64_t maxTime = std::numeric_limits<std::int64_t>::max();

using Positions = std::vector<std::size_t>;

// Lets a unique_ptr free the C handle, also when a failed assertion leaves the test early.
struct IndexDeleter {
    void operator()(QMXIndex* index) const { qmx_index_destroy(index); }
};
using IndexHandle = std::unique_ptr<QMXIndex, IndexDeleter>;

std::vector<SubtitleCue> cuesOf(const std::vector<std::pair<std::int64_t, std::int64_t>>& spans) {
    std::vector<SubtitleCue> cues;
    for (const auto& [start, end] : spans)
        cues.push_back(SubtitleCue{std::to_string(cues.size()), start, end, "x", ""});
    return cues;
}

// What the index must answer, found the slow way: every non-empty cue overlapping [from, to), by start then
// position.
Positions linearScan(const std::vector<SubtitleCue>& cues, std::int64_t from, std::int64_t to) {
    Positions out;
    // An empty or reversed window matches nothing, even in the middle of a cue.
    if (to <= from)
        return out;
    for (std::size_t i = 0; i < cues.size(); ++i) {
        // Both comparisons are strict because spans are half-open: a cue ending at 2000 is not in
        // a window starting there. The first condition is needed for reversed cues; 20 to 5 would
        // otherwise pass the other two for the window 0 to 100.
        if (cues[i].startMs < cues[i].endMs && cues[i].startMs < to && cues[i].endMs > from)
            out.push_back(i);
    }
    // Positions were collected in rising order, and a stable sort keeps them so for equal starts.
    std::stable_sort(out.begin(), out.end(), [&](std::size_t a, std::size_t b) { return cues[a].startMs < cues[b].startMs; });
    return out;
}

TEST(SubtitleIntervalIndex, WindowsAreHalfOpen) {
    const SubtitleIntervalIndex index(cuesOf({{1000, 2000}}));
    struct Case {
        std::int64_t from, to;
        bool visible;
    };
    // The first two windows share a single millisecond with the cue, the next two only touch it,
    // and the last two are empty or reversed inside it.
    const Case cases[] = {{1999, 2500, true}, {0, 1001, true}, {2000, 3000, false}, {0, 1000, false},
                          {1500, 1500, false}, {1600, 1500, false}};
    for (const auto& c : cases)
        EXPECT_EQ(index.visible(c.from, c.to), c.visible ? Positions{0} : Positions{}) << c.from << "-" << c.to;
    // A moment t acts like the window from t to t + 1, so the start is included and the end is
    // not.
    EXPECT_EQ(index.active(1000), Positions{0});
    EXPECT_EQ(index.active(1999), Positions{0});
    EXPECT_EQ(index.active(2000), Positions{});
    EXPECT_EQ(index.active(999), Positions{});
}

TEST(SubtitleIntervalIndex, ActiveAtNegativeOrLargestTimeIsEmpty) {
    // A cue reaching to the end of time still never shows at -1 or at the largest value.
    const auto cues = cuesOf({{std::numeric_limits<std::int64_t>::min(), maxTime}, {0, maxTime}});
    const SubtitleIntervalIndex index(cues);
    EXPECT_EQ(index.active(-1), Positions{});
    // Ends are exclusive, so a cue ending at the largest value does not cover it. It is also the
    // one time for which t + 1 would overflow.
    EXPECT_EQ(index.active(maxTime), Positions{});
    EXPECT_EQ(index.active(maxTime - 1), (Positions{0, 1}));
    // Windows may lie before zero, although a negative moment finds nothing. Only cue 0 starts
    // early enough to match.
    EXPECT_EQ(index.visible(-5, -4), Positions{0});
    const QMXRange ranges[] = {{0, maxTime}};
    const IndexHandle handle(qmx_index_create(ranges, 1));
    // With no buffer and a capacity of 0 the call just returns the number of matches.
    EXPECT_EQ(qmx_index_active(handle.get(), -1, nullptr, 0), 0u);
    EXPECT_EQ(qmx_index_active(handle.get(), maxTime, nullptr, 0), 0u);
    EXPECT_EQ(qmx_index_active(handle.get(), maxTime - 1, nullptr, 0), 1u);
}

// All spans are equal, so nothing but the input position can decide the order.
TEST(SubtitleIntervalIndex, FortyOverlappingCuesComeBackInInputOrder) {
    std::vector<std::pair<std::int64_t, std::int64_t>> spans(40, {0, 10'000});
    const SubtitleIntervalIndex index(cuesOf(spans));
    Positions expected(40);
    for (std::size_t i = 0; i < expected.size(); ++i)
        expected[i] = i;
    EXPECT_EQ(index.visible(0, 1), expected);
    EXPECT_EQ(index.active(9'999), expected);
}

// All three cues overlap the window. Positions 1 and 2 both start at 0 and keep their order, and
// position 0 follows because it starts at 5000.
TEST(SubtitleIntervalIndex, OrdersByStartThenInputPosition) {
    const SubtitleIntervalIndex index(cuesOf({{5000, 6000}, {0, 9000}, {0, 100}}));
    EXPECT_EQ(index.visible(50, 5500), (Positions{1, 2, 0}));
}

TEST(SubtitleIntervalIndex, EmptyAndReversedRangesNeverMatch) {
    const SubtitleIntervalIndex index(cuesOf({{10, 10}, {20, 5}, {0, 30}}));
    // Spans that cannot match still take up a position, so the valid cue is reported as 2, not 0.
    EXPECT_EQ(index.visible(0, 100), Positions{2});
    EXPECT_EQ(SubtitleIntervalIndex(std::vector<SubtitleCue>{}).visible(0, 100), Positions{});
}

TEST(QmxIndex, CountsBeyondCapacityAndWritesOnlyWhatFits) {
    const QMXRange ranges[] = {{0, 10}, {0, 10}, {5, 10}, {20, 30}};
    const IndexHandle index(qmx_index_create(ranges, 4));
    ASSERT_TRUE(index);
    // The result is the full number of matches, whatever the capacity, so a caller can ask first
    // and then allocate.
    EXPECT_EQ(qmx_index_visible(index.get(), 0, 10, nullptr, 0), 3u);
    // The 99s mark untouched slots: with a capacity of 2 the third must survive although three
    // ranges match.
    std::uint64_t out[3] = {99, 99, 99};
    EXPECT_EQ(qmx_index_visible(index.get(), 0, 10, out, 2), 3u);
    EXPECT_EQ(out[0], 0u);
    EXPECT_EQ(out[1], 1u);
    EXPECT_EQ(out[2], 99u);
    EXPECT_EQ(qmx_index_visible(index.get(), 7, 7, out, 3), 0u);
    EXPECT_EQ(qmx_index_visible(nullptr, 0, 10, out, 3), 0u);
    EXPECT_EQ(qmx_index_active(nullptr, 1, out, 3), 0u);
    qmx_index_destroy(nullptr);
}

TEST(QmxIndex, CreationRefusesNullRangesAndMoreThanAMillion) {
    // A null pointer is refused only when it is said to hold ranges; with a count of 0 it gives a
    // valid, empty index.
    EXPECT_EQ(qmx_index_create(nullptr, 1), nullptr);
    const IndexHandle empty(qmx_index_create(nullptr, 0));
    EXPECT_NE(empty, nullptr);
    EXPECT_EQ(qmx_index_visible(empty.get(), 0, 10, nullptr, 0), 0u);

    // Range i covers 10i to 10i + 5, so the ranges never overlap. The last of the million runs
    // from 9,999,990 to 9,999,995 and is the only one holding 9,999,992.
    std::vector<QMXRange> ranges(1'000'001);
    for (std::size_t i = 0; i < ranges.size(); ++i)
        ranges[i] = {static_cast<std::int64_t>(i) * 10, static_cast<std::int64_t>(i) * 10 + 5};
    EXPECT_EQ(qmx_index_create(ranges.data(), ranges.size()), nullptr);
    const IndexHandle million(qmx_index_create(ranges.data(), 1'000'000));
    ASSERT_NE(million, nullptr);
    std::uint64_t out[2];
    EXPECT_EQ(qmx_index_active(million.get(), 9'999'992, out, 2), 1u);
    EXPECT_EQ(out[0], 999'999u);
}

TEST(SubtitleIntervalIndex, WrapperThrowsPastAMillionCues) {
    std::vector<SubtitleCue> cues(1'000'001);
    EXPECT_THROW(
        {
            try {
                // The inner catch checks the error case and rethrows, so that EXPECT_THROW still
                // sees the exception.
                SubtitleIntervalIndex index(cues);
            } catch (const MediaOperationError& error) {
                EXPECT_EQ(error.errorCase(), MediaOperationError::invalidSubtitles);
                throw;
            }
        },
        MediaOperationError);
    // Leaves exactly one million cues, the largest accepted number.
    cues.pop_back();
    EXPECT_NO_THROW(SubtitleIntervalIndex index(cues));
}

// The third argument is the limit, and an end may equal it: 10 passes against 10, and 11 does not.
TEST(QmxValidRange, AcceptsExactlyNonEmptySpansWithinTheLimit) {
    EXPECT_TRUE(qmx_valid_range(0, 1, 1));
    EXPECT_FALSE(qmx_valid_range(-1, 5, 10));
    EXPECT_FALSE(qmx_valid_range(5, 5, 10));
    EXPECT_FALSE(qmx_valid_range(0, 11, 10));
    EXPECT_TRUE(qmx_valid_range(3, 10, 10));
}

// Random lists with many overlaps, ties, empty and reversed spans: every query must match the slow scan.
TEST(SubtitleIntervalIndex, AgreesWithALinearScanOnRandomLists) {
    std::mt19937_64 random(20261216); // fixed seed: a failure can be replayed
    for (int round = 0; round < 200; ++round) {
        // Mostly short lists, some long enough to cross many of the index's search blocks.
        const std::size_t count = round % 10 == 0 ? 1000 + random() % 2000 : random() % 120;
        const std::int64_t span = 1 + static_cast<std::int64_t>(random() % 5000);
        // Starts reach back to -50 and lengths to -20, so the lists contain cues before zero as
        // well as empty and reversed ones.
        std::uniform_int_distribution<std::int64_t> time(-50, span);
        std::uniform_int_distribution<std::int64_t> length(-20, span / 3 + 1);
        std::vector<SubtitleCue> cues;
        for (std::size_t i = 0; i < count; ++i) {
            const std::int64_t start = time(random);
            cues.push_back(SubtitleCue{"", start, start + length(random), "x", ""});
        }
        const SubtitleIntervalIndex index(cues);
        for (int query = 0; query < 60; ++query) {
            const std::int64_t from = time(random);
            // Windows draw on the same lengths as the cues, so some of them are empty or reversed
            // too.
            const std::int64_t to = from + length(random);
            ASSERT_EQ(index.visible(from, to), linearScan(cues, from, to))
                << "round " << round << " window " << from << "-" << to;
            const std::int64_t t = time(random);
            // Negative moments are handled apart because the scan would find cues there, while the
            // index must answer with none.
            const Positions expectedActive = t < 0 ? Positions{} : linearScan(cues, t, t + 1);
            ASSERT_EQ(index.active(t), expectedActive) << "round " << round << " at " << t;
        }
    }
}

} // namespace
} // namespace media
