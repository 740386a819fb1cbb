#pragma once

#include "kivo/test/FakeCloud.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kivo::test {

// The fake cloud's live system-audio sessions: create (one session per idempotency key), start, status
// and cancel under "kivo/live-translation-sessions", each answered only to the session's owner. Statuses
// and cancel failures can be scripted and the create answer held; every issued session is announced
// (tokens and channels), so a loopback realtime layer can accept exactly those. Thread-safe; handlers run
// on the server's thread.
class FakeLiveSessionService {
public:
    using Json = nlohmann::json;
    using Reply = LoopbackHttpsServer::Reply;

    struct Session {
        std::string owner;
        std::string idempotencyKey;
        std::string sourceLanguage;
        std::string targetLanguage;
        Json record; // as answered (snake_case keys)
        int starts = 0;
        int statusReads = 0;
        int cancels = 0; // successful ones
    };

    explicit FakeLiveSessionService(FakeCloud& cloud);
    FakeLiveSessionService(const FakeLiveSessionService&) = delete;
    FakeLiveSessionService& operator=(const FakeLiveSessionService&) = delete;

    // Called (on the server's thread) for every session issued, before its answer goes out.
    void onIssued(std::function<void(const Session&)> callback);
    // The next status reads answer these records in order; then {"status": "running"}.
    void scriptStatus(Json status);
    // The next `times` cancel requests fail with 500 "INTERNAL_ERROR".
    void failCancels(int times);
    // The next create answer is held until FakeCloud::releaseHeld().
    void holdNextCreate();
    // The next create answers this data record instead of the issued one (the session is still issued).
    void replaceNextCreate(Json data);

    std::vector<Session> sessions() const;
    std::optional<Session> session(const std::string& id) const;
    int cancelAttempts() const;

    static constexpr const char* prefix = "kivo/live-translation-sessions";

private:
    std::optional<Reply> handle(const FakeCloud::Request& request, const QString& path);

    FakeCloud& cloud_;
    mutable std::mutex mutex_;
    std::vector<Session> sessions_;
    std::function<void(const Session&)> onIssued_;
    std::deque<Json> statuses_;
    int failCancels_ = 0;
    int cancelAttempts_ = 0;
    bool holdCreate_ = false;
    std::optional<Json> replaceCreate_;
    int issued_ = 0;
    FakeCloud::Route route_; // last: see FakeCloud::Route
};

} // namespace kivo::test
