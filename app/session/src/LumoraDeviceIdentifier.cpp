/*
 * Returns the stored device identifier, or creates a random one and stores it on first use.
 * Reading comes first, and a new identifier is returned only once the backend has accepted it.
 * When two callers race, the loser reads back the winner's value, so both end with the same one.
 */
#include "app/session/LumoraDeviceIdentifier.h"

#include "app/session/LumoraSessionStorageError.h"
#include "base/Unicode.h"
#include "base/Uuid.h"

#include <optional>

namespace kivo::session {

namespace {

std::optional<QString> loadStored(SecretBackend& backend, const LumoraSecretQuery& query) {
    const SecretCopyResult copied = backend.copyItem(query);
    if (copied.status == secretStatus::itemNotFound)
        return std::nullopt;
    if (copied.status != secretStatus::success)
        throw LumoraSessionStorageError::unavailable(copied.status);
    // An empty or non-UTF-8 value is thrown as corrupt and not treated as missing, so a damaged
    // item is not silently replaced by a new identity.
    if (!copied.value || copied.value->isEmpty() ||
        !base::unicode::isValidUtf8(std::string_view(copied.value->constData(), copied.value->size())))
        throw LumoraSessionStorageError::corrupt();
    return QString::fromUtf8(*copied.value);
}

} // namespace

QString LumoraDeviceIdentifier::loadOrCreate(SecretBackend& backend, const LumoraSecretQuery& query) {
    if (auto stored = loadStored(backend, query))
        return *stored;
    const QString created = QString::fromStdString(base::Uuid::random().toString());
    const SecretStatus added = backend.add(query, created.toUtf8());
    if (added == secretStatus::success)
        return created;
    if (added == secretStatus::duplicateItem) {
        // Another thread or process added it first: its identifier wins.
        if (auto stored = loadStored(backend, query))
            return *stored;
        // The item was reported as present but was gone when read again; this ends in an error,
        // not another attempt.
        throw LumoraSessionStorageError::unavailable(secretStatus::duplicateItem);
    }
    throw LumoraSessionStorageError::unavailable(added);
}

} // namespace kivo::session
