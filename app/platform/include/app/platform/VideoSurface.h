#pragma once

// The drawing surface every engine of one player renders into. It keeps the latest picture of the engine
// it currently accepts; pictures of any other engine (a retired one finishing its stop) are dropped.

#include "app/platform/PlaybackEngine.h"

#include <QImage>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class QPainter;
class QRect;

namespace kivo::platform {

class VideoSurface : public std::enable_shared_from_this<VideoSurface> {
public:
    // `onFrame` runs on the main thread after new pictures arrived (at most one call waits at a time).
    static std::shared_ptr<VideoSurface> make(std::function<void()> onFrame);

    // A sink for one engine; it becomes the one accepted, every earlier sink is dropped from then on.
    std::shared_ptr<VideoFrameSink> acceptNewSink();
    // Accepts no engine until the next sink (the picture shown so far stays).
    void acceptNone();

    // The latest accepted picture, shared, never copied; null before the first.
    std::shared_ptr<const QImage> latestFrame() const;
    // How many accepted pictures have arrived so far.
    std::uint64_t presentedFrames() const;

    // Paints `frame` fitted into `target` on black, keeping its aspect ratio.
    static void paintFrame(QPainter& painter, const QRect& target, const QImage* frame);

private:
    class Sink;
    explicit VideoSurface(std::function<void()> onFrame) : onFrame_(std::move(onFrame)) {}
    void present(std::uint64_t sink, std::shared_ptr<const QImage> frame);
    void deliver();

    mutable std::mutex mutex_;
    // Sinks are told apart by serial number, never by address: a new sink may reuse a freed one's.
    std::uint64_t accepted_ = 0;
    std::uint64_t lastSerial_ = 0;
    std::shared_ptr<const QImage> latest_;
    std::uint64_t presented_ = 0;
    bool notificationPending_ = false;
    std::function<void()> onFrame_;
};

} // namespace kivo::platform
