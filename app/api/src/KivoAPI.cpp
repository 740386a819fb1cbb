/*
 * Carries the application's calls to its cloud service and keeps the stored sign-in usable while
 * doing so. A call enters through requestCore or feedbackCore, starts on the thread the KivoAPI
 * object belongs to, takes credentials from the keychain and goes out through perform, which turns
 * a refused answer into a KivoFailure. When an authenticated call meets a 401, requestHere asks
 * for renewed credentials and sends once more. Renewals run through refreshFlights_, so callers
 * that hold the same sign-in share one token exchange. The account is compared again after each
 * wait that could have let another user sign in.
 */
#include "app/api/KivoAPI.h"

#include "app/api/KivoConfiguration.h"

#include <app/async/Awaits.h>
#include <app/async/Hops.h>
#include <app/session/HttpError.h>
#include <app/session/LumoraCredentialCommit.h>
#include <app/session/LumoraNetworkContext.h>
#include <app/session/LumoraRefreshRequest.h>
#include <diagnostics/Diagnostics.h>

#include <QThread>

#include <cmath>
#include <mutex>

namespace kivo::api {

namespace {

using diagnostics::DiagnosticCategory;
using diagnostics::DiagnosticLevel;

constexpr diagnostics::StaticText source = "Kivo/KivoAPI";

// An exception_ptr can be inspected only by rethrowing it. Cancellation arrives in two forms, as
// base::Cancelled or as an HttpError with the cancelled code, and both must count, or perform
// would record an abandoned request as an error.
bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const base::Cancelled&) {
        return true;
    } catch (const session::HttpError& http) {
        return http.errorCode() == session::HttpError::Code::cancelled;
    } catch (...) {
        return false;
    }
}

// Runs `work` on `target`'s thread and hands its outcome to the caller's thread. The caller waits for
// the outcome in any case, so what `work` refers to stays alive.
template <typename T>
QCoro::Task<T> onThreadOf(QObject* target, std::function<QCoro::Task<T>()> work) {
    // The posted closure and the waiting caller share ownership of this object, so whichever side
    // finishes last still finds it valid.
    auto completion = std::make_shared<async::detail::Completion<T>>();
    auto start = [completion, work = std::move(work)]() {
        // The inner lambda captures nothing and takes its state as parameters, because a coroutine
        // copies parameters into its frame but not captures. The outer closure may be destroyed at
        // the first suspension, and captured state would go with it.
        [](std::shared_ptr<async::detail::Completion<T>> done,
           std::function<QCoro::Task<T>()> body) -> QCoro::Task<void> {
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await body();
                    // A void result has no value to store, so true marks that the work completed.
                    done->value = true;
                } else {
                    auto value = co_await body();
                    done->value.emplace(std::move(value));
                }
            } catch (...) {
                // The exception is stored instead of leaving the coroutine, so the wake below is
                // reached on failure too and the caller gets the error on its own side.
                done->error = std::current_exception();
            }
            // This has to come after value or error is written, since the waiter reads them as
            // soon as it resumes.
            done->wakeup->wake(async::detail::WakeReason::Done);
        }(completion, work);
    };
    // A queued call runs from the target thread's event loop, so that loop must be running or the
    // caller waits without end.
    QMetaObject::invokeMethod(target, std::move(start), Qt::QueuedConnection);
    if constexpr (std::is_void_v<T>)
        co_await async::detail::awaitCompletion<T>(completion, {});
    else
        co_return co_await async::detail::awaitCompletion<T>(completion, {});
}

QByteArray serialise(const Json& body) {
    if (!body.is_object())
        throw KivoEncodingError("A request body must be a JSON object.");
    // dump() throws on text that is not valid UTF-8, for it has to write JSON text.
    try {
        return QByteArray::fromStdString(body.dump());
    } catch (const nlohmann::json::exception&) {
        // The library's message quotes the offending bytes; ours does not.
        throw KivoEncodingError("The request body holds text that is not UTF-8.");
    }
}

