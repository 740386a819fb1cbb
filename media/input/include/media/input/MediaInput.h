#pragma once

#include "media/input/MediaInfo.h"
#include "media/input/MediaURL.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

struct AVFormatContext;
struct AVStream;
struct AVDictionary;

namespace media {

// The cancellation query of an opened input; FFmpeg's interrupt callback asks it during blocking calls.
class InputCancellation {
public:
    using Query = std::function<bool()>;

    explicit InputCancellation(Query isCancelled = {}) : isCancelled_(std::move(isCancelled)) {}

    // Replaced by the thread that drives the input, never while an FFmpeg call on it runs.
    void setIsCancelled(Query isCancelled) { isCancelled_ = std::move(isCancelled); }
    bool isCancelled() const { return isCancelled_ && isCancelled_(); }

private:
    Query isCancelled_;
};

// One opened and probed local media file. Only local files are read: FFmpeg may use the file protocol only,
// and only the demuxers of the containers the framework lists (no playlists, no references to other files).
class MediaInput {
public:
    // Throws FFmpegError: unsupportedFormat for a URL that is not a file URL, fileNotFound, outOfMemory,
    // cancelled, cannotOpenFile, cannotFindStreamInfo.
    static std::shared_ptr<MediaInput> open(const MediaURL& url, InputCancellation::Query isCancelled);

    ~MediaInput();
    MediaInput(const MediaInput&) = delete;
    MediaInput& operator=(const MediaInput&) = delete;

    // The file's description from what opening probed; no I/O, never fails.
    MediaInfo mediaInfo() const;

    AudioStreamInfo audioStreamInfo(const AVStream* stream, int audioOrdinal, double origin) const;
    VideoStreamInfo videoStreamInfo(const AVStream* stream) const;
    static std::map<std::string, std::string> dictionaryEntries(const AVDictionary* dictionary);

    // Seconds of the file's origin: the format's start, else the earliest stream start, else 0.
    static double formatOrigin(const AVFormatContext* context);

    AVFormatContext* context() const noexcept { return context_; }
    const std::shared_ptr<InputCancellation>& cancellation() const noexcept { return cancellation_; }
    const MediaURL& url() const noexcept { return url_; }

private:
    MediaInput(MediaURL url, std::shared_ptr<InputCancellation> cancellation);

    AVFormatContext* context_ = nullptr;
    std::shared_ptr<InputCancellation> cancellation_;
    MediaURL url_;
};

} // namespace media
