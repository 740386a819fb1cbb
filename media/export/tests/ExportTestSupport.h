#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kivo::test::exporting {

// A media file made once with the ffmpeg command line (arguments before the output file) and cached in the
// build tree under a name derived from the arguments.
std::filesystem::path makeMedia(const std::string& extension, const std::vector<std::string>& arguments);

// 3 s of a 16 kHz tone in Matroska whose header claims the file lasts 1 s: audio that runs past the container's
// duration.
std::filesystem::path audioLongerThanContainer();

// Names in a folder (files the exports left behind show up here).
std::vector<std::string> folderEntries(const std::filesystem::path& folder);

std::string readBytes(const std::filesystem::path& path);

// Thread-safe record of progress reports.
class ProgressLog {
public:
    void operator()(double fraction) {
        std::lock_guard lock(mutex_);
        values_.push_back(fraction);
    }
    std::vector<double> values() const {
        std::lock_guard lock(mutex_);
        return values_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<double> values_;
};

// What libavformat reads back from a file.
struct ReadPacket {
    std::int64_t pts = 0;      // in the stream's time base
    std::int64_t duration = 0; // in the stream's time base
    std::string data;
};
struct ReadStream {
    int index = 0;
    std::string type; // "video", "audio", "subtitle", ...
    std::string codec;
    std::uint32_t tag = 0;
    std::map<std::string, std::string> metadata;
    bool isDefault = false;
    int timeBaseNum = 0, timeBaseDen = 1;
    std::vector<ReadPacket> packets;
    double seconds(std::int64_t value) const { return static_cast<double>(value) * timeBaseNum / timeBaseDen; }
};
struct ReadFile {
    std::string format;
    double duration = 0;
    double startTime = 0;
    std::vector<ReadStream> streams;
    const ReadStream* first(const std::string& type) const;
    int count(const std::string& type) const;
};
ReadFile readMedia(const std::filesystem::path& path);

// Decodes the first audio stream to 16-bit interleaved PCM at its own rate and layout with the ffmpeg
// command line; returns the samples.
std::vector<std::int16_t> decodeAudio(const std::filesystem::path& path, int channels);

} // namespace kivo::test::exporting