// The failure code of a refused answer: the "X-Error-Code" header (even empty), else the body object's
// text "error_code", else its text "error", else "request_failed".
std::string failureCode(const session::HttpResponse& response, const QByteArray& body) {
    if (const auto header = response.header("X-Error-Code"))
        return header->toStdString();
    // With exceptions switched off, malformed input gives a discarded value that is not an object.
    // An HTML error page therefore falls through to "request_failed" instead of raising a parse
    // error.
    const Json parsed = Json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
    if (parsed.is_object()) {
        // The order sets the preference, and a value that is not text is passed over:
        // {"error_code": 7, "error": "busy"} gives "busy".
        for (const char* key : {"error_code", "error"}) {
            const auto found = parsed.find(key);
            if (found != parsed.end() && found->is_string())
                return found->get<std::string>();
        }
    }
    return "request_failed";
}

// Built on first use, and concurrent first callers wait for the same construction. It has the
// default configuration, not the timeouts from apiConfiguration, and serves the client made by
// sessionsClient.
std::shared_ptr<session::LumoraHttpSession> processSharedSession() {
    static std::once_flag once;
    static std::shared_ptr<session::LumoraHttpSession> shared;
    std::call_once(once, [] { shared = session::LumoraHttpSession::make(session::LumoraSessionConfiguration{}); });
    return shared;
}

// Called from the constructor's initialiser list, so it reads just the Parts it is given and no
// other member.
session::LumoraSessionConfiguration apiConfiguration(const KivoAPI::Parts& parts) {
    auto configuration = session::LumoraNetworkSession::api(KivoAPI::requestTimeout);
    configuration.resourceTimeout = KivoAPI::resourceTimeout;
    configuration.tls = parts.tls;
    configuration.clock = parts.clock;
    return configuration;
}

// Runs the keychain check on the pool and then sends. If the check throws, the coroutine ends
// before the transport is called, so a refresh token that is no longer the stored one is not
// spent.
QCoro::Task<session::HttpDataResult> sendVerified(std::shared_ptr<KivoKeychain> keychainParameter,
                                                  session::LumoraNetworkClient transportParameter,
                                                  Credentials spentParameter, session::HttpRequest request) {
    // Locals, not parameters, go into closures: GCC 12 destroys parameters captured by copy twice.
    const auto keychain = std::move(keychainParameter);
    const auto transport = std::move(transportParameter);
    const Credentials spent = std::move(spentParameter);
    // The stored credentials must still be the ones whose refresh token this request spends; checked
    // before every send, the retry's included.
    auto verify = [keychain, spent] {
        session::LumoraCredentialCommit::verifyRefreshRequest(spent, [&keychain] { return keychain->current(); });
    };
    co_await async::onPool(std::move(verify));
    co_return co_await transport.data(std::move(request));
}

// Rounds to whole nanoseconds before converting to the clock's own unit: 0.25 becomes 250000000
// ns. Waiting on the given clock keeps the pauses in step with the time source used for the rest
// of the client.
QCoro::Task<void> pauseFor(async::Clock* clock, double seconds) {
    const auto wait = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
    co_await async::sleep(*clock, std::chrono::duration_cast<async::Clock::Duration>(wait));
}

// The shared pointer is a by-value parameter, so the coroutine's frame keeps the client alive
// until the credentials have arrived.
QCoro::Task<session::LumoraSessionIdentity> sessionIdentity(std::shared_ptr<KivoAPI> api,
                                                            std::optional<QString> rejected) {
    const Credentials credentials = co_await api->usableCredentials(std::move(rejected));
    co_return session::LumoraSessionIdentity{credentials.accessToken, credentials.userIdentifier};
}

} // namespace

// The transport is configured from parts_, so parts_ must be declared before transport_ in the
// class. Missing entries get defaults in the body, except the keychain, which the caller has to
// supply, and the clock, whose fallback is in clock().
KivoAPI::KivoAPI(Parts parts)
    : parts_(std::move(parts)), transport_(session::LumoraHttpSession::make(apiConfiguration(parts_))) {
    // The address is a function and not a value: it is evaluated for each request, so a refused
    // configuration surfaces as a failure of that request and not during construction.
    if (!parts_.baseURL)
        parts_.baseURL = [] { return KivoConfiguration::apiBaseURL(); };
    if (!parts_.sharedSession)
        parts_.sharedSession = processSharedSession();
}

