#pragma once

#include "app/session/LumoraCredentialCommit.h"
#include "app/session/LumoraRefreshRequest.h"
#include "app/session/LumoraSessionTransaction.h"
#include "app/session/SecretBackend.h"
#include "base/Uuid.h"

#include <QByteArray>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace kivo::session {

// Which sign-in (or sign-out) the stored item holds: "user:LOGINID", or "signed-out:" with the tombstone's
// generation (or "legacy"); no value when nothing is stored.
struct LumoraLoginRevision {
    std::optional<QString> value;

    friend bool operator==(const LumoraLoginRevision&, const LumoraLoginRevision&) = default;
};

namespace credentialstore {

inline constexpr const char* lockFileName = "credentials.lock";

// The stored value read as a sign-out marker: {"lumora_session_signed_out": bool, "generation": UUID?}.
struct Tombstone {
    bool signedOut = false;
    std::optional<base::Uuid> generation;
};

// None when the bytes are not such an object (other keys are ignored).
std::optional<Tombstone> decodeTombstone(const QByteArray& data);
// A signed-out tombstone with a new random generation, as compact JSON.
QByteArray tombstoneData();

// Not found gives none; success gives the value (corrupt without one); anything else unavailable.
std::optional<QByteArray> checkedData(SecretStatus status, const std::optional<QByteArray>& value);
std::optional<QByteArray> readItemData(SecretBackend& backend, const LumoraSecretQuery& query);
// Update, then add when the update found nothing and `addIfMissing` is set; unavailable otherwise.
void writeItem(SecretBackend& backend, const LumoraSecretQuery& query, const QByteArray& data, bool addIfMissing);

[[noreturn]] void throwUnavailable(SecretStatus status);
[[noreturn]] void throwCorrupt();
[[noreturn]] void throwAccountChanged();
bool isCorrupt(const std::exception_ptr& error);

} // namespace credentialstore

// Keeps one credential in one secret item, with every read-compare-write done under an exclusive lock on
// "credentials.lock" in the folder `root` gives (across threads and processes). A sign-out overwrites the
// item with a tombstone; the item is never deleted. The store holds no state of its own: every operation
// reads the secret store anew, blocks its calling thread (keep it off the GUI thread) and may run on any
// thread. Failures: LumoraSessionStorageError, or unchanged errors of `root`, `encode`, callbacks and the
// lock (base::FileError).
//
// Callbacks run on the calling thread while the lock is held, after the successful write (`didPersist`,
// `didClear`) or comparison (`perform`). They must not call a locked operation: the lock is not re-entrant.
template <LumoraStoredCredential Credential>
class LumoraCredentialStore {
public:
    using Root = std::function<std::filesystem::path()>;
    using Encode = std::function<QByteArray(const Credential&)>;
    using Decode = std::function<Credential(const QByteArray&)>;
    using Callback = std::function<void()>;
    using Load = std::function<std::optional<Credential>()>;

    // Touches neither the secret store nor the folder.
    LumoraCredentialStore(LumoraSecretQuery query, Root root, Encode encode, Decode decode,
                          std::shared_ptr<SecretBackend> backend)
        : query_(std::move(query)), root_(std::move(root)), encode_(std::move(encode)), decode_(std::move(decode)),
          backend_(std::move(backend)) {}

    const LumoraSecretQuery& query() const { return query_; }
    const std::shared_ptr<SecretBackend>& backend() const { return backend_; }

    // The stored credential; none when nothing or a tombstone is stored. No lock.
    std::optional<Credential> read() const {
        const auto data = credentialstore::readItemData(*backend_, query_);
        if (!data)
            return std::nullopt;
        if (const auto tombstone = credentialstore::decodeTombstone(*data); tombstone && tombstone->signedOut)
            return std::nullopt;
        try {
            return decode_(*data);
        } catch (...) {
            credentialstore::throwCorrupt();
        }
    }

    // Stores `credential`; with `replacing`, only over a stored credential of that generation
    // (accountChanged otherwise).
    void save(const Credential& credential, std::optional<base::Uuid> replacing = std::nullopt,
              const Callback& didPersist = {}) const {
        withLock([&] {
            const auto stored = read();
            if (replacing && (!stored || stored->generation != *replacing))
                credentialstore::throwAccountChanged();
            credentialstore::writeItem(*backend_, query_, encode_(credential), true);
            call(didPersist);
        });
    }

    // Commits a refreshed credential: written when the stored one is still the one refreshed (keeping
    // its login id), or the stored one when another refresh already stored a fresh one.
    Credential commitRefresh(const Credential& newCredential, const Credential& replacing) const {
        return withLock([&] {
            return LumoraCredentialCommit::refresh(
                newCredential, replacing, [this] { return read(); },
                [this](const Credential& result) {
                    credentialstore::writeItem(*backend_, query_, encode_(result), false);
                });
        });
    }

