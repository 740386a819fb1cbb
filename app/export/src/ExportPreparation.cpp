/*
 * Turns a project and a track choice into what an export run needs: the record to store, the
 * snapshot to draw or write from, and the snapshot's encoded text. prepareExport works on its own
 * copy of the subtitle document and reports bad input by throwing, so it can run on a worker
 * thread. The record carries two hashes: one pins the exact stored text, the other lets a later
 * export recognise an identical result.
 */
#include "app/export/ExportPreparation.h"

#include "app/export/SubtitleTrackMetadata.h"

#include "app/api/KivoFailure.h"

#include "base/Digest.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <stdexcept>

namespace kivo::exports {

using library::SubtitleExportKind;

namespace {

const char* extension(SubtitleExportKind kind) {
    switch (kind) {
    case SubtitleExportKind::hard:
    case SubtitleExportKind::soft: return "mp4";
    case SubtitleExportKind::srt: return "srt";
    case SubtitleExportKind::vtt: return "vtt";
    }
    return "mp4";
}

bool keptInName(UChar32 c) {
    if (c == U' ' || c == U'-')
        return true;
    return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

} // namespace

// Handles at most 50 code points, so a long name is cut between characters and not inside a UTF-8
// sequence. Letters, marks, numbers, spaces and hyphens stay and the rest become underscores:
// "A/B: c" gives "A_B_ c". An empty name gives "Video".
std::string exportBaseName(std::string_view projectName) {
    std::string result;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(projectName.data());
    const auto length = static_cast<std::int32_t>(projectName.size());
    std::int32_t offset = 0;
    for (int scalars = 0; offset < length && scalars < 50; ++scalars) {
        const std::int32_t start = offset;
        UChar32 c = 0;
        // U8_NEXT advances offset past the sequence and sets c negative for ill-formed bytes,
        // which therefore become an underscore too.
        U8_NEXT(bytes, offset, length, c);
        if (c >= 0 && keptInName(c))
            result.append(projectName.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
        else
            result.push_back('_');
    }
    return result.empty() ? "Video" : result;
}

// Leaves out what differs between two otherwise equal exports: the job id is overwritten with the
// project id, so exporting the same content twice gives the same text. The kind comes first, which
// keeps an srt and a vtt of the same cues apart.
std::string renderSignatureInput(const ExportSnapshot& snapshot, SubtitleExportKind kind) {
    ExportSnapshot copy = snapshot;
    copy.jobID = copy.projectID;
    // Burned-in cues keep their ids because the style overrides are keyed by them; for the other
    // kinds the position replaces the id.
    if (kind != SubtitleExportKind::hard) {
        for (std::size_t i = 0; i < copy.cues.size(); ++i)
            copy.cues[i].id = std::to_string(i);
    }
    return std::string(library::rawValue(kind)) + "\n" + encodeSnapshot(copy);
}

PreparedExport prepareExport(const library::LocalProject& project, const std::optional<std::set<std::string>>& selection,
                             SubtitleExportKind kind, const base::Uuid& exportID, const TrackMetadataContext& metadata) {
    // 1-2. The validated document with the selection applied.
    media::SubtitleDocument document = project.resolvedSubtitleDocument().validated(project.durationMs);
    if (selection) {
        // The selection overrides the stored flags both ways: a hidden track that is selected
        // becomes visible. Without a selection the stored flags stand.
        for (auto& track : document.tracks)
            track.hidden = !selection->contains(track.id);
    }

    // 3-5. What is drawn or written.
    const auto clips = document.renderClips();
    std::vector<media::SubtitleCue> cues;
    if (kind == SubtitleExportKind::hard) {
        cues.reserve(clips.size());
        for (const auto& clip : clips)
            cues.push_back(media::SubtitleCue{clip.id, clip.startMs, clip.endMs, clip.text, ""});
    } else {
        cues = document.softCues();
    }
    if (cues.empty())
        throw api::KivoFailure("invalid_subtitles", 0);

    // 6-7.
    const std::string filename = "Exports/" + exportID.toString() + "/" + exportBaseName(project.name) + "." + extension(kind);
    std::map<std::string, media::SubtitleStyle> overrides;
    for (const auto& clip : clips) {
        media::SubtitleStyle style = document.style(clip);
        style.bilingual = false;
        overrides.insert_or_assign(clip.id, style);
    }

    // 8.
    if (!project.coreRevision)
        throw api::KivoFailure("storage_failed", 0);

    // 9-10.
    ExportSnapshot snapshot;
    snapshot.jobID = exportID;
    snapshot.projectID = project.id;
    snapshot.fingerprint = project.fingerprint;
    snapshot.coreRevision = *project.coreRevision;
    snapshot.cues = std::move(cues);
    snapshot.style = media::SubtitleStyle{};
    snapshot.overrides = std::move(overrides);
    snapshot.audioStreamIndex = project.audioStreamIndex;
    snapshot.independentLayers = true;
    if (kind == SubtitleExportKind::soft) {
        if (!metadata.recognizer)
            throw std::invalid_argument("a language recognizer is required for a switchable subtitle track");
        snapshot.subtitleMetadata = subtitleTrackMetadata(document, metadata.locale, *metadata.recognizer);
    }

    // 11-13.
    std::string text = encodeSnapshot(snapshot);
    library::LocalSubtitleExport record;
    record.id = exportID;
    record.kind = kind;
    record.status = "running";
    record.filename = filename;
    record.revision = project.revision;
    record.coreRevision = project.coreRevision;
    record.snapshotKey = exportSnapshotKey;
    // Taken over the same text that is returned for storage, since rerunTask hashes the stored
    // text again before it trusts it.
    record.snapshotHash = base::sha256Hex(text);
    record.renderSignature = base::sha256Hex(renderSignatureInput(snapshot, kind));

    // 14.
    std::vector<std::string> shown;
    // Records the tracks that were visible after the selection, so this is filled in even when the
    // caller passed none.
    for (const auto& track : document.tracks) {
        if (!track.hidden)
            shown.push_back(track.id);
    }
    record.selectedTrackIDs = std::move(shown);

    return PreparedExport{std::move(record), std::move(snapshot), std::move(text)};
}

} // namespace kivo::exports
