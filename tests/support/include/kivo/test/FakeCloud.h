#pragma once

#include "kivo/test/LoopbackHttpsServer.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kivo::test {

// A stand-in for the cloud service on 127.0.0.1 over TLS, for tests of the API client and the session
// package. It serves the identity routes itself (token refresh with rotating refresh tokens, sign-out, the
// session list, revocation and the device description) from a token authority that issues JWT-shaped
// access tokens carrying a "sid"; any route can be given scripted answers instead; every request is
// captured. Everything secret it issued or received is remembered, so a test can check that none of it
// reached a log. Thread-safe.
class FakeCloud {
public:
    using Request = LoopbackHttpsServer::Request;
    using Headers = LoopbackHttpsServer::Headers;

    // One sign-in's tokens as the authority handed them out.
    struct Tokens {
        std::string accessToken;
        std::string refreshToken;
        std::string userIdentifier;
        std::string session; // the "sid" UUID, upper case
        std::string expiresAt;
        std::string refreshExpiresAt;
    };

    // How one scripted answer goes out.
    enum class Delivery {
        now,   // at once
        held,  // when releaseHeld() lets it go
        stall, // never
        drop,  // the connection closes without an answer
    };

    struct Answer {
        int status = 200;
        Headers headers;
        QByteArray body;
        Delivery delivery = Delivery::now;

        // An enveloped success: {"code":0,"msg":"ok","data":data}.
        static Answer envelope(const std::string& dataJson = "null", int code = 0, const std::string& msg = "ok");
        static Answer json(int status, const std::string& bodyJson, Headers headers = {});
    };

    // A refusal of the next refresh requests, in order.
    struct Refusal {
        int status = 401;
        std::string code = "REFRESH_TOKEN_EXPIRED";
        std::optional<std::string> retryAfter{};
        bool inHeader = false; // "X-Error-Code" instead of the body's "error_code"
    };

    FakeCloud();
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    // https://127.0.0.1:<port>/v1 (the API version segment last, no trailing "/").
    QUrl baseURL() const;
    QSslConfiguration clientConfiguration() const;
    const TestCertificate& certificate() const;
    LoopbackHttpsServer& server() { return server_; }

    // --- token authority
    // Issues a new sign-in for `user` whose access token expires at `expiresAt` (ISO-8601 text).
    Tokens signIn(const std::string& user, const std::string& expiresAt = "2100-01-01T00:00:00Z");
    // The credentials object the service hands out for tokens, as JSON text (snake_case keys, no
    // generation, no login id).
    static std::string credentialsJson(const Tokens& tokens);
    // The expiry text of the access tokens that the next refreshes issue.
    void setRefreshedExpiry(const std::string& expiresAt);
    // Refreshes answer as if for another user.
    void setRefreshUser(std::optional<std::string> user);
    void refuseNextRefresh(Refusal refusal);
    // The access token stops being accepted (answers 401 "TOKEN_EXPIRED").
    void expireAccessToken(const std::string& accessToken);
    bool isAcceptedAccessToken(const std::string& accessToken) const;
    // The tokens that the last successful refresh issued.
    std::optional<Tokens> lastRefreshed() const;
    int refreshCount() const; // refresh requests received, refused ones included
    std::set<std::string> revokedSessions() const;
    // Ends every sign-in of `user` at the server, as a revocation from another device does: their access
    // tokens and refreshes are refused from now on.
    void revokeSessionsOf(const std::string& user);

    // --- scripted answers
    // The next `times` requests of `method` to `path` (relative to the base, no leading "/", no query)
    // get `answer`; scripts of one route are used in the order given, before the built-in routes.
    void script(const QByteArray& method, const QString& path, Answer answer, int times = 1);
    // Drops the scripted answers not used yet.
    void clearScripts();
    // Answers the `count` oldest held requests.
    void releaseHeld(int count = 1) { server_.releaseHeld(count); }

    // --- domain routes
    // Each service's routes (jobs, uploads, feedback, account...) live in a fake of their own that adds a
    // handler here. Handlers are asked in the order added, after the scripts and before the identity
    // routes; none answers by returning nullopt. They run on the server's thread, without the cloud's lock.
    using Handler = std::function<std::optional<LoopbackHttpsServer::Reply>(const Request& request, const QString& path)>;
    using HandlerID = std::uint64_t;
    HandlerID addHandler(Handler handler);
    // Takes the handler out and returns once no request is still inside it, so its owner may go.
    void removeHandler(HandlerID id);

    // A handler for the life of this object. A service declares it last, so the route is out of use before
    // the state it answers from goes.
    class Route {
    public:
        Route(FakeCloud& cloud, Handler handler) : cloud_(cloud), id_(cloud.addHandler(std::move(handler))) {}
        ~Route() { cloud_.removeHandler(id_); }
        Route(const Route&) = delete;
        Route& operator=(const Route&) = delete;

    private:
        FakeCloud& cloud_;
        HandlerID id_;
    };
    // The user that the request's bearer token was issued to; none when it is missing, expired or revoked.
    std::optional<std::string> userOf(const Request& request) const;

    // --- capture
    std::vector<Request> requests() const { return server_.requests(); }
    // Requests to `path` (relative to the base, query ignored), of any method.
    std::vector<Request> requestsTo(const QString& path) const;
    int inFlight() const { return server_.inFlight(); }

    // Every token issued and every request body received, for checks that none reached a log.
    std::vector<QByteArray> secrets() const;
    // The access and refresh tokens issued so far, without the request bodies.
    std::vector<QByteArray> issuedTokens() const;

    // The relative path of a request target ("/v1/kivo/benefits?x=1" -> "kivo/benefits"), still
    // percent-encoded; empty when the target is outside the base.
    static QString relativePath(const QByteArray& target);

private:
    struct Script {
        QByteArray method;
        QString path;
        Answer answer;
        int remaining;
    };
    struct Account {
        std::string user;
        std::string session;
        std::string refreshToken; // the one that may still be spent
    };

    LoopbackHttpsServer::Reply handle(const Request& request);
    LoopbackHttpsServer::Reply builtIn(const Request& request, const QString& path);
    LoopbackHttpsServer::Reply refresh(const Request& request);
    std::optional<std::string> authorizedUser(const Request& request, std::string* session = nullptr) const;
    Tokens issueLocked(const std::string& user, const std::string& session, const std::string& expiresAt);

    LoopbackHttpsServer server_;
    mutable std::mutex mutex_;
    std::vector<Script> scripts_;
    std::vector<std::pair<HandlerID, Handler>> handlers_;
    HandlerID nextHandlerID_ = 1;
    std::vector<Account> accounts_;
    std::set<std::string> acceptedAccess_;
    std::set<std::string> expiredAccess_;
    std::set<std::string> revokedSessions_;
    std::vector<Refusal> refusals_;
    std::string refreshedExpiry_ = "2100-01-01T00:00:00Z";
    std::optional<std::string> refreshUser_;
    std::optional<Tokens> lastRefreshed_;
    int refreshCount_ = 0;
    std::vector<QByteArray> secrets_;
    std::vector<QByteArray> issued_;
};

} // namespace kivo::test
