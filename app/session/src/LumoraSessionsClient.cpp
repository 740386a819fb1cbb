/*
 * Sends signed-in requests about sessions and devices. The public methods build a URL and perhaps
 * a body, then hand over to performRequest(), which fetches credentials, checks that they belong
 * to the expected owner, sends, and checks the owner again. One refused attempt is repeated with
 * renewed credentials; other refusals are thrown with their status. The coroutines work on copies
 * of the client, so the caller's object may go away while a request is running.
 */
#include "app/session/LumoraSessionsClient.h"

#include "app/session/HttpError.h"
#include "app/session/LumoraSessionLogout.h"
#include "app/session/LumoraSessionStorageError.h"

#include "app/session/SessionAnswerRefused.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

namespace kivo::session {

namespace {

// The comparison is exact, letter case included, so the owner must be passed just as owner()
// returned it.
void checkOwner(const LumoraSessionIdentity& identity, const QString& owner) {
    if (identity.userID != owner)
        throw LumoraSessionStorageError::accountChanged();
}

HttpRequest buildRequest(const LumoraSessionsClient& client, const QUrl& url, const QByteArray& method,
                         const std::optional<QByteArray>& body, const QString& accessToken) {
    HttpRequest request(url, method);
    for (auto header = client.headers.constBegin(); header != client.headers.constEnd(); ++header)
        request.setHeader(header.key(), header.value());
    request.setHeader("Authorization", "Bearer " + accessToken.toUtf8());
    request.setHeader("Content-Type", "application/json");
    if (body)
        request.body = *body;
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(LumoraSessionsClient::timeout);
    return request;
}

// Takes everything by value, so it all lives in the coroutine's frame. A 2xx answer returns its
// body. A 401 on the first attempt renews the credentials and sends again; a second 401 is thrown
// as SessionAnswerRefused(401).
QCoro::Task<QByteArray> performRequest(LumoraSessionsClient client, QUrl url, QByteArray method, QString owner,
                                       std::optional<QByteArray> body, base::CancellationToken token) {
    token.throwIfCancelled();
    bool firstAttempt = true;
    LumoraSessionIdentity identity = co_await client.credentials(std::nullopt);
    for (;;) {
        checkOwner(identity, owner);
        const HttpRequest request = buildRequest(client, url, method, body, identity.accessToken);
        HttpDataOptions options;
        options.bodyLimit = LumoraSessionsClient::maximumBodySize;
        const HttpDataResult answer = co_await client.send(request, token, options);
        // The limit is given to the sender and checked here again, so a cut-off or oversized body
        // is never taken for a complete answer.
        if (answer.truncated || answer.body.size() > LumoraSessionsClient::maximumBodySize)
            throw HttpError(HttpError::Code::badServerResponse);

        // The answer of a request that ran while the account changed is thrown away.
        const LumoraSessionIdentity after = co_await client.credentials(std::nullopt);
        checkOwner(after, owner);

        const int status = answer.response.status;
        const auto code = lumoraErrorCode(answer.response, answer.body);
        // A 401 is always worth one renewal, but a 409 only with this error code. Any other 409 is
        // a plain refusal.
        if (firstAttempt && (status == 401 || (status == 409 && code == QByteArray("SESSION_REFRESH_REQUIRED")))) {
            token.throwIfCancelled();
            firstAttempt = false;
            // Passes on the access token that was just refused. The result goes through
            // checkOwner() at the top of the loop before its token is sent.
            identity = co_await client.credentials(identity.accessToken);
            continue;
        }
        if (status >= 200 && status <= 299)
            co_return answer.body;
        throw SessionAnswerRefused(status);
    }
}

} // namespace

// The header wins over the body, which is parsed only when the header is absent. A body that is
// not a JSON object, or has no text under "error_code", gives no code.
std::optional<QByteArray> lumoraErrorCode(const HttpResponse& response, const QByteArray& body) {
    if (auto header = response.header("X-Error-Code"))
        return header;
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        return std::nullopt;
    const QJsonValue code = document.object().value(QStringLiteral("error_code"));
    if (!code.isString())
        return std::nullopt;
    return code.toString().toUtf8();
}

LumoraSessionsClient::LumoraSessionsClient(QUrl baseURL, LumoraHeaders headers, Credentials credentials, Send send)
    : baseURL(std::move(baseURL)), headers(std::move(headers)), credentials(std::move(credentials)),
      send(std::move(send)) {}

// Joins with a single slash whether or not the base path ends in one: "/v1" and "/v1/" both give
// "/v1/identity/logout". The path must therefore not begin with a slash. The base's other parts,
// such as its host, are kept.
QUrl LumoraSessionsClient::appending(const QUrl& base, const QString& path) {
    QUrl url = base;
    QString joined = base.path();
    if (!joined.endsWith(QLatin1Char('/')))
        joined += QLatin1Char('/');
    joined += path;
    url.setPath(joined);
    return url;
}

QCoro::Task<QString> LumoraSessionsClient::owner() const {
    // A member coroutine keeps only `this`, so the callable is copied into the frame in case the
    // client goes away during the wait.
    const auto credentialsCopy = credentials;
    const LumoraSessionIdentity identity = co_await credentialsCopy(std::nullopt);
    co_return identity.userID;
}

// Not a coroutine itself: it copies the client into performRequest(), so the returned task does
// not depend on this object.
QCoro::Task<QByteArray> LumoraSessionsClient::request(QUrl url, QByteArray method, QString owner,
                                                      std::optional<QByteArray> body,
                                                      base::CancellationToken token) const {
    return performRequest(*this, std::move(url), std::move(method), std::move(owner), std::move(body),
                          std::move(token));
}

// Fetches one page of up to 50 sessions. Without a cursor the query holds only the limit.
QCoro::Task<LumoraSessionPage> LumoraSessionsClient::list(QString owner, std::optional<base::Uuid> cursor,
                                                          base::CancellationToken token) const {
    QUrl url = appending(baseURL, QStringLiteral("identity/sessions"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("limit"), QStringLiteral("50"));
    if (cursor)
        query.addQueryItem(QStringLiteral("cursor"), QString::fromStdString(cursor->toString()));
    url.setQuery(query);
    // The lambda captures nothing on purpose. It is a temporary that is gone after this statement,
    // and a coroutine would still read captures through it; parameters are copied into the frame
    // instead.
    return [](LumoraSessionsClient client, QUrl url, QString owner,
              base::CancellationToken token) -> QCoro::Task<LumoraSessionPage> {
        const QByteArray body = co_await performRequest(client, url, "GET", owner, std::nullopt, token);
        co_return LumoraSessionPage::decodeEnvelope(body);
    }(*this, std::move(url), std::move(owner), std::move(token));
}

// A 404 or 410 reaches the caller as SessionAnswerRefused. LumoraSessionLogout::retryPending(),
// which sends the same request, counts those two as done.
QCoro::Task<void> LumoraSessionsClient::revoke(base::Uuid session, QString owner, base::CancellationToken token) const {
    const QUrl url = appending(baseURL, QStringLiteral("identity/sessions/") +
                                            QString::fromStdString(session.toString()) + QStringLiteral("/revoke"));
    return [](LumoraSessionsClient client, QUrl url, QString owner, base::CancellationToken token) -> QCoro::Task<void> {
        co_await performRequest(client, url, "POST", owner, std::nullopt, token);
    }(*this, url, std::move(owner), std::move(token));
}

// All five fields are sent on every call, including empty ones, so the caller needs to pass the
// full set and not just what changed.
QCoro::Task<void> LumoraSessionsClient::updateDevice(QString owner, QString name, QString type, QString os,
                                                     QString version, QString app, base::CancellationToken token) const {
    QJsonObject object;
    object.insert(QStringLiteral("device_name"), name);
    object.insert(QStringLiteral("device_type"), type);
    object.insert(QStringLiteral("os_name"), os);
    object.insert(QStringLiteral("os_version"), version);
    object.insert(QStringLiteral("app_version"), app);
    const QByteArray body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    const QUrl url = appending(baseURL, QStringLiteral("identity/devices/current"));
    return [](LumoraSessionsClient client, QUrl url, QString owner, QByteArray body,
              base::CancellationToken token) -> QCoro::Task<void> {
        co_await performRequest(client, url, "PATCH", owner, body, token);
    }(*this, url, std::move(owner), body, std::move(token));
}

QCoro::Task<bool> LumoraSessionsClient::retryPendingSignOuts(QString owner,
                                                             std::optional<base::Uuid> currentSession) const {
    // The shared service copies this client and sends its requests back through request(), so they
    // get the same owner checks and single renewal.
    return LumoraSessionLogout::shared().retryPending(baseURL, std::move(owner), currentSession, *this);
}

} // namespace kivo::session
