/*
 * Generates an Ed25519 key pair through OpenSSL and hands out its raw public key and signatures as
 * QByteArray, next to a hex digest helper built on base::sha256Hex. Each SigningKey holds a new
 * pair, so a signature from one does not verify with another's public key.
 */
#pragma once

// What the update tests share: a signing key made for the run and the digest text an announcement carries.

#include "base/Digest.h"

#include <openssl/evp.h>

#include <QByteArray>

#include <memory>
#include <stdexcept>
#include <string_view>

namespace kivo::platform::testing {

// An Ed25519 key made for this run.
struct SigningKey {
    // Owns the key, which makes SigningKey movable but not copyable.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};

    SigningKey() {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
        EVP_PKEY* made = nullptr;
        // The checks stop at the first failure, so a null context is never used.
        if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &made) != 1)
            throw std::runtime_error("no key");
        key.reset(made);
    }

    QByteArray publicKey() const {
        QByteArray raw(32, '\0');
        // Goes in as the buffer's capacity and comes back as the bytes written; a raw Ed25519
        // public key is 32 bytes.
        size_t length = 32;
        EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &length);
        return raw;
    }

    QByteArray sign(const QByteArray& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        QByteArray signature(64, '\0');
        size_t length = 64;
        // Ed25519 does its own hashing, so no digest is named and the whole message is signed in
        // one call.
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get());
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.constData()), static_cast<size_t>(message.size()));
        return signature;
    }
};

inline QByteArray sha256Hex(const QByteArray& bytes) {
    return QByteArray::fromStdString(
        base::sha256Hex(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size()))));
}

} // namespace kivo::platform::testing
