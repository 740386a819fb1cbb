/*
 * Tests the two parts of a running export: the throttle that thins out progress reports, and the
 * writer that turns a job into a file. The throttle runs on a fake clock, so its timing is exact
 * and needs no sleeping. Writer tests build a small two-cue job, write into a temporary folder and
 * read the result back, as text for subtitle files and through ffprobe for video.
 */
#include "ExportProbe.h"
#include "ExportTestSupport.h"

#include "app/export/ExportOutput.h"
#include "app/export/ExportProgressThrottle.h"

#include "app/async/FakeClock.h"

#include "base/Error.h"

#include "kivo/test/TempDir.h"

#include "media/subtitles/MediaOperationError.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

namespace kivo::exports {
namespace {

using namespace std::chrono_literals;

// A report passes when both enough time and enough change lie between it and the last forwarded
// one, except that the first finite value and 1.0 pass at once.
TEST(ExportProgressThrottle, ForwardsFirstFinalAndSpacedChanges) {
    async::FakeClock clock;
    std::vector<double> forwarded;
    ExportProgressThrottle throttle(clock, [&](double value) { forwarded.push_back(value); });
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    // Distances are measured from the last forwarded value, not the last reported one. 0.01 passes
    // because it is 0.01 and 200 ms away from 0.0, although it is just 0.006 and 0 ms away from
    // the refused 0.004.
    const struct {
        std::chrono::milliseconds after; // since the previous report
        double value;
        bool forwarded;
    } steps[] = {
        {0ms, nan, false},     // never, not even as the first report
        {0ms, 0.0, true},      // the first finite report
        {0ms, 0.003, false},   // too soon and too small
        {200ms, 0.004, false}, // late enough, moved too little
        {0ms, 0.01, true},     // 0.2 s after the last forwarded one, moved 0.01
        {100ms, 0.51, false},  // moved a lot, only 0.1 s later
        {10ms, 1.0, true},     // the end always goes on
        {0ms, 1.0, true},      // also twice
        {500ms, inf, false},
        {0ms, -inf, false},
    };
    std::vector<double> expected;
    for (const auto& step : steps) {
        clock.advance(step.after);
        throttle.report(step.value);
        if (step.forwarded)
            expected.push_back(step.value);
        // Comparing the whole list after each step catches a value forwarded late as well as one
        // forwarded wrongly.
        EXPECT_EQ(forwarded, expected) << "after reporting " << step.value;
    }
}

// Each thread climbs to 0.999 and then reports 1.0, so four threads must give exactly four finals.
// The counter is atomic because the callback may run on several threads at once.
TEST(ExportProgressThrottle, ManyThreadsAtOnceForwardEachFinalReport) {
    async::FakeClock clock;
    std::atomic<int> finals{0};
    ExportProgressThrottle throttle(clock, [&](double value) {
        if (value >= 1.0)
            ++finals;
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 1000; ++j)
                throttle.report(j / 1000.0);
            throttle.report(1.0);
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(finals.load(), 4);
}

// The second cue has an empty translation, so the writers also meet a cue with one line of text.
ExportOutputJob textJob(library::SubtitleExportKind kind, const std::filesystem::path& output) {
    ExportOutputJob job;
    job.kind = kind;
    job.output = output;
    job.snapshot.cues = {media::SubtitleCue{"a", 1000, 2000, "Hello", "Hallo"},
                         media::SubtitleCue{"b", 3000, 4500, "Only original", ""}};
    return job;
}

// A file that cannot be opened reads as an empty string, so a missing output shows up as a failed
// comparison.
std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(WriteExportOutput, SubtitleFilesCarryBothLines) {
    kivo::test::TempDir temp{"export-output"};
    int progressCalls = 0;
    const ExportProgress progress = [&](double) { ++progressCalls; };

    writeExportOutput(textJob(library::SubtitleExportKind::srt, temp.path() / "out.srt"), progress, {});
    // Cue ids "a" and "b" are replaced by the numbers 1 and 2, and the empty translation leaves no
    // blank line behind "Only original".
    EXPECT_EQ(read(temp.path() / "out.srt"),
              "1\n00:00:01,000 --> 00:00:02,000\nHello\nHallo\n\n2\n00:00:03,000 --> 00:00:04,500\nOnly original\n");
    writeExportOutput(textJob(library::SubtitleExportKind::vtt, temp.path() / "out.vtt"), progress, {});
    const std::string vtt = read(temp.path() / "out.vtt");
    EXPECT_TRUE(vtt.starts_with("WEBVTT")) << vtt;
    EXPECT_NE(vtt.find("00:00:01.000 --> 00:00:02.000\nHello\nHallo\n"), std::string::npos) << vtt;
    // Text outputs report no progress, so a caller cannot wait for a final 1.0 from them.
    EXPECT_EQ(progressCalls, 0);
}

// Both failing jobs share one folder, so a single check at the end shows that neither left a file,
// partial or temporary.
TEST(WriteExportOutput, CancelledOrInvalidWritesNothing) {
    kivo::test::TempDir temp{"export-output"};
    base::CancellationSource source;
    // Cancelled before the call, so the writer has to look at the token even for a short text job.
    source.cancel();
    EXPECT_THROW(writeExportOutput(textJob(library::SubtitleExportKind::srt, temp.path() / "c.srt"), {}, source.token()),
                 base::Cancelled);

    auto invalid = textJob(library::SubtitleExportKind::vtt, temp.path() / "i.vtt");
    invalid.snapshot.cues[0].endMs = 500; // ends before it starts
    EXPECT_THROW(writeExportOutput(invalid, {}, {}), media::MediaOperationError);
    EXPECT_TRUE(temp.names().empty());
}

TEST(WriteExportOutput, SwitchableTrackWithoutMetadataUsesTheFallback) {
    kivo::test::TempDir temp{"export-output"};
    auto job = textJob(library::SubtitleExportKind::soft, temp.path() / "soft.mp4");
    job.snapshot.cues = {media::SubtitleCue{"a", 100, 600, "Hello", "Hallo"}};
    job.sourceVideo = kivo::test::fixture("h264_aac_mp4");
    std::vector<double> fractions;
    // Guards the list in case progress arrives on a thread other than the test's own.
    std::mutex lock;
    writeExportOutput(job, [&](double value) {
        std::lock_guard guard(lock);
        fractions.push_back(value);
    }, {});
    // Kept in a local because the pointer found next points into this array.
    const auto streams = testing::probeStreams(job.output);
    // The check after this must stop the test on null, since the lines below dereference the
    // pointer.
    const auto* subtitle = testing::streamOfType(streams, "subtitle");
    ASSERT_NE(subtitle, nullptr);
    EXPECT_EQ(subtitle->value("codec_name", ""), "mov_text");
    EXPECT_EQ((*subtitle)["tags"].value("language", ""), "und");
    EXPECT_EQ((*subtitle)["tags"].value("handler_name", ""), "Quorvia Subtitles");
    EXPECT_FALSE(fractions.empty());
}

} // namespace
} // namespace kivo::exports
