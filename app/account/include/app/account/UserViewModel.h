#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include "app/api/Benefits.h"
#include "app/api/Credentials.h"
#include "app/shell/Services.h"
#include "base/Uuid.h"

#include <QMap>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace kivo::api {
class KivoAPI;
class KivoKeychain;
} // namespace kivo::api

namespace kivo::session {
class LumoraSessionLogout;
} // namespace kivo::session

namespace kivo::account {

class KivoProviderLogin;

// How a guarded operation ended. A skipped one (another operation was running, or work may not begin)
// sent nothing and changed nothing; only `ran` means the work completed.
enum class OperationOutcome { ran, failed, skipped };

// Removes everything the library keeps for an account the service has deleted; throws with a user message.
using AccountRemoval = std::function<QCoro::Task<void>(QString userIdentifier)>;

// This machine as the sign-in requests describe it.
struct DeviceInfo {
    QString deviceName; // the host name, else "Linux"
    QString osName;
    QString osVersion;
    QString appVersion;
};

// The account model: who is signed in, the translation-time balance and membership end, a busy flag and
// the text of the last failure. Every account operation runs against the cloud API through it; it keeps
// the stored credentials and its own state in step and drops replies that arrive after the signed-in
// account changed (through `generation`). GUI thread only.
class UserViewModel final : public shell::UserViewModel {
    Q_OBJECT

public:
    // The decoded answer of the account deletion.
    struct Result {
        std::string status;
        static constexpr auto members() { return std::tuple{api::Member{"status", &Result::status}}; }
    };

    struct Parts {
        std::shared_ptr<api::KivoAPI> api;           // default: the shared client
        std::shared_ptr<api::KivoKeychain> keychain; // default: the shared store
        std::unique_ptr<KivoProviderLogin> provider; // default: one over the system browser
        // Where revocations go; default: the configured API base URL.
        std::function<QUrl()> baseURL;
        // Default: the shared sign-out coordinator.
        session::LumoraSessionLogout* logout = nullptr;
        // Default: this machine.
        std::optional<DeviceInfo> device;
    };

    // Over the shared API client and credential store.
    explicit UserViewModel(QObject* parent = nullptr);
    explicit UserViewModel(Parts parts, QObject* parent = nullptr);
    ~UserViewModel() override;

    // Reads the stored user off the GUI thread; until it has, the model is unresolved and signed out.
    QCoro::Task<void> start();
    // A read of the stored user begun before there is a model: the program begins it while it makes its
    // window, on a thread of its own, and the model of the same keychain takes it over (readStoredUser).
    struct EarlyStoredRead {
        std::shared_ptr<api::KivoKeychain> keychain;
        std::shared_future<std::optional<QString>> user;
    };
    static EarlyStoredRead beginStoredRead(std::shared_ptr<api::KivoKeychain> keychain);
    // Starts that read on a worker now, while the caller goes on making the rest of the program; start()
    // then takes its result instead of reading again. An `early` read of this model's keychain is taken
    // instead of a new one.
    void readStoredUser(std::optional<EarlyStoredRead> early = std::nullopt);

    std::optional<QString> userID() const override { return userID_; }
    bool isResolved() const override { return resolved_; }
    bool isLoading() const override { return isLoading_; }
    std::optional<QString> error() const override { return error_; }
    void setError(std::optional<QString> text) override;

    const std::optional<api::Benefits>& benefits() const { return benefits_; }
    const std::optional<std::chrono::system_clock::time_point>& membershipExpiration() const {
        return membershipExpiration_;
    }
    const base::Uuid& generation() const { return generation_; }
    KivoProviderLogin& provider() const { return *provider_; }

    // --- account operations (guarded: at most one at a time, and only while canBeginWork allows)
    // Without a code signs in; with a code (even an empty one) registers. Then refreshes when signed in.
    QCoro::Task<OperationOutcome> signIn(QString email, QString password, std::optional<QString> code);
    QCoro::Task<OperationOutcome> sendRegistrationCode(QString email);
    // Without a code asks for a reset code (the password is not sent); with one sets the new password.
    QCoro::Task<OperationOutcome> resetPassword(QString email, std::optional<QString> code, QString newPassword);
    // Web sign-in with "apple" or "google", then the code exchange. Then refreshes when signed in.
    QCoro::Task<OperationOutcome> signIn(QString provider);
    // Deactivates the account on the service, removes its local data through `removal`, signs out.
    QCoro::Task<OperationOutcome> deleteAccount(AccountRemoval removal);

    // Signs out locally (the store keeps a signed-out marker) and, when credentials were stored, revokes
    // the session on the service in the background. A failing store leaves the user signed in.
    QCoro::Task<void> signOut();

    // --- balance (not guarded)
    // Reloads the balance, then the membership end; never fails, never reports.
    QCoro::Task<void> refresh() override;
    // The refresh the user asked for: the same reloads, but a failure of the balance is shown.
    QCoro::Task<void> refreshAsked();
    QCoro::Task<void> refreshBenefits(bool showError);
    // Whether work needing `neededMs` of translation time may start; on false `error` holds the reason.
    QCoro::Task<bool> checkBalance(std::int64_t neededMs = 1);
    // Throws KivoFailure "sign_in_required" signed out and "account_changed" for a stale reply.
    QCoro::Task<api::Benefits> loadBenefits();
    QCoro::Task<void> loadMembership();

    // The text a failure shows; none for a cancellation.
    static std::optional<QString> messageOf(std::exception_ptr error);
    // The provider exchange's body: the client body with every web sign-in entry added, an entry replacing a
    // member of the same key.
    static api::Json exchangeBody(api::Json clientBody, const QMap<QString, QString>& entries);

signals:
    void benefitsChanged();
    void membershipChanged();

private:
    QCoro::Task<OperationOutcome> runOperation(std::function<QCoro::Task<void>()> work);
    QCoro::Task<void> refreshIfSignedIn();
    QCoro::Task<api::Json> clientBody();
    QCoro::Task<void> commitCredentials(api::Credentials credentials);
    void resetSignedInState();
    void setUser(std::optional<QString> user);
    void setLoading(bool loading);
    void setBenefits(std::optional<api::Benefits> benefits);
    void setMembership(std::optional<std::chrono::system_clock::time_point> expiration);
    QCoro::Task<void> sessionInvalidated();
    void revokeInBackground(const api::Credentials& credentials);

    std::shared_ptr<api::KivoAPI> api_;
    std::shared_ptr<api::KivoKeychain> keychain_;
    std::unique_ptr<KivoProviderLogin> provider_;
    std::function<QUrl()> baseURL_;
    session::LumoraSessionLogout* logout_;
    DeviceInfo device_;

    std::optional<QString> userID_;
    std::optional<api::Benefits> benefits_;
    std::optional<std::chrono::system_clock::time_point> membershipExpiration_;
    bool isLoading_ = false;
    std::optional<QString> error_;
    bool resolved_ = false;
    base::Uuid generation_ = base::Uuid::random();
    std::optional<base::Uuid> operationGeneration_;
    // The read readStoredUser() started, and the generation it started in.
    std::optional<std::pair<QCoro::Task<std::optional<QString>>, base::Uuid>> storedRead_;
};

} // namespace kivo::account
