#pragma once

#include "base/Cancellation.h"
#include "media/export/SubtitleMuxMetadata.h"
#include "media/input/MediaURL.h"
#include "media/subtitles/SubtitleCue.h"
#include "media/subtitles/SubtitleStyle.h"

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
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

    // An MP4 with the subtitles drawn into the picture in `style` (per-cue `overrides` by cue id) and at most
    // one audio track of the source (by container index; none: the default audio). Throws
    // MediaOperationError: invalidSubtitles for bad cues, unsupportedMedia for a source without usable video
    // (high-dynamic-range video included: there is no tone mapping).
    static void burnSubtitles(const MediaURL& source, const MediaURL& destination,
                              const std::vector<SubtitleCue>& cues, const SubtitleStyle& style,
                              std::optional<int> audioStreamIndex,
                              const std::unordered_map<std::string, SubtitleStyle>& overrides, bool independentLayers,
                              const ProgressHandler& progress, base::CancellationToken cancellation = {});

    // The source as MP4 with H.264 or HEVC video (copied when it already is, else re-encoded to H.264) and the
    // chosen audio as AAC. Throws MediaOperationError::unsupportedMedia for a source without video.
    static void compatibleMP4(const MediaURL& source, const MediaURL& destination, std::optional<int> audioStreamIndex,
                              const ProgressHandler& progress, base::CancellationToken cancellation = {});
};

} // namespace media
