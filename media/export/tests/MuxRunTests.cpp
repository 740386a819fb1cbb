/*
 * Exercises the pieces around a native mux call: the control struct that carries a cancel flag and
 * a progress number, the mapping of an inner progress range onto an outer one, and the runner
 * itself. In the runner tests a lambda plays the mux step: it gets a working path and the control,
 * then returns a status, throws or waits. The outcome is judged by the error that comes out, the
 * reported fractions and what is left in the scratch folder. Steps that wait spin until another
 * thread acts, so they need progress and cancellation to be delivered while the step is still
 * running.
 */
#include "ExportTestSupport.h"
#include "NativeMuxRun.h"
#include "Progress.h"
#include "kivo_mux_control.h"

#include "base/SafeFile.h"
#include "kivo/test/MediaFixtures.h"
#include "media/subtitles/MediaOperationError.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
}

#include <atomic>
#include <fstream>
#include <thread>

namespace {

using kivo::test::exporting::folderEntries;
using kivo::test::exporting::ProgressLog;
using kivo::test::exporting::readBytes;
using media::MediaOperationError;
using media::exporting::runNativeMux;
using testing::ElementsAre;
using testing::IsEmpty;

// The second cancel call shows that the field is a flag and not a counter: it stays 1, and
// interrupted() returns the same 1.
TEST(MuxControl, CFunctionsAcceptNullAndKeepCancelSet) {
    EXPECT_EQ(kivo_mux_progress(nullptr), 0.0);
    kivo_mux_control_cancel(nullptr);
    kivo_mux_control_free(nullptr);
    EXPECT_EQ(kivo::native::interrupted(nullptr), 0);

    KivoMuxControl* control = kivo_mux_control_create();
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->cancel, 0);
    EXPECT_EQ(control->progress, 0);
    EXPECT_EQ(kivo::native::interrupted(control), 0);
    kivo_mux_control_cancel(control);
    kivo_mux_control_cancel(control);
    EXPECT_EQ(control->cancel, 1);
    EXPECT_EQ(kivo::native::interrupted(control), 1);
    kivo_mux_control_free(control);
}

// Stored integers are divided by 10000 on reading, so 2500 reads as 0.25. Values outside 0 to
// 10000 come back as they are: 12345 gives 1.2345 and -700 gives -0.07.
TEST(MuxControl, ProgressIsTenThousandthsWithoutClamping) {
    KivoMuxControl* control = kivo_mux_control_create();
    // Only the first entry spells out std::pair. The element type is deduced from it and then
    // applies to the bare braces that follow.
    for (const auto& [stored, read] : {std::pair{0, 0.0}, {2500, 0.25}, {10000, 1.0}, {12345, 1.2345}, {-700, -0.07}}) {
        kivo::native::storeProgress(control, stored);
        EXPECT_DOUBLE_EQ(kivo_mux_progress(control), read) << stored;
    }
    kivo_mux_control_free(control);
}

TEST(PhaseProgress, MapsInnerFractionsOntoTheOuterRange) {
    struct Case {
        double a, b, inner, outer;
    };
    // The first number is the offset of the phase and the second its width, not its end: offset
    // 0.85 with width 0.15 maps 0.0 to 0.85 and 1.0 to 1.0.
    for (const Case& c : {Case{0, 1, 0.4, 0.4}, Case{0, 0.85, 1.0, 0.85}, Case{0.85, 0.15, 0.0, 0.85},
                          Case{0.85, 0.15, 1.0, 1.0}, Case{0, 0.3, 0.5, 0.15}}) {
        ProgressLog log;
        media::exporting::phaseProgress(std::ref(log), c.a, c.b)(c.inner);
        EXPECT_THAT(log.values(), ElementsAre(testing::DoubleEq(c.outer)));
    }
    // The stream copy of a conversion inside the soft mux: 0.85 · 0.3 · x.
    ProgressLog log;
    auto outer = media::exporting::phaseProgress(std::ref(log), 0, 0.85);
    // Wrapped callbacks compose from the inside out: 1.0 becomes 0.3 in the inner phase, and the
    // outer one turns that into 0.85 · 0.3 = 0.255.
    media::exporting::phaseProgress(outer, 0, 0.3)(1.0);
    EXPECT_THAT(log.values(), ElementsAre(testing::DoubleEq(0.255)));
}

