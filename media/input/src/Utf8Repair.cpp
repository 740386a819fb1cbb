/*
 * Turns arbitrary bytes into well-formed UTF-8 in one pass. The lead byte fixes the sequence
 * length and the range allowed for the second byte; the bytes that fit are then counted, and the
 * sequence is either copied whole or replaced.
 */
#include "Utf8Repair.h"

namespace media::detail {

std::string repairedUtf8(std::string_view bytes) {
    if (const auto nul = bytes.find('\0'); nul != std::string_view::npos)
        bytes = bytes.substr(0, nul);
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        std::size_t length = 0;
        // These limits apply to the second byte only. The narrowed ones refuse overlong forms (E0,
        // F0), surrogates (ED) and values above U+10FFFF (F4).
        unsigned char lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        // Maximal subpart rule: a broken sequence is replaced once and reading resumes at the bad byte.
        std::size_t good = length == 0 ? 0 : 1;
        if (length != 0) {
            for (std::size_t k = 1; k < length && i + k < n; ++k) {
                const unsigned char b = p[i + k];
                const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
                if (b < min || b > max)
                    break;
                ++good;
            }
        }
        if (length != 0 && good == length) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out.append("\xEF\xBF\xBD");
            // E2 82 41 has two good bytes: they become one U+FFFD and 41 is read next as "A". A
            // byte that cannot lead is skipped alone.
            i += good == 0 ? 1 : good;
        }
    }
    return out;
}

} // namespace media::detail
