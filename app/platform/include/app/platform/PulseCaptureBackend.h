#pragma once

#include "app/platform/CaptureBackend.h"

#include <string>

namespace kivo::platform {

// Captures the monitor source of the default sink through libpulse's threaded main loop (PipeWire's
// PulseAudio service answers too). A monitor hears everything the sink plays, this application included.
class PulseCaptureBackend : public CaptureBackend {
public:
    // An empty server means libpulse's default lookup; the server is never spawned on demand.
    explicit PulseCaptureBackend(std::string server = {});
    std::unique_ptr<CaptureStream> open(CaptureCallbacks callbacks) override;

private:
    std::string server_;
};

} // namespace kivo::platform
