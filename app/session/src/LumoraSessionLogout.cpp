/*
 * Ends sessions at the service on sign-out and remembers those whose end was not confirmed. A
 * session is recorded in QSettings as an intent (base URL, lower-cased owner, session id) before
 * the request goes out, and the intent is dropped once the service confirms. revoke() works from a
 * snapshot of the tokens and may refresh them once; retryPending() later works through intents
 * left over for the same base and owner, using a signed-in client. Both are coroutines that check
 * after their waits that this object still exists before touching the pending list.
 */
#include "app/session/LumoraSessionLogout.h"

#include "app/async/Awaits.h"
#include "app/async/Guards.h"
#include "app/session/LumoraSessionsClient.h"

#include "app/session/SessionAnswerRefused.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

#include <unicode/ustring.h>

#include <cmath>
#include <vector>

namespace kivo::session {

namespace {

// The three keys must match those decodeIntents() reads. The URL is written fully encoded because
// it is read back in strict mode.
QByteArray encodeIntents(const QList<LumoraSessionLogout::Intent>& intents) {
    QJsonArray array;
    for (const auto& intent : intents) {
        QJsonObject object;
        object.insert(QStringLiteral("base"), intent.base.toString(QUrl::FullyEncoded));
        object.insert(QStringLiteral("owner"), intent.owner);
        object.insert(QStringLiteral("session"), QString::fromStdString(intent.session.toString()));
        array.append(object);
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// The whole list or nothing: one bad element makes the stored value unreadable.
std::optional<QList<LumoraSessionLogout::Intent>> decodeIntents(const QByteArray& data) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    QList<LumoraSessionLogout::Intent> intents;
    for (const QJsonValue& element : document.array()) {
        // toObject() gives an empty object for any other kind of value, so the lookups can run
        // before isObject() is checked.
        const QJsonObject object = element.toObject();
        const QJsonValue base = object.value(QStringLiteral("base"));
        const QJsonValue owner = object.value(QStringLiteral("owner"));
        const QJsonValue session = object.value(QStringLiteral("session"));
        if (!element.isObject() || !base.isString() || !owner.isString() || !session.isString())
            return std::nullopt;
        const QUrl url(base.toString(), QUrl::StrictMode);
        const auto uuid = base::Uuid::parse(session.toString().toStdString());
        if (!url.isValid() || url.isRelative() || !uuid)
            return std::nullopt;
        intents.append({url, owner.toString(), *uuid});
    }
    return intents;
}

// The new access token of a refresh answer, when it names `owner` (compared lower-cased).
std::optional<QString> refreshedAccessToken(const QByteArray& body, const QString& owner) {
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        return std::nullopt;
    const QJsonValue data = document.object().value(QStringLiteral("data"));
    if (!data.isObject())
        return std::nullopt;
    const QJsonValue accessToken = data.toObject().value(QStringLiteral("access_token"));
    const QJsonValue user = data.toObject().value(QStringLiteral("user_identifier"));
    if (!accessToken.isString() || !user.isString())
        return std::nullopt;
    // Only the answer's user is lowered here, so the caller must pass an owner that is already
    // lower-cased, as LumoraLogoutSnapshot holds it.
    if (LumoraSessionLogout::lowercased(user.toString()) != owner)
        return std::nullopt;
    return accessToken.toString();
}

// Shared by the logout and the refresh request. It sets no Authorization header; revoke() adds
// that to the logout request alone.
HttpRequest requestTo(const QUrl& url, const LumoraHeaders& headers) {
    HttpRequest request(url, "POST");
    for (auto header = headers.constBegin(); header != headers.constEnd(); ++header)
        request.setHeader(header.key(), header.value());
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(LumoraSessionLogout::timeout);
    return request;
}

} // namespace

// The owner is lowered once here, so stored intents, the refresh check and the lookup in
// retryPending() all compare the same form.
LumoraLogoutSnapshot::LumoraLogoutSnapshot(QString accessToken, QString refreshToken, const QString& owner)
    : accessToken(std::move(accessToken)), refreshToken(std::move(refreshToken)),
      owner(LumoraSessionLogout::lowercased(owner)) {}

LumoraSessionLogout::LumoraSessionLogout(QSettings* defaults, async::Clock& clock, QObject* parent)
    : QObject(parent), defaults_(defaults), clock_(clock) {
    // A missing or unreadable value leaves the pending list empty. An unreadable one stays in the
    // settings until the next persist() writes over it.
    const QVariant stored = defaults_->value(QLatin1String(storageKey));
    if (stored.isValid()) {
        if (auto intents = decodeIntents(stored.toByteArray()))
            pending_ = std::move(*intents);
    }
}

LumoraSessionLogout::~LumoraSessionLogout() = default;

LumoraSessionLogout& LumoraSessionLogout::shared() {
    // Must come before the service, whose constructor already reads the stored intents from it.
    static QSettings settings;
    static LumoraSessionLogout* service = new LumoraSessionLogout(&settings); // lives as long as the process
    return *service;
}

QString LumoraSessionLogout::lowercased(const QString& owner) {
    // ICU's root-locale full mapping, as the legacy generation lowers the user ("İ" gives "i" and a
    // combining dot).
    if (owner.isEmpty())
        return owner;
    const auto* source = reinterpret_cast<const UChar*>(owner.utf16());
    // Lowering can lengthen the text: one unit for "İ" becomes two. Three units for each input
    // unit plus one for the terminator leave room for that; if ICU still reports a failure, Qt's
    // own lowering is used.
    std::vector<UChar> lowered(static_cast<std::size_t>(owner.size()) * 3 + 1);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), source,
                                        static_cast<int32_t>(owner.size()), "", &status);
    if (U_FAILURE(status))
        return owner.toLower();
    return QString(reinterpret_cast<const QChar*>(lowered.data()), length);
}

