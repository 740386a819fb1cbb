/*
 * Makes random UUIDs from kernel random bytes and converts them to and from the 36-character text
 * form. Text is written in upper case, while parsing leaves the digit check to hexValue and
 * answers malformed input with nullopt instead of throwing.
 */
#include "base/Uuid.h"

#include "base/Error.h"
#include "base/Hex.h"

#include <sys/random.h>

#include <cerrno>

namespace base {

// The kernel's generator, as OpenSSL's own seeds from: identifiers are made from the first moments of the
// program on, and loading OpenSSL for them would put its start on the window's thread.
void secureRandomBytes(void* out, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(out);
    while (size > 0) {
        // getrandom may deliver fewer bytes than asked, so the loop moves on by what came; a call
        // interrupted by a signal is repeated with nothing advanced.
        const ssize_t got = ::getrandom(bytes, size, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw Error("random_failed", "The system could not provide random data.");
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
}

Uuid Uuid::random() {
    Bytes bytes;
    secureRandomBytes(bytes.data(), bytes.size());
    // The low four bits stay random: 0xAB becomes 0x4B.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    return Uuid(bytes);
}

namespace {

bool isDashPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

} // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
    // The fixed length also keeps text[i + 1] in range below: the last pair starts at 34.
    if (text.size() != 36)
        return std::nullopt;
    Bytes bytes{};
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (isDashPosition(i)) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        const int high = base::hexValue(text[i]);
        const int low = base::hexValue(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes[out++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    return Uuid(bytes);
}

std::string Uuid::toString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, where parse
        // expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(digits[bytes_[i] >> 4]);
        text.push_back(digits[bytes_[i] & 0x0F]);
    }
    return text;
}

} // namespace base
