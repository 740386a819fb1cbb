/*
 * Produces an export's file from its frozen snapshot, choosing the route by kind. The two text
 * kinds are built in memory and written here, while the two video kinds hand the source video,
 * progress callback and cancellation token to the media operations. Errors from any route pass
 * straight to the caller.
 */
#include "app/export/ExportOutput.h"

#include "base/SafeFile.h"

#include "media/export/MediaOperations.h"
#include "media/subtitles/SubtitleFiles.h"

#include <unordered_map>

namespace kivo::exports {

using library::SubtitleExportKind;

// "und" is the ISO 639-2 code for an undetermined language, so the track claims none.
media::SubtitleMuxMetadata fallbackTrackMetadata() {
    return media::SubtitleMuxMetadata{"und", "Quorvia Subtitles", true};
}

void writeExportOutput(const ExportOutputJob& job, const ExportProgress& progress, base::CancellationToken cancellation) {
    const auto& snapshot = job.snapshot;
    const std::optional<int> audio =
        snapshot.audioStreamIndex ? std::optional<int>(static_cast<int>(*snapshot.audioStreamIndex)) : std::nullopt;
    switch (job.kind) {
    case SubtitleExportKind::srt:
    case SubtitleExportKind::vtt: {
        const std::string text = job.kind == SubtitleExportKind::srt ? media::SubtitleFiles::srt(snapshot.cues, true)
                                                                     : media::SubtitleFiles::vtt(snapshot.cues, true);
        // The write below takes no token, so this is the last point where a cancellation can stop
        // a text export.
        cancellation.throwIfCancelled();
        base::writeFileAtomically(job.output, text, false);
        return;
    }
    case SubtitleExportKind::soft:
        media::MediaOperations::muxSubtitles(job.sourceVideo, job.output, snapshot.cues, audio,
                                             snapshot.subtitleMetadata.value_or(fallbackTrackMetadata()), progress,
                                             cancellation);
        return;
    case SubtitleExportKind::hard: {
        // Copies the snapshot's ordered map into a hash map for the burn-in call; the keys remain
        // clip ids.
        const std::unordered_map<std::string, media::SubtitleStyle> overrides(snapshot.overrides.begin(),
                                                                              snapshot.overrides.end());
        media::MediaOperations::burnSubtitles(job.sourceVideo, job.output, snapshot.cues, snapshot.style, audio,
                                              overrides, snapshot.independentLayers.value_or(false), progress,
                                              cancellation);
        return;
    }
    }
}

} // namespace kivo::exports
