/*
 * Exchanges a refresh token for the server's answer, with at most two sends. The request carries
 * an ID hashed from the token, so both sends show the same one. Sending and waiting are done by
 * functions the caller passes in, and a status of 200 returns the raw body. Any other positive
 * status becomes a LumoraRefreshError, which holds the identity of the credential it was about, so
 * that its receiver can compare it with the credential now in use.
 */
#include "app/session/LumoraRefreshRequest.h"

#include "app/session/LumoraSessionResources.h"
#include "base/Digest.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

namespace kivo::session {

namespace {

// Part of the hashed input: changing it changes the request ID of every token.
constexpr char requestPrefix[] = "lumora.refresh-request.v1"; // 25 bytes, then a NUL

// The whole value must be the number: no blanks around it.
std::optional<double> retryAfterSeconds(const std::optional<QByteArray>& value) {
    if (!value || value->isEmpty())
        return std::nullopt;
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    if (isBlank(value->front()) || isBlank(value->back()))
        return std::nullopt;
    bool ok = false;
    const double seconds = value->toDouble(&ok);
    // A Retry-After given as a date is no number and counts as absent, which later means the
    // default wait.
    if (!ok)
        return std::nullopt;
    return seconds;
}

// The wait before the second send of a retryable refusal; none means no second send.
std::optional<double> retryWait(const std::optional<double>& retryAfter) {
    if (!retryAfter)
        return 2.0;
    // NaN is tested by name because its comparison with 30 is false. A value of 30 is still waited
    // out, 31 gives up the second send, and -5 becomes 0.
    if (std::isnan(*retryAfter) || *retryAfter > 30.0)
        return std::nullopt;
    return std::max(*retryAfter, 0.0);
}

// Both parts are needed: a 401 with another code, or one of these codes with another status, does
// not end the sign-in.
bool endsSignIn(std::int64_t status, const QString& code) {
    static const QString codes[] = {QStringLiteral("REFRESH_TOKEN_EXPIRED"), QStringLiteral("REFRESH_TOKEN_INVALID"),
                                    QStringLiteral("SESSION_REVOKED"), QStringLiteral("ACCOUNT_DISABLED")};
    return status == 401 && std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

// The text serves both as the error's message and as the key for its localized form.
const char* descriptionKey(bool requiresSignIn) {
    return requiresSignIn ? "Authentication failed" : "Connection failed, please try again later";
}

bool isRetriedTransportFailure(HttpError::Code code) {
    return code == HttpError::Code::timedOut || code == HttpError::Code::networkConnectionLost ||
           code == HttpError::Code::notConnectedToInternet;
}

} // namespace

// --- LumoraRefreshIdentity

LumoraRefreshIdentity::LumoraRefreshIdentity(const QString& refreshToken, std::optional<base::Uuid> generation)
    : credentialID(requestID(refreshToken)), generation(std::move(generation)) {}

// Takes an ID that is already hashed and stores it as given; a raw token belongs in the
// constructor.
LumoraRefreshIdentity LumoraRefreshIdentity::withCredentialID(QString credentialID,
                                                              std::optional<base::Uuid> generation) {
    LumoraRefreshIdentity identity;
    identity.credentialID = std::move(credentialID);
    identity.generation = std::move(generation);
    return identity;
}

// The same token gives the same hex SHA-256 every time, so the ID names a credential without
// revealing it.
QString LumoraRefreshIdentity::requestID(const QString& refreshToken) {
    base::Digest digest(base::Digest::Algorithm::sha256);
    // sizeof counts the NUL, so 26 bytes go in ahead of the token.
    digest.update(requestPrefix, sizeof requestPrefix); // the terminating NUL is the separator
    const QByteArray token = refreshToken.toUtf8();
    digest.update(token.constData(), static_cast<std::size_t>(token.size()));
    return QString::fromStdString(digest.finalHex());
}

bool LumoraRefreshIdentity::matches(const QString& refreshToken, const std::optional<base::Uuid>& other) const {
    if (credentialID != requestID(refreshToken))
        return false;
    // An identity without a generation matches on the token alone; one with a generation does not
    // match an absent one.
    return !generation || generation == other;
}

// --- LumoraRefreshError

LumoraRefreshError::LumoraRefreshError(std::int64_t status, QString code, std::optional<double> retryAfter,
                                       LumoraRefreshIdentity identity)
    : base::Error("refresh_failed", descriptionKey(endsSignIn(status, code))),
      status(status), code(std::move(code)), retryAfter(retryAfter), identity(std::move(identity)) {}

LumoraRefreshError LumoraRefreshError::response(const HttpResponse& response, const QByteArray& data,
                                                const LumoraRefreshIdentity& identity) {
    QString code;
    // The header wins whenever it is present, and the body is then not looked at.
    if (const auto header = response.header("X-Error-Code")) {
        code = QString::fromUtf8(*header);
    } else {
        // A body that does not parse is no failure here.
        const QJsonDocument document = QJsonDocument::fromJson(data);
        // A body that is no object, or whose error_code is missing or not a string, yields the
        // unknown-error code.
        const QJsonValue value = document.isObject() ? document.object().value(QLatin1String("error_code")) : QJsonValue();
        code = value.isString() ? value.toString() : QStringLiteral("REFRESH_UNKNOWN_ERROR");
    }
    return LumoraRefreshError(response.status, std::move(code), retryAfterSeconds(response.header("Retry-After")),
                              identity);
}

bool LumoraRefreshError::requiresSignIn() const { return endsSignIn(status, code); }

// Never true together with requiresSignIn(), which needs status 401.
bool LumoraRefreshError::retryable() const { return status == 429 || (status >= 500 && status <= 599); }

std::optional<QString> LumoraRefreshError::errorDescription() const {
    return localizedText(descriptionKey(requiresSignIn()));
}

// --- LumoraRefreshRequest

QByteArray LumoraRefreshRequest::body(const QString& refreshToken) {
    QJsonObject object;
    object.insert(QLatin1String("refresh_token"), refreshToken);
    object.insert(QLatin1String("refresh_request_id"), LumoraRefreshIdentity::requestID(refreshToken));
    object.insert(QLatin1String("session_protocol"), QLatin1String(sessionProtocol));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The arguments are taken by value, so the coroutine owns them across its suspensions. The
// caller's method, content type and body are overwritten.
QCoro::Task<QByteArray> LumoraRefreshRequest::exchange(HttpRequest request, QString refreshToken,
                                                       std::optional<base::Uuid> generation, Send send, Pause pause,
                                                       base::CancellationToken token) {
    // The generation only travels in the identity of a failure; it is never sent.
    const LumoraRefreshIdentity identity(refreshToken, generation);
    request.method = "POST";
    request.setHeader("Content-Type", "application/json");
    request.body = body(refreshToken);

    token.throwIfCancelled();

    // First attempt: a refusal that may be retried, or one of three transport failures, earns one pause and
    // one more send.
    {
        // Declared outside the try because co_await is not allowed in a catch handler: the handler
        // only notes the wait, and the pause follows after it.
        std::optional<double> transportWait;
        try {
            const HttpDataResult answer = co_await send(request);
            // Thrown inside the try, but badServerResponse is not a retried code, so the handler
            // passes it on.
            if (answer.response.status <= 0)
                throw HttpError(HttpError::Code::badServerResponse);
            if (answer.response.status == 200)
                co_return answer.body;
            LumoraRefreshError refused = LumoraRefreshError::response(answer.response, answer.body, identity);
            const std::optional<double> refusedWait = refused.retryable() ? retryWait(refused.retryAfter) : std::nullopt;
            // A 401 is thrown at once, as is a 429 asking for 31 seconds. A 503 without
            // Retry-After waits 2 seconds and goes on to the second send.
            if (!refusedWait)
                throw refused;
            co_await pause(*refusedWait);
        } catch (const HttpError& error) {
            if (!isRetriedTransportFailure(error.errorCode()))
                throw;
            transportWait = 1.0;
        }
        if (transportWait)
            co_await pause(*transportWait);
    }
    // A token cancelled during the pause stops the second send here.
    token.throwIfCancelled();

    // Second and last attempt.
    const HttpDataResult answer = co_await send(request);
    // No handler surrounds this attempt, so its transport failures and refusals reach the caller
    // even when they are of a retryable kind.
    if (answer.response.status <= 0)
        throw HttpError(HttpError::Code::badServerResponse);
    if (answer.response.status == 200)
        co_return answer.body;
    throw LumoraRefreshError::response(answer.response, answer.body, identity);
}

} // namespace kivo::session
