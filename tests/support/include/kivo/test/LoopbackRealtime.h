#pragma once

// An in-process realtime layer for tests: one object serves as both the voice SDK and the messaging SDK.
// It records every call and every pushed frame, checks tokens and channels against the sessions it was
// told about, and delivers delegate events and completions from a thread of its own, as a real SDK does.
// A destroyed engine is never reused: the next one gets a new serial.

#include "app/platform/RealtimeMessaging.h"
#include "app/platform/RealtimeVoice.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kivo::test {

class LoopbackRealtime final : public platform::RealtimeVoice, public platform::RealtimeMessaging {
public:
    // What the fake cloud issued for one session.
    struct IssuedSession {
        std::string appId;
        std::string token;
        std::string channel;
        std::uint64_t uid = 0;
        std::string rtmToken;
        std::string rtmUserId;
        std::string rtmChannel;
    };

    struct Frame {
        std::uint64_t engine = 0;
        std::vector<char> bytes;
        int samples = 0;
        int sampleRate = 0;
        int channels = 0;
        int track = 0;
        double timestampMs = 0;
    };

    // What the next calls answer. Changed by tests before or between calls.
    struct Script {
        int trackId = 3;                   // createCustomAudioTrack's answer
        std::optional<int> joinResult;     // none: 0 for an issued token and channel, -2 otherwise
        bool confirmJoin = true;           // report the join through the delegate
        bool completeLogin = true;         // run the login completion at all
        std::optional<platform::RealtimeErrorInfo> loginError;
        bool completeSubscribe = true;
        std::optional<platform::RealtimeErrorInfo> subscribeError;
        std::optional<std::string> clientError; // makeClient() returns none with this error
    };

    LoopbackRealtime();
    ~LoopbackRealtime() override;
    LoopbackRealtime(const LoopbackRealtime&) = delete;
    LoopbackRealtime& operator=(const LoopbackRealtime&) = delete;

    void acceptSession(IssuedSession session);
    void setScript(Script script);
    Script script() const;

    // --- RealtimeVoice
    std::shared_ptr<platform::RealtimeVoiceEngine> sharedEngine(const platform::RealtimeEngineConfig& config,
                                                                std::weak_ptr<platform::RealtimeVoiceDelegate> delegate) override;
    void destroy() override;

    // --- RealtimeMessaging
    std::shared_ptr<platform::RealtimeMessagingClient> makeClient(const platform::RealtimeMessagingConfig& config,
                                                                  std::weak_ptr<platform::RealtimeMessagingDelegate> delegate,
                                                                  std::exception_ptr& error) override;

    // --- what happened
    // Every call in order, e.g. "setClientRole 1", "joinChannel <token> <channel> <uid> role=1 ...".
    std::vector<std::string> calls() const;
    std::vector<Frame> frames() const;
    // Serials of the current engine and the newest client (0: none).
    std::uint64_t engineSerial() const;
    std::uint64_t clientSerial() const;
    int enginesMade() const;
    // Adds a test's own entry to the call log (to show where other work falls between the calls).
    void note(std::string entry) { record(std::move(entry)); }

    // --- events, delivered on the loopback's thread (serial 0: the current engine or the newest client)
    void fireJoined(const std::string& channel, std::uint64_t engine = 0);
    void fireEngineError(int code, std::uint64_t engine = 0);
    void fireConnectionChanged(int state, std::uint64_t engine = 0);
    void fireLinkState(int state, std::uint64_t client = 0);
    void publish(const std::string& channel, const std::string& text, std::uint64_t client = 0);
    void publishRaw(const std::string& channel, std::uint64_t client = 0);
    // Runs the completions held back by completeLogin/completeSubscribe false, with `error`.
    void completeHeld(std::optional<platform::RealtimeErrorInfo> error = std::nullopt);

    // Blocks until everything queued on the loopback's thread has run.
    void drain();

private:
    class Engine;
    class Client;
    friend class Engine;
    friend class Client;

    void record(std::string call);
    void post(std::function<void()> job);
    void run();
    bool isIssuedJoin(const std::string& token, const std::string& channel) const;
    bool isIssuedLogin(const std::string& user, const std::string& token) const;
    bool isIssuedChannel(const std::string& user, const std::string& channel) const;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> jobs_;
    bool running_ = false;
    bool quit_ = false;

    Script script_;
    std::vector<IssuedSession> sessions_;
    std::vector<std::string> calls_;
    std::vector<Frame> frames_;
    std::shared_ptr<Engine> engine_;
    std::weak_ptr<platform::RealtimeVoiceDelegate> voiceDelegate_;
    std::weak_ptr<Client> client_;
    std::weak_ptr<platform::RealtimeMessagingDelegate> messagingDelegate_;
    std::vector<std::function<void(std::optional<platform::RealtimeErrorInfo>)>> heldCompletions_;
    int enginesMade_ = 0;

    std::thread thread_; // last: started once everything else exists
};

} // namespace kivo::test
