#pragma once

#include "app/async/Clock.h"
#include "app/session/LumoraNetworkContext.h"
#include "app/session/LumoraRefreshRequest.h"
#include "base/Cancellation.h"
#include "base/Uuid.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <optional>

class QSettings;

namespace kivo::session {

class LumoraSessionsClient;

// The tokens of the credential that was just removed at sign-out.
struct LumoraLogoutSnapshot {
    QString accessToken;
    QString refreshToken;
    QString owner; // lower-cased by the constructor

    LumoraLogoutSnapshot(QString accessToken, QString refreshToken, const QString& owner);
};

// Ends signed-out sessions on the service, remembering each one (in the settings, so it survives a
// restart) until the service confirms it. Lives on the main thread; its operations interleave only where
// they wait for a request.
class LumoraSessionLogout : public QObject {
    Q_OBJECT

public:
    static constexpr const char* storageKey = "lumora.session.pending-revocations.v1";
    static constexpr int retryLimit = 8;
    static constexpr std::chrono::seconds timeout{10};

    // One session that still has to be ended on the service.
    struct Intent {
        QUrl base;
        QString owner; // lower case
        base::Uuid session;

        friend bool operator==(const Intent&, const Intent&) = default;
    };

    // Loads the pending list from `defaults` (an unreadable value gives an empty list and is left alone
    // until the next change replaces it). `defaults` must outlive the service.
    explicit LumoraSessionLogout(QSettings* defaults, async::Clock& clock = async::Clock::steady(),
                                 QObject* parent = nullptr);
    ~LumoraSessionLogout() override;

    // The service over the application's settings, made on first use (main thread).
    static LumoraSessionLogout& shared();

    // Records the session of `snapshot`'s access token, then asks the service to end it ("identity/logout",
    // with one token refresh after a 401 or 409). True when the service confirmed; never fails.
    QCoro::Task<bool> revoke(QUrl baseURL, LumoraHeaders headers, LumoraLogoutSnapshot snapshot,
                             LumoraRefreshRequest::Send send, base::CancellationToken token = {});

    // Resends up to eight pending sign-outs of `owner` recorded against `baseURL` (all but
    // `currentSession`) through `client`, in order, stopping at the first failure. A revocation the
    // service answers 404 or 410 counts as confirmed (the session is gone). True when at least one was
    // confirmed in this call; never fails.
    QCoro::Task<bool> retryPending(QUrl baseURL, QString owner, std::optional<base::Uuid> currentSession,
                                   const LumoraSessionsClient& client, base::CancellationToken token = {});

    const QList<Intent>& pending() const { return pending_; }

    // The session id inside an access token: the "sid" UUID of its middle (URL-safe base64 JSON) part.
    static std::optional<base::Uuid> sessionID(const QString& accessToken);

    // Full Unicode lower case, as owners are compared.
    static QString lowercased(const QString& owner);

private:
    void persist();
    void remember(const QUrl& base, const QString& owner, const QString& accessToken);
    void removeAll(const Intent& intent);

    QSettings* defaults_;
    async::Clock& clock_;
    QList<Intent> pending_;
};

} // namespace kivo::session