KivoAPI::~KivoAPI() = default;

// Instances must be owned by a shared_ptr, because refresh, requestHere, feedbackCore and
// sessionsClient call shared_from_this, which throws on an object without such an owner.
std::shared_ptr<KivoAPI> KivoAPI::make(Parts parts) { return std::shared_ptr<KivoAPI>(new KivoAPI(std::move(parts))); }

// The object belongs to the thread that makes the first call here. Requests from other threads are
// posted to that one, so it should be a thread that lives on and runs an event loop.
std::shared_ptr<KivoAPI> KivoAPI::shared() {
    static std::once_flag once;
    static std::shared_ptr<KivoAPI> instance;
    std::call_once(once, [] {
        Parts parts;
        parts.keychain = KivoKeychain::shared();
        instance = make(std::move(parts));
    });
    return instance;
}

async::Clock& KivoAPI::clock() const { return parts_.clock ? *parts_.clock : async::Clock::steady(); }

QUrl KivoAPI::baseURL() const { return parts_.baseURL(); }

// Maps a path to one of a fixed set of labels, so that identifiers inside a path stay out of the
// diagnostics: "kivo/subtitle-jobs/42" is recorded as "subtitle_jobs". Feedback paths match no
// entry and become "other".
diagnostics::StaticText KivoAPI::routeLabel(std::string_view path) {
    if (path.starts_with("kivo/subtitle-jobs"))
        return "subtitle_jobs";
    if (path.starts_with("kivo/video-translation-sessions"))
        return "video_sessions";
    if (path.starts_with("kivo/live-translation-sessions"))
        return "live_sessions";
    if (path.starts_with("kivo/browser"))
        return "browser_sessions";
    if (path == "kivo/benefits")
        return "benefits";
    // This exact match must stand before the "identity/" prefix below, which would otherwise claim
    // the refresh route.
    if (path == "identity/token/refresh")
        return "token_refresh";
    if (path.starts_with("identity/"))
        return "identity";
    if (path == "users/subscription/sync")
        return "subscription_sync";
    return "other";
}

// Joins the path to the configured address as text that is already percent-encoded, so nothing is
// escaped twice. A query or fragment on the configured address is dropped.
QUrl KivoAPI::resolve(const ApiPath& path) const {
    if (!path.isValid())
        throw KivoFailure("invalid_response", 0);
    QString base = baseURL().toString(QUrl::FullyEncoded | QUrl::RemoveQuery | QUrl::RemoveFragment);
    // All trailing slashes go, so the join has exactly one: a base ending in "/v1//" and the path
    // "kivo/benefits" give "/v1/kivo/benefits".
    while (base.endsWith('/'))
        base.chop(1);
    const QUrl url = QUrl::fromEncoded((base + '/' + QString::fromStdString(path.encoded())).toUtf8(), QUrl::StrictMode);
    if (!url.isValid())
        throw KivoFailure("invalid_response", 0);
    return url;
}

// Feedback lives beside the configured API path, under "v2/". The path is resolved as a relative
// reference, and the result is then checked against the base, because resolving can move it
// elsewhere.
QUrl KivoAPI::resolveFeedback(const std::string& path) const {
    if (!path.starts_with("feedback/"))
        throw KivoFailure("invalid_response", 0);
    QUrl feedbackBase = baseURL().adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment);
    QString basePath = feedbackBase.path(QUrl::FullyEncoded);
    while (basePath.endsWith('/'))
        basePath.chop(1);
    // The last segment is replaced, whatever it is: "/api/v1" becomes "/api/v2/". The closing
    // slash matters, since resolving a relative reference drops whatever follows the last slash of
    // the base.
    basePath = basePath.left(basePath.lastIndexOf('/') + 1) + QStringLiteral("v2/");
    feedbackBase.setPath(basePath, QUrl::StrictMode);

    const QUrl reference(QString::fromStdString(path), QUrl::StrictMode);
    if (!reference.isValid() || !reference.isRelative() || !reference.host().isEmpty())
        throw KivoFailure("invalid_response", 0);
    const QUrl resolved = feedbackBase.resolved(reference);
    // It must stay on the service's origin and under …/v2/feedback/; no dot segments, even escaped ones.
    const QString under = basePath + QStringLiteral("feedback/");
    // Decoding before the split turns escaped slashes and dots into plain ones, so "a%2F..%2Fb"
    // shows its ".." segment to the check below.
    const QString decodedPath = resolved.path(QUrl::FullyDecoded);
    const QStringList segments = decodedPath.split('/');
    if (!resolved.isValid() || resolved.scheme() != feedbackBase.scheme() || resolved.host() != feedbackBase.host() ||
        resolved.port() != feedbackBase.port() || !resolved.path(QUrl::FullyEncoded).startsWith(under) ||
        !decodedPath.startsWith(under) || segments.contains(QStringLiteral(".")) ||
        segments.contains(QStringLiteral("..")))
        throw KivoFailure("invalid_response", 0);
    return resolved;
}

