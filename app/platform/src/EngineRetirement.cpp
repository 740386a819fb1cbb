#include "EngineRetirement.h"

#include <QMetaObject>

namespace kivo::platform {

namespace {

bool hasStopped(const PlaybackEngine& engine) {
    return engine.state() == PlaybackEngineState::Stopped && !engine.isPlaying() && !engine.hasVideoOutput();
}

} // namespace

EngineRetirement::EngineRetirement(std::shared_ptr<PlaybackEngine> engine, async::Clock& clock)
    : engine_(std::move(engine)), clock_(clock), deadline_(clock.now() + limit) {}

// The timer goes with the retirement, and a check already posted to it is dropped with it.
EngineRetirement::~EngineRetirement() = default;

std::unique_ptr<EngineRetirement> EngineRetirement::start(std::shared_ptr<PlaybackEngine> engine,
                                                          async::Clock& clock) {
    std::unique_ptr<EngineRetirement> retirement(new EngineRetirement(std::move(engine), clock));
    retirement->engine_->stop();
    retirement->check();
    return retirement;
}

void EngineRetirement::check() {
    if (finished_)
        return;
    if (hasStopped(*engine_)) {
        engine_->setDrawable(nullptr);
        engine_->releaseMedia();
        finish();
        return;
    }
    if (clock_.now() >= deadline_) {
        // Releasing the media would wait for the stuck stop; the engine does that itself once it is freed.
        engine_->setDrawable(nullptr);
        finish();
        return;
    }
    // The clock may fire inside someone else's call (a test clock's advance, a timer's own signal): the
    // check runs from the event loop, where replacing the spent timer is safe.
    timer_ = clock_.schedule(checkPeriod, [this] {
        QMetaObject::invokeMethod(this, &EngineRetirement::check, Qt::QueuedConnection);
    });
}

void EngineRetirement::finish() {
    finished_ = true;
    engine_.reset();
    emit finished();
}

} // namespace kivo::platform
