/*
 * Runs the logger end to end: configure it with a temporary root, record, wait on flush, then read
 * the files back and compare. The flush must come before the reading, because recording only hands
 * a line over and the future tells when it has been written. A fixed clock makes timestamps
 * predictable. Together the tests pin down the threshold, the one-time configuration, folder
 * permissions, the copy sent to the system log, ordering across threads and the classification of
 * errors.
 */
#include "TestSupport.h"

#include "diagnostics/Diagnostics.h"

#include <base/Error.h>
#include <base/SafeFile.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <system_error>
#include <thread>

namespace diagnostics {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// GoogleTest builds a new fixture for each test, so no test sees the folder or the clock of
// another.
class LoggerTest : public ::testing::Test {
protected:
    // Tests that need more, such as a small queue or a system log writer, change the returned copy
    // before building the logger.
    DiagnosticsOptions options() {
        DiagnosticsOptions options;
        options.clock = clock.function();
        options.applicationIdentifier = "kivo";
        return options;
    }

    // Every line of every file of the process folder, oldest file first.
    std::vector<std::string> lines(DiagnosticProcess process = DiagnosticProcess::app) {
        std::vector<std::string> all;
        const auto folder = dir.path() / std::string(rawValue(process));
        // The folder does not exist until a logger has been configured for that process, so its
        // absence means no lines rather than an error.
        if (!std::filesystem::exists(folder))
            return all;
        // File names contain the creation time, so going through them in name order also puts the
        // lines in the order they were written.
        for (const std::string& name : testing::fileNames(folder))
            for (std::string& line : testing::splitLines(testing::readFile(folder / name)))
                all.push_back(std::move(line));
        return all;
    }

    testing::TempDir dir;
    testing::FakeClock clock;
};

TEST_F(LoggerTest, WritesTheExactLineWithTheCallSiteAndTime) {
    Diagnostics logger(options());
    logger.configure(dir.path(), DiagnosticProcess::app, false);
    // The next line must remain the start of the macro call. Anything inserted between the two
    // makes the expected line number wrong.
    const unsigned line = __LINE__ + 1;
    LUMORA_RECORD_TO(logger, DiagnosticLevel::warning, DiagnosticCategory::media, "media.inspected",
                     "LumoraFFmpegKit/AudioExtractor", {"video", false}, {"audio", true}, {"streams", 2});
    logger.flush().get();
    // The fields are expected in key order (audio, streams, video), not in the order of the call.
    const std::string expected = R"({"category":"media","event":"media.inspected",)"
                                 R"("fields":{"audio":"true","streams":"2","video":"false"},"launch_id":")" +
                                 logger.launch().toString() + R"(","level":"warning","line":)" + std::to_string(line) +
                                 R"(,"process":"app","source":"LumoraFFmpegKit\/AudioExtractor","timestamp":1714571107123})";
    EXPECT_THAT(lines(), ElementsAre(expected));
    // The launch identifier is a random UUID, which is version 4.
    EXPECT_EQ(logger.launch().version(), 4);
}

// Five records meet four thresholds. Debug fails under info and passes under debug, error fails
// under off, info fails under warning and error passes. That leaves two lines.
TEST_F(LoggerTest, ThresholdDecidesWhatIsWritten) {
    Diagnostics logger(options());
    logger.configure(dir.path(), DiagnosticProcess::app, false);
    int evaluated = 0;
    // Fields are passed as a callable, so the counter proves that a refused record never builds
    // them.
    auto provider = [&] {
        ++evaluated;
        return DiagnosticFields{};
    };
    EXPECT_EQ(logger.minimumLevel(), DiagnosticLevel::info);
    logger.record(DiagnosticLevel::debug, DiagnosticCategory::app, "debug.default", provider, "Kivo/Test", 1);
    logger.setMinimumLevel(DiagnosticLevel::debug);
    logger.record(DiagnosticLevel::debug, DiagnosticCategory::app, "debug.lowered", provider, "Kivo/Test", 2);
    logger.setMinimumLevel(DiagnosticLevel::off);
    logger.record(DiagnosticLevel::error, DiagnosticCategory::app, "error.silenced", provider, "Kivo/Test", 3);
    EXPECT_FALSE(logger.isEnabled(DiagnosticLevel::error));
    logger.setMinimumLevel(DiagnosticLevel::warning);
    logger.record(DiagnosticLevel::info, DiagnosticCategory::app, "info.below", provider, "Kivo/Test", 4);
    logger.record(DiagnosticLevel::error, DiagnosticCategory::app, "error.above", provider, "Kivo/Test", 5);
    logger.flush().get();

    EXPECT_EQ(evaluated, 2);
    const auto written = lines();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_THAT(written[0], HasSubstr(R"("event":"debug.lowered")"));
    EXPECT_THAT(written[1], HasSubstr(R"("event":"error.above")"));
}

