#pragma once

// Engines over libVLC 3.0: decoding into our own frame buffers through libVLC's video callbacks, media
// opened by path, stops that run on a worker thread because libVLC's stop blocks until its threads end.

#include "app/platform/PlaybackEngine.h"

#include <memory>
#include <string>
#include <vector>

struct libvlc_instance_t;

namespace kivo::platform {

class LibVLCPlaybackBackend final : public PlaybackBackend {
public:
    // When libVLC cannot start with these arguments (plugins missing), the backend is made anyway and each
    // engine it is asked for fails with MediaPlaybackError "player_unavailable": the page shows that, the
    // rest of the application goes on.
    explicit LibVLCPlaybackBackend(std::vector<std::string> arguments = defaultArguments());
    ~LibVLCPlaybackBackend() override;

    // No window system, no title overlay, software decoding (pictures come back to memory anyway).
    static std::vector<std::string> defaultArguments();
    // The process's backend with the default arguments, made on first use.
    static std::shared_ptr<LibVLCPlaybackBackend> shared();

    std::shared_ptr<PlaybackEngine> makeEngine() override;
    bool isAvailable() const { return instance_ != nullptr; }

private:
    std::shared_ptr<libvlc_instance_t> instance_;
};

} // namespace kivo::platform
