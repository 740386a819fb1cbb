/*
 * Passes the newest picture from the one accepted sink to the application's thread. A sink
 * forwards its frames with its serial; present stores a frame only if that serial is the accepted
 * one, then queues at most one call to deliver, which runs onFrame_. The mutex guards the serials,
 * the latest frame, the count and the pending flag.
 */
#include "app/platform/VideoSurface.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPainter>
#include <QRect>

namespace kivo::platform {

class VideoSurface::Sink final : public VideoFrameSink {
public:
    Sink(std::weak_ptr<VideoSurface> surface, std::uint64_t serial) : surface_(std::move(surface)), serial_(serial) {}

    void present(std::shared_ptr<const QImage> frame) override {
        if (auto surface = surface_.lock())
            surface->present(serial_, std::move(frame));
    }

private:
    std::weak_ptr<VideoSurface> surface_;
    std::uint64_t serial_;
};

std::shared_ptr<VideoSurface> VideoSurface::make(std::function<void()> onFrame) {
    return std::shared_ptr<VideoSurface>(new VideoSurface(std::move(onFrame)));
}

std::shared_ptr<VideoFrameSink> VideoSurface::acceptNewSink() {
    std::lock_guard lock(mutex_);
    // Counting starts at 1, so 0 stays free to mean that no sink is accepted. Raising the serial
    // also shuts out the sink made before.
    accepted_ = ++lastSerial_;
    return std::make_shared<Sink>(weak_from_this(), accepted_);
}

void VideoSurface::acceptNone() {
    std::lock_guard lock(mutex_);
    accepted_ = 0;
}

std::shared_ptr<const QImage> VideoSurface::latestFrame() const {
    std::lock_guard lock(mutex_);
    return latest_;
}

std::uint64_t VideoSurface::presentedFrames() const {
    std::lock_guard lock(mutex_);
    return presented_;
}

void VideoSurface::present(std::uint64_t sink, std::shared_ptr<const QImage> frame) {
    {
        std::lock_guard lock(mutex_);
        if (sink == 0 || sink != accepted_ || !frame)
            return;
        latest_ = std::move(frame);
        ++presented_;
        if (notificationPending_)
            return;
        notificationPending_ = true;
    }
    // One notification at a time: a slow main thread sees the newest picture, not a queue of old ones.
    auto* application = QCoreApplication::instance();
    if (!application)
        return;
    QMetaObject::invokeMethod(
        application,
        [weak = weak_from_this()] {
            if (auto surface = weak.lock())
                surface->deliver();
        },
        Qt::QueuedConnection);
}

void VideoSurface::deliver() {
    {
        std::lock_guard lock(mutex_);
        // Cleared before the callback runs, so a frame that arrives during onFrame_ queues another
        // delivery instead of going unnoticed.
        notificationPending_ = false;
    }
    if (onFrame_)
        onFrame_();
}

void VideoSurface::paintFrame(QPainter& painter, const QRect& target, const QImage* frame) {
    painter.fillRect(target, Qt::black);
    if (!frame || frame->isNull() || target.isEmpty())
        return;
    // A 1920x1080 frame in an 800x800 target becomes 800x450, centred between black bars of 175
    // above and below.
    QSize fitted = frame->size().scaled(target.size(), Qt::KeepAspectRatio);
    QRect placed(QPoint(0, 0), fitted);
    placed.moveCenter(target.center());
    painter.drawImage(placed, *frame);
}

} // namespace kivo::platform
