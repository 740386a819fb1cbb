#pragma once

#include "base/Uuid.h"

#include <QString>

namespace kivo::session {

struct LumoraCredentialIdentity {
    // The generation of a credential stored without one: the first 16 bytes of SHA-256 over
    // "lumora.legacy-credential.v1", NUL, the user in lower case (full Unicode mapping of the root locale),
    // NUL, the refresh token. Version and variant bits are left as they come: the value is only compared.
    static base::Uuid legacyGeneration(const QString& refreshToken, const QString& user);
};

} // namespace kivo::session
