#pragma once

#include <string>
#include <string_view>

// Text rules shared by the subtitle model: canonical (NFC) equality and order, and trimming.
namespace media::text {

bool isAscii(std::string_view text) noexcept;

// A key under which canonically equivalent strings collide: the NFC form (ASCII is its own form).
std::string canonicalKey(std::string_view text);

bool equal(std::string_view a, std::string_view b);

// Negative, zero or positive, by the scalar values of the NFC forms.
int compare(std::string_view a, std::string_view b);

// Removes white space and line breaks from both ends: general category Z, U+0009...U+000D and U+0085.
std::string_view trimmed(std::string_view text);

inline bool isBlank(std::string_view text) {
    return trimmed(text).empty();
}

} // namespace media::text