// The closure holds its own pointer to the keychain and not to this object, so the read on the
// pool does not depend on the client's lifetime.
QCoro::Task<std::optional<Credentials>> KivoAPI::readStored() {
    auto read = [keychain = parts_.keychain] { return keychain->current(); };
    co_return co_await async::onPool(std::move(read));
}

// Returns credentials fit for a request, renewing them if necessary. The optional argument is an
// access token the server has just refused; without it, freshness alone decides. A caller on
// another thread is first moved to the object's own.
QCoro::Task<Credentials> KivoAPI::usableCredentials(std::optional<QString> rejectedAccessToken) {
    if (QThread::currentThread() != thread()) {
        // The token travels in a shared holder for the reason given in requestCore.
        const auto rejected = std::make_shared<std::optional<QString>>(std::move(rejectedAccessToken));
        std::function<QCoro::Task<Credentials>()> work = [this, rejected] { return usableCredentialsHere(*rejected); };
        co_return co_await onThreadOf<Credentials>(this, std::move(work));
    }
    co_return co_await usableCredentialsHere(std::move(rejectedAccessToken));
}

QCoro::Task<Credentials> KivoAPI::usableCredentialsHere(std::optional<QString> rejectedAccessToken) {
    const std::optional<Credentials> stored = co_await readStored();
    if (!stored)
        throw KivoFailure("sign_in_required", 401);
    // A refused token that differs from the stored one means a renewal has already happened: with
    // "A" refused and "B" stored and fresh, "B" is returned at once. If they are equal, a refresh
    // follows even though the token has not expired.
    if (stored->isFresh(Credentials::now()) && (!rejectedAccessToken || *rejectedAccessToken != stored->accessToken))
        co_return *stored;

    // One refresh per sign-in: a caller that finds a flight for this key waits for its outcome.
    std::weak_ptr<KivoAPI> weak = weak_from_this();
    const Credentials spent = *stored;
    // The operation holds a weak pointer because it is handed to a member of this object; a strong
    // one could keep the client alive through its own flight. If the client is gone when the
    // operation starts, waiters get a cancellation.
    session::LumoraRefreshFlights<Credentials>::Operation operation = [weak, spent]() -> QCoro::Task<Credentials> {
        const auto self = weak.lock();
        if (!self)
            throw base::Cancelled();
        return self->refresh(spent, spent.userIdentifier);
    };
    co_return co_await refreshFlights_.run(spent.flightKey(), std::move(operation));
}

