#pragma once

// The output step of an export run: SRT or WebVTT text written atomically, or the media framework's mux or
// burn-in, producing the complete file at `output` or throwing.

#include "app/export/ExportSnapshot.h"

#include "app/library/LocalSubtitleExport.h"

#include "base/Cancellation.h"

#include <filesystem>
#include <functional>

namespace kivo::exports {

struct ExportOutputJob {
    library::SubtitleExportKind kind = library::SubtitleExportKind::srt;
    ExportSnapshot snapshot;
    std::filesystem::path output;      // the run's staging file
    std::filesystem::path sourceVideo; // for the video kinds
};

// Receives fractions from 0 to 1, from any thread.
using ExportProgress = std::function<void(double)>;

// The step the run calls on a worker thread. Throws base::Cancelled when `cancellation` stops it.
using ExportWriter =
    std::function<void(const ExportOutputJob& job, const ExportProgress& progress, base::CancellationToken cancellation)>;

// Metadata of a switchable track whose snapshot carries none.
media::SubtitleMuxMetadata fallbackTrackMetadata();

// The real output step. Subtitle files carry both lines of every cue and report no progress; a cancellation
// after the text was built writes nothing.
void writeExportOutput(const ExportOutputJob& job, const ExportProgress& progress, base::CancellationToken cancellation);

} // namespace kivo::exports
