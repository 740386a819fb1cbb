/*
 * Exports a source's audio as AAC whose length is set by the container's duration, not by the
 * amount of audio decoded. Decoded chunks go from the extractor to the writer until the target
 * frame count is reached, silence fills what is missing, and the closed working file is then moved
 * to the destination.
 */
#include "media/export/MediaOperations.h"

#include "AacFileWriter.h"
#include "ChunkReader.h"
#include "Progress.h"
#include "WorkingFile.h"
#include "media/input/AudioExtractor.h"
#include "media/subtitles/MediaOperationError.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

namespace media {

void MediaOperations::aacAudio(const MediaURL& source, const MediaURL& destination,
                               std::optional<int> audioStreamIndex, const ProgressHandler& progress,
                               base::CancellationToken cancellation) {
    try {
        AudioExtractor extractor(AudioFormat::pcm48kStereo);
        const MediaInfo info = extractor.getMediaInfo(source, cancellation).get();
        const double duration = info.duration;
        // The target length is computed from the duration, so an infinite, NaN, zero or negative
        // one cannot be used.
        if (!info.audioInfo || !std::isfinite(duration) || !(duration > 0))
            throw MediaOperationError(MediaOperationError::invalidAudio);

        exporting::WorkingFile working(exporting::workingFileBeside(destination, ".m4a"));
        // Declared after the extractor it refers to, and so destroyed before it.
        const auto handler = cancellation.onCancel([&extractor] { extractor.cancel(); });
        const exporting::StopOnExit stopExtractor(extractor);
        {
            exporting::AacFileWriter writer(working.path());
            // Counted in frames, one sample for each channel: 1.5 s gives 72000.
            const std::int64_t total = std::llround(duration * 48000);
            std::int64_t written = 0;
            const auto wrote = [&](std::int64_t frames) {
                written += frames;
                exporting::report(progress, static_cast<double>(written) / static_cast<double>(total));
            };
            exporting::ChunkReader chunks(extractor.extractAudioStream(source, 2.0, audioStreamIndex));
            while (const auto chunk = chunks.next()) {
                cancellation.throwIfCancelled();
                // A stereo frame takes 4 bytes, two for each channel.
                const auto available = static_cast<std::int64_t>(chunk->data().size() / 4);
                // With a total of 72000 and 60000 written, a chunk of 20000 frames is cut to
                // 12000. Later chunks then give 0 and are read but dropped.
                const std::int64_t n = std::max<std::int64_t>(0, std::min(total - written, available));
                if (n == 0)
                    continue;
                writer.write(chunk->data().data(), n);
                wrote(n);
            }
            // One second of silence, reused for each step of the padding.
            const std::vector<std::uint8_t> silence(48000 * 4, 0);
            while (written < total) {
                cancellation.throwIfCancelled();
                const std::int64_t n = std::min<std::int64_t>(total - written, 48000);
                writer.write(silence.data(), n);
                wrote(n);
                std::this_thread::yield();
            }
            writer.close();
        }
        // Last chance to cancel before the file appears at the destination. The writer is already
        // closed and destroyed here.
        cancellation.throwIfCancelled();
        working.moveTo(destination);
    } catch (...) {
        // A cancelled export never surfaces as an error of its own.
        if (cancellation.isCancelled())
            throw base::Cancelled();
        throw;
    }
}

} // namespace media
