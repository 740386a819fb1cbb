#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base::unicode {

// All text is UTF-8. Ill-formed input is read with U+FFFD in place of the bad bytes.

// Normalization Form C.
std::string nfc(std::string_view text);

// Canonical equivalence: equal NFC forms.
bool canonicallyEqual(std::string_view a, std::string_view b);

// Orders by the Unicode scalar values of the NFC forms; negative, zero or positive.
int canonicalCompare(std::string_view a, std::string_view b);

// Number of user-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view text);

// The first `maxClusters` user-perceived characters, never splitting a cluster.
std::string_view prefixGraphemes(std::string_view text, std::size_t maxClusters);

// True when the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view text);

} // namespace base::unicode
