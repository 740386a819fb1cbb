/*
 * Holds the state of the signed-in account and runs the operations that change it. Sign-in, code
 * mails, password reset and deletion pass through runOperation(), which admits one at a time and
 * turns a failure into the error text. Keychain calls run on their own threads and are awaited.
 * generation_ gets a new random value when credentials are committed or the signed-in state is
 * reset; methods remember it before waiting and discard or refuse a result if it has changed.
 * QPointers tell them whether the model itself survived the wait.
 */
#include "app/account/UserViewModel.h"

#include "app/account/KivoProviderLogin.h"
#include "app/api/KivoAPI.h"
#include <app/api/UserMessage.h>
#include "app/api/KivoConfiguration.h"
#include "app/api/KivoEnvelope.h"
#include "app/api/KivoFailure.h"
#include "app/api/KivoKeychain.h"
#include "app/async/Hops.h"
#include "app/session/LumoraNetworkContext.h"
#include "app/session/LumoraSessionLogout.h"
#include "app/shell/DevicesController.h"
#include "base/DetachedWorkers.h"
#include "base/Error.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

#include <utility>

namespace kivo::account {

namespace {

// The keychain's calls wait on the secret store's answers over the bus: they wait on threads of their own,
// not on the shared pool, whose few threads (two on a two-core machine) read the library at start meanwhile.
Q_GLOBAL_STATIC(QThreadPool, keychainThreads)

template <typename F>
auto onKeychainThread(F&& work) {
    return async::onPool(std::forward<F>(work), {}, keychainThreads());
}

// The stored user's identifier; none when nothing usable is stored. load() does not throw.
std::optional<QString> storedUserOf(const api::KivoKeychain& keychain) {
    const auto stored = keychain.load();
    if (!stored || stored->userIdentifier.isEmpty())
        return std::nullopt;
    return stored->userIdentifier;
}

const QString clientTag = QString::fromLatin1(api::KivoConfiguration::clientID);

QString generalFailureText() {
    return QCoreApplication::translate("KivoFailure", "The request could not be completed. Please try again.");
}

QString revokedText() {
    return QCoreApplication::translate("UserViewModel", "Your session on this device has ended; please sign in again.");
}

DeviceInfo thisDevice() {
    const shell::ThisDevice device = shell::ThisDevice::current();
    return DeviceInfo{device.hostName, device.osName, device.osVersion, device.appVersion};
}

// For requests made before there is a session: sign-in, registration codes and password reset.
api::KivoAPI::RequestOptions unauthenticatedPost(api::Json body) {
    api::KivoAPI::RequestOptions options;
    options.method = "POST";
    options.body = std::move(body);
    options.authenticated = false;
    return options;
}

// The two reads differ in enveloped: kivo/benefits passes true, users/info passes false.
api::KivoAPI::RequestOptions authenticatedGet(const QString& user, bool enveloped) {
    api::KivoAPI::RequestOptions options;
    options.enveloped = enveloped;
    options.expectedAccount = user.toStdString();
    return options;
}

} // namespace

UserViewModel::UserViewModel(QObject* parent) : UserViewModel(Parts{}, parent) {}

UserViewModel::UserViewModel(Parts parts, QObject* parent)
    : shell::UserViewModel(parent), api_(std::move(parts.api)), keychain_(std::move(parts.keychain)),
      provider_(std::move(parts.provider)), baseURL_(std::move(parts.baseURL)), logout_(parts.logout) {
    if (!api_)
        api_ = api::KivoAPI::shared();
    // The API client's own keychain comes before the shared one, so that the model and the client
    // work on the same store. This needs api_ to be set already.
    if (!keychain_)
        keychain_ = api_->keychain() ? api_->keychain() : api::KivoKeychain::shared();
    if (!provider_)
        provider_ = std::make_unique<KivoProviderLogin>();
    if (!baseURL_)
        baseURL_ = [] { return api::KivoConfiguration::apiBaseURL(); };
    device_ = parts.device ? *parts.device : thisDevice();
    // Queued: the notification comes from the thread that ran the refresh; the model is the context, so
    // nothing arrives after it is gone.
    connect(&api::KivoSessionEvents::shared(), &api::KivoSessionEvents::sessionInvalidated, this,
            [this] { (void)sessionInvalidated(); }, Qt::QueuedConnection);
}

UserViewModel::~UserViewModel() = default;

// Starts the keychain read without needing a model. The result carries its keychain along, so that
// readStoredUser() can tell whether the answer comes from the store the model uses.
UserViewModel::EarlyStoredRead UserViewModel::beginStoredRead(std::shared_ptr<api::KivoKeychain> keychain) {
    auto promise = std::make_shared<std::promise<std::optional<QString>>>();
    // The keychain is copied here because the worker's capture below moves it away.
    EarlyStoredRead early{keychain, promise->get_future().share()};
    // A thread of its own: the model's keychain threads belong to the window's thread, which may not have
    // its event loop yet.
    base::runDetached([keychain = std::move(keychain), promise = std::move(promise)] {
        try {
            promise->set_value(storedUserOf(*keychain));
        } catch (...) {
            // Handed on through the future: get() in readStoredUser() throws it again, and start()
            // catches it.
            promise->set_exception(std::current_exception());
        }
    });
    return early;
}

// Begins the read at most once until start() collects it, and notes the generation at which it
// began. An early read is taken over only if it used this model's keychain; otherwise a new one
// starts.
void UserViewModel::readStoredUser(std::optional<EarlyStoredRead> early) {
    if (storedRead_)
        return;
    if (early && early->keychain == keychain_ && early->user.valid()) {
        // get() blocks until the early thread has answered, so it too runs on a keychain thread.
        auto taken = [user = std::move(early->user)] { return user.get(); };
        storedRead_.emplace(onKeychainThread(std::move(taken)), generation_);
        return;
    }
    auto keychain = keychain_;
    auto read = [keychain] { return storedUserOf(*keychain); };
    storedRead_.emplace(onKeychainThread(std::move(read)), generation_);
}

// Publishes the stored user. A read begun earlier by readStoredUser() is used; otherwise the call
// below begins one.
QCoro::Task<void> UserViewModel::start() {
    QPointer<UserViewModel> self(this);
    readStoredUser();
    // Taken out before the wait, so that a later start() reads the keychain afresh.
    auto [read, started] = std::move(*storedRead_);
    storedRead_.reset();
    std::optional<QString> user;
    try {
        user = co_await std::move(read);
    } catch (const std::exception&) {
        // load() never throws; a failed hop leaves the user signed out.
    }
    if (!self)
        co_return;
    const bool wasResolved = resolved_;
    resolved_ = true;
    // A sign-in that committed meanwhile knows better than what was stored before it.
    if (generation_ == started && user != userID_) {
        userID_ = std::move(user);
        emit userChanged();
    } else if (!wasResolved) {
        emit userChanged();
    }
}

void UserViewModel::setError(std::optional<QString> text) {
    error_ = std::move(text);
    emit errorChanged();
}

// Emits only on a real change, unlike the setters for error, benefits and membership, which emit
// on each call.
void UserViewModel::setUser(std::optional<QString> user) {
    if (user == userID_)
        return;
    userID_ = std::move(user);
    emit userChanged();
}

void UserViewModel::setLoading(bool loading) {
    if (isLoading_ == loading)
        return;
    isLoading_ = loading;
    emit loadingChanged();
}

void UserViewModel::setBenefits(std::optional<api::Benefits> benefits) {
    benefits_ = std::move(benefits);
    emit benefitsChanged();
}

void UserViewModel::setMembership(std::optional<std::chrono::system_clock::time_point> expiration) {
    membershipExpiration_ = expiration;
    emit membershipChanged();
}

// A cancel gives no text, because the user asked for it and needs no explanation. The pointer must
// hold an exception: rethrowing a null one is undefined.
std::optional<QString> UserViewModel::messageOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const base::Cancelled&) {
        return std::nullopt;
    } catch (...) {
        return api::userMessage(std::current_exception());
    }
}

