#pragma once

#include "app/session/HttpRequest.h"
#include "app/session/LumoraDeviceSession.h"
#include "app/session/LumoraNetworkClient.h"
#include "app/session/LumoraNetworkContext.h"
#include "base/Cancellation.h"
#include "base/Uuid.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

namespace kivo::session {

// What the credentials function hands out for one request.
struct LumoraSessionIdentity {
    QString accessToken;
    QString userID;
};

// The signed-in user's device sessions: list, revoke, describe the current device, resend sign-outs.
// A copyable value; its operations may run at once on any threads with an event loop.
class LumoraSessionsClient {
public:
    // Called with nothing: the identity to use now. Called with the access token the service has just
    // refused: an identity with another, fresh token. Callable from any thread.
    using Credentials = std::function<QCoro::Task<LumoraSessionIdentity>(std::optional<QString> rejectedAccessToken)>;
    // Performs one request; `options.bodyLimit` must stop the read past the limit (HttpDataResult.truncated).
    using Send = std::function<QCoro::Task<HttpDataResult>(HttpRequest request, base::CancellationToken token,
                                                           HttpDataOptions options)>;

    static constexpr qint64 maximumBodySize = 1'048'576;
    static constexpr std::chrono::seconds timeout{20};

    LumoraSessionsClient(QUrl baseURL, LumoraHeaders headers, Credentials credentials, Send send);

    QUrl baseURL;
    LumoraHeaders headers;
    Credentials credentials;
    Send send;

    // The user the credentials belong to now.
    [[nodiscard]] QCoro::Task<QString> owner() const;

    // One page of at most 50 sessions, after `cursor` when given.
    [[nodiscard]] QCoro::Task<LumoraSessionPage> list(QString owner, std::optional<base::Uuid> cursor,
                                                      base::CancellationToken token = {}) const;
    // Signs one session out.
    [[nodiscard]] QCoro::Task<void> revoke(base::Uuid session, QString owner, base::CancellationToken token = {}) const;
    // Describes the current device to the service.
    [[nodiscard]] QCoro::Task<void> updateDevice(QString owner, QString name, QString type, QString os,
                                                 QString version, QString app,
                                                 base::CancellationToken token = {}) const;

    // The authenticated request routine: sent at most twice (a second time only after 401, or 409 with
    // the code "SESSION_REFRESH_REQUIRED", with the token the credentials give for the refused one).
    // Gives the body of a 2xx answer. Fails with LumoraSessionStorageError accountChanged when the user is
    // not `owner` before the sending or after the answer; with HttpError badServerResponse for any other
    // answer or a body over 1 MiB; with the errors of `credentials` and `send` unchanged; with
    // base::Cancelled when `token` is cancelled before a sending.
    [[nodiscard]] QCoro::Task<QByteArray> request(QUrl url, QByteArray method, QString owner,
                                                  std::optional<QByteArray> body,
                                                  base::CancellationToken token = {}) const;

    // Resends this machine's pending sign-outs of `owner` (all but `currentSession`) through the shared
    // sign-out service; true when at least one was confirmed.
    [[nodiscard]] QCoro::Task<bool> retryPendingSignOuts(QString owner, std::optional<base::Uuid> currentSession) const;

    // `baseURL` with `path` appended as path components.
    static QUrl appending(const QUrl& base, const QString& path);
};

// The error code of an answer: the "X-Error-Code" header when present (even empty), else the body's
// "error_code" when the body is a JSON object holding it as a string.
std::optional<QByteArray> lumoraErrorCode(const HttpResponse& response, const QByteArray& body);

} // namespace kivo::session
