#pragma once

#include "app/platform/PcmConverter.h"

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

namespace kivo::platform {

// Thrown by a backend when no capture is possible at all (no sound server, no default output).
struct CaptureUnavailable {};

// What a prepared stream reports, from the sound server's own thread.
struct CaptureCallbacks {
    // One fragment as captured; the data is only valid during the call.
    std::function<void(const CaptureFormat&, const void* data, std::size_t bytes)> onFragment;
    // The stream or the server failed while the stream was open; called at most once per stream.
    std::function<void(std::exception_ptr)> onFailure;
};

// A record stream from the monitor of the default output, created paused.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    virtual void start() = 0;        // throws the server's error when the stream does not start
    virtual void close() noexcept = 0; // disconnects; no callback runs once this returns
};

// The sound-server boundary of system-audio capture.
class CaptureBackend {
public:
    virtual ~CaptureBackend() = default;
    // Throws CaptureUnavailable when there is nothing to capture from, another error when it fails.
    virtual std::unique_ptr<CaptureStream> open(CaptureCallbacks callbacks) = 0;
};

} // namespace kivo::platform