TEST_F(LoggerTest, RecordsBeforeConfigureAreNeverWritten) {
    Diagnostics logger(options());
    LUMORA_RECORD_TO(logger, DiagnosticLevel::error, DiagnosticCategory::app, "early.event", "Kivo/Test");
    // Flushing an unconfigured logger must still complete, or this get would hang. The early event
    // is dropped, not kept for the later configure.
    logger.flush().get();
    logger.configure(dir.path(), DiagnosticProcess::app, false);
    LUMORA_RECORD_TO(logger, DiagnosticLevel::error, DiagnosticCategory::app, "late.event", "Kivo/Test");
    logger.flush().get();
    const auto written = lines();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_THAT(written[0], HasSubstr("late.event"));
}

// A second configure is ignored without an exception. The process stays broadcast, and nothing is
// created under the other root.
TEST_F(LoggerTest, OnlyTheFirstConfigureCounts) {
    Diagnostics logger(options());
    logger.configure(dir.path(), DiagnosticProcess::broadcast, false);
    testing::TempDir other;
    EXPECT_NO_THROW(logger.configure(other.path(), DiagnosticProcess::share, true));
    LUMORA_RECORD_TO(logger, DiagnosticLevel::info, DiagnosticCategory::app, "after.second", "Kivo/Test");
    logger.flush().get();
    EXPECT_EQ(logger.process(), DiagnosticProcess::broadcast);
    const auto written = lines(DiagnosticProcess::broadcast);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_THAT(written[0], HasSubstr(R"("process":"broadcast")"));
    EXPECT_TRUE(std::filesystem::is_empty(other.path()));
}

TEST_F(LoggerTest, ConfigureMakesPrivateFoldersAndReportsFailure) {
    Diagnostics logger(options());
    const auto root = dir.path() / "Kivo" / "Diagnostics";
    logger.configure(root, DiagnosticProcess::app, false);
    // The intermediate Kivo folder is checked too, because configure creates every missing level
    // and each must be closed to other users.
    for (const auto& folder : {dir.path() / "Kivo", root, root / "app"}) {
        struct stat info{};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }

    Diagnostics blocked(options());
    // A regular file cannot hold a process folder, so using it as the root forces configure to
    // fail.
    testing::writeFile(dir.path() / "file", "x");
    EXPECT_THROW(blocked.configure(dir.path() / "file", DiagnosticProcess::app, false), base::FileError);
    // A failed attempt must not use up the single configuration, or the retry below would be
    // ignored.
    EXPECT_FALSE(blocked.isConfigured());
    blocked.configure(dir.path() / "retry", DiagnosticProcess::app, false); // a later call may succeed
    EXPECT_TRUE(blocked.isConfigured());
}

