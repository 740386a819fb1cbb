#pragma once

#include "app/api/ApiPath.h"
#include "app/api/Credentials.h"
#include "app/api/KivoCoding.h"
#include "app/api/KivoEnvelope.h"
#include "app/api/KivoFailure.h"
#include "app/api/KivoKeychain.h"

#include <app/async/Clock.h>
#include <app/session/LumoraNetworkClient.h>
#include <app/session/LumoraRefreshFlights.h>
#include <app/session/LumoraSessionsClient.h>
#include <base/Cancellation.h>
#include <diagnostics/StaticText.h>

#include <QObject>
#include <QSslConfiguration>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace kivo::api {

// The application's one client of the cloud API. It attaches credentials (refreshing them at most once
// per sign-in at a time), checks that an answer still belongs to the account that asked, turns answers
// into values or KivoFailure, retries once after a 401, and logs four events per attempt that carry no
// URL, header, token or body.
//
// A QObject whose coroutines run on its own thread and interleave only where they await; call it from
// that thread (calls from other threads are moved there). Blocking secret-store work runs on workers.
class KivoAPI : public QObject, public std::enable_shared_from_this<KivoAPI> {
    Q_OBJECT
public:
    enum class Base { cloudBase, feedbackBase };

    // What an instance is built from; tests give their own.
    struct Parts {
        std::shared_ptr<KivoKeychain> keychain;
        // Read before every request; throws KivoFailure "configuration_missing" for a refused value.
        std::function<QUrl()> baseURL;
        // Replaces the system's TLS settings (a test trusts its fake cloud's certificate).
        std::optional<QSslConfiguration> tls;
        // Timeouts, pauses and elapsed times; null: the real clock.
        async::Clock* clock = nullptr;
        // The process's shared HTTP session, used by the sessions client; null: one made for the process.
        std::shared_ptr<session::LumoraHttpSession> sharedSession;
    };

    struct RequestOptions {
        QByteArray method = "GET";
        std::optional<Json> body; // a JSON object
        bool authenticated = true;
        bool enveloped = true;
        std::optional<std::string> expectedAccount;
        Base base = Base::cloudBase;
        base::CancellationToken token;
    };

    static constexpr std::chrono::seconds requestTimeout{45};
    static constexpr std::chrono::seconds resourceTimeout{45};
    static constexpr std::chrono::seconds refreshTimeout{20};

    static std::shared_ptr<KivoAPI> make(Parts parts);
    // The process-wide instance over the shared keychain and the configured base URL, made on first use
    // on the thread that first asks (the GUI thread).
    static std::shared_ptr<KivoAPI> shared();
    ~KivoAPI() override;

    // One API call: decodes T from the answer (the envelope's payload when enveloped).
    template <typename T>
    QCoro::Task<T> request(ApiPath path, RequestOptions options = {}) {
        std::optional<T> result;
        const Decode decode = [&result](const QByteArray& body, bool enveloped) {
            result.emplace(decodeAnswer<T>(body, enveloped));
        };
        Route route{std::move(path), {}, options.base};
        co_await requestCore(std::move(route), std::move(options), decode);
        co_return std::move(*result);
    }

    // A call of the feedback service: `path` begins with "/" (it may carry a query) and the stored
    // account must be `account`. Not enveloped.
    template <typename T>
    QCoro::Task<T> feedback(std::string path, QByteArray method = "GET", std::optional<Json> body = {},
                            std::optional<std::string> account = {}, base::CancellationToken token = {}) {
        std::optional<T> result;
        const Decode decode = [&result](const QByteArray& data, bool enveloped) {
            result.emplace(decodeAnswer<T>(data, enveloped));
        };
        co_await feedbackCore(std::move(path), std::move(method), std::move(body), std::move(account),
                              std::move(token), decode);
        co_return std::move(*result);
    }

    // Credentials to send now: the stored ones while fresh and not `rejectedAccessToken`, else refreshed
    // (one refresh flight per sign-in). Fails with KivoFailure "sign_in_required" (401) when nothing is
    // stored, with the store's errors, or with the refresh's failure.
    QCoro::Task<Credentials> usableCredentials(std::optional<QString> rejectedAccessToken = {});

    // The devices screen's client: this instance's credentials, the shared HTTP session (not this one's).
    session::LumoraSessionsClient sessionsClient();

    // The fixed label of a path for the log.
    static diagnostics::StaticText routeLabel(std::string_view path);

    // The URL a request goes to; throws KivoFailure "invalid_response" for an unusable path.
    QUrl resolve(const ApiPath& path) const;
    QUrl resolveFeedback(const std::string& path) const;

    const std::shared_ptr<KivoKeychain>& keychain() const { return parts_.keychain; }
    const session::LumoraNetworkClient& transport() const { return transport_; }

private:
    using Decode = std::function<void(const QByteArray& body, bool enveloped)>;

    explicit KivoAPI(Parts parts);

    template <typename T>
    static T decodeAnswer(const QByteArray& body, bool enveloped) {
        const auto decoder = KivoCoding::decoder();
        const std::string_view text(body.constData(), static_cast<std::size_t>(body.size()));
        if (!enveloped) {
            if constexpr (std::is_same_v<T, EmptyResponse>)
                return EmptyResponse{}; // a bodiless answer (204) has nothing to read
            else
                return decoder.decode<T>(text);
        }
        auto envelope = decoder.decode<KivoEnvelope<T>>(text);
        if (envelope.code != 0)
            throw KivoFailure(envelope.msg, 0);
        if (envelope.data)
            return std::move(*envelope.data);
        if constexpr (std::is_same_v<T, EmptyResponse>)
            return EmptyResponse{};
        else
            throw KivoFailure("invalid_response", 0);
    }

    // A path of the cloud base, or a feedback path (relative reference text) of the feedback base.
    struct Route {
        ApiPath path;
        std::string feedbackPath;
        Base base = Base::cloudBase;
        std::string labelText() const { return base == Base::cloudBase ? path.text() : feedbackPath; }
    };

    QCoro::Task<void> requestCore(Route route, RequestOptions options, const Decode& decode);
    QCoro::Task<void> requestHere(Route route, RequestOptions options, const Decode& decode);
    QCoro::Task<void> feedbackCore(std::string path, QByteArray method, std::optional<Json> body,
                                   std::optional<std::string> account, base::CancellationToken token,
                                   const Decode& decode);
    QCoro::Task<void> perform(const Route& route, const QByteArray& method, const std::optional<Json>& body,
                              const std::optional<Credentials>& credentials, bool enveloped,
                              const base::CancellationToken& token, const Decode& decode);
    QCoro::Task<Credentials> usableCredentialsHere(std::optional<QString> rejectedAccessToken);
    QCoro::Task<Credentials> refresh(Credentials spent, QString expectedUser);
    QCoro::Task<std::optional<Credentials>> readStored();

    async::Clock& clock() const;
    QUrl baseURL() const;

    Parts parts_;
    session::LumoraNetworkClient transport_;
    session::LumoraRefreshFlights<Credentials> refreshFlights_;
};

} // namespace kivo::api
