#pragma once

#include "app/async/Clock.h"
#include "app/platform/PlaybackEngine.h"

#include <QObject>

#include <memory>

namespace kivo::platform {

// An engine taken out of its player, finishing its stop. It holds the engine (not the player) and, once
// the engine has stopped, lets go of its media and drawable; an engine that never stops stays here.
class EngineRetirement final : public QObject {
    Q_OBJECT

public:
    // Asks the engine to stop and checks at once, then every 20 ms on `clock`.
    static std::shared_ptr<EngineRetirement> start(std::shared_ptr<PlaybackEngine> engine, async::Clock& clock);

    bool isFinished() const { return finished_; }

signals:
    void finished();

private:
    EngineRetirement() = default;
    void finish();

    bool finished_ = false;
};

} // namespace kivo::platform
