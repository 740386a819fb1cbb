/*
 * Lays out process folders by hand under a temporary root and checks the text that exportLogs
 * joins from them. The cases cover which files are chosen, in what order, how much of each is read
 * and where the total limit cuts. Except in the last test, the loggers are not configured, so the
 * result depends on the prepared files alone. The last test records through a configured logger
 * and exports without an explicit flush.
 */
#include "TestSupport.h"

#include "diagnostics/Diagnostics.h"

#include <base/SafeFile.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace diagnostics {
namespace {

using ::testing::HasSubstr;

class ExportTest : public ::testing::Test {
protected:
    // Creates the folder when needed and returns the same path on later calls, so a test can call
    // it once for each file it writes.
    std::filesystem::path folder(const char* process) {
        const auto path = dir.path() / process;
        std::filesystem::create_directories(path);
        return path;
    }
    // Uses a fresh logger for each export. Calling get waits for the result and rethrows a
    // failure, which the test of an unlistable folder relies on.
    std::string exported(std::int64_t limit = Diagnostics::exportLimit) {
        DiagnosticsOptions options;
        options.exportLimit = limit;
        Diagnostics logger(options);
        return logger.exportLogs(dir.path()).get();
    }

    testing::TempDir dir;
};

// Both an existing root without process folders and a root that does not exist count as empty, not
// as errors.
TEST_F(ExportTest, ARootWithoutProcessFoldersGivesNothing) {
    EXPECT_EQ(exported(), "");
    Diagnostics logger;
    EXPECT_EQ(logger.exportLogs(dir.path() / "missing").get(), "");
}

// Days 5, 4 and 3 are taken from the five app files, newest first. The share file is written
// before the broadcast file but comes after it in the result, so creation order plays no part.
TEST_F(ExportTest, TakesTheThreeHighestNamesOfEachProcessInProcessOrder) {
    const auto app = folder("app");
    for (int day = 1; day <= 5; ++day)
        testing::writeFile(app / ("kivo 2024-05-0" + std::to_string(day) + "--00-00-00-000.log"),
                           "app" + std::to_string(day) + "\n");
    testing::writeFile(folder("share") / "kivo 2024-05-01--00-00-00-000.log", "share1\n");
    testing::writeFile(folder("broadcast") / "kivo 2024-05-01--00-00-00-000.log", "broadcast1\n");
    // These two names sort above every other app file. If the suffix check let them in, they would
    // take places from app4 and app3.
    testing::writeFile(app / "kivo 2024-05-09--00-00-00-000.LOG", "upper\n");
    testing::writeFile(app / "kivo 2024-05-09--00-00-00-000.log.1", "numbered\n");
    EXPECT_EQ(exported(), "app5\napp4\napp3\nbroadcast1\nshare1\n");
}

TEST_F(ExportTest, SkippedEntriesAreNotReplacedByTheFourthFile) {
    const auto app = folder("app");
    testing::writeFile(app / "a.log", "a\n");
    testing::writeFile(app / "b.log", "b\n");
    testing::writeFile(dir.path() / "outside", "secret\n");
    // The link points out of the process folder. If it were followed, the second export below
    // would contain "secret".
    std::filesystem::create_symlink(dir.path() / "outside", app / "c.log");
    testing::writeFile(app / "d.log", "d\n");
    ASSERT_EQ(::mkfifo((app / "e.log").c_str(), 0600), 0); // a FIFO never blocks the export
    std::filesystem::create_directory(app / "f.log");
    testing::writeFile(app / "g.log", "g\n");
    // Highest names: g, f (folder), e (FIFO) -> only g; then a link among the next three is not reached.
    EXPECT_EQ(exported(), "g\n");
    std::filesystem::remove(app / "f.log");
    std::filesystem::remove(app / "e.log");
    EXPECT_EQ(exported(), "g\nd\n"); // c is a link: skipped, and b is not read in its place
}

TEST_F(ExportTest, OnlyWholeLinesAreTaken) {
    struct Case {
        std::string content;
        std::string expected;
    };
    const Case cases[] = {
        {"one\ntwo\npart", "one\ntwo\n"},
        {"no newline at all", ""},
        {"", ""},
        {"\n", "\n"},
    };
    // Every case reuses the same file name, so the new content must replace that of the case
    // before.
    for (const Case& c : cases) {
        testing::writeFile(folder("app") / "kivo.log", c.content);
        EXPECT_EQ(exported(), c.expected) << c.content;
    }
}

// The file is over 3 MiB, and the default export limit does not make the reader take all of it.
// Numbered lines make a wrong cut visible.
TEST_F(ExportTest, ReadsOnlyTheStartOfALargeFileCutBackToItsLastNewline) {
    std::string content;
    int n = 0;
    while (content.size() < 3 * 1024 * 1024)
        content += "{\"line\":" + std::to_string(n++) + ",\"pad\":\"" + std::string(90, 'p') + "\"}\n";
    testing::writeFile(folder("app") / "big.log", content);
    const std::string result = exported();
    // The search starts at the last index of the first 2,113,536 bytes. Adding 1 turns the
    // newline's index into a length that includes it.
    const std::size_t expectedSize = content.rfind('\n', 2'113'536 - 1) + 1;
    EXPECT_EQ(result.size(), expectedSize);
    EXPECT_EQ(result, content.substr(0, expectedSize));
}

// With a limit of 16, the first file takes 10 bytes and leaves 6. Those read "cccc\nd", which is
// cut to 5 bytes, and the single byte left over cannot hold a line of broadcast. With 25, the
// sizes 10 + 10 + 5 fill the limit exactly and share gets nothing.
TEST_F(ExportTest, StopsAtTheLimitAndAddsNothingOfLaterProcesses) {
    testing::writeFile(folder("app") / "2.log", "aaaa\nbbbb\n");   // 10 bytes
    testing::writeFile(folder("app") / "1.log", "cccc\ndddd\n");   // read bound 6: "cccc\n"
    testing::writeFile(folder("broadcast") / "1.log", "eeee\n");
    testing::writeFile(folder("share") / "1.log", "ffff\n");
    EXPECT_EQ(exported(16), "aaaa\nbbbb\ncccc\n");
    EXPECT_EQ(exported(10), "aaaa\nbbbb\n");
    EXPECT_EQ(exported(25), "aaaa\nbbbb\ncccc\ndddd\neeee\n");
}

// A plain file stands where the broadcast folder belongs. Unlike a missing folder, this must
// surface as an exception and not as an empty export.
TEST_F(ExportTest, AFolderThatCannotBeListedFailsTheExport) {
    testing::writeFile(dir.path() / "broadcast", "not a folder");
    EXPECT_THROW(exported(), base::FileError);
}

// There is no flush between recording and exporting, so exportLogs itself has to wait for the
// queued lines. All 100 must arrive, with number 99 last.
TEST_F(ExportTest, LinesRecordedJustBeforeAreIncluded) {
    DiagnosticsOptions options;
    options.applicationIdentifier = "kivo";
    Diagnostics logger(options);
    logger.configure(dir.path(), DiagnosticProcess::app, false);
    for (int i = 0; i < 100; ++i)
        LUMORA_RECORD_TO(logger, DiagnosticLevel::info, DiagnosticCategory::app, "export.soon", "Kivo/Test", {"i", i});
    const std::string result = logger.exportLogs(dir.path()).get();
    const auto lines = testing::splitLines(result);
    ASSERT_EQ(lines.size(), 100u);
    EXPECT_THAT(lines.back(), HasSubstr(R"("i":"99")"));
}

} // namespace
} // namespace diagnostics
