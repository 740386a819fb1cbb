/*
 * Checks the process-wide FFmpeg set-up and log level, the version strings, the format and codec
 * lists of the build, and the lookup of bundled resources. Expected values often come straight
 * from FFmpeg's own macros and getters. The log level is global to the process, so the test that
 * changes it in place puts it back. Set-up is tested in a child process, because it takes effect
 * once and could not be seen again in a process where it has already run.
 */
#include "media/input/FFmpegContext.h"
#include "media/input/FrameworkResources.h"
#include "media/input/LumoraFFmpegKit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

namespace media {
namespace {

TEST(FFmpegLogLevelTest, OnlyFFmpegsNineLevelsHaveARawValue) {
    // The levels step by 8 from -8 to 56. 20 lies between two levels, -16 and 64 are one step past
    // the ends, and -1 and 57 sit right beside a level; each must give no value rather than the
    // nearest level.
    const std::pair<std::int32_t, std::optional<FFmpegLogLevel>> cases[] = {
        {-8, FFmpegLogLevel::quiet},  {0, FFmpegLogLevel::panic},    {8, FFmpegLogLevel::fatal},
        {16, FFmpegLogLevel::error},  {24, FFmpegLogLevel::warning}, {32, FFmpegLogLevel::info},
        {40, FFmpegLogLevel::verbose}, {48, FFmpegLogLevel::debug},   {56, FFmpegLogLevel::trace},
        {20, std::nullopt},           {-16, std::nullopt},           {64, std::nullopt},
        {-1, std::nullopt},           {57, std::nullopt},
    };
    for (const auto& [raw, level] : cases)
        EXPECT_EQ(ffmpegLogLevelFromRawValue(raw), level) << raw;
}

TEST(FFmpegContextTest, SetLogLevelReachesFFmpegAtOnce) {
    auto& context = FFmpegContext::shared();
    // The old level is kept because FFmpeg holds one level for the whole process. EXPECT lets the
    // test go on after a mismatch, so the restore below still runs.
    const auto before = context.logLevel();
    context.setLogLevel(FFmpegLogLevel::warning);
    EXPECT_EQ(av_log_get_level(), AV_LOG_WARNING);
    EXPECT_EQ(context.logLevel(), FFmpegLogLevel::warning);
    context.setLogLevel(before);
    // The cast works only because the enumerators carry FFmpeg's own numbers.
    EXPECT_EQ(av_log_get_level(), static_cast<int>(before));
}

// Runs in a fresh process (threadsafe death-test style re-executes the binary), where FFmpeg is not yet set up.
TEST(FFmpegContextDeathTest, InitializeAppliesTheStoredLevelOnceAndIsIdempotent) {
    // EXPECT_EXIT reads this flag when it starts the child, so it has to be set first.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A failed EXPECT in the child would not fail this test, so the child answers by exit code. 2
    // means FFmpeg was set up before the test began, 3 that initialize did not replace AV_LOG_INFO
    // with the stored quiet level, and 4 that a second call applied the level again.
    EXPECT_EXIT(
        {
            auto& context = FFmpegContext::shared();
            if (context.isInitialized())
                std::exit(2);
            context.setLogLevel(FFmpegLogLevel::quiet);
            av_log_set_level(AV_LOG_INFO); // something else changed FFmpeg's level meanwhile
            LumoraFFmpegKit::initialize();
            if (!context.isInitialized() || av_log_get_level() != AV_LOG_QUIET)
                std::exit(3);
            av_log_set_level(AV_LOG_INFO);
            context.initialize(); // the second call does nothing
            std::exit(av_log_get_level() == AV_LOG_INFO ? 0 : 4);
        },
        testing::ExitedWithCode(0), "");
}

TEST(FFmpegContextTest, VersionsAreThoseOfTheLinkedLibraries) {
    // Joins the numbers with dots, so 1, 2 and 3 give "1.2.3". The macros passed in come from the
    // headers this test is compiled with.
    auto expected = [](int major, int minor, int micro) {
        return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(micro);
    };
    EXPECT_EQ(FFmpegContext::avutilVersion(),
              expected(LIBAVUTIL_VERSION_MAJOR, LIBAVUTIL_VERSION_MINOR, LIBAVUTIL_VERSION_MICRO));
    EXPECT_EQ(FFmpegContext::avformatVersion(),
              expected(LIBAVFORMAT_VERSION_MAJOR, LIBAVFORMAT_VERSION_MINOR, LIBAVFORMAT_VERSION_MICRO));
    EXPECT_EQ(FFmpegContext::avcodecVersion(),
              expected(LIBAVCODEC_VERSION_MAJOR, LIBAVCODEC_VERSION_MINOR, LIBAVCODEC_VERSION_MICRO));
    EXPECT_EQ(FFmpegContext::swresampleVersion(),
              expected(LIBSWRESAMPLE_VERSION_MAJOR, LIBSWRESAMPLE_VERSION_MINOR, LIBSWRESAMPLE_VERSION_MICRO));
    EXPECT_EQ(LumoraFFmpegKit::ffmpegVersion(), av_version_info());
    // STREQ compares the characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(LumoraFFmpegKit::version, "1.0.0");
}

TEST(FFmpegContextTest, FileSupportGoesByTheLastExtensionOfTheName) {
    // Only the text after the last dot of the last path component counts, in any letter case.
    // "archive.tar.ts" is judged as ts, while "/dir.mp4/file" has no extension because its dot
    // belongs to the folder. The whole extension must match: "mk" does not pass as the start of
    // mkv.
    const std::pair<const char*, bool> cases[] = {
        {"Movie.MKV", true},        {"archive.tar.ts", true}, {"/a/b/clip.mp4", true}, {"x.TrueHD", true},
        {"movie.mk", false},        {"nodot", false},         {"movie.", false},       {"/dir.mp4/file", false},
        {"/videos/clip.m3u8", false}, {"", false},
    };
    for (const auto& [name, supported] : cases)
        EXPECT_EQ(FFmpegContext::isFileSupported(name), supported) << name;
}

TEST(LumoraFFmpegKitTest, ContainerListIsFixed) {
    const auto& containers = LumoraFFmpegKit::supportedContainers();
    // Asserted first, since front, back and index 5 must not be read from a shorter list. The
    // positions below pin the order as well as the contents.
    ASSERT_EQ(containers.size(), 44u);
    EXPECT_EQ(containers.front(), "mp4");
    EXPECT_EQ(containers[5], "mkv");
    EXPECT_EQ(containers.back(), "tta");
}

TEST(LumoraFFmpegKitTest, AudioCodecsAreTheBuildsAudioDecodersSorted) {
    const auto codecs = LumoraFFmpegKit::supportedAudioCodecs();
    // binary_search below gives meaningful answers only on a sorted range.
    EXPECT_TRUE(std::is_sorted(codecs.begin(), codecs.end()));
    // These are decoder names rather than codec names, hence "mp3float".
    for (const char* name : {"aac", "mp3float", "opus", "truehd", "flac"})
        EXPECT_TRUE(std::binary_search(codecs.begin(), codecs.end(), name)) << name;
    for (const char* name : {"h264", "mov_text", "libmp3lame"}) // video, subtitle, audio encoder only
        EXPECT_FALSE(std::binary_search(codecs.begin(), codecs.end(), name)) << name;
}

TEST(LumoraFFmpegKitTest, DemuxerNamesAreSplitDeduplicatedAndSorted) {
    const auto demuxers = LumoraFFmpegKit::supportedDemuxers();
    EXPECT_TRUE(std::is_sorted(demuxers.begin(), demuxers.end()));
    // Looking at neighbours is enough to find every duplicate, because equal names lie side by
    // side once sorted.
    EXPECT_EQ(std::adjacent_find(demuxers.begin(), demuxers.end()), demuxers.end());
    // FFmpeg gives one demuxer several names in a single string, such as "matroska,webm". A comma
    // left in a name means the string was not split.
    for (const auto& name : demuxers) {
        EXPECT_FALSE(name.empty());
        EXPECT_EQ(name.find(','), std::string::npos) << name;
    }
    for (const char* name : {"mov", "mp4", "m4a", "3gp", "3g2", "mj2", "matroska", "webm", "mpegts"})
        EXPECT_TRUE(std::binary_search(demuxers.begin(), demuxers.end(), name)) << name;
}

TEST(FrameworkResourcesTest, TheBuildTreeBundleHoldsTheSubtitleFont) {
    const auto& bundle = FrameworkResources::bundlePath();
    ASSERT_TRUE(bundle.has_value());
    EXPECT_EQ(bundle->filename(), "LumoraFFmpegKit_LumoraFFmpegKit.bundle");
    const auto font = FrameworkResources::resource("Fonts/NotoSansCJKsc-Regular.otf");
    // If the file cannot be opened, the read leaves the four zero bytes as they are and neither
    // tag matches, so no separate check of the stream is needed.
    std::ifstream file(font, std::ios::binary);
    char magic[4] = {};
    file.read(magic, 4);
    // An OpenType font or collection, not a dangling link.
    EXPECT_TRUE(std::string(magic, 4) == "ttcf" || std::string(magic, 4) == "OTTO") << font;
}

TEST(FrameworkResourcesTest, AMissingResourceIsAnErrorNotAnAbort) {
    try {
        FrameworkResources::resource("Fonts/Missing.otf");
        // FAIL records the failure and returns from the test, so a call that throws nothing cannot
        // pass unnoticed.
        FAIL() << "expected missingResource";
    } catch (const FrameworkResourceError& error) {
        EXPECT_EQ(error.kind(), FrameworkResourceError::Case::missingResource);
        EXPECT_EQ(error.code(), "missing_resource");
        EXPECT_EQ(error.resource(), "Fonts/Missing.otf");
    }
}

TEST(FrameworkResourcesTest, TheOverrideFolderIsTriedFirst) {
    ::setenv(FrameworkResources::overrideVariable, "/opt/kivo-test-resources", 1);
    // The list is taken while the variable is set, and the variable is removed before the first
    // assertion can leave the test, so later tests do not see the override.
    const auto folders = FrameworkResources::candidateFolders();
    ::unsetenv(FrameworkResources::overrideVariable);
    ASSERT_GE(folders.size(), 3u);
    EXPECT_EQ(folders.front(), "/opt/kivo-test-resources");
    EXPECT_EQ(folders[1].filename(), "kivo"); // <prefix>/share/kivo beside the library's lib folder
    EXPECT_EQ(folders[1].parent_path().filename(), "share");
}

} // namespace
} // namespace media
