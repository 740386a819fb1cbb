#pragma once

// The realtime layer of a build without a realtime service: it says it is unavailable, so a start is refused
// before anything is opened; engines refuse the custom track (id -1) and no messaging client can be made.

#include "app/platform/RealtimeMessaging.h"
#include "app/platform/RealtimeVoice.h"

namespace kivo::live_audio {

class UnavailableRealtime final : public platform::RealtimeVoice, public platform::RealtimeMessaging {
public:
    std::shared_ptr<platform::RealtimeVoiceEngine> sharedEngine(const platform::RealtimeEngineConfig& config,
                                                                std::weak_ptr<platform::RealtimeVoiceDelegate> delegate) override;
    void destroy() override;
    bool isAvailable() const override { return false; }
    std::shared_ptr<platform::RealtimeMessagingClient> makeClient(const platform::RealtimeMessagingConfig& config,
                                                                  std::weak_ptr<platform::RealtimeMessagingDelegate> delegate,
                                                                  std::exception_ptr& error) override;

private:
    std::shared_ptr<platform::RealtimeVoiceEngine> engine_;
};

} // namespace kivo::live_audio
