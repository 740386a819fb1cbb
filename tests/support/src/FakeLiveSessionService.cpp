/*
 * Answers the live-session routes of a FakeCloud from memory. A POST to the base path issues a
 * numbered session or returns the one already made for the same user and idempotency key; longer
 * paths read a session's status, start it or cancel it. Tests steer the replies through scripted
 * statuses, counted cancel failures and one-shot settings for the next create, then read back what
 * happened through copies. The mutex guards that shared state, because requests and test calls may
 * come from different threads.
 */
#include "kivo/test/FakeLiveSessionService.h"

#include <QUrl>

namespace kivo::test {

namespace {

using Json = nlohmann::json;
using Reply = LoopbackHttpsServer::Reply;

Reply jsonReply(int status, const Json& body) {
    return Reply::with(status, QByteArray::fromStdString(body.dump()), {{"Content-Type", "application/json"}});
}

Reply envelope(const Json& data) { return jsonReply(200, Json{{"code", 0}, {"msg", "ok"}, {"data", data}}); }

Reply refusal(int status, const std::string& code) { return jsonReply(status, Json{{"error_code", code}}); }

} // namespace

// The route handler captures this, so the service must stay at one address and the cloud must
// outlive it.
FakeLiveSessionService::FakeLiveSessionService(FakeCloud& cloud)
    : cloud_(cloud),
      route_(cloud, [this](const FakeCloud::Request& request, const QString& path) {
          return handle(request, path);
      }) {}

void FakeLiveSessionService::onIssued(std::function<void(const Session&)> callback) {
    const std::lock_guard lock(mutex_);
    onIssued_ = std::move(callback);
}

// Scripted statuses form one queue for the whole service, not one per session: each status read,
// whichever session it names, takes the front entry.
void FakeLiveSessionService::scriptStatus(Json status) {
    const std::lock_guard lock(mutex_);
    statuses_.push_back(std::move(status));
}

// Sets the number of cancels still to be refused. A new call replaces what was left of the old
// count instead of adding to it.
void FakeLiveSessionService::failCancels(int times) {
    const std::lock_guard lock(mutex_);
    failCancels_ = times;
}

void FakeLiveSessionService::holdNextCreate() {
    const std::lock_guard lock(mutex_);
    holdCreate_ = true;
}

// The data replaces only the body of the next successful create reply. The stored session keeps
// its own record, so later requests must still use the real id, such as live-1.
void FakeLiveSessionService::replaceNextCreate(Json data) {
    const std::lock_guard lock(mutex_);
    replaceCreate_ = std::move(data);
}

std::vector<FakeLiveSessionService::Session> FakeLiveSessionService::sessions() const {
    const std::lock_guard lock(mutex_);
    return sessions_;
}

std::optional<FakeLiveSessionService::Session> FakeLiveSessionService::session(const std::string& id) const {
    const std::lock_guard lock(mutex_);
    for (const Session& session : sessions_)
        if (session.record.value("id", "") == id)
            return session;
    return std::nullopt;
}

int FakeLiveSessionService::cancelAttempts() const {
    const std::lock_guard lock(mutex_);
    return cancelAttempts_;
}

// Returns no reply for a path outside the prefix. Inside it the order of checks is token, then
// session, then method and route, so a missing token gives 401 even for an unknown session.
std::optional<Reply> FakeLiveSessionService::handle(const FakeCloud::Request& request, const QString& path) {
    const QString base = QString::fromLatin1(prefix);
    // The slash is part of the test, so a longer name that merely begins with the base path does
    // not match.
    if (path != base && !path.startsWith(base + QLatin1Char('/')))
        return std::nullopt;
    const auto user = cloud_.userOf(request);
    if (!user)
        return refusal(401, "TOKEN_EXPIRED");

    if (path == base) {
        if (request.method != "POST")
            return refusal(405, "METHOD_NOT_ALLOWED");
        // Parsing runs with exceptions off, so malformed JSON yields a discarded value, which is
        // not an object and ends in the 400 below.
        const Json body = Json::parse(request.body.toStdString(), nullptr, false);
        if (!body.is_object() || !body.contains("idempotency_key") || !body["idempotency_key"].is_string() ||
            !body.contains("source_language") || !body.contains("target_language"))
            return refusal(400, "INVALID_REQUEST");
        // The callback is copied out under the lock and called after it is released, so it may
        // call back into this service without blocking on the mutex.
        std::function<void(const Session&)> announce;
        Session issued;
        Reply reply;
        {
            const std::lock_guard lock(mutex_);
            const std::string key = body["idempotency_key"].get<std::string>();
            Session* existing = nullptr;
            // A key counts only together with its owner, so two users may send the same key and
            // get separate sessions.
            for (Session& session : sessions_)
                if (session.owner == *user && session.idempotencyKey == key)
                    existing = &session;
            if (!existing) {
                // The number comes from a counter and ties the fields together: the first session
                // gets live-1, voice-token-1 and uid 4294967297, which no longer fits in 32 bits.
                const int n = ++issued_;
                Session session;
                session.owner = *user;
                session.idempotencyKey = key;
                session.sourceLanguage = body["source_language"].is_string() ? body["source_language"].get<std::string>() : "";
                session.targetLanguage = body["target_language"].is_string() ? body["target_language"].get<std::string>() : "";
                const std::string id = "live-" + std::to_string(n);
                session.record = Json{{"id", id},
                                      {"agora_app_id", "app-" + std::to_string(n)},
                                      {"agora_token", "voice-token-" + std::to_string(n)},
                                      {"channel_name", "voice-channel-" + std::to_string(n)},
                                      {"uid", 4294967296ull + static_cast<unsigned long long>(n)},
                                      {"rtm_token", "rtm-token-" + std::to_string(n)},
                                      {"rtm_user_id", "rtm-user-" + std::to_string(n)},
                                      {"rtm_channel", "results-" + std::to_string(n)}};
                sessions_.push_back(std::move(session));
                existing = &sessions_.back();
                // Set only for a new session, so a repeated create with a known key is answered
                // without another announcement.
                announce = onIssued_;
            }
            issued = *existing;
            // The replacement and the hold are used up by the next valid create, even if that one
            // only repeats a known key.
            reply = envelope(replaceCreate_ ? *replaceCreate_ : existing->record);
            replaceCreate_.reset();
            if (holdCreate_) {
                reply.mode = Reply::Mode::hold;
                holdCreate_ = false;
            }
        }
        if (announce)
            announce(issued);
        return reply;
    }

    // For a path ending in /live-1/start, the first piece is the id live-1 and the remaining
    // pieces, joined again, are the route start. A bare id leaves the route empty.
    const QStringList rest = path.mid(base.size() + 1).split(QLatin1Char('/'));
    const std::string id = QUrl::fromPercentEncoding(rest.value(0).toUtf8()).toStdString();
    const QString route = rest.mid(1).join(QLatin1Char('/'));
    const std::lock_guard lock(mutex_);
    Session* found = nullptr;
    for (Session& session : sessions_)
        if (session.record.value("id", "") == id)
            found = &session;
    // Another user's session gets the same 404 as an id that does not exist.
    if (!found || found->owner != *user)
        return refusal(404, "SESSION_NOT_FOUND");

    if (request.method == "GET" && route.isEmpty()) {
        ++found->statusReads;
        Json status = Json{{"status", "running"}};
        // Once the queue is empty, reads fall back to running.
        if (!statuses_.empty()) {
            status = std::move(statuses_.front());
            statuses_.pop_front();
        }
        return envelope(status);
    }
    if (request.method == "POST" && route == QLatin1String("start")) {
        ++found->starts;
        return envelope(Json::object());
    }
    if (request.method == "POST" && route == QLatin1String("cancel")) {
        // Attempts are counted before the scripted failure, cancels on the session only after it.
        // With two failures set, a third try succeeds and leaves three attempts but one cancel.
        ++cancelAttempts_;
        if (failCancels_ > 0) {
            --failCancels_;
            return refusal(500, "INTERNAL_ERROR");
        }
        ++found->cancels;
        return envelope(Json::object());
    }
    return refusal(404, "NOT_FOUND");
}

} // namespace kivo::test
