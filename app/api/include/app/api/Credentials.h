#pragma once

#include "app/api/RecordCoding.h"

#include <base/Uuid.h>

#include <QString>

#include <chrono>
#include <functional>
#include <string>

namespace kivo::api {

// The signed-in session: both tokens, their expiry texts, the account, and the generation and login id
// that keep refreshes safe. Read and written through the cloud coders, so the keys are access_token,
// refresh_token, expires_at, refresh_expires_at, user_identifier, generation and login_id.
struct Credentials {
    QString accessToken;
    QString refreshToken;
    QString expiresAt;        // ISO-8601
    QString refreshExpiresAt; // carried along, never read
    QString userIdentifier;
    base::Uuid generation;
    base::Uuid loginID;

    friend bool operator==(const Credentials&, const Credentials&) = default;

    // The access token can still be used: its expiry lies strictly later than `now` plus 60 seconds. An
    // expiry that does not read as a date is not fresh.
    bool isFresh(std::chrono::system_clock::time_point now) const;
    // The same on the process's wall clock (see setWallClock).
    bool isFresh() const;

    // The wall clock isFresh() reads; tests move it. Empty: the system clock.
    static void setWallClock(std::function<std::chrono::system_clock::time_point()> clock);
    static std::chrono::system_clock::time_point now();

    // "userIdentifier:LOGINID" (upper-case UUID): one refresh flight per sign-in.
    QString flightKey() const;
};

// Decoding: the five texts are required; a missing or null generation is the legacy generation of the
// refresh token and user; a missing login id is the generation. Encoding writes all seven members.
} // namespace kivo::api

template <>
struct kivo::records::Coder<kivo::api::Credentials> {
    static void read(const Json& j, api::Credentials& out);
    static OrderedJson write(const api::Credentials& credentials);
};
