/*
 * Gives each listed playback state a fixed lower-case name.
 */
#include "app/platform/PlaybackEngine.h"

namespace kivo::platform {

const char* playbackEngineStateName(PlaybackEngineState state) {
  switch (state) {
    case PlaybackEngineState::Idle: return "idle";
    case PlaybackEngineState::Opening: return "opening";
    case PlaybackEngineState::Buffering: return "buffering";
    case PlaybackEngineState::Playing: return "playing";
    case PlaybackEngineState::Paused: return "paused";
    case PlaybackEngineState::Stopped: return "stopped";
    case PlaybackEngineState::Ended: return "ended";
    case PlaybackEngineState::Error: return "error";
  }
  // Reached by a value without a case above; as there is no default label, compilers can warn
  // about a state left out.
  return "unknown";
}

}  // namespace kivo::platform
