#include "EngineRetirement.h"

#include "app/async/Awaits.h"

#include <qcoro/qcorotask.h>

namespace kivo::platform {

namespace {

bool hasStopped(const PlaybackEngine& engine) {
    return engine.state() == PlaybackEngineState::Stopped && !engine.isPlaying() && !engine.hasVideoOutput();
}

// Runs on the main thread until the engine has stopped; nobody waits for it or cancels it.
QCoro::Task<void> run(std::shared_ptr<PlaybackEngine> engine, std::weak_ptr<EngineRetirement> retirement,
                      async::Clock& clock, std::function<void()> finish) {
    while (!hasStopped(*engine)) {
        try {
            co_await async::sleep(clock, std::chrono::milliseconds(20));
        } catch (...) {
        }
    }
    engine->setDrawable(nullptr);
    engine->releaseMedia();
    if (!retirement.expired())
        finish();
}

} // namespace

std::shared_ptr<EngineRetirement> EngineRetirement::start(std::shared_ptr<PlaybackEngine> engine, async::Clock& clock) {
    std::shared_ptr<EngineRetirement> retirement(new EngineRetirement());
    engine->stop();
    std::weak_ptr<EngineRetirement> weak = retirement;
    auto finish = [weak] {
        if (auto alive = weak.lock())
            alive->finish();
    };
    run(std::move(engine), weak, clock, std::move(finish));
    return retirement;
}

void EngineRetirement::finish() {
    finished_ = true;
    emit finished();
}

} // namespace kivo::platform