    // Writes a tombstone when `rejected` ends the session (401 with a sign-in code) and names the stored
    // credential, or, with nothing stored ever, the legacy refresh token. True when it wrote one.
    bool clear(const LumoraRefreshError& rejected, const std::function<std::optional<QString>()>& legacyRefreshToken,
               const Callback& didClear = {}) const {
        if (!rejected.requiresSignIn())
            return false;
        return withLock([&] {
            const auto stored = read();
            if (stored) {
                if (!rejected.identity.matches(stored->refreshToken,
                                               stored->generation))
                    return false;
            } else {
                if (backend_->itemStatus(query_) != secretStatus::itemNotFound)
                    return false; // a tombstone marks the sign-out already, or the status query failed
                if (rejected.identity.generation)
                    return false;
                const auto legacy = legacyRefreshToken ? legacyRefreshToken() : std::nullopt;
                if (!legacy || !rejected.identity.matches(*legacy, std::nullopt))
                    return false;
            }
            credentialstore::writeItem(*backend_, query_, credentialstore::tombstoneData(), true);
            call(didClear);
            return true;
        });
    }

    // Signs out: writes a tombstone and gives what was stored (an undecodable item counts as nothing).
    std::optional<Credential> clearTakingSnapshot(const Callback& didClear = {}) const {
        return withLock([&] {
            std::optional<Credential> stored;
            try {
                stored = read();
            } catch (...) {
                if (!credentialstore::isCorrupt(std::current_exception()))
                    throw;
            }
            credentialstore::writeItem(*backend_, query_, credentialstore::tombstoneData(), true);
            call(didClear);
            return stored;
        });
    }

    // Writes a tombstone without reading.
    void clear(const Callback& didClear = {}) const {
        withLock([&] {
            credentialstore::writeItem(*backend_, query_, credentialstore::tombstoneData(), true);
            call(didClear);
        });
    }

    // No lock.
    LumoraLoginRevision loginRevision() const {
        const auto data = credentialstore::readItemData(*backend_, query_);
        if (!data)
            return {};
        if (const auto tombstone = credentialstore::decodeTombstone(*data); tombstone && tombstone->signedOut)
            return {QStringLiteral("signed-out:") +
                    (tombstone->generation ? QString::fromStdString(tombstone->generation->toString())
                                           : QStringLiteral("legacy"))};
        std::optional<Credential> credential;
        try {
            credential = decode_(*data);
        } catch (...) {
            credentialstore::throwCorrupt();
        }
        return {QString(credential->userIdentifier) + QLatin1Char(':') +
                QString::fromStdString(base::Uuid(credential->loginID).toString())};
    }

    // Stores a new sign-in only when no other sign-in or sign-out happened since `replacing` was taken.
    void saveLogin(const Credential& credential, const LumoraLoginRevision& replacing,
                   const Callback& didPersist = {}) const {
        withLock([&] {
            if (loginRevision() != replacing)
                credentialstore::throwAccountChanged();
            credentialstore::writeItem(*backend_, query_, encode_(credential), true);
            call(didPersist);
        });
    }

    // Runs `perform` under the lock when `credential` (user, generation and refresh token) is the stored one.
    bool withCurrent(const Credential& credential, const Callback& perform) const {
        return withLock([&] {
            const auto stored = read();
            if (!stored || stored->userIdentifier != credential.userIdentifier ||
                stored->generation != credential.generation ||
                stored->refreshToken != credential.refreshToken)
                return false;
            call(perform);
            return true;
        });
    }

    // No lock; a failing read counts as a stored session.
    bool hasStoredSession() const noexcept {
        try {
            return read().has_value();
        } catch (...) {
            return true;
        }
    }

    // No lock: true only when no item exists at all (not even a tombstone).
    bool canImportLegacy() const noexcept {
        try {
            return backend_->itemStatus(query_) == secretStatus::itemNotFound;
        } catch (...) {
            return false;
        }
    }

    // Stores what `load` gives when no item exists at all; never over a tombstone.
    void importLegacyIfMissing(const Load& load) const {
        importLegacyIfMissing(
            root_, [this] { return backend_->itemStatus(query_); }, load,
            [this](const Credential& credential) { return backend_->add(query_, encode_(credential)); });
    }

    static void importLegacyIfMissing(const Root& root, const std::function<SecretStatus()>& existingStatus,
                                      const Load& load, const std::function<SecretStatus(const Credential&)>& insert) {
        const auto checkAbsent = [&] {
            const SecretStatus status = existingStatus();
            if (status == secretStatus::success)
                return false;
            if (status != secretStatus::itemNotFound)
                credentialstore::throwUnavailable(status);
            return true;
        };
        if (!checkAbsent())
            return;
        const auto location = root() / credentialstore::lockFileName;
        LumoraSessionTransaction::perform(location, [&] {
            if (!checkAbsent())
                return;
            const auto credential = load();
            if (!credential)
                return;
            const SecretStatus status = insert(*credential);
            // A duplicate means another process imported first.
            if (status != secretStatus::success && status != secretStatus::duplicateItem)
                credentialstore::throwUnavailable(status);
        });
    }

    static std::optional<QByteArray> checkedData(SecretStatus status, const std::optional<QByteArray>& value) {
        return credentialstore::checkedData(status, value);
    }

private:
    template <typename Body>
    auto withLock(Body&& body) const {
        // `root` fails before the secret store is touched.
        const auto location = root_() / credentialstore::lockFileName;
        return LumoraSessionTransaction::perform(location, std::forward<Body>(body));
    }

    static void call(const Callback& callback) {
        if (callback)
            callback();
    }

    LumoraSecretQuery query_;
    Root root_;
    Encode encode_;
    Decode decode_;
    std::shared_ptr<SecretBackend> backend_;
};

} // namespace kivo::session
