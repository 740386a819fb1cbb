#pragma once

#include "base/Cancellation.h"
#include "media/export/MediaOperations.h"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace media::exporting {

// One stream to copy into a joined file.
struct JoinedStream {
    std::filesystem::path file;
    int streamIndex = 0;           // container index within `file`
    bool fromContainerStart = false; // timestamps moved so that the container's start time becomes 0
};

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
