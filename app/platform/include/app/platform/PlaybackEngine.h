#pragma once

// The playback engine boundary: exactly the libVLC calls the local media player makes.

namespace kivo::platform {

// libVLC's player states, in libVLC's own order.
enum class PlaybackEngineState { Idle, Opening, Buffering, Playing, Paused, Stopped, Ended, Error };

const char* playbackEngineStateName(PlaybackEngineState state);

}  // namespace kivo::platform
