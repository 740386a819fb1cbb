/*
 * Draws subtitles into a video's pictures and leaves the result at the destination, by one of
 * three routes. burn() validates the cues, probes the source and lets routeFor() choose. Video
 * that is neither h264 nor hevc is rendered first and then joined with AAC audio; a source that
 * already fits is rendered with its audio copied in the same pass. Anything else is converted to a
 * temporary MP4, which burn() then handles by calling itself once more.
 */
#include "Progress.h"
#include "RenderVideo.h"
#include "VideoExports.h"
#include "WorkingFile.h"
#include "base/Uuid.h"
#include "media/input/AudioExtractor.h"
#include "media/input/AudioFormat.h"
#include "media/subtitles/MediaOperationError.h"
#include "media/subtitles/SubtitleFiles.h"

#include <algorithm>
#include <system_error>

extern "C" {
#include <libavformat/avformat.h>
}

namespace media::exporting {

namespace {

bool isCopiedVideoCodec(const std::string& name) { return name == "h264" || name == "hevc"; }

// Deletes a folder with its contents when the scope ends, by return or by exception. The
// error_code overload keeps file system errors from being thrown while another exception is
// unwinding.
struct RemovedFolder {
    std::filesystem::path path;
    ~RemovedFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// Holds references only, so it must not outlive the arguments and locals of the burn() call that
// builds it.
struct BurnRequest {
    const std::vector<SubtitleCue>& cues; // as drawn
    const SubtitleStyle& style;
    const std::unordered_map<std::string, SubtitleStyle>& overrides;
    bool independentLayers;

