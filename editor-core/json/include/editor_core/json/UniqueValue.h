#pragma once

// The strict pre-pass over outside JSON text: exactly one value under the reader's rules, no member name
// repeated within one object (names compared after their escapes are resolved; equal names in different
// objects are fine) and no non-finite number. It keeps nothing; the caller decodes the text again.

#include "editor_core/json/Reader.h"

#include <string_view>

namespace editor_core::json {

struct UniqueValue {
    // The whole text as bytes: one value, then only blanks ("trailing characters"). Throws DecodingError.
    static void from_json(std::string_view bytes);
    // One value at the reader's next non-blank byte, spending the reader's nesting budget; what follows is
    // the caller's to check.
    static void read(Reader& reader);
};

} // namespace editor_core::json
