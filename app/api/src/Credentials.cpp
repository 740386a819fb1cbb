/*
 * Reads and writes stored credentials through an intermediate form in which both identifiers are
 * optional, filling in missing ones on reading. It also judges whether the access token is still
 * usable, against a process-wide clock that can be replaced and is guarded by a mutex.
 */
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

// Guards wallClock, which is shared by all threads.
std::mutex clockMutex;
std::function<std::chrono::system_clock::time_point()> wallClock;

} // namespace

} // namespace kivo::api

namespace kivo::records {

void Coder<api::Credentials>::read(const Json& j, api::Credentials& out) {
    using namespace api;
    // Decoding goes into locals and `out` is assigned last, so a read that throws leaves the
    // caller's value untouched.
    StoredForm form;
    records::read(j, form);
    Credentials credentials;
    credentials.accessToken = std::move(form.accessToken);
    credentials.refreshToken = std::move(form.refreshToken);
    credentials.expiresAt = std::move(form.expiresAt);
    credentials.refreshExpiresAt = std::move(form.refreshExpiresAt);
    credentials.userIdentifier = std::move(form.userIdentifier);
    // The fallback is derived from the refresh token and user identifier, so both must be moved
    // into `credentials` first; by now the form's own strings are moved-from.
    credentials.generation = form.generation.value_or(session::LumoraCredentialIdentity::legacyGeneration(
        credentials.refreshToken, credentials.userIdentifier));
    // Needs the generation settled above: an item with neither identifier ends up with the same
    // value for both.
    credentials.loginID = form.loginId.value_or(credentials.generation);
    out = std::move(credentials);
}

OrderedJson Coder<api::Credentials>::write(const api::Credentials& c) {
    // Values are matched to StoredForm by position, and the first five are all strings, so a
    // swapped pair would still compile. Both identifiers are always written, even if they were
    // filled in on reading.
    const api::StoredForm form{c.accessToken, c.refreshToken, c.expiresAt, c.refreshExpiresAt, c.userIdentifier,
                               c.generation, c.loginID};
    return records::write(form);
}

} // namespace kivo::records

namespace kivo::api {

bool Credentials::isFresh(std::chrono::system_clock::time_point now) const {
    const auto expiry = KivoCoding::date(expiresAt.toStdString());
    // A date that does not parse counts as not fresh. The margin is strict: with an expiry of
    // 12:01:00 the credentials are fresh at 11:59:59 but not at 12:00:00.
    return expiry && *expiry > now + std::chrono::seconds(60);
}

bool Credentials::isFresh() const { return isFresh(now()); }

void Credentials::setWallClock(std::function<std::chrono::system_clock::time_point()> clock) {
    const std::lock_guard lock(clockMutex);
    // An empty function brings back the system clock.
    wallClock = std::move(clock);
}

std::chrono::system_clock::time_point Credentials::now() {
    const std::lock_guard lock(clockMutex);
    // The replacement clock runs while the mutex is held, so it must not call now() or
    // setWallClock() itself.
    return wallClock ? wallClock() : std::chrono::system_clock::now();
}

// Neither token is part of the key, so it stays the same when tokens are replaced under the same
// user and login id.
QString Credentials::flightKey() const { return userIdentifier + ':' + QString::fromStdString(loginID.toString()); }

} // namespace kivo::api