class NativeMuxRun : public testing::Test {
protected:
    // Must stay declared before destination, whose initialiser reads it; members are initialised
    // in declaration order.
    std::filesystem::path folder = kivo::test::scratchDirectory("mux-run");
    std::filesystem::path destination = folder / "out.mp4";

    static void write(const std::filesystem::path& path, const std::string& text) {
        // The temporary stream is closed at the end of the statement, so the text is in the file
        // before the step goes on or returns.
        std::ofstream(path, std::ios::binary) << text;
    }
};

// The step refuses to finish until it has seen its own progress reported. A runner that polled
// only after the step returned would hang here rather than fail an expectation.
TEST_F(NativeMuxRun, PollsAtOnceAndEveryQuarterSecondThenEndsOnExactlyOne) {
    ProgressLog log;
    const auto waitFor = [&](auto predicate) {
        while (!predicate(log.values()))
            std::this_thread::yield();
    };
    runNativeMux(destination,
                 [&](const std::filesystem::path& working, KivoMuxControl* control) {
                     // The working file lies in the destination's folder and keeps its extension,
                     // but has a 36-character stem of its own, so "out.mp4" does not appear under
                     // its final name while the step is writing.
                     EXPECT_EQ(working.parent_path(), folder);
                     EXPECT_EQ(working.extension(), ".mp4");
                     EXPECT_EQ(working.stem().string().size(), 36u);
                     write(working, "movie");
                     // Waits for the first report before storing anything, which pins the initial
                     // value at 0.0.
                     waitFor([](const std::vector<double>& v) { return !v.empty(); });
                     kivo::native::storeProgress(control, 5000);
                     waitFor([](const std::vector<double>& v) { return !v.empty() && v.back() == 0.5; });
                     kivo::native::storeProgress(control, 10000);
                     return 0;
                 },
                 std::ref(log), {});
    const auto values = log.values();
    // At least 0.0, 0.5 and 1.0 must be there. Repeats are allowed, because a poll may see the
    // same stored value twice.
    ASSERT_GE(values.size(), 3u);
    EXPECT_EQ(values.front(), 0.0);
    EXPECT_EQ(values.back(), 1.0);
    EXPECT_THAT(folderEntries(folder), ElementsAre("out.mp4"));
    EXPECT_EQ(readBytes(destination), "movie");
}

TEST_F(NativeMuxRun, NegativeResultIsOutputFailedAndRemovesTheWorkingFile) {
    try {
        runNativeMux(destination,
                     [&](const std::filesystem::path& working, KivoMuxControl*) {
                         // The file is written before the failure so that the empty folder at the
                         // end proves a removal.
                         write(working, "partial");
                         return AVERROR(EINVAL);
                     },
                     {}, {});
        FAIL() << "no error";
    } catch (const MediaOperationError& error) {
        EXPECT_EQ(error.errorCase(), MediaOperationError::outputFailed);
    }
    EXPECT_THAT(folderEntries(folder), IsEmpty());
}

// The step succeeds here and only the final move fails. The caller sees base::FileError itself,
// not a MediaOperationError, and the old content survives.
TEST_F(NativeMuxRun, ExistingDestinationIsKeptAndTheMoveErrorPassesThrough) {
    write(destination, "old");
    try {
        runNativeMux(destination,
                     [&](const std::filesystem::path& working, KivoMuxControl*) {
                         write(working, "new");
                         return 0;
                     },
                     {}, {});
        FAIL() << "no error";
    } catch (const base::FileError& error) {
        EXPECT_EQ(error.code(), "file_exists");
    }
    EXPECT_THAT(folderEntries(folder), ElementsAre("out.mp4"));
    EXPECT_EQ(readBytes(destination), "old");
}

