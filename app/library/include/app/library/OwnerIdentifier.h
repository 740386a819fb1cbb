#pragma once

#include <string_view>

namespace kivo::library {

// True at the first Unicode scalar that is neither a letter, mark or number (general categories L, M, N;
// any script) nor "-" or "_". The empty text has none. Ill-formed UTF-8 counts as invalid.
bool hasInvalidIdentifierCharacters(std::string_view text);

// The owner rule, applied before any path is built from an owner: not empty, at most 128 user-perceived
// characters, no invalid character.
bool isValidOwnerIdentifier(std::string_view owner);

} // namespace kivo::library
