/*
 * Turns one audio stream of a source into a 16 kHz mono Ogg Opus file as long as the source's
 * stated duration. PCM chunks are pulled from the extractor and passed to the writer in turn, cut
 * off or filled up with silence to reach an exact sample count. The output grows in a working file
 * beside the destination and is moved there only after the writer has finished.
 */
#include "media/export/MediaOperations.h"

#include "ChunkReader.h"
#include "Progress.h"
#include "WorkingFile.h"
#include "media/export/OggOpusWriter.h"
#include "media/input/AudioExtractor.h"
#include "media/subtitles/MediaOperationError.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

namespace media {

namespace {

// After a cancellation every failure is reported as the cancellation, so that a cancelled export never
// surfaces as an error to the user.
template <typename Work>
void cancellable(const base::CancellationToken& cancellation, Work&& work) {
    try {
        work();
    } catch (...) {
        if (cancellation.isCancelled())
            throw base::Cancelled();
        throw;
    }
}

} // namespace

void MediaOperations::oggOpus(const MediaURL& from, const MediaURL& to, std::optional<int> audioStreamIndex,
                              const ProgressHandler& progress, base::CancellationToken cancellation) {
    cancellable(cancellation, [&] {
        AudioExtractor extractor(AudioFormat::pcm16kMono);
        const MediaInfo info = extractor.getMediaInfo(from, cancellation).get();
        const double duration = info.duration;
        // The sample count below is derived from the duration, so zero, negative and non-finite
        // values are refused before any output is opened.
        if (!info.audioInfo || !std::isfinite(duration) || !(duration > 0))
            throw MediaOperationError(MediaOperationError::invalidAudio);

        exporting::WorkingFile working(exporting::workingFileBeside(to, ".ogg"));
        // The callback refers to the extractor, so this is declared after it and goes out of scope
        // first.
        const auto handler = cancellation.onCancel([&extractor] { extractor.cancel(); });
        const exporting::StopOnExit stopExtractor(extractor);
        OggOpusWriter writer(working.path());

        // The exact length to write, in samples: 2.5 s gives 40,000.
        const std::int64_t total = std::llround(duration * 16000);
        std::int64_t written = 0;
        double reported = -1;
        exporting::ChunkReader chunks(extractor.extractAudioStream(from, 2.0, audioStreamIndex));
        while (const auto chunk = chunks.next()) {
            cancellation.throwIfCancelled();
            const auto available = static_cast<std::int64_t>(chunk->data().size() / 2);
            // Once the total is reached this is 0: later chunks are still read and reported, but
            // no longer written.
            const std::int64_t n = std::max<std::int64_t>(0, std::min(total - written, available));
            if (n > 0) {
                writer.append({chunk->data().data(), static_cast<std::size_t>(n * 2)});
                written += n;
            }
            reported = std::min(1.0, (chunk->startTime() + chunk->duration()) / duration);
            exporting::report(progress, reported);
        }
        if (written < total) {
            const std::vector<std::uint8_t> silence(16000 * 2, 0);
            while (written < total) {
                cancellation.throwIfCancelled();
                // At most one second per turn, so a long fill still notices a cancellation: 40,000
                // missing samples go out as 16,000, 16,000 and 8,000.
                const std::int64_t n = std::min<std::int64_t>(total - written, 16000);
                writer.append({silence.data(), static_cast<std::size_t>(n * 2)});
                written += n;
                std::this_thread::yield();
            }
        }
        writer.finish();
        cancellation.throwIfCancelled();
        working.moveTo(to);
        // A source whose audio ends early finishes with silence that reports nothing; the export still
        // ends on exactly 1.0.
        if (reported != 1.0)
            exporting::report(progress, 1.0);
    });
}

} // namespace media