// Exchanges the refresh token and ends in one of three ways: the new credentials are committed and
// returned, the exchange fails but newer stored credentials are returned instead, or the failure
// is rethrown, after a refused sign-in has been cleared where that applies.
QCoro::Task<Credentials> KivoAPI::refresh(Credentials spentParameter, QString expectedUser) {
    const auto self = shared_from_this(); // kept alive for the whole refresh
    // A local, not the parameter, goes into closures: GCC 12 destroys parameters captured by copy twice.
    const Credentials spent = std::move(spentParameter);
    const std::shared_ptr<KivoKeychain> keychain = parts_.keychain;

    // The failure is kept outside the handler because co_await is not allowed inside a catch
    // block, and the recovery below has to wait for the keychain.
    std::exception_ptr failure;
    QByteArray answer;
    try {
        session::HttpRequest request(resolve(ApiPath("identity/token/refresh")));
        session::LumoraNetworkContext::current(QString::fromLatin1(KivoConfiguration::clientID)).apply(request);
        request.timeout = refreshTimeout;

        // Each send made by the exchange goes through sendVerified. The closure owns copies of all
        // it needs and does not refer to this object.
        session::LumoraRefreshRequest::Send send = [keychain, transport = transport_, spent](session::HttpRequest r) {
            return sendVerified(keychain, transport, spent, std::move(r));
        };
        session::LumoraRefreshRequest::Pause pause = [clock = &clock()](double seconds) { return pauseFor(clock, seconds); };
        answer = co_await session::LumoraRefreshRequest::exchange(std::move(request),
                                                                  spent.refreshToken,
                                                                  spent.generation, std::move(send), std::move(pause));
    } catch (...) {
        failure = std::current_exception();
    }

    if (!failure) {
        // Decoding stands outside the try block above, so an unreadable answer goes straight to
        // the caller and does not enter the recovery path for failed exchanges.
        const auto envelope = KivoCoding::decoder().decode<KivoEnvelope<Credentials>>(
            std::string_view(answer.constData(), static_cast<std::size_t>(answer.size())));
        // An answer for another user must not be committed, as it would swap the account beneath
        // the callers waiting on this flight.
        if (envelope.code != 0 || !envelope.data || envelope.data->userIdentifier != expectedUser)
            throw KivoFailure("invalid_response", 0);
        // The commit gets the spent credentials along with the fresh ones, and callers receive
        // what commitRefresh returns, not the decoded answer.
        auto commit = [keychain, fresh = *envelope.data, spent] { return keychain->commitRefresh(fresh, spent); };
        co_return co_await async::onPool(std::move(commit));
    }

    // Another writer may have refreshed this sign-in meanwhile; its credentials then count.
    auto findNewer = [keychain, spent] {
        return session::LumoraCredentialCommit::newerCredential(spent, [&keychain] { return keychain->current(); });
    };
    const std::optional<Credentials> newer = co_await async::onPool(std::move(findNewer));
    if (newer)
        co_return *newer;

    // Copied out of the handler for the same reason as failure: clearing has to be awaited. Other
    // kinds of error, such as a lost connection, leave this empty and the stored sign-in
    // untouched.
    std::optional<session::LumoraRefreshError> refusal;
    try {
        std::rethrow_exception(failure);
    } catch (const session::LumoraRefreshError& error) {
        refusal = error;
    } catch (...) {
    }
    if (refusal) {
        auto clear = [keychain, rejected = *refusal] { return keychain->clearRejected(rejected); };
        const bool cleared = co_await async::onPool(std::move(clear));
        // The event is tied to the result of clearing, so a refusal that removed nothing does not
        // announce the end of a session.
        if (cleared)
            emit KivoSessionEvents::shared().sessionInvalidated();
    }
    // The caller sees the original failure, whether or not the sign-in was cleared.
    std::rethrow_exception(failure);
}

QCoro::Task<void> KivoAPI::requestCore(Route route, RequestOptions options, const Decode& decode) {
    if (QThread::currentThread() != thread()) {
        // GCC 12 destroys coroutine parameters captured by copy twice: the lambda takes them from a
        // shared holder instead.
        const auto call = std::make_shared<std::pair<Route, RequestOptions>>(std::move(route), std::move(options));
        // A plain pointer is enough, since this coroutine stays suspended until the work has ended
        // and the caller's reference must outlive this coroutine anyway.
        const Decode* decoder = &decode;
        std::function<QCoro::Task<void>()> work = [this, call, decoder] {
            return requestHere(call->first, call->second, *decoder);
        };
        co_await onThreadOf<void>(this, std::move(work));
        co_return;
    }
    co_await requestHere(std::move(route), std::move(options), decode);
}

