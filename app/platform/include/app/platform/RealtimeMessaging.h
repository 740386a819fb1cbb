#pragma once

// The messaging layer of live translation: a client that logs in with a token, subscribes to one channel
// and receives its messages. Completions and delegate calls come on any thread; clients are told apart by
// a serial that is never reused (see RealtimeVoice.h).

#include "app/platform/RealtimeVoice.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kivo::platform {

// The error of a completion.
struct RealtimeErrorInfo {
    int code = 0;
    std::string reason;
};

// Present error info means failure.
using RealtimeCompletion = std::function<void(std::optional<RealtimeErrorInfo>)>;

class RealtimeMessagingDelegate {
public:
    virtual ~RealtimeMessagingDelegate() = default;
    // States: 1 idle, 2 connecting, 3 connected, 4 suspended, 5 failed.
    virtual void linkStateChanged(std::uint64_t client, int currentState) = 0;
    // `text` is absent for a raw-data message.
    virtual void messageReceived(std::uint64_t client, const std::string& channel,
                                 const std::optional<std::string>& text) = 0;
};

struct RealtimeMessagingConfig {
    std::string appId;
    std::string userId;
};

class RealtimeMessagingClient {
public:
    virtual ~RealtimeMessagingClient() = default;
    virtual std::uint64_t serial() const noexcept = 0;
    virtual void loginByToken(const std::string& token, RealtimeCompletion completion) = 0;
    virtual void subscribe(const std::string& channel, RealtimeCompletion completion) = 0;
    virtual void logout(RealtimeCompletion completion) = 0;
};

// The SDK's entry.
class RealtimeMessaging {
public:
    virtual ~RealtimeMessaging() = default;
    // A client, or none with `error` set to what went wrong. The delegate is held weakly.
    virtual std::shared_ptr<RealtimeMessagingClient> makeClient(const RealtimeMessagingConfig& config,
                                                                std::weak_ptr<RealtimeMessagingDelegate> delegate,
                                                                std::exception_ptr& error) = 0;
};

} // namespace kivo::platform
