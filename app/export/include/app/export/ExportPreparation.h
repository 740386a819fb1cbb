#pragma once

// Preparing an export: the record (status "running"), the snapshot that freezes what is rendered, and the
// snapshot's stored text. Pure: reads no disk, writes nothing, records nothing; run it off the GUI thread.

#include "app/export/ExportSnapshot.h"
#include "app/export/LanguageRecognizer.h"

#include "app/library/LocalProject.h"

#include "base/Uuid.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kivo::exports {

// The project store's metadata key of the latest prepared snapshot.
inline constexpr const char* exportSnapshotKey = "com.halvorine.kivo.export.current";

struct PreparedExport {
    library::LocalSubtitleExport record;
    ExportSnapshot snapshot;
    std::string snapshotText;
};

// What the switchable-track metadata is derived with.
struct TrackMetadataContext {
    const LanguageRecognizer* recognizer = nullptr; // required for kind soft
    std::string locale = "en_US";                   // for the languages' display names
};

// The first 50 scalars of the project name; every scalar that is not a letter, mark or number of any script,
// a space or a hyphen-minus becomes "_"; "Video" when empty.
std::string exportBaseName(std::string_view projectName);

// Throws the document's validation error unchanged, KivoFailure "invalid_subtitles" when nothing is left to
// export, KivoFailure "storage_failed" without an editor revision.
PreparedExport prepareExport(const library::LocalProject& project, const std::optional<std::set<std::string>>& selection,
                             library::SubtitleExportKind kind, const base::Uuid& exportID,
                             const TrackMetadataContext& metadata);

// The render signature's input: the kind, a line feed, then the snapshot with its export id replaced by the
// project id and, except for burned-in video, cue ids replaced by their positions.
std::string renderSignatureInput(const ExportSnapshot& snapshot, library::SubtitleExportKind kind);

} // namespace kivo::exports
