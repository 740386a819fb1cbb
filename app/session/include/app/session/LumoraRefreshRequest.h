#pragma once

#include "app/session/HttpError.h"
#include "app/session/HttpRequest.h"
#include "app/session/LumoraNetworkClient.h"
#include "base/Cancellation.h"
#include "base/Error.h"
#include "base/Uuid.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace kivo::session {

// Names the credential a refresh was made for without holding its refresh token.
struct LumoraRefreshIdentity {
    QString credentialID; // requestID of the refresh token that was sent
    std::optional<base::Uuid> generation;

    // credentialID = requestID(refreshToken).
    LumoraRefreshIdentity(const QString& refreshToken, std::optional<base::Uuid> generation);
    // Both members as given.
    static LumoraRefreshIdentity withCredentialID(QString credentialID, std::optional<base::Uuid> generation);

    // SHA-256 of "lumora.refresh-request.v1", a NUL byte and the token's UTF-8, in lower-case hex.
    static QString requestID(const QString& refreshToken);

    // The same token, and the same generation unless this identity has none.
    bool matches(const QString& refreshToken, const std::optional<base::Uuid>& generation) const;

    friend bool operator==(const LumoraRefreshIdentity&, const LumoraRefreshIdentity&) = default;

private:
    LumoraRefreshIdentity() = default;
};

// A refresh the server refused. `code` is the server's error code (it hides base::Error::code(), whose
// value is "refresh_failed").
class LumoraRefreshError : public base::Error {
public:
    LumoraRefreshError(std::int64_t status, QString code, std::optional<double> retryAfter,
                       LumoraRefreshIdentity identity);

    // From an answer: the "X-Error-Code" header when present (even empty), else the body's string
    // "error_code", else "REFRESH_UNKNOWN_ERROR"; "Retry-After" only when the whole value is a number.
    static LumoraRefreshError response(const HttpResponse& response, const QByteArray& data,
                                       const LumoraRefreshIdentity& identity);

    std::int64_t status;
    QString code;
    std::optional<double> retryAfter;
    LumoraRefreshIdentity identity;

    // 401 with one of the four codes that end the signed-in session (case-sensitive).
    bool requiresSignIn() const;
    // 429 or 5xx.
    bool retryable() const;
    // The localized text for a user.
    std::optional<QString> errorDescription() const;
};

// Exchanges a refresh token for new tokens: one request, repeated at most once.
struct LumoraRefreshRequest {
    // Sends a request and gives the body and the answer; may fail with the transport's errors.
    using Send = std::function<QCoro::Task<HttpDataResult>(HttpRequest)>;
    // Waits the given seconds; fails when cancelled.
    using Pause = std::function<QCoro::Task<void>(double)>;

    static constexpr const char* sessionProtocol = "counter_hmac_v1";

    // Sends `request` as a POST with the JSON body {"refresh_token", "refresh_request_id",
    // "session_protocol"} and gives the body of a 200 answer. Fails with LumoraRefreshError, the transport's
    // error, HttpError badServerResponse for an answer without an HTTP status, or base::Cancelled when
    // `token` is cancelled before a send or after a pause.
    static QCoro::Task<QByteArray> exchange(HttpRequest request, QString refreshToken,
                                            std::optional<base::Uuid> generation, Send send, Pause pause,
                                            base::CancellationToken token = {});

    // The body the exchange sends.
    static QByteArray body(const QString& refreshToken);
};

} // namespace kivo::session
