#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace media {

// One audio stream of a probed file.
struct AudioStreamInfo {
    int streamIndex = 0;
    std::string codecName;
    std::string codecLongName;
    int sampleRate = 0;
    int channels = 0;
    std::string channelLayout;
    std::string sampleFormat;
    std::int64_t bitRate = 0;
    double duration = 0;
    std::int64_t sampleCount = 0;
    bool isDecodable = false;
    std::optional<std::string> language;
    std::optional<std::string> title;
    bool isDefault = false;
    std::optional<int> streamID;
    int audioOrdinal = 0;
    // Seconds relative to the file's origin; may be negative.
    double startTime = 0;

    bool isMono() const { return channels == 1; }
    bool isStereo() const { return channels == 2; }
    // By FFmpeg sample format name; 2 for names it does not know.
    int bytesPerSample() const;

    friend bool operator==(const AudioStreamInfo&, const AudioStreamInfo&) = default;
};

// The described video stream of a probed file.
struct VideoStreamInfo {
    int streamIndex = 0;
    std::string codecName;
    std::string codecLongName;
    int width = 0;
    int height = 0;
    double frameRate = 0;
    std::int64_t bitRate = 0;
    double duration = 0;
    std::string pixelFormat;
    std::int64_t frameCount = 0;
    double rotationDegrees = 0;
    double sampleAspectRatio = 1.0;

    // Size on screen after pixel aspect and rotation (any angle, not snapped).
    double displayWidth() const;
    double displayHeight() const;
    // Coded width over coded height; 0 without a height.
    double aspectRatio() const { return height > 0 ? static_cast<double>(width) / height : 0.0; }
    std::string resolution() const { return std::to_string(width) + "x" + std::to_string(height); }
    bool isHD() const { return height >= 720; }
    bool isFullHD() const { return height >= 1080; }
    bool is4K() const { return height >= 2160; }

    friend bool operator==(const VideoStreamInfo&, const VideoStreamInfo&) = default;
};

// What a probed file contains.
struct MediaInfo {
    std::string path;
    std::string formatName;
    std::string formatLongName;
    double duration = 0;
    std::int64_t bitRate = 0;
    int streamCount = 0;
    std::optional<AudioStreamInfo> audioInfo;
    std::vector<AudioStreamInfo> audioStreams;
    std::optional<VideoStreamInfo> videoInfo;
    std::map<std::string, std::string> metadata;

    MediaInfo() = default;
    // Without audioStreams, the list holds audioInfo when present.
    MediaInfo(std::string path, std::string formatName, std::string formatLongName, double duration,
              std::int64_t bitRate, int streamCount, std::optional<AudioStreamInfo> audioInfo,
              std::optional<VideoStreamInfo> videoInfo, std::map<std::string, std::string> metadata,
              std::optional<std::vector<AudioStreamInfo>> audioStreams = std::nullopt);

    bool hasAudio() const { return audioInfo.has_value(); }
    bool hasVideo() const { return videoInfo.has_value(); }
    bool isAudioOnly() const { return hasAudio() && !hasVideo(); }
    // "m:ss" under an hour, "h:mm:ss" from an hour on.
    std::string durationFormatted() const;
};

} // namespace media