TEST_F(LoggerTest, SystemLogReceivesEveryWrittenLineWithItsLevel) {
    auto options = this->options();
    // The writer callback refers to this vector and the mutex, so both are declared before the
    // loggers and outlive them.
    std::vector<std::pair<DiagnosticLevel, std::string>> received;
    std::mutex receivedLock;
    options.systemLogWriter = [&](DiagnosticLevel level, std::string_view line) {
        std::lock_guard guard(receivedLock);
        received.emplace_back(level, std::string(line));
    };
    Diagnostics logger(options);
    logger.configure(dir.path(), DiagnosticProcess::app, true);
    LUMORA_RECORD_TO(logger, DiagnosticLevel::warning, DiagnosticCategory::auth, "auth.refreshed", "Kivo/Session");
    LUMORA_RECORD_TO(logger, DiagnosticLevel::debug, DiagnosticCategory::auth, "auth.hidden", "Kivo/Session");
    logger.flush().get();
    // The debug record is below the default threshold, so it reaches neither the file nor the
    // system log. After the flush no line is outstanding, which is why the vector is read without
    // the lock.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].first, DiagnosticLevel::warning);
    EXPECT_EQ(received[0].second, lines().at(0));

    // The same writer is installed here, but configure is called with false. The count must stay
    // at 1 although an error is recorded.
    Diagnostics withoutSystemLog(options);
    testing::TempDir other;
    withoutSystemLog.configure(other.path(), DiagnosticProcess::app, false);
    LUMORA_RECORD_TO(withoutSystemLog, DiagnosticLevel::error, DiagnosticCategory::auth, "auth.failed", "Kivo/Session");
    withoutSystemLog.flush().get();
    EXPECT_EQ(received.size(), 1u);
}

// Four threads record 2000 lines each, so 8000 must arrive. With a queue this small, the count
// also shows that a full queue loses nothing.
TEST_F(LoggerTest, FlushWaitsForEveryLineOfEveryThreadInOrder) {
    auto options = this->options();
    options.queueCapacity = 64; // recorders also meet a full queue
    Diagnostics logger(options);
    logger.configure(dir.path(), DiagnosticProcess::app, false);
    constexpr int threads = 4;
    constexpr int perThread = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&logger, t] {
            for (int i = 0; i < perThread; ++i)
                LUMORA_RECORD_TO(logger, DiagnosticLevel::info, DiagnosticCategory::app, "load.step", "Kivo/Test",
                                 {"thread", t}, {"i", i});
        });
    // All recorders have to finish before the flush, since it can only cover lines recorded before
    // it.
    for (auto& worker : workers)
        worker.join();
    logger.flush().get();

    const auto written = lines();
    ASSERT_EQ(written.size(), static_cast<std::size_t>(threads * perThread));
    // Holds the number expected next from each thread. Lines of different threads may interleave
    // freely, but a lost, repeated or swapped line within one thread breaks its count.
    std::vector<int> next(threads, 0);
    for (const std::string& line : written) {
        // The offset 10 is the length of the text searched for. Only one digit is read, so this
        // works for at most ten threads.
        const int t = line[line.find("\"thread\":\"") + 10] - '0';
        const std::size_t at = line.find("\"i\":\"") + 5;
        EXPECT_EQ(std::stoi(line.substr(at)), next[t]++); // each thread's lines in its own order
    }
}

// Supplies its own number, 3, which replaces the default derived from the code's text.
struct MediaError : base::Error, DiagnosticError {
    MediaError() : base::Error("cannot_open_file", "The file cannot be opened.") {}
    StaticText diagnosticCode() const noexcept override { return "cannot_open_file"; }
    std::int64_t diagnosticNumber() const noexcept override { return 3; }
};

// Carries any network code, so one type can stand for both a real failure and the cancellation
// code -999.
struct NetworkError : std::runtime_error, DiagnosticNetworkError {
    explicit NetworkError(std::int64_t code) : std::runtime_error("network"), code(code) {}
    std::int64_t networkErrorCode() const noexcept override { return code; }
    std::int64_t code;
};

