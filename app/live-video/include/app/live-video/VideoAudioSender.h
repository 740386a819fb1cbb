#pragma once

// Sends one attempt's audio: 1 s windows of the video as 16 kHz mono PCM, encoded to Opus, one binary
// message per batch, never more than 60 s ahead of the player.

#include "app/async/Clock.h"
#include "app/live-video/StreamSocket.h"
#include "base/Cancellation.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace kivo::live {

class VideoAudioSender {
public:
    static constexpr double leadSeconds = 60.0;
    static constexpr std::chrono::milliseconds pollInterval{250};

    // Everything from `positionMs` to `durationMs` (windows the file has no audio for go as silence), then
    // the encoder's flush. `playerPosition` is read on the calling (main) thread and gives seconds; `timer`
    // paces the waits. Extraction and encoding run on a worker; each send is awaited before the next.
    // Throws the first error met, or base::Cancelled once `token` is cancelled (then nothing is flushed).
    static QCoro::Task<void> run(std::filesystem::path source, std::optional<int> audioStreamIndex,
                                 std::int64_t positionMs, std::int64_t durationMs, AudioMessageSink& socket,
                                 std::function<double()> playerPosition, async::Clock& timer,
                                 base::CancellationToken token);

    // The samples of a window of `seconds`: rounded half away from zero, at least 1.
    static std::int64_t expectedSamples(double seconds);
};

} // namespace kivo::live
