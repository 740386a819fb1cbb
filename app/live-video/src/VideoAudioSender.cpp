/*
 * Reads a video's audio in windows of at most one second, encodes them and sends the batches,
 * staying no more than leadSeconds ahead of the player. Extraction and encoding run on the pool,
 * while waiting and sending happen in the coroutine itself. One window is finished before the next
 * begins, so the encoder gets its PCM in timeline order. After the last window the encoder is
 * flushed and its tail sent.
 */
#include "app/live-video/VideoAudioSender.h"

#include "app/async/Awaits.h"
#include "app/async/Hops.h"
#include "app/live-video/VideoAudioEncoder.h"

#include <media/input/AudioExtractor.h>
#include <media/input/AudioFormat.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace kivo::live {

namespace {

// The extractor and the encoder of one run; shared with the worker job, which may outlive a cancelled await.
struct Pipeline {
    media::AudioExtractor extractor{media::AudioFormat::pcm16kMono};
    VideoAudioEncoder encoder;
};

struct Encoded {
    std::vector<VideoAudioEncoder::Batch> batches;
    std::int64_t samples = 0;
};

// A missing callback, NaN, infinity or a negative position counts as 0, so the comparison in run()
// always has a usable number.
double reference(const std::function<double()>& playerPosition) {
    const double value = playerPosition ? playerPosition() : 0.0;
    return std::isfinite(value) && value >= 0 ? value : 0.0;
}

QByteArray bytesOf(const VideoAudioEncoder::Batch& batch) {
    return QByteArray(reinterpret_cast<const char*>(batch.data()), static_cast<qsizetype>(batch.size()));
}

} // namespace

// At least one sample, so that a silent window always moves the start: 0.00001 s would round to 0
// samples and the loop would never end.
std::int64_t VideoAudioSender::expectedSamples(double seconds) {
    return std::max<std::int64_t>(1, std::llround(seconds * 16000.0));
}

QCoro::Task<void> VideoAudioSender::run(std::filesystem::path source, std::optional<int> audioStreamIndex,
                                        std::int64_t positionMs, std::int64_t durationMs, AudioMessageSink& socket,
                                        std::function<double()> playerPosition, async::Clock& timer,
                                        base::CancellationToken token) {
    auto pipeline = std::make_shared<Pipeline>();
    double start = static_cast<double>(positionMs) / 1000.0;
    const double end = static_cast<double>(durationMs) / 1000.0;
    const media::MediaURL url(source);

    while (end > start) {
        token.throwIfCancelled();
        // The position is read again after each sleep, so a paused player holds the sender here
        // and a seek forward releases it.
        while (start > reference(playerPosition) + leadSeconds) {
            co_await async::sleep(timer, pollInterval, token);
            token.throwIfCancelled();
        }

        // From 0 to 2.5 s this gives windows of 1, 1 and 0.5 s, that is 16000, 16000 and 8000
        // samples.
        const double window = std::min(end - start, 1.0);
        const double from = start;
        // Captures copies and the shared pipeline, nothing of the coroutine's frame, because the
        // job can still run when that frame is gone.
        auto work = [pipeline, url, from, window, audioStreamIndex](const base::CancellationToken& cancel) {
            const media::AudioChunk chunk =
                pipeline->extractor.extractAudioChunk(url, from, window, audioStreamIndex, cancel).get();
            const std::int64_t expected = expectedSamples(window);
            const std::size_t wanted = static_cast<std::size_t>(expected) * 2;
            std::vector<std::uint8_t> pcm;
            if (chunk.isEmpty())
                pcm.assign(wanted, 0); // no audio here: silence keeps the server's timeline on the video's
            else
                pcm.assign(chunk.data().begin(), chunk.data().begin() + std::min(wanted, chunk.data().size()));
            Encoded encoded;
            encoded.samples = static_cast<std::int64_t>(pcm.size() / 2);
            encoded.batches = pipeline->encoder.encode(pcm);
            return encoded;
        };
        const Encoded encoded = co_await async::onPool(std::move(work), token);
        for (const auto& batch : encoded.batches) {
            token.throwIfCancelled();
            QByteArray message = bytesOf(batch);
            co_await socket.sendBinary(std::move(message), token);
        }
        // Moves by what was really encoded, not by the window: a chunk of 12000 samples advances
        // 0.75 s, and the next window begins where it ended.
        start += static_cast<double>(encoded.samples) / 16000.0;
    }

    auto flush = [pipeline] { return pipeline->encoder.finish(); };
    const std::vector<VideoAudioEncoder::Batch> tail = co_await async::onPool(std::move(flush), token);
    for (const auto& batch : tail) {
        token.throwIfCancelled();
        QByteArray message = bytesOf(batch);
        co_await socket.sendBinary(std::move(message), token);
    }
}

} // namespace kivo::live
