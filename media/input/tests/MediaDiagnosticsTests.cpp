/*
 * Inspects media files with the shared logger switched on, then reads the log files back to check
 * which events were written and with what contents. Each test does its work in a child process: it
 * points the logger at a scratch folder, runs the inspection, waits for the flush and searches the
 * lines. That order matters, because the set-up event is written once and would be missed if the
 * logger were configured later. A failed check ends the child with a nonzero exit code, which the
 * parent reports.
 */
#include "media/input/AudioExtractor.h"
#include "media/input/FFmpegContext.h"

#include "diagnostics/Diagnostics.h"
#include "kivo/test/MediaFixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

namespace media {
namespace {

using diagnostics::Diagnostics;

// Reads every regular file below the folder, whatever its name or depth, so the tests need not
// know how the logger lays out its files. Lines keep their order within a file; the order of the
// files themselves is unspecified.
std::vector<std::string> loggedLines(const std::filesystem::path& root) {
    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
    }
    return lines;
}

// Searches for the literal JSON text, so it depends on there being no space after the colon. The
// closing quote keeps a name from matching a longer one that starts the same way.
std::vector<std::string> withEvent(const std::vector<std::string>& lines, const std::string& event) {
    std::vector<std::string> found;
    for (const auto& line : lines)
        if (line.find("\"event\":\"" + event + "\"") != std::string::npos)
            found.push_back(line);
    return found;
}

// Prints the reason, then ends the child at once with code 1. _Exit runs no destructors or exit
// handlers and need not flush streams, hence the explicit flush.
[[noreturn]] void failWith(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

// A plain substring check, so the other fields may stand in any order. The whole line is printed
// on failure, since the parent cannot inspect it.
void expectIn(const std::string& line, const std::string& part) {
    if (line.find(part) == std::string::npos)
        failWith("missing " + part + " in " + line);
}

// Each test runs in a fresh process: FFmpeg's set-up and the shared logger's configuration happen once per process.
class MediaDiagnosticsDeathTest : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// FFmpeg is asked to set up twice and then used by an extractor, yet its event must appear once.
// Each get() waits for one inspection before the next begins, so the movie's event comes before
// the audio file's. The versions are logged as FFmpeg's packed integers, (major << 16) + (minor <<
// 8) + micro, so 1.2.3 would read "66051". Slashes in the source appear escaped, as the expected
// text shows.
TEST_F(MediaDiagnosticsDeathTest, InitialisationAndInspectionAreRecordedAtDebugLevel) {
    EXPECT_EXIT(
        {
            const auto root = kivo::test::scratchDirectory("diagnostics");
            auto& logger = Diagnostics::shared();
            logger.configure(root, diagnostics::DiagnosticProcess::app, false);
            logger.setMinimumLevel(diagnostics::DiagnosticLevel::debug);
            FFmpegContext::shared().initialize();
            FFmpegContext::shared().initialize();
            AudioExtractor extractor(AudioFormat::pcm16kMono); // finds FFmpeg set up already
            extractor.getMediaInfo(kivo::test::fixture("h264_aac_mp4")).get();
            extractor.getMediaInfo(kivo::test::fixture("audio_only_m4a")).get();
            logger.flush().get();

            const auto lines = loggedLines(root);
            const auto initialized = withEvent(lines, "ffmpeg.initialized");
            if (initialized.size() != 1)
                failWith("ffmpeg.initialized written " + std::to_string(initialized.size()) + " times");
            const std::string& line = initialized[0];
            expectIn(line, R"("level":"debug")");
            expectIn(line, R"("category":"media")");
            expectIn(line, R"("source":"LumoraFFmpegKit\/FFmpegContext")");
            expectIn(line, R"("avutil":")" + std::to_string(avutil_version()) + "\"");
            expectIn(line, R"("avformat":")" + std::to_string(avformat_version()) + "\"");
            expectIn(line, R"("avcodec":")" + std::to_string(avcodec_version()) + "\"");

            const auto inspected = withEvent(lines, "media.inspected");
            if (inspected.size() != 2)
                failWith("media.inspected written " + std::to_string(inspected.size()) + " times");
            expectIn(inspected[0], R"("fields":{"audio":"true","video":"true"})");
            expectIn(inspected[1], R"("fields":{"audio":"true","video":"false"})");
            expectIn(inspected[0], R"("source":"LumoraFFmpegKit\/AudioExtractor")");
            expectIn(inspected[0], R"("level":"debug")");
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// No minimum level is set here, so the logger's default decides. Missing lines alone would also
// fit a run in which nothing happened, so the child ends with code 2 unless FFmpeg really was set
// up.
TEST_F(MediaDiagnosticsDeathTest, TheDefaultThresholdWritesNeitherEvent) {
    EXPECT_EXIT(
        {
            const auto root = kivo::test::scratchDirectory("diagnostics");
            auto& logger = Diagnostics::shared();
            logger.configure(root, diagnostics::DiagnosticProcess::app, false);
            AudioExtractor extractor(AudioFormat::pcm16kMono);
            extractor.getMediaInfo(kivo::test::fixture("h264_aac_mp4")).get();
            logger.flush().get();
            const auto lines = loggedLines(root);
            if (!withEvent(lines, "ffmpeg.initialized").empty() || !withEvent(lines, "media.inspected").empty())
                failWith("a debug event was written under the info threshold");
            std::exit(FFmpegContext::shared().isInitialized() ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace media
