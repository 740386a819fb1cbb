#pragma once

#include "app/session/SecretBackend.h"

#include <atomic>
#include <filesystem>
#include <functional>

namespace kivo::session {

// The Secret Service (through libsecret) as the secret store: one item per query with the attributes
// "service" and "account", its value a binary secret in the default collection. Every call is a blocking
// D-Bus round trip. When no Secret Service can be reached, or a locked item cannot be unlocked, calls
// answer the statuses named in SecretBackend.h; nothing is ever kept anywhere else.
class LibsecretBackend final : public SecretBackend {
public:
    // The Secret Service has no add-if-absent: add checks and creates while holding "secret-add.lock" in
    // the folder `lockFolder` answers (asked on every add; it may throw). Every process that adds the same
    // items must use the same folder.
    explicit LibsecretBackend(std::function<std::filesystem::path()> lockFolder);

    SecretCopyResult copyItem(const LumoraSecretQuery& query) override;
    SecretStatus itemStatus(const LumoraSecretQuery& query) override;
    SecretStatus update(const LumoraSecretQuery& query, const QByteArray& value) override;
    SecretStatus add(const LumoraSecretQuery& query, const QByteArray& value) override;

    static constexpr const char* addLockName = "secret-add.lock";

    // Ends every read in flight, and fails every later one at once, as if the store were locked: for the
    // end of the process, so that no read waits on through its teardown.
    static void cancelReads();

private:
    SecretStatus reported(SecretStatus status);

    std::function<std::filesystem::path()> lockFolder_;
    std::atomic<bool> reportedUnavailable_{false};
};

} // namespace kivo::session
