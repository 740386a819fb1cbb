/*
 * Tells whether a source already is an MP4-family file with h264 or hevc video and AAC audio or
 * none, and builds a compatible MP4 from one that is not. compatibleMP4() first makes a video file
 * in a temporary folder beside the destination, copying the video where the codec allows and
 * rendering it otherwise. assembleMP4() then encodes the audio, joins both and renames the result
 * into place. That rename is the only step that creates the destination, and it does not replace
 * an existing file.
 */
#include "Progress.h"
#include "RenderVideo.h"
#include "StreamJoin.h"
#include "VideoExports.h"
#include "base/SafeFile.h"
#include "base/Uuid.h"
#include "media/input/AudioExtractor.h"
#include "media/input/AudioFormat.h"
#include "media/input/FFmpegError.h"
#include "media/subtitles/MediaOperationError.h"

#include <algorithm>
#include <cctype>
#include <system_error>

namespace media::exporting {

namespace {

bool isCopiedVideoCodec(const std::string& name) { return name == "h264" || name == "hevc"; }

} // namespace

MediaInfo probeSource(const MediaURL& source, const base::CancellationToken& cancellation) {
    cancellation.throwIfCancelled();
    AudioExtractor extractor(AudioFormat::pcm16kMono);
    try {
        // Blocks until the probe ends; a failure inside it is rethrown here by get().
        return extractor.getMediaInfo(source, cancellation).get();
    } catch (const FFmpegError&) {
        // A cancelled export ends with the one cancellation error, whatever the probe made of it.
        cancellation.throwIfCancelled();
        throw;
    }
}

namespace {

// Removes a folder with everything in it when it goes out of scope; errors are ignored.
struct RemovedFolder {
    std::filesystem::path path;
    ~RemovedFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

} // namespace

// For callers without a probe result. Those that hold a MediaInfo use the other overload and save
// a second probe.
bool needsCompatibleMP4(const MediaURL& source, std::optional<int> audioStreamIndex,
                        const base::CancellationToken& cancellation) {
    return needsCompatibleMP4(source, probeSource(source, cancellation), audioStreamIndex);
}

bool needsCompatibleMP4(const MediaURL& source, const MediaInfo& info, std::optional<int> audioStreamIndex) {
    if (!info.videoInfo)
        throw MediaOperationError(MediaOperationError::unsupportedMedia);
    std::optional<AudioStreamInfo> audio;
    if (audioStreamIndex) {
        // An index that matches no audio stream is not an error: the check falls back to the
        // source's default audio, as it does when no index is given.
        const auto found = std::find_if(info.audioStreams.begin(), info.audioStreams.end(),
                                        [&](const AudioStreamInfo& s) { return s.streamIndex == *audioStreamIndex; });
        if (found != info.audioStreams.end())
            audio = *found;
    }
    if (!audio)
        audio = info.audioInfo;
    if (!isCopiedVideoCodec(info.videoInfo->codecName))
        return true;
    std::string extension = source.path().extension().string();
    // Lower-casing lets ".MOV" match ".mov". The parameter is an unsigned char because
    // std::tolower is undefined for negative values other than EOF.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The container is judged by its file name extension, so h264 video in an .mkv file still asks
    // for conversion.
    if (extension != ".mp4" && extension != ".mov" && extension != ".m4v")
        return true;
    // A source without audio needs no conversion on that account.
    return audio && audio->codecName != "aac";
}

// Takes over videoFile: without audio that very file is renamed to the destination, otherwise it
// is one input of the join. The temporary folder must already exist and, for the renames to work,
// share a file system with the destination.
void assembleMP4(const std::filesystem::path& videoFile, const MediaURL& source, const MediaURL& destination,
                 std::optional<int> audioStreamIndex, const std::filesystem::path& temporary, bool hasAudio,
                 const ProgressHandler& progress, const base::CancellationToken& cancellation) {
    if (!hasAudio) {
        // A cancelled export never publishes a file.
        cancellation.throwIfCancelled();
        base::renameNoReplace(videoFile, destination.path());
        report(progress, 1.0);
        return;
    }
    const auto audioFile = temporary / "audio.m4a";
    MediaOperations::aacAudio(source, audioFile, audioStreamIndex, phaseProgress(progress, 0, 0.8), cancellation);

    // Both files are new, so the source's stream numbers do not apply and the indexes are looked
    // up afresh.
    const auto videoIndex = firstStreamIndex(videoFile, true);
    const auto audioIndex = firstStreamIndex(audioFile, false);
    if (!videoIndex || !audioIndex)
        throw MediaOperationError(MediaOperationError::unsupportedMedia);
    const auto joined = temporary / "compatible.mp4";
    joinStreams({videoFile, *videoIndex, false}, JoinedStream{audioFile, *audioIndex, false}, joined,
                phaseProgress(progress, 0.8, 0.2), cancellation);
    // The join may finish just as the export is cancelled; this last check keeps the result from
    // being published.
    cancellation.throwIfCancelled();
    base::renameNoReplace(joined, destination.path());
    report(progress, 1.0);
}

void compatibleMP4(const MediaURL& source, const MediaURL& destination, std::optional<int> audioStreamIndex,
                   const ProgressHandler& progress, const base::CancellationToken& cancellation) {
    const MediaInfo info = probeSource(source, cancellation);
    if (!info.videoInfo)
        throw MediaOperationError(MediaOperationError::unsupportedMedia);
    if (!destination.isFileURL())
        throw MediaOperationError(MediaOperationError::outputFailed);
    const auto folder = destination.path().parent_path() / base::Uuid::random().toString();
    std::filesystem::create_directories(folder);
    // Removes the folder on every way out; by then a successful run has already renamed its result
    // out of it.
    const RemovedFolder removed{folder};

    const auto videoFile = folder / "video.mp4";
    if (isCopiedVideoCodec(info.videoInfo->codecName)) {
        const SubtitleMuxMetadata metadata{"und", "Quorvia Subtitles", false};
        // No cues are passed, so this only rewraps the video; assembleMP4() adds the audio later.
        // muxThroughConversion() turns down the index -2 at once, so this mux cannot start another
        // conversion through it.
        MediaOperations::muxSubtitles(source, videoFile, {}, -2, metadata, phaseProgress(progress, 0, 0.3),
                                      cancellation);
    } else {
        renderVideo(source, videoFile, std::nullopt, phaseProgress(progress, 0, 0.3), cancellation);
    }
    // Pins the end of the video phase, whatever value its last step reported.
    report(progress, 0.3);
    assembleMP4(videoFile, source, destination, audioStreamIndex, folder, info.audioInfo.has_value(),
                phaseProgress(progress, 0.3, 0.7), cancellation);
}

} // namespace media::exporting

namespace media {

void MediaOperations::compatibleMP4(const MediaURL& source, const MediaURL& destination,
                                    std::optional<int> audioStreamIndex, const ProgressHandler& progress,
                                    base::CancellationToken cancellation) {
    // Qualified because the plain name would find this member again.
    exporting::compatibleMP4(source, destination, audioStreamIndex, progress, cancellation);
}

} // namespace media