// A token cancelled beforehand does not keep the step from being called; it is called with the
// cancel flag already set.
TEST_F(NativeMuxRun, CancelledBeforeStartTripsTheBlockAtOnce) {
    base::CancellationSource source;
    source.cancel();
    // Starts at -1 so that a step that never ran can be told from one that ran with the flag at 0.
    int cancelSeen = -1;
    EXPECT_THROW(runNativeMux(destination,
                              [&](const std::filesystem::path& working, KivoMuxControl* control) {
                                  cancelSeen = control->cancel;
                                  write(working, "partial");
                                  return AVERROR_EXIT;
                              },
                              {}, source.token()),
                 base::Cancelled);
    EXPECT_EQ(cancelSeen, 1);
    EXPECT_THAT(folderEntries(folder), IsEmpty());
}

TEST_F(NativeMuxRun, CancelWhileRunningStopsTheStepAndRemovesTheWorkingFile) {
    base::CancellationSource source;
    std::atomic<bool> started = false;
    std::thread canceller([&] {
        while (!started)
            std::this_thread::yield();
        source.cancel();
    });
    EXPECT_THROW(runNativeMux(destination,
                              [&](const std::filesystem::path& working, KivoMuxControl* control) {
                                  write(working, "partial");
                                  // Set only after the partial file exists, so the cancellation
                                  // arrives while the step is running and has something to clean
                                  // up.
                                  started = true;
                                  while (!kivo::native::interrupted(control))
                                      std::this_thread::yield();
                                  return AVERROR_EXIT;
                              },
                              {}, source.token()),
                 base::Cancelled);
    // EXPECT_THROW swallows the exception, so the join is reached; destroying a joinable
    // std::thread would end the process.
    canceller.join();
    EXPECT_THAT(folderEntries(folder), IsEmpty());
}

// The step returns 0 although the token was cancelled during it. Cancellation wins over success:
// nothing is moved into place and 1.0 is not reported.
TEST_F(NativeMuxRun, CancelAfterASuccessfulStepStillPublishesNothing) {
    base::CancellationSource source;
    ProgressLog log;
    EXPECT_THROW(runNativeMux(destination,
                              [&](const std::filesystem::path& working, KivoMuxControl*) {
                                  write(working, "movie");
                                  source.cancel();
                                  return 0;
                              },
                              std::ref(log), source.token()),
                 base::Cancelled);
    EXPECT_THAT(folderEntries(folder), IsEmpty());
    for (double value : log.values())
        EXPECT_NE(value, 1.0);
}

TEST_F(NativeMuxRun, AnExceptionOfTheStepPassesThroughAndRemovesTheWorkingFile) {
    EXPECT_THROW(runNativeMux(destination,
                              [&](const std::filesystem::path& working, KivoMuxControl*) -> int {
                                  write(working, "partial");
                                  throw std::bad_alloc();
                              },
                              {}, {}),
                 std::bad_alloc);
    EXPECT_THAT(folderEntries(folder), IsEmpty());
}

// An http address is turned down as outputFailed before any working path is made up for the step,
// which the untouched flag shows.
TEST_F(NativeMuxRun, ADestinationThatIsNoLocalFileFailsBeforeTheStep) {
    bool ran = false;
    try {
        runNativeMux(media::MediaURL::parse("https://example.com/out.mp4"),
                     [&](const std::filesystem::path&, KivoMuxControl*) {
                         ran = true;
                         return 0;
                     },
                     {}, {});
        FAIL() << "no error";
    } catch (const MediaOperationError& error) {
        EXPECT_EQ(error.errorCase(), MediaOperationError::outputFailed);
    }
    EXPECT_FALSE(ran);
}

} // namespace
