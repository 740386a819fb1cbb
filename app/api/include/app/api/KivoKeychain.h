#pragma once

#include "app/api/Credentials.h"

#include <QObject>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace kivo::session {
class SecretBackend;
class LumoraRefreshError;
} // namespace kivo::session

namespace kivo::api {

// Announces that the server ended the session (a refused refresh cleared the stored credentials): the
// "KivoSessionInvalidated" notification. One process-wide object; emitted on the thread that ran the
// refresh, so observers on other threads get it queued.
class KivoSessionEvents : public QObject {
    Q_OBJECT
public:
    static constexpr const char* name = "KivoSessionInvalidated";
    static KivoSessionEvents& shared();

signals:
    void sessionInvalidated();
};

// The application's one credential store over the secret store: the item with service
// "com.halvorine.kivomacos.credentials" and account "session", its lock file in the "KivoSession" folder.
// Every operation is synchronous and may block on the secret store or the lock: call it off the GUI
// thread. Safe from any thread.
class KivoKeychain {
public:
    static constexpr const char* service = "com.halvorine.kivomacos.credentials";
    static constexpr const char* sessionAccount = "session";
    static constexpr const char* deviceAccount = "device";

    struct Parts {
        std::shared_ptr<session::SecretBackend> backend;
        // The folder that holds "KivoSession"; empty: $XDG_DATA_HOME/Kivo.
        std::filesystem::path dataRoot;
    };

    explicit KivoKeychain(Parts parts);
    ~KivoKeychain();
    KivoKeychain(const KivoKeychain&) = delete;
    KivoKeychain& operator=(const KivoKeychain&) = delete;

    // The process-wide store over the Secret Service, made on first use.
    static std::shared_ptr<KivoKeychain> shared();

    // The lock folder, created (mode 0700, with missing parents) on every call; throws base::FileError.
    std::filesystem::path root() const;

    // The stored credentials; none when nothing is stored or anything fails.
    std::optional<Credentials> load() const;
    // The stored credentials or none; failures pass on (LumoraSessionStorageError).
    std::optional<Credentials> current() const;
    // True when credentials are stored or the read failed.
    bool hasCredentials() const;
    void save(const Credentials& credentials) const;
    // Signs out: writes the tombstone and gives back what was stored (an undecodable item counts as none).
    std::optional<Credentials> clear() const;
    // Stores refreshed credentials in place of the spent ones; gives the credentials now in force.
    Credentials commitRefresh(const Credentials& fresh, const Credentials& spent) const;
    // Clears the session for a refused refresh when the refusal requires signing in again and names the
    // stored credentials; true when cleared. Failures give false.
    bool clearRejected(const session::LumoraRefreshError& rejected) const;
    // This installation's device identifier, made on first use.
    QString deviceID() const;

    session::SecretBackend& backend() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kivo::api
