#pragma once

#include <cstdint>
#include <filesystem>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;

namespace media::exporting {

// 48 kHz stereo 16-bit interleaved PCM encoded with FFmpeg's AAC encoder at 192 kbit/s into an MPEG-4
// file. Errors are thrown as FFmpegError::unknown or base::FileError (see throwOutputError).
class AacFileWriter {
public:
    explicit AacFileWriter(const std::filesystem::path& path);
    ~AacFileWriter();
    AacFileWriter(const AacFileWriter&) = delete;
    AacFileWriter& operator=(const AacFileWriter&) = delete;

    // `frames` frames of 4 bytes each.
    void write(const std::uint8_t* pcm, std::int64_t frames);
    // Encodes what is left, writes the trailer and closes the file.
    void close();

private:
    void encode(AVFrame* frame);
    void check(int status) const;
    void release() noexcept;

    std::filesystem::path path_;
    AVFormatContext* output_ = nullptr;
    AVCodecContext* encoder_ = nullptr;
    AVStream* stream_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    int filled_ = 0;
    std::int64_t nextPts_ = 0;
    bool closed_ = false;
};

} // namespace media::exporting
