#include "app/api/Credentials.h"

#include "app/api/KivoCoding.h"

#include <app/session/LumoraCredentialIdentity.h>

#include <QString>

#include <mutex>
#include <optional>

namespace kivo::api {

namespace {

// The members as they are read: generation and login id may be missing.
struct StoredForm {
    QString accessToken;
    QString refreshToken;
    QString expiresAt;
    QString refreshExpiresAt;
    QString userIdentifier;
    std::optional<base::Uuid> generation;
    std::optional<base::Uuid> loginId;

    static constexpr auto members() {
        return std::tuple{Member{"accessToken", &StoredForm::accessToken},
                          Member{"refreshToken", &StoredForm::refreshToken},
                          Member{"expiresAt", &StoredForm::expiresAt},
                          Member{"refreshExpiresAt", &StoredForm::refreshExpiresAt},
                          Member{"userIdentifier", &StoredForm::userIdentifier},
                          Member{"generation", &StoredForm::generation},
                          Member{"loginId", &StoredForm::loginId}};
    }
};

std::mutex clockMutex;
std::function<std::chrono::system_clock::time_point()> wallClock;

} // namespace

void readValue(const Json& j, Credentials& out) {
    StoredForm form;
    coding::readValue(j, form);
    Credentials credentials;
    credentials.accessToken = std::move(form.accessToken);
    credentials.refreshToken = std::move(form.refreshToken);
    credentials.expiresAt = std::move(form.expiresAt);
    credentials.refreshExpiresAt = std::move(form.refreshExpiresAt);
    credentials.userIdentifier = std::move(form.userIdentifier);
    credentials.generation = form.generation.value_or(session::LumoraCredentialIdentity::legacyGeneration(
        credentials.refreshToken, credentials.userIdentifier));
    credentials.loginID = form.loginId.value_or(credentials.generation);
    out = std::move(credentials);
}

Json writeValue(const Credentials& c) {
    const StoredForm form{c.accessToken, c.refreshToken, c.expiresAt, c.refreshExpiresAt, c.userIdentifier,
                          c.generation, c.loginID};
    return coding::writeValue(form);
}

bool Credentials::isFresh(std::chrono::system_clock::time_point now) const {
    const auto expiry = KivoCoding::date(expiresAt.toStdString());
    return expiry && *expiry > now + std::chrono::seconds(60);
}

bool Credentials::isFresh() const { return isFresh(now()); }

void Credentials::setWallClock(std::function<std::chrono::system_clock::time_point()> clock) {
    const std::lock_guard lock(clockMutex);
    wallClock = std::move(clock);
}

std::chrono::system_clock::time_point Credentials::now() {
    const std::lock_guard lock(clockMutex);
    return wallClock ? wallClock() : std::chrono::system_clock::now();
}

QString Credentials::flightKey() const { return userIdentifier + ':' + QString::fromStdString(loginID.toString()); }

} // namespace kivo::api
