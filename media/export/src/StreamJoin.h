#pragma once

#include "base/Cancellation.h"
#include "media/export/MediaOperations.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

struct AVFormatContext;
struct AVPacket;
struct AVStream;

namespace media::exporting {

// One stream to copy into a joined file.
struct JoinedStream {
    std::filesystem::path file;
    int streamIndex = 0;           // container index within `file`
    bool fromContainerStart = false; // timestamps moved so that the container's start time becomes 0
};

// One stream of a file read packet by packet, without decoding, for copying into another file. The file's
// other streams are skipped unread where the container allows.
class StreamPackets {
public:
    // Opens the file and holds its stream's first packet. Throws MediaOperationError::unsupportedMedia when
    // the file or stream cannot be used, or base::Cancelled; `cancellation` must outlive the reader.
    StreamPackets(const JoinedStream& wanted, const base::CancellationToken& cancellation);
    StreamPackets(const StreamPackets&) = delete;
    StreamPackets& operator=(const StreamPackets&) = delete;

    const AVStream* stream() const noexcept { return stream_; }
    // False once every packet was taken.
    bool holds() const noexcept { return !ended_; }
    // The held packet's decode time (else its presentation time) in microseconds on the moved time line;
    // the previous packet's when it has neither (0 before any).
    std::int64_t nextUs() const noexcept { return nextUs_; }
    // The end of the stream (else of the file) in microseconds on the moved time line; 0 when unknown.
    std::int64_t durationUs() const noexcept;

    // Writes the held packet into `muxer` as its stream `output` (made with addCopiedStream), interleaved,
    // and reads the next one. Throws as the constructor, or the muxer's output error for `path`.
    void writeInto(AVFormatContext* muxer, const AVStream* output, const std::filesystem::path& path);

private:
    void advance();

    struct InputCloser {
        void operator()(AVFormatContext* context) const noexcept;
    };
    struct PacketFree {
        void operator()(AVPacket* packet) const noexcept;
    };
    std::unique_ptr<AVFormatContext, InputCloser> input_;
    const base::CancellationToken& cancellation_;
    AVStream* stream_ = nullptr;
    std::unique_ptr<AVPacket, PacketFree> packet_;
    std::int64_t shiftUs_ = 0;
    std::int64_t nextUs_ = 0;
    bool ended_ = false;
};

// A new stream of `muxer` that copies `source` packet for packet: its codec parameters, time base, pixel
// shape, frame rate and display matrix, marked as the default of its kind. Throws
// MediaOperationError::outputFailed.
AVStream* addCopiedStream(AVFormatContext* muxer, const AVStream* source);

// Copies one video stream and optionally one audio stream, packet for packet, into a new MP4 at `output`.
// Timestamps stay on each file's own time line, so a stream that starts late keeps its offset; the video's display matrix and pixel shape go along. Progress is the copied time over the
// longer input. Throws MediaOperationError::unsupportedMedia when an input or stream cannot be used,
// an output error, or base::Cancelled.
void joinStreams(const JoinedStream& video, const std::optional<JoinedStream>& audio,
                 const std::filesystem::path& output, const ProgressHandler& progress,
                 const base::CancellationToken& cancellation);

// The container index of the first stream of `type` ("video" or "audio") in a file; none when there is none.
std::optional<int> firstStreamIndex(const std::filesystem::path& file, bool video);

} // namespace media::exporting