// Takes the session id from the "sid" claim in the middle part of a three-part token. Anything
// that does not fit, from the number of parts to the UUID form, gives no value.
std::optional<base::Uuid> LumoraSessionLogout::sessionID(const QString& accessToken) {
    const QStringList pieces = accessToken.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    if (pieces.size() != 3)
        return std::nullopt;
    QByteArray payload = pieces[1].toUtf8();
    // Token parts use the URL alphabet without padding. They are changed to the standard alphabet
    // and filled up to a multiple of four: 10 characters get two "=".
    payload.replace('-', '+').replace('_', '/');
    while (payload.size() % 4 != 0)
        payload.append('=');
    const auto decoded = QByteArray::fromBase64Encoding(payload, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(*decoded);
    if (!document.isObject())
        return std::nullopt;
    const QJsonValue sid = document.object().value(QStringLiteral("sid"));
    if (!sid.isString())
        return std::nullopt;
    return base::Uuid::parse(sid.toString().toStdString());
}

// Writes the whole list each time. sync() pushes it out at once, so an intent is not left waiting
// in memory if the process ends soon after a sign-out.
void LumoraSessionLogout::persist() {
    defaults_->setValue(QLatin1String(storageKey), encodeIntents(pending_));
    defaults_->sync();
}

// A token without a readable session id records nothing, since a later retry would have no session
// to name. An intent already in the list causes no second write.
void LumoraSessionLogout::remember(const QUrl& base, const QString& owner, const QString& accessToken) {
    const auto session = sessionID(accessToken);
    if (!session)
        return;
    const Intent intent{base, owner, *session};
    if (pending_.contains(intent))
        return;
    pending_.append(intent);
    persist();
}

void LumoraSessionLogout::removeAll(const Intent& intent) {
    // The settings are written only when something was really removed.
    if (pending_.removeAll(intent) > 0)
        persist();
}

// Returns true only when the service answered the logout with a 2xx status. Every other ending
// gives false and leaves the recorded intent for retryPending(). The arguments are taken by value,
// so they live in the coroutine's frame through all waits.
QCoro::Task<bool> LumoraSessionLogout::revoke(QUrl baseURL, LumoraHeaders headers, LumoraLogoutSnapshot snapshot,
                                              LumoraRefreshRequest::Send send, base::CancellationToken token) {
    const async::WeakOwner self(this);
    // Recorded before the first send, so a lost connection or a process that ends midway still
    // leaves something to retry.
    remember(baseURL, snapshot.owner, snapshot.accessToken);
    QString accessToken = snapshot.accessToken;
    bool refreshAllowed = true;
    for (;;) {
        HttpRequest request = requestTo(LumoraSessionsClient::appending(baseURL, QStringLiteral("identity/logout")),
                                        headers);
        request.setHeader("Authorization", "Bearer " + accessToken.toUtf8());
        HttpDataResult answer;
        try {
            answer = co_await send(request);
        } catch (...) {
            co_return false;
        }
        // The object may have been destroyed during the wait. This check must come before any use
        // of the pending list or the clock.
        if (!self.isAlive())
            co_return false;
        const int status = answer.response.status;
        if (status >= 200 && status <= 299) {
            // The id comes from the token that was accepted, which after a refresh is the new one.
            // If the new token names another session, the intent of the first token stays pending.
            if (const auto session = sessionID(accessToken))
                removeAll({baseURL, snapshot.owner, *session});
            co_return true;
        }
        // Only 401 and 409 lead to a refresh, and only once: 401, a refresh and another 401 end in
        // false.
        if ((status != 401 && status != 409) || !refreshAllowed)
            co_return false;

        // One refresh, used for this request only: its tokens are never stored.
        const HttpRequest refresh =
            requestTo(LumoraSessionsClient::appending(baseURL, QStringLiteral("identity/token/refresh")), headers);
        // The pause captures the clock's address and the token, not `this`, so a wait in progress
        // does not reach into this object.
        async::Clock* clock = &clock_;
        LumoraRefreshRequest::Pause pause = [clock, token](double seconds) -> QCoro::Task<void> {
            // Infinite, NaN and negative pauses become zero before the conversion: 1.5 waits one
            // and a half seconds, -2 does not wait.
            const auto delay = std::chrono::duration_cast<async::Clock::Duration>(
                std::chrono::duration<double>(std::isfinite(seconds) ? std::max(seconds, 0.0) : 0.0));
            co_await async::sleep(*clock, delay, token);
        };
        QByteArray body;
        try {
            body = co_await LumoraRefreshRequest::exchange(refresh, snapshot.refreshToken, std::nullopt, send, pause,
                                                           token);
        } catch (...) {
            co_return false;
        }
        if (!self.isAlive())
            co_return false;
        const auto renewed = refreshedAccessToken(body, snapshot.owner);
        if (!renewed)
            co_return false;
        // The new token can carry another session id, so it is recorded before it is used. With
        // the same id this changes nothing.
        remember(baseURL, snapshot.owner, *renewed);
        accessToken = *renewed;
        refreshAllowed = false;
    }
}

// Returns true when at least one session was ended by this call, even if a later one failed. The
// current session is skipped; when none is given, nothing is skipped on that account.
QCoro::Task<bool> LumoraSessionLogout::retryPending(QUrl baseURL, QString owner,
                                                    std::optional<base::Uuid> currentSession,
                                                    const LumoraSessionsClient& client, base::CancellationToken token) {
    const async::WeakOwner self(this);
    const LumoraSessionsClient sessions = client; // the caller's client may go away while this waits
    const QString lowerOwner = lowercased(owner);
    // The targets are copied out first because the pending list can change during the waits and is
    // changed by removeAll() below.
    QList<Intent> targets;
    for (const auto& intent : pending_) {
        if (targets.size() == retryLimit)
            break;
        if (intent.base == baseURL && intent.owner == lowerOwner && intent.session != currentSession)
            targets.append(intent);
    }
    bool confirmed = false;
    for (const auto& target : targets) {
        if (token.isCancelled())
            co_return confirmed;
        const QUrl url = LumoraSessionsClient::appending(
            sessions.baseURL,
            QStringLiteral("identity/sessions/") + QString::fromStdString(target.session.toString()) +
                QStringLiteral("/revoke"));
        bool done = false;
        try {
            // The owner is passed as given, not lowered, because the client compares it exactly
            // with the signed-in user.
            co_await sessions.request(url, "POST", owner, std::nullopt, token);
            done = true;
        } catch (const SessionAnswerRefused& refused) {
            // A session the service no longer knows cannot be ended again; keeping its intent would hold
            // back every later one of this owner.
            done = refused.status() == 404 || refused.status() == 410;
        } catch (...) {
            done = false;
        }
        // The first failure ends the pass. The remaining intents stay stored for a later call.
        if (!self.isAlive() || !done)
            co_return confirmed;
        removeAll(target);
        confirmed = true;
    }
    co_return confirmed;
}

} // namespace kivo::session
