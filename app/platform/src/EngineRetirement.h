#pragma once

#include "app/async/Clock.h"
#include "app/platform/PlaybackEngine.h"

#include <QObject>

#include <chrono>
#include <memory>

namespace kivo::platform {

// An engine taken out of its player, finishing its stop. It holds the engine (not the player) and, once
// the engine has stopped, lets go of its media and drawable, then of the engine itself. An engine that has
// not stopped within `limit` is let go of as it is (its drawable cleared, nothing that could block on the
// stuck stop), so a stuck stop never holds it for the life of the process. Destroying the retirement lets
// go of the engine at once and leaves no timer behind; it performs no engine operation.
class EngineRetirement final : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds checkPeriod{20};
    static constexpr std::chrono::seconds limit{10};

    // Asks the engine to stop and checks at once, then every checkPeriod on `clock` (which must outlive
    // the retirement).
    static std::unique_ptr<EngineRetirement> start(std::shared_ptr<PlaybackEngine> engine, async::Clock& clock);
    ~EngineRetirement() override;

    // The engine has stopped and been let go of, or the limit passed.
    bool isFinished() const { return finished_; }

signals:
    void finished();

private:
    EngineRetirement(std::shared_ptr<PlaybackEngine> engine, async::Clock& clock);
    void check();
    void finish();

    std::shared_ptr<PlaybackEngine> engine_;
    async::Clock& clock_;
    async::Clock::TimePoint deadline_;
    std::unique_ptr<async::Clock::Timer> timer_;
    bool finished_ = false;
};

} // namespace kivo::platform