// Performs the request with at most one repeat. Credentials are fetched outside the try block, so
// a "sign_in_required" failure, which also carries status 401, reaches the caller and does not
// start the repeat.
QCoro::Task<void> KivoAPI::requestHere(Route route, RequestOptions options, const Decode& decode) {
    const auto self = shared_from_this();
    std::optional<Credentials> attached;
    if (options.authenticated)
        attached = co_await usableCredentials();
    // Checked before anything is sent. A request that names an account but is not authenticated
    // fails here too, because there is no user to compare.
    if (options.expectedAccount &&
        (!attached || attached->userIdentifier != QString::fromStdString(*options.expectedAccount)))
        throw KivoFailure("account_changed", 0);

    bool unauthorized = false;
    try {
        // Route, method and body are lent and not moved, because the second attempt below needs
        // them again.
        co_await perform(route, options.method, options.body, attached, options.enveloped, options.token, decode);
        co_return;
    } catch (const KivoFailure& failure) {
        // Without credentials a 401 cannot be cured by a refresh, so it is passed on like any
        // other status.
        if (failure.status() != 401 || !attached)
            throw;
        // The repeat waits on coroutines and so cannot run inside this handler; the flag carries
        // the decision out.
        unauthorized = true;
    }
    if (!unauthorized)
        co_return;

    // One refresh (unless a newer token is stored already) and one more attempt; its outcome is final.
    const Credentials renewed = co_await usableCredentials(attached->accessToken);
    // Someone else may have signed in while the renewal ran. Repeating the request then would
    // carry out one user's action under another user's account.
    if (renewed.userIdentifier != attached->userIdentifier)
        throw KivoFailure("account_changed", 0);
    co_await perform(route, options.method, options.body, renewed, options.enveloped, options.token, decode);
}

// Sends a feedback request on behalf of one named account. It needs that account and a path with a
// leading slash, and confirms the stored user before it builds the request.
QCoro::Task<void> KivoAPI::feedbackCore(std::string path, QByteArray method, std::optional<Json> body,
                                        std::optional<std::string> account, base::CancellationToken token,
                                        const Decode& decode) {
    if (!account || !path.starts_with('/'))
        throw KivoFailure("account_changed", 0);
    const auto self = shared_from_this(); // the request below runs on this client after the await
    std::optional<Credentials> stored;
    bool readable = true;
    try {
        stored = co_await readStored();
    } catch (...) {
        // A keychain that cannot be read is treated like a changed account, since the user cannot
        // be confirmed in either case.
        readable = false;
    }
    if (!readable || !stored || stored->userIdentifier != QString::fromStdString(*account))
        throw KivoFailure("account_changed", 0);

    RequestOptions options;
    options.method = std::move(method);
    options.body = std::move(body);
    options.authenticated = true;
    options.enveloped = false;
    // requestHere compares the account again with the credentials it attaches, which covers a
    // change between the check above and the send.
    options.expectedAccount = account;
    options.base = Base::feedbackBase;
    options.token = std::move(token);
    // The leading slash required above makes this join correct: "/items" becomes "feedback/items",
    // the prefix resolveFeedback insists on.
    Route route{{}, "feedback" + path, Base::feedbackBase};
    co_await requestCore(std::move(route), std::move(options), decode);
}

