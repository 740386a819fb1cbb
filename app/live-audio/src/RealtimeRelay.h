#pragma once

// The realtime layers' delegate. Their callbacks come on any thread; the relay copies what they carry and
// hands it to the model in a main-thread task that holds the model weakly. The model detaches the relay
// when it is destroyed, so no callback can start a task for a model that is being torn down.

#include "app/platform/RealtimeMessaging.h"
#include "app/platform/RealtimeVoice.h"

#include <functional>
#include <mutex>

namespace kivo::live_audio {

class KivoSystemTranslation;

class RealtimeRelay final : public platform::RealtimeVoiceDelegate, public platform::RealtimeMessagingDelegate {
public:
    explicit RealtimeRelay(KivoSystemTranslation* model) : model_(model) {}

    void detach();
    // Runs `work` on the main thread with the model, unless the model is gone by then. Any thread.
    void post(std::function<void(KivoSystemTranslation&)> work);

    void didJoinChannel(std::uint64_t engine, const std::string& channel, std::uint64_t uid, int elapsedMs) override;
    void didOccurError(std::uint64_t engine, int code) override;
    void connectionChanged(std::uint64_t engine, int state, int reason) override;
    void linkStateChanged(std::uint64_t client, int currentState) override;
    void messageReceived(std::uint64_t client, const std::string& channel,
                         const std::optional<std::string>& text) override;

private:
    std::mutex mutex_;
    KivoSystemTranslation* model_;
};

} // namespace kivo::live_audio
