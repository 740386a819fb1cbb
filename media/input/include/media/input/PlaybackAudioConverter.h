#pragma once

#include "base/Cancellation.h"
#include "base/Error.h"
#include "media/input/MediaURL.h"

#include <cstdint>
#include <filesystem>
#include <future>

namespace media {

class PlaybackAudioConversionError : public base::Error {
public:
    enum class Case { failed };

    PlaybackAudioConversionError() : base::Error("playback_audio_failed", "Could not read the audio track.") {}
    Case kind() const noexcept { return Case::failed; }
    friend bool operator==(const PlaybackAudioConversionError&, const PlaybackAudioConversionError&) { return true; }
};

// The AAC file could not be created or written.
class AudioFileWriterError : public base::Error {
public:
    explicit AudioFileWriterError(std::int32_t ffmpegCode);
    std::int32_t ffmpegCode() const noexcept { return ffmpegCode_; }

private:
    std::int32_t ffmpegCode_;
};

// A converted temporary audio file. It is removed when the last owner lets it go, unless released.
class PlaybackAudioFile {
public:
    explicit PlaybackAudioFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~PlaybackAudioFile();
    PlaybackAudioFile(PlaybackAudioFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    PlaybackAudioFile& operator=(PlaybackAudioFile&& other) noexcept;
    PlaybackAudioFile(const PlaybackAudioFile&) = delete;
    PlaybackAudioFile& operator=(const PlaybackAudioFile&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    // The caller takes the file over and removes it itself.
    std::filesystem::path release() noexcept {
        auto path = std::move(path_);
        path_.clear();
        return path;
    }

private:
    std::filesystem::path path_;
};

// Turns an audio stream the player cannot decode (TrueHD, MLP) into a temporary 48 kHz stereo AAC ".m4a" file
// that starts at the file's origin, so it stays in step with the video. The file is made exclusively (mode 0600)
// in a private per-user folder.
namespace PlaybackAudioConverter {

// Fails with FFmpegError (from the extractor), AudioFileWriterError, PlaybackAudioConversionError when the
// stream yields no samples, or base::Cancelled when the token is cancelled. A failed call leaves no file.
std::future<PlaybackAudioFile> prepare(const MediaURL& source, int streamIndex, base::CancellationToken token = {});

// The private folder the files are made in: $XDG_RUNTIME_DIR/kivo when that is usable, else
// <temporary directory>/kivo-<uid>; created with mode 0700 and refused unless it is ours and private.
std::filesystem::path temporaryFolder();

} // namespace PlaybackAudioConverter

} // namespace media
