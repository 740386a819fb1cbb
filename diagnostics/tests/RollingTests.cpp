/*
 * These tests run a real logger against a temporary folder and a hand-moved clock, then judge it
 * only by the files it leaves behind. Each logger test builds options, calls configure with a root
 * folder, records lines and waits on the flush before it lists or reads the "app" folder below
 * that root. The first test instead checks the static naming functions, whose names the later
 * tests use to seed folders and to predict what appears there. Together they cover rolling by size
 * and age, the deletion quota, resuming after a restart and surviving file errors.
 */
#include "TestSupport.h"

#include "RollingFileSink.h"

#include "diagnostics/Diagnostics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace diagnostics {
namespace {

using namespace std::chrono_literals;
using detail::RollingFileSink;
using ::testing::ElementsAre;
using Clock = std::chrono::system_clock;

// Milliseconds count from the Unix epoch, so at(5) is five milliseconds past midnight UTC on
// 1970-01-01.
Clock::time_point at(std::int64_t ms) { return Clock::time_point(std::chrono::milliseconds(ms)); }

TEST(LogFileNameTest, CarriesTheZeroPaddedUtcCreationTime) {
    // 2024-05-01 13:45:07.123 UTC
    EXPECT_EQ(RollingFileSink::fileName("kivo", at(1714571107123)), "kivo 2024-05-01--13-45-07-123.log");
    EXPECT_EQ(RollingFileSink::fileName("kivo", at(5)), "kivo 1970-01-01--00-00-00-005.log");
    EXPECT_EQ(RollingFileSink::creationTime("kivo", "kivo 2024-05-01--13-45-07-123.log"), at(1714571107123));

    // Each name breaks the pattern in one place: the identifier, the case of the extension, the
    // double dash between date and time, a non-digit in the milliseconds, the space after the
    // identifier, and month 13. Such a file must not be taken for one of the logger's own.
    const char* foreign[] = {"other 2024-05-01--13-45-07-123.log", "kivo 2024-05-01--13-45-07-123.LOG",
                             "kivo 2024-05-01-13-45-07-123.log",    "kivo 2024-05-01--13-45-07-12x.log",
                             "kivo2024-05-01--13-45-07-123.log",    "kivo 2024-13-01--13-45-07-123.log"};
    for (const char* name : foreign)
        EXPECT_EQ(RollingFileSink::creationTime("kivo", name), std::nullopt) << name;
}

class RollingTest : public ::testing::Test {
protected:
    // The clock function shares its counter with the fixture's clock, so advancing that clock also
    // moves time for a logger that already exists.
    DiagnosticsOptions options() {
        DiagnosticsOptions options;
        options.clock = clock.function();
        options.applicationIdentifier = "kivo";
        return options;
    }
    std::filesystem::path folder() const { return dir.path() / "app"; }

    // Waiting on the flush makes the lines visible on disk before the caller looks at sizes or
    // names. The counter restarts at 0 in each call.
    void recordLines(Diagnostics& logger, int count, DiagnosticLevel level = DiagnosticLevel::info) {
        for (int i = 0; i < count; ++i)
            LUMORA_RECORD_TO(logger, level, DiagnosticCategory::app, "roll.line", "Kivo/Test", {"i", i});
        logger.flush().get();
    }

    std::uint64_t size(const std::string& name) const { return std::filesystem::file_size(folder() / name); }

