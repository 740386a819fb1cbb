/*
 * Compares, normalises and trims UTF-8 text. ASCII input is answered directly, since normalisation
 * leaves it unchanged, and everything else goes to base::unicode. Trimming walks code points
 * inward from both ends.
 */
#include "Text.h"

#include "base/Unicode.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace media::text {

namespace {

bool isSpaceOrBreak(UChar32 c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85)
        return true;
    // U8_NEXT and U8_PREV report ill-formed bytes as a negative value, so such bytes stop the
    // trimming and stay in the text.
    if (c < 0)
        return false;
    switch (u_charType(c)) {
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
        return true;
    default:
        return false;
    }
}

} // namespace

bool isAscii(std::string_view text) noexcept {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

std::string canonicalKey(std::string_view text) {
    if (isAscii(text))
        return std::string(text);
    return base::unicode::nfc(text);
}

bool equal(std::string_view a, std::string_view b) {
    if (a == b)
        return true;
    // Different ASCII strings are never canonically equivalent, so normalisation can be skipped.
    if (isAscii(a) && isAscii(b))
        return false;
    return base::unicode::canonicallyEqual(a, b);
}

int compare(std::string_view a, std::string_view b) {
    if (isAscii(a) && isAscii(b)) {
        const int order = a.compare(b);
        return order < 0 ? -1 : (order > 0 ? 1 : 0);
    }
    return base::unicode::canonicalCompare(a, b);
}

// The result is a view into the caller's buffer and must not outlive it.
std::string_view trimmed(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (!isSpaceOrBreak(c))
            break;
        begin = next;
    }
    int32_t end = length;
    // Using begin as the lower limit keeps this walk out of the part already trimmed; all-blank
    // text ends with an empty view.
    while (end > begin) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, begin, previous, c);
        if (!isSpaceOrBreak(c))
            break;
        end = previous;
    }
    return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

} // namespace media::text
