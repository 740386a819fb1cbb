#pragma once

#include "base/Cancellation.h"
#include "media/export/MediaOperations.h"
#include "media/input/MediaInfo.h"
#include "media/input/MediaURL.h"
#include "media/subtitles/SubtitleCue.h"
#include "media/subtitles/SubtitleStyle.h"

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace media::exporting {

// The source's description, by an extractor of its own. Throws the probe's FFmpegError, or base::Cancelled
// when `cancellation` fired.
MediaInfo probeSource(const MediaURL& source, const base::CancellationToken& cancellation);

// Whether a source must be rewritten before the MP4 operations can copy its streams: false only for H.264 or
// HEVC video in an .mp4, .mov or .m4v file whose chosen audio (by container index, else the default audio)
// is AAC or absent. Throws the probe's FFmpegError, or MediaOperationError::unsupportedMedia without video.
bool needsCompatibleMP4(const MediaURL& source, std::optional<int> audioStreamIndex,
                        const base::CancellationToken& cancellation = {});
// The same for a source already probed into `info`.
bool needsCompatibleMP4(const MediaURL& source, const MediaInfo& info, std::optional<int> audioStreamIndex);

// Rewrites a source as MP4 with H.264/HEVC video (copied, else re-encoded) and the chosen audio as AAC.
void compatibleMP4(const MediaURL& source, const MediaURL& destination, std::optional<int> audioStreamIndex,
                   const ProgressHandler& progress, const base::CancellationToken& cancellation);

// Joins the video-only MP4 `videoFile` with the source's audio, re-encoded to AAC, and moves the result onto
// the destination (never replacing a file). Without audio the video file itself is moved. Writes only inside
// `temporary`, which the caller owns and removes.
void assembleMP4(const std::filesystem::path& videoFile, const MediaURL& source, const MediaURL& destination,
                 std::optional<int> audioStreamIndex, const std::filesystem::path& temporary, bool hasAudio,
                 const ProgressHandler& progress, const base::CancellationToken& cancellation);

// The burn-in export: an MP4 whose pictures carry the subtitles, with at most one audio track of the source.
void burnSubtitles(const MediaURL& source, const MediaURL& destination, const std::vector<SubtitleCue>& cues,
                   const SubtitleStyle& style, std::optional<int> audioStreamIndex,
                   const std::unordered_map<std::string, SubtitleStyle>& overrides, bool independentLayers,
                   const ProgressHandler& progress, const base::CancellationToken& cancellation);

// Which way the burn-in takes for a source (exposed so the choice can be checked on its own).
enum class BurnInRoute { overlayReencode, conversionFirst, composition };
BurnInRoute burnInRoute(const MediaURL& source, std::optional<int> audioStreamIndex,
                        const base::CancellationToken& cancellation = {});

} // namespace media::exporting

namespace media::exporting {

// The conversion in front of the soft-subtitle mux: when a caller asks for audio (any index but -2) and the
// source needs it, the source is first rewritten into a compatible intermediate file beside the destination
// (progress 0 ... 0.85) and `flattenedCues` are muxed from that file with every audio stream
// (0.85 ... 1); the intermediate file is removed in every outcome. Returns false, having done nothing, when
// no conversion is needed (or this thread is already muxing a converted file).
bool muxThroughConversion(const MediaURL& source, const MediaURL& destination,
                          const std::vector<SubtitleCue>& flattenedCues, std::optional<int> audioStreamIndex,
                          const SubtitleMuxMetadata& metadata, const ProgressHandler& progress,
                          const base::CancellationToken& cancellation);

} // namespace media::exporting
