/*
 * Muxes subtitles by way of a temporary compatible MP4 when the source does not fit, and returns
 * false when the caller should mux directly. The thread-local flag stops recursion only as long as
 * the second mux runs on the calling thread.
 */
#include "Progress.h"
#include "VideoExports.h"
#include "WorkingFile.h"

namespace media::exporting {

namespace {

// Set while the second mux runs over a converted file, so that it never converts again.
thread_local bool muxingConvertedFile = false;

} // namespace

bool muxThroughConversion(const MediaURL& source, const MediaURL& destination,
                          const std::vector<SubtitleCue>& flattenedCues, std::optional<int> audioStreamIndex,
                          const SubtitleMuxMetadata& metadata, const ProgressHandler& progress,
                          const base::CancellationToken& cancellation) {
    if (audioStreamIndex == -2 || muxingConvertedFile)
        return false;
    if (!needsCompatibleMP4(source, audioStreamIndex, cancellation))
        return false;
    WorkingFile intermediate(workingFileBeside(destination, ".mp4"));
    compatibleMP4(source, intermediate.path(), audioStreamIndex, phaseProgress(progress, 0, 0.85), cancellation);
    muxingConvertedFile = true;
    // Clears the flag even if the mux throws; otherwise later muxes on this thread would skip
    // conversion.
    struct Reset {
        ~Reset() { muxingConvertedFile = false; }
    } reset;
    // The intermediate holds only the chosen audio, so no index is passed.
    MediaOperations::muxSubtitles(intermediate.path(), destination, flattenedCues, std::nullopt, metadata,
                                  phaseProgress(progress, 0.85, 0.15), cancellation);
    return true;
}

} // namespace media::exporting