// Makes one attempt and writes a start and a finish record for it, whatever the outcome. Errors
// inside are held back until the finish record is written and then rethrown unchanged.
QCoro::Task<void> KivoAPI::perform(const Route& route, const QByteArray& method, const std::optional<Json>& body,
                                   const std::optional<Credentials>& credentials, bool enveloped,
                                   const base::CancellationToken& token, const Decode& decode) {
    const base::Uuid requestID = base::Uuid::random();
    const auto start = clock().now();
    const diagnostics::StaticText label = routeLabel(route.labelText());
    // Stays 0 in the finish record if no answer arrives, which tells a transport failure from a
    // refusal by the server.
    std::int64_t status = 0;
    bool success = false;
    bool cancelled = false;

    LUMORA_RECORD(DiagnosticLevel::debug, DiagnosticCategory::network, "request.started", source,
                  {"request", requestID}, {"route", label});

    std::exception_ptr failure;
    try {
        // Resolving inside the try block means that a rejected address is also recorded as a
        // finished request.
        const QUrl url = route.base == Base::cloudBase ? resolve(route.path) : resolveFeedback(route.feedbackPath);
        session::HttpRequest request(url, method);
        request.timeout = requestTimeout;
        request.setHeader("Content-Type", "application/json");
        session::LumoraNetworkContext::current(QString::fromLatin1(KivoConfiguration::clientID)).apply(request);
        // The header carries the same identifier as the diagnostic records, so the two can be
        // matched.
        request.setHeader("X-Request-ID", QByteArray::fromStdString(requestID.toString()).toLower());
        if (credentials)
            request.setHeader("Authorization", "Bearer " + credentials->accessToken.toUtf8());
        if (body)
            request.body = serialise(*body);

        session::HttpDataResult result;
        // Transport errors are caught apart from later ones, so that a cancellation can be
        // recognised and the extra record is written for them alone.
        std::exception_ptr transportFailure;
        try {
            result = co_await transport_.data(std::move(request), token);
        } catch (...) {
            transportFailure = std::current_exception();
        }
        if (transportFailure) {
            cancelled = isCancellation(transportFailure);
            LUMORA_FAILURE(DiagnosticCategory::network, "request.transport_failed", transportFailure, source,
                           {"request", requestID}, {"route", label});
            std::rethrow_exception(transportFailure);
        }

        if (result.response.status <= 0)
            throw KivoFailure("network_failed", 0);
        status = result.response.status;
        // The server's identifier is recorded only if it parses as a UUID, which keeps arbitrary
        // header text out of the diagnostics.
        if (const auto trace = result.response.header("X-Request-ID")) {
            if (const auto serverID = base::Uuid::parse(trace->toStdString()))
                LUMORA_RECORD(DiagnosticLevel::debug, DiagnosticCategory::network, "request.server_trace", source,
                              {"request", requestID}, {"trace", *serverID});
        }

        // The answer must still belong to the account that asked, whatever its status.
        if (credentials) {
            // This comes before the status check on purpose. If the account changed during the
            // request, a 401 turns into "account_changed" with status 0, and requestHere does not
            // try to renew and repeat.
            const std::optional<Credentials> stored = co_await readStored();
            if (!stored || stored->userIdentifier != credentials->userIdentifier)
                throw KivoFailure("account_changed", 0);
        }

        if (status < 200 || status > 299)
            throw KivoFailure(failureCode(result.response, result.body), static_cast<int>(status));

        // success is set after decoding, so a 200 with a body that cannot be decoded is recorded
        // as a failure.
        decode(result.body, enveloped);
        success = true;
    } catch (...) {
        failure = std::current_exception();
    }

    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock().now() - start).count();
    // A request cancelled in transport is an expected end and stays at debug level; a 403, for
    // example, is recorded as an error.
    const DiagnosticLevel level = success || cancelled ? DiagnosticLevel::debug : DiagnosticLevel::error;
    LUMORA_RECORD(level, DiagnosticCategory::network, "request.finished", source, {"request", requestID},
                  {"route", label}, {"status", status}, {"success", success},
                  {"elapsed_ms", static_cast<std::int64_t>(elapsed)});
    if (failure)
        std::rethrow_exception(failure);
}

// Builds a client that borrows this object's credentials but sends over the shared session, not
// over transport_. Address and headers are taken once, at this call, so a later change of
// configuration needs a new client.
session::LumoraSessionsClient KivoAPI::sessionsClient() {
    const auto self = shared_from_this(); // the client's operations keep this instance
    session::LumoraSessionsClient::Credentials credentials = [self](std::optional<QString> rejected) {
        return sessionIdentity(self, std::move(rejected));
    };
    session::LumoraSessionsClient::Send send = [client = session::LumoraNetworkClient(parts_.sharedSession)](
                                                   session::HttpRequest request, base::CancellationToken token,
                                                   session::HttpDataOptions options) {
        return client.data(std::move(request), std::move(token), options);
    };
    QUrl base;
    try {
        base = baseURL();
    } catch (const KivoFailure&) {
        // A refused configuration: every request of the client fails on the empty address before sending.
    }
    return session::LumoraSessionsClient(
        base, session::LumoraNetworkContext::current(QString::fromLatin1(KivoConfiguration::clientID)).headers(),
        std::move(credentials), std::move(send));
}

} // namespace kivo::api