// An entry replaces a client field of the same name.
api::Json UserViewModel::exchangeBody(api::Json clientBody, const QMap<QString, QString>& entries) {
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it)
        clientBody[it.key().toStdString()] = it.value().toStdString();
    return clientBody;
}

// Runs one operation with the loading flag set and the old error cleared. "skipped" means the work
// never started; "failed" also covers a cancel, which leaves no error text.
QCoro::Task<OperationOutcome> UserViewModel::runOperation(std::function<QCoro::Task<void>()> work) {
    if (isLoading_)
        co_return OperationOutcome::skipped;
    if (!canBeginWork())
        co_return OperationOutcome::skipped;
    QPointer<UserViewModel> self(this);
    // Nothing suspends between the isLoading_ check and this line, so two calls on the model's
    // thread cannot both get through.
    setLoading(true);
    setError(std::nullopt);
    // commitCredentials() compares this with the current generation to notice an account change
    // during the operation.
    operationGeneration_ = generation_;
    std::exception_ptr error;
    try {
        // The operations pass lambdas that are coroutines and read their captures from the
        // closure. "work" lives in this coroutine's frame and so keeps them alive until it is
        // done.
        co_await work();
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return OperationOutcome::failed;
    if (error) {
        if (auto text = messageOf(error))
            setError(std::move(text));
    }
    operationGeneration_.reset();
    setLoading(false);
    co_return error ? OperationOutcome::failed : OperationOutcome::ran;
}

QCoro::Task<void> UserViewModel::refreshIfSignedIn() {
    if (userID_)
        co_await refresh();
}

// Builds the fields common to both kinds of sign-in. The device identifier comes from the
// keychain, so this suspends, and a failure there ends the operation.
QCoro::Task<api::Json> UserViewModel::clientBody() {
    auto keychain = keychain_;
    auto readDevice = [keychain] { return keychain->deviceID(); };
    const QString deviceID = co_await onKeychainThread(std::move(readDevice));
    api::Json body = api::Json::object();
    body["client_id"] = api::KivoConfiguration::clientID;
    body["device_id"] = deviceID.toStdString();
    body["session_protocol"] = "counter_hmac_v1";
    body["device_info"] = {
        {"device_name", device_.deviceName.isEmpty() ? std::string("Linux") : device_.deviceName.toStdString()},
        {"device_type", "desktop"},
        {"os_name", device_.osName.toStdString()},
        {"os_version", device_.osVersion.toStdString()},
        {"app_version", device_.appVersion.toStdString()},
    };
    co_return body;
}

// Stores the credentials and makes their user the current one. It works only inside
// runOperation(), and throws if the account changed since that operation began, for example
// through an invalidated session.
QCoro::Task<void> UserViewModel::commitCredentials(api::Credentials credentials) {
    if (!operationGeneration_ || *operationGeneration_ != generation_)
        throw api::KivoFailure("account_changed", 0);
    QPointer<UserViewModel> self(this);
    auto keychain = keychain_;
    auto save = [keychain, credentials] { keychain->save(credentials); };
    // Saving comes before any change to the model: if it throws, the old user and generation stay
    // in place.
    co_await onKeychainThread(std::move(save));
    if (!self)
        co_return;
    // Makes answers still on their way for the previous account stale. It also no longer matches
    // operationGeneration_, so a second commit within the same operation would throw.
    generation_ = base::Uuid::random();
    setUser(credentials.userIdentifier);
    // These belonged to the previous account; the refresh after sign-in loads the new ones.
    setBenefits(std::nullopt);
    setMembership(std::nullopt);
}

// Clears only what the model holds in memory; the callers deal with the keychain first.
void UserViewModel::resetSignedInState() {
    generation_ = base::Uuid::random();
    setUser(std::nullopt);
    setBenefits(std::nullopt);
    setMembership(std::nullopt);
}

// Without a code this logs in; with one it verifies the code and registers. In both cases the
// answer is a set of credentials to commit.
QCoro::Task<OperationOutcome> UserViewModel::signIn(QString email, QString password, std::optional<QString> code) {
    std::function<QCoro::Task<void>()> work = [this, email, password, code]() -> QCoro::Task<void> {
        api::Json body = co_await clientBody();
        body["email"] = email.toStdString();
        body["password"] = password.toStdString();
        if (code)
            body["code"] = code->toStdString();
        const api::ApiPath path = code ? "identity/email/verify-and-register" : "identity/login/email";
        auto options = unauthenticatedPost(std::move(body));
        const api::Credentials credentials = co_await api_->request<api::Credentials>(path, std::move(options));
        co_await commitCredentials(credentials);
    };
    QPointer<UserViewModel> self(this);
    const OperationOutcome outcome = co_await runOperation(std::move(work));
    // Runs after the operation has ended, so the loading flag is already off and a failed refresh
    // does not alter the outcome. It depends on a user being present, not on the outcome.
    if (self)
        co_await refreshIfSignedIn();
    co_return outcome;
}

QCoro::Task<OperationOutcome> UserViewModel::sendRegistrationCode(QString email) {
    std::function<QCoro::Task<void>()> work = [this, email]() -> QCoro::Task<void> {
        api::Json body = {{"app_name", api::KivoConfiguration::clientID},
                          {"email", email.toStdString()},
                          {"purpose", "register"}};
        auto options = unauthenticatedPost(std::move(body));
        co_await api_->request<api::EmptyResponse>("identity/email/send-code", std::move(options));
    };
    co_return co_await runOperation(std::move(work));
}

// Two steps in one method: without a code it requests the reset and leaves newPassword unsent;
// with a code it confirms the reset and sends both.
QCoro::Task<OperationOutcome> UserViewModel::resetPassword(QString email, std::optional<QString> code,
                                                           QString newPassword) {
    std::function<QCoro::Task<void>()> work = [this, email, code, newPassword]() -> QCoro::Task<void> {
        api::Json body = {{"email", email.toStdString()}};
        if (code) {
            body["code"] = code->toStdString();
            body["new_password"] = newPassword.toStdString();
        }
        const api::ApiPath path = code ? "identity/password/reset/confirm" : "identity/password/reset/request";
        auto options = unauthenticatedPost(std::move(body));
        co_await api_->request<api::EmptyResponse>(path, std::move(options));
    };
    co_return co_await runOperation(std::move(work));
}

QCoro::Task<OperationOutcome> UserViewModel::signIn(QString provider) {
    std::function<QCoro::Task<void>()> work = [this, provider]() -> QCoro::Task<void> {
        QPointer<KivoProviderLogin> login(provider_.get());
        // The wait for the browser is part of the operation, so the model stays in its loading
        // state until the callback or a cancel. A dismissed dialog throws base::Cancelled and
        // shows no error.
        const QMap<QString, QString> entries = co_await login->authorize(provider);
        api::Json client = co_await clientBody();
        // Adds the authorization code, state, nonce, verifier and redirect URI to the client
        // fields.
        api::Json body = exchangeBody(std::move(client), entries);
        const api::ApiPath path = api::ApiPath("identity") / provider.toStdString() / "native/exchange";
        auto options = unauthenticatedPost(std::move(body));
        const api::Credentials credentials = co_await api_->request<api::Credentials>(path, std::move(options));
        co_await commitCredentials(credentials);
    };
    QPointer<UserViewModel> self(this);
    const OperationOutcome outcome = co_await runOperation(std::move(work));
    if (self)
        co_await refreshIfSignedIn();
    co_return outcome;
}

// Deactivates the account at the service first, then removes the local data, then signs out. A
// failure of the first step leaves data and session untouched.
QCoro::Task<OperationOutcome> UserViewModel::deleteAccount(AccountRemoval removal) {
    std::function<QCoro::Task<void>()> work = [this, removal]() -> QCoro::Task<void> {
        if (!userID_)
            throw api::KivoFailure("sign_in_required", 0);
        // Copies, since both members may change while the request is on its way.
        const base::Uuid remembered = generation_;
        const QString user = *userID_;
        QPointer<UserViewModel> self(this);
        api::KivoAPI::RequestOptions options;
        options.method = "POST";
        options.body = api::Json::object();
        options.enveloped = false;
        options.expectedAccount = user.toStdString();
        const Result result = co_await api_->request<Result>("users/deactivate", std::move(options));
        if (!self)
            throw base::Cancelled();
        // Local data is removed only after a reported success and only while the same user is
        // still signed in.
        if (result.status != "success" || generation_ != remembered || userID_ != user)
            throw api::KivoFailure("account_changed", 0);
        std::exception_ptr removalFailure;
        try {
            // A missing removal function counts as a failed removal: the sign-out still happens
            // and the error follows.
            if (!removal)
                throw api::KivoFailure("account_changed", 0);
            co_await removal(user);
        } catch (...) {
            removalFailure = std::current_exception();
        }
        if (!self)
            throw base::Cancelled();
        // Signed out also when the library could not remove the data: the account no longer exists.
        co_await signOut();
        if (removalFailure)
            std::rethrow_exception(removalFailure);
    };
    co_return co_await runOperation(std::move(work));
}

// Does not go through runOperation(), because deleteAccount() awaits it inside an operation and
// would otherwise see it skipped.
QCoro::Task<void> UserViewModel::signOut() {
    QPointer<UserViewModel> self(this);
    auto keychain = keychain_;
    auto clear = [keychain] { return keychain->clear(); };
    std::optional<api::Credentials> stored;
    try {
        // The keychain is cleared before the model: if that fails, the user stays signed in and
        // sees the error. The credentials it returns are still needed for the revocation.
        stored = co_await onKeychainThread(std::move(clear));
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (self) {
            if (auto text = messageOf(error))
                setError(std::move(text));
        }
        co_return;
    }
    if (!self)
        co_return;
    resetSignedInState();
    if (stored)
        revokeInBackground(*stored);
}

void UserViewModel::revokeInBackground(const api::Credentials& credentials) {
    QUrl base;
    try {
        base = baseURL_();
    } catch (const std::exception&) {
        return; // nowhere to send it; the service ends the session when its tokens expire
    }
    session::LumoraSessionLogout& logout = logout_ ? *logout_ : session::LumoraSessionLogout::shared();
    const session::LumoraHeaders headers = session::LumoraNetworkContext::current(clientTag).headers();
    session::LumoraLogoutSnapshot snapshot(credentials.accessToken, credentials.refreshToken,
                                           credentials.userIdentifier);
    const session::LumoraNetworkClient transport = api_->transport();
    // Captures the transport and not the model, because the revocation can go on after the model
    // is gone.
    session::LumoraRefreshRequest::Send send = [transport](session::HttpRequest request) {
        return transport.data(std::move(request));
    };
    // Nobody waits for it and its outcome is ignored; the coordinator keeps it pending until it succeeds.
    (void)logout.revoke(std::move(base), headers, std::move(snapshot), std::move(send));
}

// Checks the keychain before believing the notification, which arrives queued and may be overtaken
// by a new sign-in.
QCoro::Task<void> UserViewModel::sessionInvalidated() {
    QPointer<UserViewModel> self(this);
    const base::Uuid seen = generation_;
    auto keychain = keychain_;
    auto check = [keychain] { return keychain->hasCredentials(); };
    bool stored = true;
    try {
        stored = co_await onKeychainThread(std::move(check));
    } catch (const std::exception&) {
        // An unreadable keychain proves nothing, so the user is kept.
        co_return;
    }
    // Fresh credentials stored by a new sign-in, or a change meanwhile, keep the user.
    if (!self || stored || generation_ != seen)
        co_return;
    // Read before the reset below clears the user. A notification that finds nobody signed in
    // shows no message.
    const bool wasSignedIn = userID_.has_value();
    resetSignedInState();
    // The user did not ask for this: say why the sign-in page is back.
    if (wasSignedIn)
        setError(revokedText());
}

// --- balance

QCoro::Task<api::Benefits> UserViewModel::loadBenefits() {
    if (!userID_)
        throw api::KivoFailure("sign_in_required", 0);
    QPointer<UserViewModel> self(this);
    const base::Uuid remembered = generation_;
    const QString user = *userID_;
    auto options = authenticatedGet(user, true);
    const api::Benefits benefits = co_await api_->request<api::Benefits>("kivo/benefits", std::move(options));
    // The check of self has to come first, since the other two read members.
    if (!self || generation_ != remembered || userID_ != user)
        throw api::KivoFailure("account_changed", 0);
    setBenefits(benefits);
    co_return benefits;
}

// Raises no error: a failed request clears the expiration date, so no outdated one remains. If the
// account changed meanwhile, nothing is touched.
QCoro::Task<void> UserViewModel::loadMembership() {
    if (!userID_)
        co_return;
    QPointer<UserViewModel> self(this);
    const base::Uuid remembered = generation_;
    const QString user = *userID_;
    std::optional<api::MembershipDetails> details;
    try {
        auto options = authenticatedGet(user, false);
        details = co_await api_->request<api::MembershipDetails>("users/info", std::move(options));
    } catch (const std::exception&) {
    }
    if (!self)
        co_return;
    if (details) {
        if (generation_ == remembered && userID_ == user)
            setMembership(details->expirationDate());
    } else if (generation_ == remembered) {
        setMembership(std::nullopt);
    }
}

// A failure to load the benefits is swallowed, so the membership is loaded regardless.
QCoro::Task<void> UserViewModel::refresh() {
    QPointer<UserViewModel> self(this);
    try {
        co_await loadBenefits();
    } catch (const std::exception&) {
    }
    if (self)
        co_await loadMembership();
}

// Like refresh(), except that a failure to load the benefits is shown.
QCoro::Task<void> UserViewModel::refreshAsked() {
    QPointer<UserViewModel> self(this);
    co_await refreshBenefits(true);
    if (self)
        co_await loadMembership();
}

QCoro::Task<void> UserViewModel::refreshBenefits(bool showError) {
    QPointer<UserViewModel> self(this);
    const base::Uuid remembered = generation_;
    std::exception_ptr error;
    try {
        co_await loadBenefits();
    } catch (...) {
        error = std::current_exception();
    }
    // An error that belongs to an earlier account is not shown to the present one.
    if (!self || !error || !showError || generation_ != remembered)
        co_return;
    if (auto text = messageOf(error))
        setError(std::move(text));
}

// Loads the benefits anew for each check instead of relying on stored ones. Every false given
// while the model exists comes with an error text.
QCoro::Task<bool> UserViewModel::checkBalance(std::int64_t neededMs) {
    QPointer<UserViewModel> self(this);
    std::optional<api::Benefits> loaded;
    std::exception_ptr error;
    try {
        loaded = co_await loadBenefits();
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return false;
    if (error) {
        // A cancel has no text of its own, so the general one stands in and the refusal is not
        // left unexplained.
        setError(messageOf(error).value_or(generalFailureText()));
        co_return false;
    }
    const api::Benefits& b = *loaded;
    const char* refusal = nullptr;
    // Blocks unrelated to the quota are tested first. A blocked reason of "kivo_quota_exhausted"
    // does not count here, and canStart being false counts only while time is left; otherwise the
    // amounts below decide.
    if ((b.admissionState && *b.admissionState != "open") ||
        (b.blockedReason && *b.blockedReason != "kivo_quota_exhausted") ||
        (b.canStart == false && b.availableMs > 0))
        refusal = "kivo_access_unavailable";
    else if ((neededMs <= 0 && b.availableMs <= 0) || (neededMs > 0 && b.availableMs < neededMs))
        refusal = "kivo_quota_exhausted";
    if (!refusal)
        co_return true;
    setError(api::KivoFailure(refusal, 0).userMessage());
    co_return false;
}

} // namespace kivo::account