    VideoSubtitleOverlay overlay() const { return {cues, style, overrides, independentLayers}; }
};

BurnInRoute routeFor(const MediaURL& source, const MediaInfo& info, std::optional<int> audioStreamIndex,
                     const base::CancellationToken& cancellation) {
    // This test comes before needsCompatibleMP4(), so conversionFirst can only result from the
    // container or the audio codec. A source without video passes it and is then refused by
    // needsCompatibleMP4() with unsupportedMedia.
    if (info.videoInfo && !isCopiedVideoCodec(info.videoInfo->codecName))
        return BurnInRoute::overlayReencode;
    cancellation.throwIfCancelled();
    return needsCompatibleMP4(source, info, audioStreamIndex) ? BurnInRoute::conversionFirst
                                                              : BurnInRoute::composition;
}

void overlayRoute(const MediaURL& source, const MediaURL& destination, const MediaInfo& info,
                  std::optional<int> audioStreamIndex, const BurnRequest& request, const ProgressHandler& progress,
                  const base::CancellationToken& cancellation) {
    // A random name beside the destination keeps parallel exports apart and the intermediate files
    // on the destination's file system, where the finished file can simply be renamed into place.
    const auto folder = destination.path().parent_path() / base::Uuid::random().toString();
    std::filesystem::create_directories(folder);
    // Declared after the folder is created and destroyed after assembleMP4() has moved the result
    // out, so only leftovers are deleted.
    const RemovedFolder removed{folder};
    const auto subtitled = folder / "subtitled.mp4";
    // The number pairs are start and share: rendering covers 0 to 0.85 of the progress, assembling
    // the remaining 0.15.
    renderVideo(source, subtitled, request.overlay(), phaseProgress(progress, 0, 0.85), cancellation);
    assembleMP4(subtitled, source, destination, audioStreamIndex, folder, info.audioInfo.has_value(),
                phaseProgress(progress, 0.85, 0.15), cancellation);
}

// The source's audio stream the burned file keeps: the one named by container index, else the first.
std::optional<int> chosenAudioStream(const MediaInfo& info, std::optional<int> audioStreamIndex) {
    // A silent source is no error; the render is then given no audio stream to copy.
    if (info.audioStreams.empty())
        return std::nullopt;
    int position = 0;
    if (audioStreamIndex) {
        // The request names a container index, while the list is addressed by audio ordinal. If
        // the streams with container indexes 1 and 2 have ordinals 0 and 1, a request for 2 gives
        // position 1. An index that is not found leaves position 0, the first audio stream.
        const auto found = std::find_if(info.audioStreams.begin(), info.audioStreams.end(),
                                        [&](const AudioStreamInfo& s) { return s.streamIndex == *audioStreamIndex; });
        if (found != info.audioStreams.end())
            position = found->audioOrdinal;
    }
    // Guards the lookup below against an ordinal that does not fit the list.
    if (position < 0 || position >= static_cast<int>(info.audioStreams.size()))
        throw MediaOperationError(MediaOperationError::unsupportedMedia);
    return info.audioStreams[static_cast<std::size_t>(position)].streamIndex;
}

// The source's video drawn over and encoded again, its chosen AAC audio copied beside it unchanged in the
// same pass.
void compositionRoute(const MediaURL& source, const MediaURL& destination, const MediaInfo& info,
                      std::optional<int> audioStreamIndex, const BurnRequest& request,
                      const ProgressHandler& progress, const base::CancellationToken& cancellation) {
    const auto audio = chosenAudioStream(info, audioStreamIndex);
    // The render goes to a working file, and the destination is touched only by moveTo(), after
    // the last cancellation check. A failed or cancelled render therefore leaves no partial file
    // under the final name.
    WorkingFile rendered(workingFileBeside(destination, ".mp4"));
    renderVideo(source, rendered.path(), request.overlay(), progress, cancellation, OverlayBlending::automatic,
                audio);
    cancellation.throwIfCancelled();
    rendered.moveTo(destination);
    report(progress, 1.0);
}

void burn(const MediaURL& source, const MediaURL& destination, const std::vector<SubtitleCue>& cues,
          const SubtitleStyle& style, std::optional<int> audioStreamIndex,
          const std::unordered_map<std::string, SubtitleStyle>& overrides, bool independentLayers,
          const ProgressHandler& progress, const base::CancellationToken& cancellation, bool converted) {
    cancellation.throwIfCancelled();
    const std::vector<SubtitleCue> validated = SubtitleFiles::validated(cues);
    // Both operands are const lvalues, so the request refers to one of the two lists without
    // copying it. Independent layers are drawn from the caller's cues as given, other subtitles
    // from the validated list.
    const BurnRequest request{independentLayers ? cues : validated, style, overrides, independentLayers};
    const MediaInfo info = probeSource(source, cancellation);
    if (!destination.isFileURL())
        throw MediaOperationError(MediaOperationError::outputFailed);

    switch (routeFor(source, info, audioStreamIndex, cancellation)) {
    case BurnInRoute::overlayReencode:
        overlayRoute(source, destination, info, audioStreamIndex, request, progress, cancellation);
        return;
    case BurnInRoute::composition:
        compositionRoute(source, destination, info, audioStreamIndex, request, progress, cancellation);
        return;
    case BurnInRoute::conversionFirst: {
        // A converted file always suits the composition; never convert twice.
        if (converted)
            throw MediaOperationError(MediaOperationError::unsupportedMedia);
        WorkingFile compatible(workingFileBeside(destination, ".mp4"));
        compatibleMP4(source, compatible.path(), audioStreamIndex, phaseProgress(progress, 0, 0.15), cancellation);
        // The converted file holds just the one chosen audio stream, so the source's container
        // index no longer applies and none is passed. The final true makes a second
        // conversionFirst throw instead of recursing again.
        burn(compatible.path(), destination, request.cues, style, std::nullopt, overrides, independentLayers,
             phaseProgress(progress, 0.15, 0.85), cancellation, true);
        return;
    }
    }
}

} // namespace

// Takes the same decision as burn(), through the same routeFor(), but writes nothing. It probes
// the source itself, so asking first and burning later means two probes.
BurnInRoute burnInRoute(const MediaURL& source, std::optional<int> audioStreamIndex,
                        const base::CancellationToken& cancellation) {
    return routeFor(source, probeSource(source, cancellation), audioStreamIndex, cancellation);
}

void burnSubtitles(const MediaURL& source, const MediaURL& destination, const std::vector<SubtitleCue>& cues,
                   const SubtitleStyle& style, std::optional<int> audioStreamIndex,
                   const std::unordered_map<std::string, SubtitleStyle>& overrides, bool independentLayers,
                   const ProgressHandler& progress, const base::CancellationToken& cancellation) {
    // The false marks the source as not yet converted, which allows one conversion.
    burn(source, destination, cues, style, audioStreamIndex, overrides, independentLayers, progress, cancellation,
         false);
}

} // namespace media::exporting

namespace media {

void MediaOperations::burnSubtitles(const MediaURL& source, const MediaURL& destination,
                                    const std::vector<SubtitleCue>& cues, const SubtitleStyle& style,
                                    std::optional<int> audioStreamIndex,
                                    const std::unordered_map<std::string, SubtitleStyle>& overrides,
                                    bool independentLayers, const ProgressHandler& progress,
                                    base::CancellationToken cancellation) {
    // The namespace has to be spelled out: inside this member an unqualified burnSubtitles would
    // find the member itself.
    exporting::burnSubtitles(source, destination, cues, style, audioStreamIndex, overrides, independentLayers,
                             progress, cancellation);
}

} // namespace media