// Each kind of exception gets its own family and code. The caller's "family" is overwritten by the
// classification, while the caller's "reason" survives for the system error, because nothing is
// derived there to replace it. An unknown exception gets code 0 and no reason.
TEST_F(LoggerTest, FailureClassifiesTheError) {
    struct Case {
        std::exception_ptr error;
        DiagnosticFields callerFields;
        bool written; // under the default threshold
        std::string fields;
    };
    // The two rows with written set to false are cancellations. They are recorded as debug, which
    // the default threshold of info refuses.
    const Case cases[] = {
        {std::make_exception_ptr(MediaError()), {{"stage", "open"}}, true,
         R"("code":"3","family":"application","reason":"cannot_open_file","stage":"open")"},
        {std::make_exception_ptr(base::FileError("open_failed", ENOENT, "/x")), {{"family", "mine"}}, true,
         R"("code":"2","family":"cocoa")"},
        {std::make_exception_ptr(std::system_error(EACCES, std::generic_category())), {{"reason", "kept"}}, true,
         R"("code":"13","family":"posix","reason":"kept")"},
        {std::make_exception_ptr(NetworkError(-1001)), {}, true, R"("code":"-1001","family":"network")"},
        {std::make_exception_ptr(NetworkError(-999)), {}, false, ""},
        {std::make_exception_ptr(base::Cancelled()), {}, false, ""},
        {std::make_exception_ptr(std::runtime_error("free text")), {}, true, R"("code":"0","family":"application")"},
    };
    Diagnostics logger(options());
    logger.configure(dir.path(), DiagnosticProcess::app, false);
    for (const Case& c : cases) {
        // The cases share one logger and its files, so each is judged by how many lines it adds.
        const std::size_t before = lines().size();
        logger.failure(DiagnosticCategory::storage, "store.failed", c.error, c.callerFields, "Kivo/Store", 9);
        logger.flush().get();
        const auto written = lines();
        ASSERT_EQ(written.size(), before + (c.written ? 1 : 0)) << c.fields;
        if (!c.written)
            continue;
        // The braces on both sides make this a check of the whole field set, so an extra field
        // fails as well as a missing one.
        EXPECT_THAT(written.back(), HasSubstr(R"("fields":{)" + c.fields + "}")) << written.back();
        EXPECT_THAT(written.back(), HasSubstr(R"("level":"error")"));
        // An exception's message may hold private data, so its text must not appear in the log.
        EXPECT_THAT(written.back(), Not(HasSubstr("free text")));
    }

    // Lowering the threshold shows that cancellations are downgraded and not discarded: both now
    // appear, at debug level.
    logger.setMinimumLevel(DiagnosticLevel::debug);
    logger.failure(DiagnosticCategory::network, "request.failed", NetworkError(-999), {}, "Kivo/Api", 1);
    logger.failure(DiagnosticCategory::app, "task.failed", base::Cancelled(), {}, "Kivo/Task", 2);
    logger.flush().get();
    const auto written = lines();
    // The sizes are unsigned, so without this check the index size - 2 would wrap around on a
    // short list.
    ASSERT_GE(written.size(), 2u);
    EXPECT_THAT(written[written.size() - 2], HasSubstr(R"("level":"debug")"));
    EXPECT_THAT(written.back(), HasSubstr(R"("level":"debug")"));
}

// Keys a to n plus code, family and reason make 17, one more than a line keeps. In sorted order
// code follows c and family follows f, so both stay, while reason comes last and is dropped.
// Derived fields therefore get no priority over the caller's.
TEST_F(LoggerTest, FailureFieldsCanBePushedOutByFourteenCallerFields) {
    Diagnostics logger(options());
    logger.configure(dir.path(), DiagnosticProcess::app, false);
    DiagnosticFields fields;
    for (char key = 'a'; key < 'a' + 14; ++key)
        fields.set(std::string(1, key), 1);
    logger.failure(DiagnosticCategory::app, "many.fields", MediaError(), fields, "Kivo/Test", 1);
    logger.flush().get();
    const std::string line = lines().at(0);
    EXPECT_THAT(line, HasSubstr(R"("code":"3")"));
    EXPECT_THAT(line, HasSubstr(R"("family":"application")"));
    EXPECT_THAT(line, Not(HasSubstr("reason"))); // the 17th key in sorted order
}

} // namespace
} // namespace diagnostics

#include "SystemLog.h"

#include <syslog.h>

namespace diagnostics {
namespace {

// Warning shares LOG_ERR with error, so the two levels cannot be told apart by syslog priority
// alone.
TEST(SystemLogTest, SeverityDecidesTheSyslogPriority) {
    EXPECT_EQ(detail::systemLogPriority(DiagnosticLevel::error), LOG_ERR);
    EXPECT_EQ(detail::systemLogPriority(DiagnosticLevel::warning), LOG_ERR);
    EXPECT_EQ(detail::systemLogPriority(DiagnosticLevel::info), LOG_INFO);
    EXPECT_EQ(detail::systemLogPriority(DiagnosticLevel::debug), LOG_DEBUG);
}

} // namespace
} // namespace diagnostics
