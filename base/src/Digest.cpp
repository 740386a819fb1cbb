/*
 * Computes SHA-256 and SHA-1 digests through OpenSSL's EVP interface and returns them as hex text.
 * A Digest is set up by its constructor, fed by update in one or more pieces and ended by
 * finalHex, which frees the context. The one-shot helpers for text and files run that same
 * sequence. A failed step in a Digest becomes an Error with the code digest_failed.
 */
#include "base/Digest.h"

#include "base/Error.h"
#include "base/SafeFile.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <unistd.h>
#include <vector>

namespace base {

struct Digest::Context {
    EVP_MD_CTX* ctx = nullptr;
    // EVP_MD_CTX_free accepts null, so a failed allocation in the constructor needs no special
    // case here.
    ~Context() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(Algorithm algorithm) : context_(std::make_unique<Context>()) {
    context_->ctx = EVP_MD_CTX_new();
    const EVP_MD* md = algorithm == Algorithm::sha256 ? EVP_sha256() : EVP_sha1();
    if (!context_->ctx || EVP_DigestInit_ex(context_->ctx, md, nullptr) != 1)
        throw Error("digest_failed", "The digest could not be computed.");
}

Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::update(const void* data, std::size_t size) {
    // A moved-from or finished Digest has no context and throws here instead of handing null to
    // OpenSSL.
    if (!context_ || !context_->ctx || EVP_DigestUpdate(context_->ctx, data, size) != 1)
        throw Error("digest_failed", "The digest could not be computed.");
}

std::string Digest::finalHex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!context_ || !context_->ctx || EVP_DigestFinal_ex(context_->ctx, out, &length) != 1)
        throw Error("digest_failed", "The digest could not be computed.");
    context_.reset();
    return toLowerHex(out, length);
}

bool keepOpenSslThroughExit() { return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1; }

std::string toLowerHex(const unsigned char* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        // High four bits first: 0x2F gives index 2, then 15, so "2f".
        text[2 * i] = digits[data[i] >> 4];
        text[2 * i + 1] = digits[data[i] & 0x0F];
    }
    return text;
}

std::string sha256Hex(std::string_view data) {
    Digest digest(Digest::Algorithm::sha256);
    digest.update(data);
    return digest.finalHex();
}

std::string sha1Hex(std::string_view data) {
    Digest digest(Digest::Algorithm::sha1);
    digest.update(data);
    return digest.finalHex();
}

std::string sha256FileHex(const std::filesystem::path& path) {
    UniqueFd fd = openReadNoFollow(path);
    Digest digest(Digest::Algorithm::sha256);
    std::vector<char> buffer(1 << 16);
    for (;;) {
        // A read may return less than the buffer holds, so only n bytes are hashed; an empty file
        // gives the digest of no data.
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw FileError("read_failed", errno, path);
        if (n == 0)
            break;
        digest.update(buffer.data(), static_cast<std::size_t>(n));
    }
    return digest.finalHex();
}

} // namespace base
