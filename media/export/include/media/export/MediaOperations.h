#pragma once

#include "base/Cancellation.h"
#include "media/export/SubtitleMuxMetadata.h"
#include "media/input/MediaURL.h"
#include "media/subtitles/SubtitleCue.h"

#include <functional>
#include <optional>
#include <vector>

namespace media {

// Receives a fraction from 0 to 1. May be called from any thread, and from two at once near the end.
using ProgressHandler = std::function<void(double)>;

// The long-running exports. Each call blocks its thread until the export ends (run it off the GUI thread),
// reports progress, and either leaves the complete file at the destination or throws. It writes into a
// working file beside the destination and moves it into place at the end; an existing destination is never
// replaced (base::FileError "file_exists"). Cancelling `cancellation` stops the export with base::Cancelled
// and leaves no working file behind.
class MediaOperations {
public:
    MediaOperations() = delete;

    // 16 kHz mono Ogg Opus of a source's audio, padded with silence or cut to the container's duration.
    // `audioStreamIndex` is a container stream index; none takes the main audio stream.
    static void oggOpus(const MediaURL& from, const MediaURL& to, std::optional<int> audioStreamIndex,
                        const ProgressHandler& progress, base::CancellationToken cancellation = {});

    // Copies the video and audio of `source` into an MP4 with a mov_text track built from `cues`.
    // `audioStreamIndex`: none or a negative value other than -2 copies every audio stream, -2 none, else
    // the audio stream with that container index. Throws MediaOperationError: invalidSubtitles for bad
    // metadata or cues, outputFailed when the mux fails.
    static void muxSubtitles(const MediaURL& source, const MediaURL& destination,
                             const std::vector<SubtitleCue>& cues, std::optional<int> audioStreamIndex,
                             const SubtitleMuxMetadata& metadata, const ProgressHandler& progress,
                             base::CancellationToken cancellation = {});

    // 48 kHz stereo 192 kbit/s AAC in an MPEG-4 audio file, padded with silence or cut to the container's
    // duration.
    static void aacAudio(const MediaURL& source, const MediaURL& destination, std::optional<int> audioStreamIndex,
                         const ProgressHandler& progress, base::CancellationToken cancellation = {});
};

} // namespace media
