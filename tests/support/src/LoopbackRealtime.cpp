/*
 * Plays a voice engine and a messaging client in memory, so that tests can script results, fire
 * events and read back what was called. Engine and Client turn most calls into text lines and
 * check tokens and channels against the sessions given to acceptSession(). Delegate callbacks and
 * completions are queued by post() and run in order on one worker thread, without the mutex held.
 * One mutex guards the shared state and is not recursive, so methods call record(), script() and
 * post() only while they don't hold it.
 */
#include "kivo/test/LoopbackRealtime.h"

#include <algorithm>
#include <stdexcept>

namespace kivo::test {

using platform::RealtimeCompletion;
using platform::RealtimeErrorInfo;

// Keeps a plain reference to its owner, so nothing may call an engine after the LoopbackRealtime
// is gone, even if a shared pointer to it remains.
class LoopbackRealtime::Engine final : public platform::RealtimeVoiceEngine {
public:
    Engine(LoopbackRealtime& owner, std::string appId) : owner_(owner), appId_(std::move(appId)) {}

    std::uint64_t serial() const noexcept override { return serial_; }
    void enableAudio() override { owner_.record("enableAudio"); }
    void disableVideo() override { owner_.record("disableVideo"); }
    // Flags are written as digits, so a call with true is recorded as "enableLocalAudio 1". Tests
    // that compare these lines depend on the exact text.
    void enableLocalAudio(bool enabled) override { owner_.record("enableLocalAudio " + std::to_string(enabled)); }
    void setChannelProfile(int profile) override { owner_.record("setChannelProfile " + std::to_string(profile)); }
    void setClientRole(int role) override { owner_.record("setClientRole " + std::to_string(role)); }

    int createCustomAudioTrack(int type, const platform::RealtimeAudioTrackConfig& config) override {
        owner_.record("createCustomAudioTrack " + std::to_string(type) + " playback=" +
                      std::to_string(config.enableLocalPlayback));
        return owner_.script().trackId;
    }

    int joinChannel(const std::string& token, const std::string& channel, std::uint64_t uid,
                    const platform::RealtimeChannelMediaOptions& options) override {
        owner_.record("joinChannel " + token + " " + channel + " " + std::to_string(uid) +
                      " role=" + std::to_string(options.clientRoleType) +
                      " mic=" + std::to_string(options.publishMicrophoneTrack) +
                      " camera=" + std::to_string(options.publishCameraTrack) +
                      " subVideo=" + std::to_string(options.autoSubscribeVideo) +
                      " subAudio=" + std::to_string(options.autoSubscribeAudio) +
                      " custom=" + std::to_string(options.publishCustomAudioTrack) +
                      " track=" + std::to_string(options.publishCustomAudioTrackId));
        const Script script = owner_.script();
        // A scripted result wins over the check. Without one, the token and channel must belong to
        // the same accepted session, or the join gives -2.
        const int result = script.joinResult ? *script.joinResult : (owner_.isIssuedJoin(token, channel) ? 0 : -2);
        // The event is queued for the worker thread, so it may arrive before or after
        // joinChannel() returns. It carries this engine's own serial, because the owner's current
        // engine may be a different one by then.
        if (result == 0 && script.confirmJoin)
            owner_.fireJoined(channel, serial_);
        return result;
    }

    int pushExternalAudioFrame(const void* data, int samples, int sampleRate, int channels, int trackId,
                               double timestampMs) override {
        Frame frame;
        frame.engine = serial_;
        const auto* bytes = static_cast<const char*>(data);
        // Two bytes per sample and channel: 480 samples in 2 channels make 1920 bytes. The data is
        // copied, so the caller may reuse its buffer, and the casts keep the multiplication out of
        // int.
        frame.bytes.assign(bytes, bytes + static_cast<std::size_t>(samples) * 2 * static_cast<std::size_t>(channels));
        frame.samples = samples;
        frame.sampleRate = sampleRate;
        frame.channels = channels;
        frame.track = trackId;
        frame.timestampMs = timestampMs;
        // Frames go to a list of their own and leave no line in calls().
        const std::lock_guard lock(owner_.mutex_);
        owner_.frames_.push_back(std::move(frame));
        return 0;
    }