    // A logger local to a test body is destroyed before the fixture, so this folder outlives every
    // logger that writes to it.
    testing::TempDir dir;
    testing::FakeClock clock;
};

TEST_F(RollingTest, RollsOnceAFileReachesTwoMebibytes) {
    Diagnostics logger(options());
    logger.configure(dir.path(), DiagnosticProcess::app, false);
    recordLines(logger, 1);
    const std::uint64_t lineSize = size(testing::fileNames(folder()).at(0));
    // Enough lines to pass the limit once but not twice. If a line took 200 bytes, 2097152 / 200 =
    // 10485, plus 50 gives 10535 lines, and the last few dozen land in the second file.
    const int lines = static_cast<int>(Diagnostics::fileSize / lineSize) + 50;
    recordLines(logger, lines - 1);

    const auto names = testing::fileNames(folder());
    ASSERT_EQ(names.size(), 2u);
    const std::uint64_t first = size(names[0]);
    EXPECT_GE(first, Diagnostics::fileSize);
    // lineSize was measured with i = 0, while later lines carry more digits of i; the 8 spare
    // bytes cover that growth.
    EXPECT_LT(first, Diagnostics::fileSize + lineSize + 8); // at most one line over
    // The two files together must hold every recorded line, so none is lost or written twice at
    // the roll.
    EXPECT_EQ(testing::splitLines(testing::readFile(folder() / names[0])).size() +
                  testing::splitLines(testing::readFile(folder() / names[1])).size(),
              static_cast<std::size_t>(lines));
    EXPECT_EQ(names[0], "kivo 2024-05-01--13-45-07-123.log");
}

TEST_F(RollingTest, RollsWhenAFileIsTwentyFourHoursOld) {
    Diagnostics logger(options());
    logger.configure(dir.path(), DiagnosticProcess::app, false);
    recordLines(logger, 1);
    // The file is now 23:59:59.999 old and still takes the line; one more millisecond makes it
    // exactly 24 hours, which already counts as expired.
    clock.advance(24h - 1ms);
    recordLines(logger, 1);
    EXPECT_EQ(testing::fileNames(folder()).size(), 1u);
    clock.advance(1ms);
    recordLines(logger, 1);
    EXPECT_THAT(testing::fileNames(folder()),
                ElementsAre("kivo 2024-05-01--13-45-07-123.log", "kivo 2024-05-02--13-45-07-123.log"));
}

TEST_F(RollingTest, KeepsTheThreeNewestFiles) {
    // The local variable hides the method of the same name, so the call needs this->.
    auto options = this->options();
    options.rotationSize = 300; // two lines of about 200 bytes fill a file, and three files fit the quota
    Diagnostics logger(options);
    logger.configure(dir.path(), DiagnosticProcess::app, false);
    // The rounds start at seconds 07 to 12 and each fills one file. When a file starts, the two
    // before it add up to about 800 bytes, within the quota of 3 x 300 = 900, but a third would
    // make 1200 and is deleted. That leaves the files of seconds 10, 11 and 12.
    for (int i = 0; i < 6; ++i) {
        recordLines(logger, 2);
        clock.advance(1s);
    }
    EXPECT_THAT(testing::fileNames(folder()),
                ElementsAre("kivo 2024-05-01--13-45-10-123.log", "kivo 2024-05-01--13-45-11-123.log",
                            "kivo 2024-05-01--13-45-12-123.log"));
}

TEST_F(RollingTest, FilesMadeWithinOneMillisecondGetDistinctNames) {
    auto options = this->options();
    options.rotationSize = 300;
    Diagnostics logger(options);
    logger.configure(dir.path(), DiagnosticProcess::app, false);
    // Two lines fill a file, so six lines need three. A name that is already taken moves on by one
    // millisecond, from 123 to 124 to 125, which also keeps the names in order of creation.
    recordLines(logger, 6); // the clock stands still
    EXPECT_THAT(testing::fileNames(folder()),
                ElementsAre("kivo 2024-05-01--13-45-07-123.log", "kivo 2024-05-01--13-45-07-124.log",
                            "kivo 2024-05-01--13-45-07-125.log"));
}

TEST_F(RollingTest, DeletesFilesBeyondTheQuotaNewestFirst) {
    // Roll size 400, so the quota is 3 x 400 = 1200 bytes. The seeded files are full, so a new file starts;
    // sizes are summed newest first (the new file counts 0) and only the quota decides, never the count.
    struct Case {
        std::vector<std::uint64_t> seededSizesOldestFirst;
        std::vector<bool> keptOldestFirst;
    };
    // In the last case the 10-byte file goes too, although it would fit alone: the running sum
    // already stands at 1300 when its turn comes.
    const Case cases[] = {
        {{150, 1000}, {true, true}},  // 0 + 1000 + 150 = 1150 <= 1200
        {{250, 1000}, {false, true}}, // 1250 > 1200: the older one goes, the third slot stays empty
        {{10, 1300}, {false, false}}, // the newest seeded file alone is over the quota
    };
    for (const Case& c : cases) {
        testing::TempDir root;
        std::filesystem::create_directories(root.path() / "app");
        std::vector<std::string> seeded;
        for (std::size_t i = 0; i < c.seededSizesOldestFirst.size(); ++i) {
            // The names lie ten seconds before the clock and one millisecond apart, so index 0 is
            // the oldest and none collides with the new file.
            seeded.push_back(RollingFileSink::fileName("kivo", at(clock.nowMs() - 10'000 + static_cast<std::int64_t>(i))));
            testing::writeFile(root.path() / "app" / seeded.back(), std::string(c.seededSizesOldestFirst[i], 'x'));
        }
        auto options = this->options();
        options.rotationSize = 400;
        Diagnostics logger(options);
        logger.configure(root.path(), DiagnosticProcess::app, false);
        LUMORA_RECORD_TO(logger, DiagnosticLevel::info, DiagnosticCategory::app, "quota.line", "Kivo/Test");
        logger.flush().get();
        for (std::size_t i = 0; i < seeded.size(); ++i)
            EXPECT_EQ(std::filesystem::exists(root.path() / "app" / seeded[i]), c.keptOldestFirst[i]) << seeded[i];
        EXPECT_TRUE(std::filesystem::exists(root.path() / "app" / "kivo 2024-05-01--13-45-07-123.log"));
    }
}

TEST_F(RollingTest, ResumesTheNewestFileAfterARestartOnlyWhileItIsOpenForWriting) {
    struct Case {
        const char* name;
        std::uint64_t newestSize;
        std::chrono::milliseconds newestAge;
        bool newestIsLink;
        bool resumed;
    };
    // The pairs sit on the edges of both limits: one byte below the roll size still resumes while
    // the exact size does not, and an age of exactly 24 hours is too old.
    const Case cases[] = {
        {"small and young", 100, 1h, false, true},
        {"full", Diagnostics::fileSize, 1h, false, false},
        {"just under full", Diagnostics::fileSize - 1, 1h, false, true},
        {"expired", 100, 24h, false, false},
        {"link", 100, 1h, true, false},
    };
    for (const Case& c : cases) {
        testing::TempDir root;
        const auto app = root.path() / "app";
        std::filesystem::create_directories(app);
        // At 48 hours this file is older than the newest one in every case and past the age limit,
        // so it must stay untouched.
        const std::string older = RollingFileSink::fileName("kivo", at(clock.nowMs() - 48 * 3600 * 1000));
        const std::string newest = RollingFileSink::fileName("kivo", at(clock.nowMs() - c.newestAge.count()));
        testing::writeFile(app / older, "{\"old\":1}\n");
        // The content is exactly newestSize bytes and ends with a newline, so an appended line
        // starts on its own. The size must be at least 1, because the subtraction is unsigned.
        const std::string content = std::string(c.newestSize - 1, 'x') + "\n";
        if (c.newestIsLink) {
            testing::writeFile(root.path() / "target", content);
            std::filesystem::create_symlink(root.path() / "target", app / newest);
        } else {
            testing::writeFile(app / newest, content);
        }

        Diagnostics logger(options());
        logger.configure(root.path(), DiagnosticProcess::app, false);
        LUMORA_RECORD_TO(logger, DiagnosticLevel::info, DiagnosticCategory::app, "after.restart", "Kivo/Test");
        logger.flush().get();

        const std::string fresh = "kivo 2024-05-01--13-45-07-123.log";
        EXPECT_EQ(std::filesystem::exists(app / fresh), !c.resumed) << c.name;
        // Reading follows the link, so in that case this is the content of the target, which must
        // not have grown.
        const std::string resumedContent = testing::readFile(app / newest);
        EXPECT_EQ(resumedContent.size() > content.size(), c.resumed) << c.name;
        EXPECT_EQ(resumedContent.compare(0, content.size(), content), 0) << c.name; // never rewritten
        if (c.newestIsLink) {
            EXPECT_EQ(testing::readFile(root.path() / "target"), content);
        }
        EXPECT_EQ(testing::readFile(app / older), "{\"old\":1}\n") << c.name;
    }
}

TEST_F(RollingTest, TheNextRunContinuesTheFileOfTheLastOne) {
    {
        // The inner scope destroys the first logger before the second one opens the same folder,
        // as a restart would.
        Diagnostics first(options());
        first.configure(dir.path(), DiagnosticProcess::app, false);
        recordLines(first, 2);
    }
    clock.advance(5min);
    Diagnostics second(options());
    second.configure(dir.path(), DiagnosticProcess::app, false);
    recordLines(second, 1);
    const auto names = testing::fileNames(folder());
    ASSERT_EQ(names.size(), 1u);
    const auto written = testing::splitLines(testing::readFile(folder() / names[0]));
    ASSERT_EQ(written.size(), 3u);
    // The launch identifier tells the runs apart inside the shared file: the third line carries
    // the second run's, the first line does not.
    EXPECT_THAT(written[2], ::testing::HasSubstr(second.launch().toString()));
    EXPECT_THAT(written[0], ::testing::Not(::testing::HasSubstr(second.launch().toString())));

    struct stat info{};
    ASSERT_EQ(::stat((folder() / names[0]).c_str(), &info), 0);
    // Only the owner may read or write the log file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(RollingTest, FileErrorsNeverReachCallersAndLoggingGoesOn) {
    auto options = this->options();
    options.rotationSize = 1; // every line closes its file, so each line needs a new one
    Diagnostics logger(options);
    logger.configure(dir.path(), DiagnosticProcess::app, false);
    // This line also closes its file, so no open file is left that could still accept the next
    // line after the folder is gone.
    recordLines(logger, 1);
    std::filesystem::remove_all(folder());
    clock.advance(1s);
    // With the folder missing no file can be created in it, yet neither the record nor the flush
    // may throw, or the test fails.
    LUMORA_RECORD_TO(logger, DiagnosticLevel::info, DiagnosticCategory::app, "lost.line", "Kivo/Test");
    logger.flush().get();
    // Once the folder is back, the same logger must write again without another configure call.
    std::filesystem::create_directory(folder());
    clock.advance(1s);
    LUMORA_RECORD_TO(logger, DiagnosticLevel::info, DiagnosticCategory::app, "kept.line", "Kivo/Test");
    logger.flush().get();
    const auto names = testing::fileNames(folder());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_THAT(testing::readFile(folder() / names[0]), ::testing::HasSubstr("kept.line"));
}

} // namespace
} // namespace diagnostics
