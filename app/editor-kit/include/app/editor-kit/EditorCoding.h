#pragma once

// The editor client's wire types in the application's record coder (app/records): records list their
// members once with Member; their texts are compact with keys sorted at every level, as the core's are.

#include "app/records/RecordCoding.h"

#include <string>
#include <string_view>

namespace kivo::editor {

using Json = nlohmann::json; // std::map objects: members come out sorted by key
using records::Member;

// Reads a wire type from JSON text. Throws records::DecodingError.
template <typename T>
T decode(std::string_view text) {
    return records::decode<T>(text);
}

// Writes a wire type as sorted-key JSON text. Throws records::EncodingError.
template <typename T>
std::string encode(const T& value) {
    return records::dumpSorted(Json(records::write(value)));
}

} // namespace kivo::editor
