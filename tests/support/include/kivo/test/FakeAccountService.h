#pragma once

#include "kivo/test/FakeCloud.h"

#include <QString>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace kivo::test {

// The account routes of the fake cloud: e-mail sign-in and registration with e-mailed codes, password
// reset, the provider authorize page (a redirect to the callback with a code) and the code exchange with
// its PKCE check, account deactivation, the balance and the user info. Replies of a route can be held
// back until the cloud releases them. Thread-safe.
class FakeAccountService {
public:
    // Adds its handler to `cloud`, which must outlive this object's use.
    explicit FakeAccountService(FakeCloud& cloud);
    FakeAccountService(const FakeAccountService&) = delete;
    FakeAccountService& operator=(const FakeAccountService&) = delete;

    // An account that signs in with `email` and `password` as `user`.
    void addAccount(const std::string& email, const std::string& password, const std::string& user);
    // The user a provider sign-in signs in as.
    void setProviderUser(const std::string& user);
    // The data member of the balance answer for `user` (JSON text); none: the route answers 500.
    void setBenefits(const std::string& user, std::optional<std::string> benefitsJson);
    // The body of the user info answer for `user` (JSON text); none: the route answers 500.
    void setUserInfo(const std::string& user, std::optional<std::string> infoJson);
    // The "status" of deactivation answers.
    void setDeactivationStatus(const std::string& status);
    // The next answer to `path` (relative, no query) is held until FakeCloud::releaseHeld().
    void holdNext(const QString& path);

    // The last code "e-mailed" to `email` for registration or reset; empty when none.
    std::string codeFor(const std::string& email) const;
    std::set<std::string> deactivatedUsers() const;
    std::string passwordOf(const std::string& email) const;

private:
    struct Grant {
        std::string challenge;
        std::string redirect;
        std::string state;
    };

    std::optional<LoopbackHttpsServer::Reply> handle(const FakeCloud::Request& request, const QString& path);
    LoopbackHttpsServer::Reply answer(const FakeCloud::Request& request, const QString& path);
    LoopbackHttpsServer::Reply credentials(const std::string& user);

    FakeCloud& cloud_;
    mutable std::mutex mutex_;
    std::map<std::string, std::pair<std::string, std::string>> accounts_; // email -> password, user
    std::map<std::string, std::string> codes_;                            // email -> code
    std::map<std::string, std::optional<std::string>> benefits_;
    std::map<std::string, std::optional<std::string>> userInfo_;
    std::map<std::string, Grant> grants_; // authorization code -> what it was issued for
    std::string providerUser_ = "5E0C3B0A-7D4E-4A47-9A53-1F0A4C0E9B21";
    std::string deactivationStatus_ = "success";
    std::set<std::string> deactivated_;
    std::multiset<QString> held_;
    FakeCloud::Route route_; // last: see FakeCloud::Route
};

} // namespace kivo::test
