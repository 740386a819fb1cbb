/*
 * Carries realtime callbacks from whichever thread raises them to the model on the main thread.
 * Each forwarded callback captures its values by copy in a closure and goes through post(), which
 * drops the work once detach() has cleared the pointer. The mutex orders the two: a detach either
 * waits for a post in progress or makes later posts do nothing.
 */
#include "RealtimeRelay.h"

#include "app/async/Hops.h"
#include "app/live-audio/KivoSystemTranslation.h"

#include <QPointer>

namespace kivo::live_audio {

void RealtimeRelay::detach() {
    const std::lock_guard lock(mutex_);
    model_ = nullptr;
}

void RealtimeRelay::post(std::function<void(KivoSystemTranslation&)> work) {
    const std::lock_guard lock(mutex_);
    if (!model_)
        return;
    // The model cannot finish its destructor while the lock is held, so the pointer is live here.
    QPointer<KivoSystemTranslation> model(model_);
    // A task queued before detach() can still be waiting when the model goes, hence the second
    // check inside the lambda.
    async::postToMain(model_, [model, work = std::move(work)] {
        if (model)
            work(*model);
    });
}

void RealtimeRelay::didJoinChannel(std::uint64_t engine, const std::string& channel, std::uint64_t, int) {
    post([engine, channel](KivoSystemTranslation& model) { model.onJoined(engine, channel); });
}

void RealtimeRelay::didOccurError(std::uint64_t engine, int) {
    post([engine](KivoSystemTranslation& model) { model.onEngineError(engine); });
}

void RealtimeRelay::connectionChanged(std::uint64_t engine, int state, int) {
    post([engine, state](KivoSystemTranslation& model) { model.onConnectionChanged(engine, state); });
}

void RealtimeRelay::linkStateChanged(std::uint64_t client, int currentState) {
    post([client, currentState](KivoSystemTranslation& model) { model.onLinkState(client, currentState); });
}

void RealtimeRelay::messageReceived(std::uint64_t client, const std::string& channel,
                                    const std::optional<std::string>& text) {
    // An empty but present string passes this test and is still forwarded.
    if (!text)
        return; // raw data carries no result
    post([client, channel, bytes = *text](KivoSystemTranslation& model) { model.onMessage(client, channel, bytes); });
}

} // namespace kivo::live_audio
