#pragma once

// The four secret-store calls the credential store and the device identifier are built on, in the shape
// of generic-password items: one item per (service, account), its value opaque bytes. Statuses are 32-bit
// and use the numbering the stored-credential errors carry (0 success, −25300 not found, −25299 duplicate).

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace kivo::session {

using SecretStatus = std::int32_t;

namespace secretStatus {
inline constexpr SecretStatus success = 0;
inline constexpr SecretStatus itemNotFound = -25300;
inline constexpr SecretStatus duplicateItem = -25299;

// Our own statuses for what the Secret Service reports in other ways.
// No secret store can be reached: no session bus, or no provider of the Secret Service on it.
inline constexpr SecretStatus notAvailable = -25291;
// The item or its collection is locked and unlocking it was refused or its prompt dismissed.
inline constexpr SecretStatus interactionNotAllowed = -25308;
// The lock that makes an add atomic could not be taken (its folder could not be made or opened).
inline constexpr SecretStatus lockFailed = -36;
// Any other failure the store reported.
inline constexpr SecretStatus internalFailure = -26276;
} // namespace secretStatus

// Identifies one item: the attributes "service" and "account".
struct LumoraSecretQuery {
    QString service;
    QString account;

    friend bool operator==(const LumoraSecretQuery&, const LumoraSecretQuery&) = default;
};

// What a copy of one item answered: the status and, when asked for and found, the value.
struct SecretCopyResult {
    SecretStatus status = secretStatus::itemNotFound;
    std::optional<QByteArray> value;
};

// A secret store. Every call is synchronous and may block on the store; callers keep the calls off the GUI
// thread. Implementations are safe to call from several threads at once.
class SecretBackend {
public:
    virtual ~SecretBackend() = default;

    // The item's value (status 0), or −25300 when there is none.
    virtual SecretCopyResult copyItem(const LumoraSecretQuery& query) = 0;
    // 0 when the item exists, −25300 when not; its value is not read (a locked item still counts).
    virtual SecretStatus itemStatus(const LumoraSecretQuery& query) = 0;
    // Replaces the value of an existing item in one step; −25300 when none exists (nothing is created).
    virtual SecretStatus update(const LumoraSecretQuery& query, const QByteArray& value) = 0;
    // Creates the item; −25299 when it exists already (it is left as it was).
    virtual SecretStatus add(const LumoraSecretQuery& query, const QByteArray& value) = 0;
};

} // namespace kivo::session