    void muteLocalAudioStream(bool muted) override { owner_.record("muteLocalAudioStream " + std::to_string(muted)); }
    void leaveChannel() override { owner_.record("leaveChannel"); }
    void destroyCustomAudioTrack(int trackId) override { owner_.record("destroyCustomAudioTrack " + std::to_string(trackId)); }

    const std::string& appId() const { return appId_; }

private:
    LoopbackRealtime& owner_;
    std::string appId_;
    std::uint64_t serial_ = platform::nextRealtimeSerial();
};

class LoopbackRealtime::Client final : public platform::RealtimeMessagingClient {
public:
    Client(LoopbackRealtime& owner, std::string user) : owner_(owner), user_(std::move(user)) {}

    std::uint64_t serial() const noexcept override { return serial_; }

    void loginByToken(const std::string& token, RealtimeCompletion completion) override {
        owner_.record("login " + user_ + " " + token);
        const Script script = owner_.script();
        // A scripted error takes precedence; the user and token are checked only without one.
        std::optional<RealtimeErrorInfo> error = script.loginError;
        if (!error && !owner_.isIssuedLogin(user_, token))
            error = RealtimeErrorInfo{2, "invalid token"};
        finish(script.completeLogin, std::move(completion), std::move(error));
    }

    void subscribe(const std::string& channel, RealtimeCompletion completion) override {
        owner_.record("subscribe " + channel);
        const Script script = owner_.script();
        std::optional<RealtimeErrorInfo> error = script.subscribeError;
        if (!error && !owner_.isIssuedChannel(user_, channel))
            error = RealtimeErrorInfo{3, "channel not permitted"};
        finish(script.completeSubscribe, std::move(completion), std::move(error));
    }

    // Completes without error whatever the script says, and accepts an empty completion.
    void logout(RealtimeCompletion completion) override {
        owner_.record("logout");
        owner_.post([completion = std::move(completion)] {
            if (completion)
                completion(std::nullopt);
        });
    }

private:
    // A completion that is kept back loses the error worked out here: completeHeld() later passes
    // its own to it. Otherwise the completion runs on the worker thread, not inside the caller's
    // call.
    void finish(bool complete, RealtimeCompletion completion, std::optional<RealtimeErrorInfo> error) {
        if (!complete) {
            const std::lock_guard lock(owner_.mutex_);
            owner_.heldCompletions_.push_back(std::move(completion));
            return;
        }
        owner_.post([completion = std::move(completion), error = std::move(error)] { completion(error); });
    }

