/*
 * Runs an HTTPS server that plays the cloud for client tests: it issues tokens, keeps sessions and
 * answers the identity routes. Each request goes through handle(), which tries the scripted
 * answers first, then the added handlers, then builtIn(). signIn() opens a session, refresh()
 * swaps its refresh token for a new pair, and authorizedUser() decides whether an access token
 * still counts. mutex_ guards the shared state; issueLocked() and authorizedUser() leave the
 * locking to their callers.
 */
#include "kivo/test/FakeCloud.h"

#include <base/Digest.h>
#include <base/Uuid.h>

#include <nlohmann/json.hpp>

#include <QByteArray>

#include <algorithm>

namespace kivo::test {

namespace {

using Json = nlohmann::json;
using Reply = LoopbackHttpsServer::Reply;

constexpr const char* basePath = "/v1";

std::string base64url(const std::string& bytes) {
    return QByteArray::fromStdString(bytes)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

std::string randomHex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    base::secureRandomBytes(raw.data(), raw.size());
    return base::toLowerHex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

Reply jsonReply(int status, const Json& body, LoopbackHttpsServer::Headers headers = {}) {
    headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    return Reply::with(status, QByteArray::fromStdString(body.dump()), std::move(headers));
}

Reply errorReply(int status, const std::string& code) { return jsonReply(status, Json{{"error_code", code}}); }

// The client has to send the same digest along with its token. The NUL between prefix and token is
// pushed separately because assigning from a literal would stop at it.
std::string refreshRequestID(const std::string& token) {
    std::string bytes = "lumora.refresh-request.v1";
    bytes.push_back('\0');
    bytes += token;
    return base::sha256Hex(bytes);
}

Reply::Mode modeOf(FakeCloud::Delivery delivery) {
    switch (delivery) {
    case FakeCloud::Delivery::now: return Reply::Mode::answer;
    case FakeCloud::Delivery::held: return Reply::Mode::hold;
    case FakeCloud::Delivery::stall: return Reply::Mode::stall;
    case FakeCloud::Delivery::drop: return Reply::Mode::drop;
    }
    return Reply::Mode::answer;
}

} // namespace

FakeCloud::Answer FakeCloud::Answer::envelope(const std::string& dataJson, int code, const std::string& msg) {
    // Malformed dataJson throws here, in the test that builds the answer. json() sends its text
    // unparsed, so a broken body can be scripted through it.
    Json body{{"code", code}, {"msg", msg}, {"data", Json::parse(dataJson)}};
    return json(200, body.dump());
}

FakeCloud::Answer FakeCloud::Answer::json(int status, const std::string& bodyJson, Headers headers) {
    Answer answer;
    answer.status = status;
    answer.body = QByteArray::fromStdString(bodyJson);
    answer.headers = std::move(headers);
    answer.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    return answer;
}

FakeCloud::FakeCloud() {
    server_.setHandler([this](const Request& request) { return handle(request); });
}

// The handler captures this, so it is taken out before the members it uses are destroyed.
FakeCloud::~FakeCloud() { server_.setHandler({}); }

QUrl FakeCloud::baseURL() const { return server_.url(QString::fromLatin1(basePath)); }
QSslConfiguration FakeCloud::clientConfiguration() const { return server_.clientConfiguration(); }
const TestCertificate& FakeCloud::certificate() const { return server_.certificate(); }

// Cuts off the query and the prefix: /v1/identity/logout?x=1 becomes identity/logout. A target
// outside /v1/ gives an empty path.
QString FakeCloud::relativePath(const QByteArray& target) {
    QByteArray path = target;
    if (const auto query = path.indexOf('?'); query >= 0)
        path.truncate(query);
    const QByteArray prefix = QByteArray(basePath) + '/';
    if (!path.startsWith(prefix))
        return {};
    return QString::fromLatin1(path.mid(prefix.size()));
}

// The caller must hold mutex_. A token is accepted because of its entry in acceptedAccess_; its
// third part is random filler and not a signature. The jti keeps two tokens for the same user and
// session apart.
FakeCloud::Tokens FakeCloud::issueLocked(const std::string& user, const std::string& session,
                                         const std::string& expiresAt) {
    const Json header{{"alg", "none"}, {"typ", "JWT"}};
    const Json payload{{"sid", session}, {"sub", user}, {"jti", randomHex(8)}};
    Tokens tokens;
    tokens.accessToken = base64url(header.dump()) + "." + base64url(payload.dump()) + "." + base64url(randomHex(16));
    tokens.refreshToken = "rt_" + randomHex(24);
    tokens.userIdentifier = user;
    tokens.session = session;
    tokens.expiresAt = expiresAt;
    tokens.refreshExpiresAt = "2100-01-01T00:00:00Z";
    acceptedAccess_.insert(tokens.accessToken);
    // secrets_ also collects request bodies in handle(), while issued_ holds just the tokens given
    // out here.
    secrets_.push_back(QByteArray::fromStdString(tokens.accessToken));
    secrets_.push_back(QByteArray::fromStdString(tokens.refreshToken));
    issued_.push_back(QByteArray::fromStdString(tokens.accessToken));
    issued_.push_back(QByteArray::fromStdString(tokens.refreshToken));
    return tokens;
}

FakeCloud::Tokens FakeCloud::signIn(const std::string& user, const std::string& expiresAt) {
    const std::lock_guard lock(mutex_);
    // Each sign-in opens a session of its own, even for a user who already has one, so sessions
    // can be revoked one by one.
    const std::string session = base::Uuid::random().toString();
    Tokens tokens = issueLocked(user, session, expiresAt);
    accounts_.push_back({user, session, tokens.refreshToken});
    return tokens;
}

std::string FakeCloud::credentialsJson(const Tokens& tokens) {
    return Json{{"access_token", tokens.accessToken},
                {"refresh_token", tokens.refreshToken},
                {"expires_at", tokens.expiresAt},
                {"refresh_expires_at", tokens.refreshExpiresAt},
                {"user_identifier", tokens.userIdentifier}}
        .dump();
}

void FakeCloud::setRefreshedExpiry(const std::string& expiresAt) {
    const std::lock_guard lock(mutex_);
    refreshedExpiry_ = expiresAt;
}

// While a user is set, refreshes return tokens for that user in place of the account's own, which
// confronts the client with a changed identity.
void FakeCloud::setRefreshUser(std::optional<std::string> user) {
    const std::lock_guard lock(mutex_);
    refreshUser_ = std::move(user);
}

// Refusals queue up and are used one for each later refresh, in the order given.
void FakeCloud::refuseNextRefresh(Refusal refusal) {
    const std::lock_guard lock(mutex_);
    refusals_.push_back(std::move(refusal));
}

// The session and its refresh token stay good, so the client can still refresh.
void FakeCloud::expireAccessToken(const std::string& accessToken) {
    const std::lock_guard lock(mutex_);
    expiredAccess_.insert(accessToken);
}

bool FakeCloud::isAcceptedAccessToken(const std::string& accessToken) const {
    const std::lock_guard lock(mutex_);
    return acceptedAccess_.contains(accessToken) && !expiredAccess_.contains(accessToken);
}

std::optional<FakeCloud::Tokens> FakeCloud::lastRefreshed() const {
    const std::lock_guard lock(mutex_);
    return lastRefreshed_;
}

int FakeCloud::refreshCount() const {
    const std::lock_guard lock(mutex_);
    return refreshCount_;
}

void FakeCloud::revokeSessionsOf(const std::string& user) {
    const std::lock_guard lock(mutex_);
    // Marks the sessions known now; a later sign-in of the same user gets a new session and is not
    // affected.
    for (const Account& account : accounts_)
        if (account.user == user)
            revokedSessions_.insert(account.session);
}

std::set<std::string> FakeCloud::revokedSessions() const {
    const std::lock_guard lock(mutex_);
    return revokedSessions_;
}

void FakeCloud::script(const QByteArray& method, const QString& path, Answer answer, int times) {
    const std::lock_guard lock(mutex_);
    scripts_.push_back({method, path, std::move(answer), times});
}

void FakeCloud::clearScripts() {
    const std::lock_guard lock(mutex_);
    scripts_.clear();
}

std::vector<FakeCloud::Request> FakeCloud::requestsTo(const QString& path) const {
    std::vector<Request> matching;
    for (Request& request : server_.requests())
        if (relativePath(request.target) == path)
            matching.push_back(std::move(request));
    return matching;
}

std::vector<QByteArray> FakeCloud::secrets() const {
    const std::lock_guard lock(mutex_);
    return secrets_;
}

std::vector<QByteArray> FakeCloud::issuedTokens() const {
    const std::lock_guard lock(mutex_);
    return issued_;
}

Reply FakeCloud::handle(const Request& request) {
    const QString path = relativePath(request.target);
    {
        const std::lock_guard lock(mutex_);
        // Bodies can carry passwords and tokens, so they join what secrets() returns, whichever
        // answer follows.
        if (!request.body.isEmpty())
            secrets_.push_back(request.body);
        // The first entry with uses left wins, so entries for one route play in the order added.
        // With A scripted twice and then B once, requests 1 and 2 get A, request 3 gets B and
        // request 4 goes on to the handlers.
        const auto script = std::find_if(scripts_.begin(), scripts_.end(), [&](const Script& s) {
            return s.remaining > 0 && s.method == request.method && s.path == path;
        });
        // A scripted answer bypasses the routes: no token is checked, and a scripted refresh does
        // not raise refreshCount_.
        if (script != scripts_.end()) {
            --script->remaining;
            Reply reply = Reply::with(script->answer.status, script->answer.body, script->answer.headers);
            reply.mode = modeOf(script->answer.delivery);
            return reply;
        }
    }
    // The handlers are copied and then called without mutex_, since they may call signIn() or
    // userOf(), which lock it.
    std::vector<Handler> handlers;
    {
        const std::lock_guard lock(mutex_);
        for (const auto& entry : handlers_)
            handlers.push_back(entry.second);
    }
    for (const Handler& handler : handlers) {
        if (auto reply = handler(request, path))
            return std::move(*reply);
    }
    return builtIn(request, path);
}

FakeCloud::HandlerID FakeCloud::addHandler(Handler handler) {
    const std::lock_guard lock(mutex_);
    const HandlerID id = nextHandlerID_++;
    handlers_.emplace_back(id, std::move(handler));
    return id;
}

void FakeCloud::removeHandler(HandlerID id) {
    {
        // The lock must end before setHandler waits below, because a request still being answered
        // may need mutex_ to finish.
        const std::lock_guard lock(mutex_);
        std::erase_if(handlers_, [id](const auto& entry) { return entry.first == id; });
    }
    // Setting the server's handler again waits for the requests it is answering, which may hold a copy.
    server_.setHandler([this](const Request& request) { return handle(request); });
}

std::optional<std::string> FakeCloud::userOf(const Request& request) const {
    const std::lock_guard lock(mutex_);
    return authorizedUser(request);
}

// Expects mutex_ to be held. session is written only when the token is accepted, and revoking a
// session turns down every access token that names it.
std::optional<std::string> FakeCloud::authorizedUser(const Request& request, std::string* session) const {
    const auto authorization = request.header("Authorization");
    if (!authorization || !authorization->startsWith("Bearer "))
        return std::nullopt;
    const std::string token = authorization->mid(7).toStdString();
    if (!acceptedAccess_.contains(token) || expiredAccess_.contains(token))
        return std::nullopt;
    const QList<QByteArray> parts = QByteArray::fromStdString(token).split('.');
    if (parts.size() != 3)
        return std::nullopt;
    const Json payload = Json::parse(
        QByteArray::fromBase64(parts[1], QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString(),
        nullptr, false);
    if (!payload.is_object() || revokedSessions_.contains(payload.value("sid", "")))
        return std::nullopt;
    if (session)
        *session = payload.value("sid", "");
    return payload.value("sub", "");
}

Reply FakeCloud::builtIn(const Request& request, const QString& path) {
    // Comes before the lock because refresh() takes mutex_ itself, and before the token check
    // because a client refreshes when its access token no longer works.
    if (request.method == "POST" && path == "identity/token/refresh")
        return refresh(request);

    const std::lock_guard lock(mutex_);
    std::string session;
    const auto user = authorizedUser(request, &session);
    const bool identityRoute = path == "identity/logout" || path == "identity/sessions" ||
                               path == "identity/devices/current" || path.startsWith("identity/sessions/");
    // A token that is sent is checked on any path, while a missing one matters just for the
    // identity routes. An unknown path therefore gives 404 without an Authorization header but 401
    // with an expired token.
    if (request.header("Authorization").has_value() || identityRoute) {
        if (!user)
            return errorReply(401, "TOKEN_EXPIRED");
    }
    if (request.method == "POST" && path == "identity/logout") {
        revokedSessions_.insert(session);
        return jsonReply(200, Json{{"code", 0}, {"msg", "ok"}, {"data", nullptr}});
    }
    if (request.method == "GET" && path == "identity/sessions") {
        // Lists just the session of the presented token, not others the user may have.
        const Json item{{"session_uuid", session},
                        {"device_uuid", base::Uuid().toString()},
                        {"client_id", "kivo-macos"},
                        {"device_type", "desktop"},
                        {"os_name", "Linux"},
                        {"last_seen_at", "2024-05-01T12:00:00Z"},
                        {"is_current", true}};
        return jsonReply(200, Json{{"data", {{"items", Json::array({item})},
                                             {"has_more", false},
                                             {"current_session_uuid", session}}}});
    }
    if (request.method == "POST" && path.startsWith("identity/sessions/") && path.endsWith("/revoke")) {
        // 18 is the length of identity/sessions/ and 7 that of /revoke. For
        // identity/sessions/ab12/revoke, 29 characters long, mid(18, 4) gives ab12, which is
        // stored as AB12.
        const QString id = path.mid(18, path.size() - 18 - 7);
        revokedSessions_.insert(id.toUpper().toStdString());
        return jsonReply(200, Json{{"code", 0}, {"msg", "ok"}});
    }
    if (request.method == "PATCH" && path == "identity/devices/current")
        return jsonReply(200, Json{{"code", 0}, {"msg", "ok"}});
    return errorReply(404, "not_found");
}

Reply FakeCloud::refresh(const Request& request) {
    const std::lock_guard lock(mutex_);
    // Counts each refresh that gets here, including refused and malformed ones.
    ++refreshCount_;
    if (!refusals_.empty()) {
        // A queued refusal comes before any look at the token, which stays unspent, so the client
        // can retry with it.
        const Refusal refusal = refusals_.front();
        refusals_.erase(refusals_.begin());
        LoopbackHttpsServer::Headers headers;
        if (refusal.retryAfter)
            headers.append(qMakePair(QByteArray("Retry-After"), QByteArray(QByteArray::fromStdString(*refusal.retryAfter))));
        // The error code travels either in the X-Error-Code header, with an empty JSON object as
        // body, or in the body's error_code.
        if (refusal.inHeader) {
            headers.append(qMakePair(QByteArray("X-Error-Code"), QByteArray(QByteArray::fromStdString(refusal.code))));
            return jsonReply(refusal.status, Json::object(), headers);
        }
        return jsonReply(refusal.status, Json{{"error_code", refusal.code}}, headers);
    }

    const Json body = Json::parse(request.body.toStdString(), nullptr, false);
    if (!body.is_object() || !body.contains("refresh_token") || !body["refresh_token"].is_string() ||
        body.value("session_protocol", "") != "counter_hmac_v1")
        return errorReply(400, "INVALID_REQUEST");
    const std::string token = body["refresh_token"].get<std::string>();
    if (body.value("refresh_request_id", "") != refreshRequestID(token))
        return errorReply(400, "INVALID_REQUEST");

    // An account holds just its latest refresh token, so one that was already spent finds no
    // account and is refused as invalid.
    const auto account = std::find_if(accounts_.begin(), accounts_.end(),
                                      [&](const Account& a) { return a.refreshToken == token; });
    if (account == accounts_.end())
        return errorReply(401, "REFRESH_TOKEN_INVALID");
    if (revokedSessions_.contains(account->session))
        return errorReply(401, "SESSION_REVOKED");

    // The session carries over, and account->user stays as it was even when refreshUser_ names
    // someone else. Access tokens issued earlier for the session are still accepted.
    Tokens tokens = issueLocked(refreshUser_.value_or(account->user), account->session, refreshedExpiry_);
    account->refreshToken = tokens.refreshToken; // the spent token is refused from now on
    lastRefreshed_ = tokens;
    return jsonReply(200, Json{{"code", 0}, {"msg", "ok"}, {"data", Json::parse(credentialsJson(tokens))}});
}

} // namespace kivo::test
