#pragma once

#include "app/session/LumoraSessionStorageError.h"
#include "base/Uuid.h"

#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>

namespace kivo::session {

// What a stored credential offers the session rules: the account and refresh token (compared exactly),
// the generation of its refresh token, the sign-in it belongs to (writable: a refresh keeps the stored
// one), and its own test that the access token needs no refresh.
template <typename C>
concept LumoraStoredCredential = std::copyable<C> && requires(const C& c, C& m) {
    { c.userIdentifier == c.userIdentifier } -> std::convertible_to<bool>;
    { c.refreshToken == c.refreshToken } -> std::convertible_to<bool>;
    { c.generation } -> std::convertible_to<base::Uuid>;
    { c.loginID } -> std::convertible_to<base::Uuid>;
    m.loginID = c.loginID;
    { c.isFresh() } -> std::convertible_to<bool>;
};

// Reads the stored credential (none when nothing is stored); may fail.
template <typename F, typename C>
concept LumoraCredentialReader = std::is_invocable_r_v<std::optional<C>, F&>;

// Stores a credential; may fail.
template <typename F, typename C>
concept LumoraCredentialWriter = std::is_invocable_v<F&, const C&>;

// The three rules around a token refresh. Each calls `read` once, before anything else, and passes on
// whatever `read` or `persist` throw; the only error of their own is accountChanged. They are safe against
// other writers only under the credential store's lock.
struct LumoraCredentialCommit {
    // Before every send that spends `credential`'s refresh token: the stored credential must be it.
    template <LumoraStoredCredential C, LumoraCredentialReader<C> Read>
    static void verifyRefreshRequest(const C& credential, Read&& read) {
        const std::optional<C> stored = read();
        if (!stored || !(stored->userIdentifier == credential.userIdentifier) ||
            base::Uuid(stored->loginID) != base::Uuid(credential.loginID) ||
            base::Uuid(stored->generation) != base::Uuid(credential.generation) ||
            !(stored->refreshToken == credential.refreshToken))
            throw LumoraSessionStorageError::accountChanged();
    }

    // After a failed refresh: a fresh credential of the same sign-in with another generation, if one was
    // stored meanwhile.
    template <LumoraStoredCredential C, LumoraCredentialReader<C> Read>
    static std::optional<C> newerCredential(const C& than, Read&& read) {
        std::optional<C> stored = read();
        if (!stored || !(stored->userIdentifier == than.userIdentifier) ||
            base::Uuid(stored->loginID) != base::Uuid(than.loginID) ||
            base::Uuid(stored->generation) == base::Uuid(than.generation) || !stored->isFresh())
            return std::nullopt;
        return stored;
    }

    // Stores `fresh` (with the stored sign-in's login id) in place of `replacing` when the stored credential
    // is still the one refreshed; when a concurrent refresh stored a fresh credential, gives that one and
    // stores nothing.
    template <LumoraStoredCredential C, LumoraCredentialReader<C> Read, LumoraCredentialWriter<C> Persist>
    static C refresh(const C& fresh, const C& replacing, Read&& read, Persist&& persist) {
        const std::optional<C> stored = read();
        if (!stored || !(stored->userIdentifier == replacing.userIdentifier))
            throw LumoraSessionStorageError::accountChanged();
        if (base::Uuid(stored->generation) == base::Uuid(replacing.generation)) {
            if (!(stored->refreshToken == replacing.refreshToken) ||
                !(fresh.userIdentifier == replacing.userIdentifier))
                throw LumoraSessionStorageError::accountChanged();
            C result = fresh;
            result.loginID = stored->loginID;
            persist(std::as_const(result));
            return result;
        }
        if (stored->isFresh())
            return *stored;
        throw LumoraSessionStorageError::accountChanged();
    }
};

} // namespace kivo::session
