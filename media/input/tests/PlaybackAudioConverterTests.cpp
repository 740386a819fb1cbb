/*
 * Runs PlaybackAudioConverter on fixture media and checks both the audio it writes and what it
 * leaves on disk. A global test environment first points XDG_RUNTIME_DIR at a scratch folder.
 * Calling get on the result of prepare yields an object that owns the converted file, or throws.
 * Good output is read back through MediaInput or AudioExtractor, while failed and cancelled runs
 * are judged by listing the folder before and after.
 */
#include "media/input/AudioExtractor.h"
#include "media/input/FFmpegError.h"
#include "media/input/MediaInput.h"
#include "media/input/PlaybackAudioConverter.h"

#include "kivo/test/MediaFixtures.h"
#include "kivo/test/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>

namespace media {
namespace {

using kivo::test::fixture;

// The converter keeps its files in the user's runtime folder, else in a per-user folder of the temporary
// directory that outlives the process. These tests give it a runtime folder of their own, removed at the end.
class PrivateRuntimeFolder : public ::testing::Environment {
public:
    // The old value is copied before setenv replaces it, since the pointer from getenv may not
    // survive that call.
    void SetUp() override {
        if (const char* value = std::getenv("XDG_RUNTIME_DIR"))
            saved_ = value;
        ::setenv("XDG_RUNTIME_DIR", folder_.path().c_str(), 1);
    }
    // A variable that was not set is removed again, which is different from leaving it empty.
    void TearDown() override {
        if (saved_)
            ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }

private:
    kivo::test::TempDir folder_{"runtime"};
    std::optional<std::string> saved_;
};
// The variable exists so that the registration runs before main. GoogleTest takes ownership of the
// environment and deletes it, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const runtimeFolder =
    ::testing::AddGlobalTestEnvironment(new PrivateRuntimeFolder);

// A set makes two listings comparable whatever order the directory returns, and the prefix keeps
// unrelated files out.
std::set<std::filesystem::path> playbackFiles() {
    std::set<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(PlaybackAudioConverter::temporaryFolder()))
        if (entry.path().filename().string().starts_with("lumora-playback-"))
            files.insert(entry.path());
    return files;
}

TEST(PlaybackAudioConverterTest, ConvertsTrueHDToStereoAacInAPrivateFile) {
    const auto before = playbackFiles();
    // Declared outside the block because it has to outlive the file object, whose end is what
    // removes the file.
    std::filesystem::path kept;
    {
        auto file = PlaybackAudioConverter::prepare(fixture("truehd_mkv"), 1).get();
        const auto& path = file.path();
        EXPECT_EQ(path.parent_path(), PlaybackAudioConverter::temporaryFolder());
        EXPECT_TRUE(path.filename().string().starts_with("lumora-playback-"));
        EXPECT_EQ(path.extension(), ".m4a");
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        // The mask strips the file type bits and leaves the permissions.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        struct stat folder {};
        ASSERT_EQ(::stat(path.parent_path().c_str(), &folder), 0);
        EXPECT_EQ(folder.st_mode & 0777, 0700u);

        const auto info2 = MediaInput::open(path, [] { return false; })->mediaInfo();
        ASSERT_TRUE(info2.audioInfo);
        EXPECT_EQ(info2.audioInfo->codecName, "aac");
        EXPECT_EQ(info2.audioInfo->sampleRate, 48000);
        EXPECT_EQ(info2.audioInfo->channels, 2);
        EXPECT_FALSE(info2.hasVideo());
        // An AAC frame of 1024 samples lasts about 21 ms at 48 kHz, so the tolerance allows for
        // some padding.
        EXPECT_NEAR(info2.duration, 1.0, 0.05);
        kept = path;
    }
    EXPECT_FALSE(std::filesystem::exists(kept)); // removed when no longer used
    EXPECT_EQ(playbackFiles(), before);
}

TEST(PlaybackAudioConverterTest, ALateTrackStartsWithSilenceAtTheFilesOrigin) {
    auto file = PlaybackAudioConverter::prepare(fixture("audio_late_mkv"), 1).get();
    AudioExtractor extractor(AudioFormat::pcm48kStereo);
    const auto chunk = extractor.extractAudioChunk(file.path(), 0, 1).get();
    std::vector<std::int16_t> pcm(chunk.data().size() / 2);
    std::memcpy(pcm.data(), chunk.data().data(), pcm.size() * 2);
    std::size_t firstLoud = 0;
    // Small values count as silence because lossy coding rarely gives exact zeros.
    while (firstLoud < pcm.size() && std::abs(pcm[firstLoud]) < 64)
        ++firstLoud;
    // Samples are interleaved stereo, so the index is halved to get frames: 46080 becomes 23040,
    // or 0.48 seconds.
    const double seconds = static_cast<double>(firstLoud / 2) / 48000;
    EXPECT_NEAR(seconds, 0.48, 0.04);
}

TEST(PlaybackAudioConverterTest, FailuresLeaveNoFileBehind) {
    const auto before = playbackFiles();
    try {
        PlaybackAudioConverter::prepare(fixture("truehd_mkv"), 0).get();
        FAIL() << "converted a video stream";
    } catch (const FFmpegError& error) {
        EXPECT_EQ(error, FFmpegError::invalidStreamIndex(0));
    }
    EXPECT_THROW(PlaybackAudioConverter::prepare(fixture("silent_track_mkv"), 1).get(), PlaybackAudioConversionError);
    base::CancellationSource source;
    // Cancelled before the call, so the token is already set when prepare receives it.
    source.cancel();
    EXPECT_THROW(PlaybackAudioConverter::prepare(fixture("tone_20s_48k_m4a"), 0, source.token()).get(), base::Error);
    EXPECT_EQ(playbackFiles(), before);
}

TEST(PlaybackAudioConverterTest, CancellingWhileConvertingRemovesThePartialFile) {
    const auto before = playbackFiles();
    base::CancellationSource source;
    auto pending = PlaybackAudioConverter::prepare(fixture("tone_20s_48k_m4a"), 0, source.token());
    // The cancel races with the work, so either exception type below is accepted. ADD_FAILURE,
    // unlike FAIL, does not return, so the folder is still checked.
    source.cancel();
    try {
        pending.get();
        ADD_FAILURE() << "finished despite the cancel";
    } catch (const base::Cancelled&) {
    } catch (const FFmpegError& error) {
        EXPECT_EQ(error, FFmpegError::cancelled());
    }
    EXPECT_EQ(playbackFiles(), before);
}

TEST(PlaybackAudioConverterTest, EveryCallMakesItsOwnFile) {
    auto first = PlaybackAudioConverter::prepare(fixture("truehd_mkv"), 1);
    auto second = PlaybackAudioConverter::prepare(fixture("truehd_mkv"), 1);
    // Both results stay alive together, so neither name can be free for reuse when they are
    // compared.
    const auto a = first.get(), b = second.get();
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(std::filesystem::file_size(a.path()), std::filesystem::file_size(b.path()));
    // The std::string makes this a comparison of text and not of pointers.
    EXPECT_EQ(PlaybackAudioConversionError().what(), std::string("Could not read the audio track."));
}

} // namespace
} // namespace media
