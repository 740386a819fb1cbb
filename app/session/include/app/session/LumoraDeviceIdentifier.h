#pragma once

#include "app/session/SecretBackend.h"

#include <QString>

namespace kivo::session {

// A stable identifier of this installation, kept in one secret item and created on first use.
struct LumoraDeviceIdentifier {
    // The item's text (any non-empty UTF-8, not necessarily a UUID); with no item, a new upper-case
    // version-4 UUID is added and answered. Two first calls at once (threads or processes) answer the same
    // identifier. Fails with LumoraSessionStorageError: corrupt for an empty or non-UTF-8 value (left
    // alone), unavailable with the store's status otherwise. Blocks; never on the GUI thread.
    static QString loadOrCreate(SecretBackend& backend, const LumoraSecretQuery& query);
};

} // namespace kivo::session
