/*
 * Derives a repeatable identifier from a refresh token and a user name, and implements the error
 * type for session storage. The identifier is the start of a SHA-256 digest over a prefix, the
 * lower-cased user and the token, so equal input gives the same value on every run. The storage
 * error pairs a case with a backend status and offers separate texts for users and diagnostics.
 */
#include "app/session/LumoraCredentialIdentity.h"
#include "app/session/LumoraSessionResources.h"

#include "app/session/LumoraSessionStorageError.h"
#include "base/Digest.h"

#include <unicode/ustring.h>

#include <vector>

namespace kivo::session {

namespace {

// Part of the hashed input: changing a byte changes every identifier derived from it.
constexpr char legacyPrefix[] = "lumora.legacy-credential.v1"; // 27 bytes, then a NUL

// Full lower-case mapping of ICU's root locale ("İ" becomes "i" and a combining dot), not Qt's.
QByteArray lowerCasedUtf8(const QString& text) {
    if (text.isEmpty())
        return {};
    const auto* source = reinterpret_cast<const UChar*>(text.utf16());
    // Lower-casing can lengthen text ("İ" goes from one unit to two), so there is room for three
    // units per input unit plus a terminator: 5 units get 16.
    std::vector<UChar> lowered(static_cast<std::size_t>(text.size()) * 3 + 1);
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale name selects ICU's root locale; a null pointer would select the machine's
    // default and make the result depend on its settings.
    int32_t length = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), source,
                                  static_cast<int32_t>(text.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        // On overflow ICU returns the length it needs, without the terminator.
        lowered.resize(static_cast<std::size_t>(length) + 1);
        // ICU functions return at once when handed a failure status, so it must be reset before
        // the second try.
        status = U_ZERO_ERROR;
        length = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), source,
                              static_cast<int32_t>(text.size()), "", &status);
    }
    if (U_FAILURE(status))
        return text.toLower().toUtf8(); // not reached for valid UTF-16; Qt's mapping is the fallback
    return QString(reinterpret_cast<const QChar*>(lowered.data()), length).toUtf8();
}

} // namespace

// The user's letter case does not affect the result, but the token's does. The order and bytes of
// the updates define the identifier and must not change if earlier values are to be found again.
base::Uuid LumoraCredentialIdentity::legacyGeneration(const QString& refreshToken, const QString& user) {
    base::Digest digest(base::Digest::Algorithm::sha256);
    digest.update(legacyPrefix, sizeof legacyPrefix); // the prefix and its NUL
    const QByteArray lowered = lowerCasedUtf8(user);
    digest.update(lowered.constData(), static_cast<std::size_t>(lowered.size()));
    // Hashes one NUL byte as a separator, so user "ab" with token "c" and user "a" with token "bc"
    // give different input.
    digest.update("", 1);
    const QByteArray token = refreshToken.toUtf8();
    digest.update(token.constData(), static_cast<std::size_t>(token.size()));
    // The 64 hex digits become 32 bytes, of which the leading ones fill the Uuid.
    const QByteArray bytes = QByteArray::fromHex(QByteArray::fromStdString(digest.finalHex()));
    base::Uuid::Bytes first{};
    std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes.constData()), first.size(), first.begin());
    return base::Uuid(first);
}

// --- LumoraSessionStorageError

namespace {

const char* codeOf(LumoraSessionStorageError::Case kind) {
    switch (kind) {
    case LumoraSessionStorageError::Case::unavailable: return "session_storage_unavailable";
    case LumoraSessionStorageError::Case::corrupt: return "session_storage_corrupt";
    case LumoraSessionStorageError::Case::accountChanged: return "account_changed";
    }
    return "session_storage_error";
}

} // namespace

// The code doubles as the message; wording meant for people comes from userText().
LumoraSessionStorageError::LumoraSessionStorageError(Case kind, std::int32_t status)
    : base::Error(codeOf(kind), codeOf(kind)), case_(kind), status_(status) {}

// Only this case carries a backend status; the other two store 0.
LumoraSessionStorageError LumoraSessionStorageError::unavailable(std::int32_t status) {
    return LumoraSessionStorageError(Case::unavailable, status);
}
LumoraSessionStorageError LumoraSessionStorageError::corrupt() { return LumoraSessionStorageError(Case::corrupt, 0); }
LumoraSessionStorageError LumoraSessionStorageError::accountChanged() {
    return LumoraSessionStorageError(Case::accountChanged, 0);
}

QString LumoraSessionStorageError::userText() const {
    switch (case_) {
    case Case::unavailable:
        return localizedText("Your sign-in cannot be kept on this computer because no keyring is available. Start "
                             "your desktop's keyring and try again.");
    case Case::corrupt: return localizedText("Your saved sign-in could not be read. Please sign in again.");
    case Case::accountChanged: return localizedText("Please sign in again.");
    }
    return localizedText("Please sign in again.");
}

// Returns the same strings as codeOf(), so a change to one belongs in the other.
diagnostics::StaticText LumoraSessionStorageError::diagnosticCode() const noexcept {
    switch (case_) {
    case Case::unavailable: return "session_storage_unavailable";
    case Case::corrupt: return "session_storage_corrupt";
    case Case::accountChanged: return "account_changed";
    }
    return "session_storage_error";
}

} // namespace kivo::session