    LoopbackRealtime& owner_;
    std::string user_;
    std::uint64_t serial_ = platform::nextRealtimeSerial();
};

// The worker starts while the object is still being built, so the members run() uses have to be
// declared before thread_.
LoopbackRealtime::LoopbackRealtime() : thread_([this] { run(); }) {}

// The flag is set under the lock so that the worker cannot miss it between its check and its wait.
// A job already running is finished, and those still queued are discarded.
LoopbackRealtime::~LoopbackRealtime() {
    {
        const std::lock_guard lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void LoopbackRealtime::acceptSession(IssuedSession session) {
    const std::lock_guard lock(mutex_);
    sessions_.push_back(std::move(session));
}

// Replaces the whole script. Calls work on a copy taken through script(), so a change does not
// affect one that already has its copy.
void LoopbackRealtime::setScript(Script script) {
    const std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

LoopbackRealtime::Script LoopbackRealtime::script() const {
    const std::lock_guard lock(mutex_);
    return script_;
}

std::shared_ptr<platform::RealtimeVoiceEngine> LoopbackRealtime::sharedEngine(
    const platform::RealtimeEngineConfig& config, std::weak_ptr<platform::RealtimeVoiceDelegate> delegate) {
    record("sharedEngine " + config.appId);
    const std::lock_guard lock(mutex_);
    // The newest delegate receives the events, even when the engine already exists.
    voiceDelegate_ = std::move(delegate);
    // One engine serves all callers until destroy(). A later call with another appId still gets
    // the first engine, with the appId it was made with.
    if (!engine_) {
        engine_ = std::make_shared<Engine>(*this, config.appId);
        ++enginesMade_;
    }
    return engine_;
}

// Drops only this object's reference; an engine held elsewhere lives on. The next sharedEngine()
// makes a new one, which enginesMade_ counts.
void LoopbackRealtime::destroy() {
    record("destroy");
    const std::lock_guard lock(mutex_);
    engine_.reset();
}

std::shared_ptr<platform::RealtimeMessagingClient> LoopbackRealtime::makeClient(
    const platform::RealtimeMessagingConfig& config, std::weak_ptr<platform::RealtimeMessagingDelegate> delegate,
    std::exception_ptr& error) {
    record("makeClient " + config.appId + " " + config.userId);
    const Script current = script();
    // A scripted failure is reported through `error` and a null result. The attempt is still
    // recorded, and the previous client and delegate stay in place.
    if (current.clientError) {
        error = std::make_exception_ptr(std::runtime_error(*current.clientError));
        return nullptr;
    }
    auto client = std::make_shared<Client>(*this, config.userId);
    const std::lock_guard lock(mutex_);
    // Held weakly, so clientSerial() falls back to 0 once the last user lets go of the client.
    client_ = client;
    messagingDelegate_ = std::move(delegate);
    return client;
}

std::vector<std::string> LoopbackRealtime::calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<LoopbackRealtime::Frame> LoopbackRealtime::frames() const {
    const std::lock_guard lock(mutex_);
    return frames_;
}

std::uint64_t LoopbackRealtime::engineSerial() const {
    const std::lock_guard lock(mutex_);
    return engine_ ? engine_->serial() : 0;
}

std::uint64_t LoopbackRealtime::clientSerial() const {
    const std::lock_guard lock(mutex_);
    const auto client = client_.lock();
    return client ? client->serial() : 0;
}

int LoopbackRealtime::enginesMade() const {
    const std::lock_guard lock(mutex_);
    return enginesMade_;
}

// An `engine` of 0 means the current one. The serial is fixed now, but the delegate is looked up
// when the job runs, so a later sharedEngine() can redirect an event that is still queued. Passing
// an older serial imitates an event from an earlier engine.
void LoopbackRealtime::fireJoined(const std::string& channel, std::uint64_t engine) {
    const std::uint64_t serial = engine ? engine : engineSerial();
    post([this, channel, serial] {
        std::shared_ptr<platform::RealtimeVoiceDelegate> delegate;
        {
            const std::lock_guard lock(mutex_);
            // Turned into a strong reference under the lock and called after its release, so the
            // delegate stays alive during the call and may call back into this object.
            delegate = voiceDelegate_.lock();
        }
        if (delegate)
            delegate->didJoinChannel(serial, channel, 0, 12);
    });
}

void LoopbackRealtime::fireEngineError(int code, std::uint64_t engine) {
    const std::uint64_t serial = engine ? engine : engineSerial();
    post([this, code, serial] {
        std::shared_ptr<platform::RealtimeVoiceDelegate> delegate;
        {
            const std::lock_guard lock(mutex_);
            delegate = voiceDelegate_.lock();
        }
        if (delegate)
            delegate->didOccurError(serial, code);
    });
}

void LoopbackRealtime::fireConnectionChanged(int state, std::uint64_t engine) {
    const std::uint64_t serial = engine ? engine : engineSerial();
    post([this, state, serial] {
        std::shared_ptr<platform::RealtimeVoiceDelegate> delegate;
        {
            const std::lock_guard lock(mutex_);
            delegate = voiceDelegate_.lock();
        }
        if (delegate)
            delegate->connectionChanged(serial, state, 0);
    });
}

// Messaging events work like the voice ones, but with the serial and delegate of the latest
// makeClient().
void LoopbackRealtime::fireLinkState(int state, std::uint64_t client) {
    const std::uint64_t serial = client ? client : clientSerial();
    post([this, state, serial] {
        std::shared_ptr<platform::RealtimeMessagingDelegate> delegate;
        {
            const std::lock_guard lock(mutex_);
            delegate = messagingDelegate_.lock();
        }
        if (delegate)
            delegate->linkStateChanged(serial, state);
    });
}

void LoopbackRealtime::publish(const std::string& channel, const std::string& text, std::uint64_t client) {
    const std::uint64_t serial = client ? client : clientSerial();
    post([this, channel, text, serial] {
        std::shared_ptr<platform::RealtimeMessagingDelegate> delegate;
        {
            const std::lock_guard lock(mutex_);
            delegate = messagingDelegate_.lock();
        }
        if (delegate)
            delegate->messageReceived(serial, channel, text);
    });
}

// Delivers a message with nullopt for its text, which is distinct from an empty string.
void LoopbackRealtime::publishRaw(const std::string& channel, std::uint64_t client) {
    const std::uint64_t serial = client ? client : clientSerial();
    post([this, channel, serial] {
        std::shared_ptr<platform::RealtimeMessagingDelegate> delegate;
        {
            const std::lock_guard lock(mutex_);
            delegate = messagingDelegate_.lock();
        }
        if (delegate)
            delegate->messageReceived(serial, channel, std::nullopt);
    });
}

void LoopbackRealtime::completeHeld(std::optional<RealtimeErrorInfo> error) {
    std::vector<std::function<void(std::optional<RealtimeErrorInfo>)>> held;
    {
        const std::lock_guard lock(mutex_);
        // Swapped out because post() takes the same mutex. Completions held after this point wait
        // for the next call, and all those taken here get the same error.
        held.swap(heldCompletions_);
    }
    for (auto& completion : held)
        post([completion = std::move(completion), error] { completion(error); });
}

// Waits until the queue is empty and no job is running. Calling it from a job would never return,
// because running_ stays true until that job ends. Completions held back by the script are not
// waited for.
void LoopbackRealtime::drain() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return jobs_.empty() && !running_; });
}

void LoopbackRealtime::record(std::string call) {
    const std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

void LoopbackRealtime::post(std::function<void()> job) {
    {
        const std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_all();
}

void LoopbackRealtime::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return quit_ || !jobs_.empty(); });
        if (quit_)
            return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        // The job has already left the queue, so without this flag drain() could return while it
        // is still running.
        running_ = true;
        lock.unlock();
        job();
        // Destroys what the job captured while the lock is free and before running_ is cleared.
        // Once drain() returns, those objects are released, and their destructors could use the
        // mutex without a deadlock.
        job = nullptr;
        lock.lock();
        running_ = false;
        if (jobs_.empty())
            idle_.notify_all();
    }
}

// Both values must come from one session: with sessions (t1, c1) and (t2, c2), the pair t1 and c2
// is refused.
bool LoopbackRealtime::isIssuedJoin(const std::string& token, const std::string& channel) const {
    const std::lock_guard lock(mutex_);
    return std::any_of(sessions_.begin(), sessions_.end(),
                       [&](const IssuedSession& s) { return s.token == token && s.channel == channel; });
}

bool LoopbackRealtime::isIssuedLogin(const std::string& user, const std::string& token) const {
    const std::lock_guard lock(mutex_);
    return std::any_of(sessions_.begin(), sessions_.end(),
                       [&](const IssuedSession& s) { return s.rtmUserId == user && s.rtmToken == token; });
}

// Looks at the user and channel only. Whether that user has logged in is not tracked, so
// subscribing does not depend on it.
bool LoopbackRealtime::isIssuedChannel(const std::string& user, const std::string& channel) const {
    const std::lock_guard lock(mutex_);
    return std::any_of(sessions_.begin(), sessions_.end(),
                       [&](const IssuedSession& s) { return s.rtmUserId == user && s.rtmChannel == channel; });
}

} // namespace kivo::test
