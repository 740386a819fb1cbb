#pragma once

// Records taken from a parsed JsonValue instead of from text (the road of stored history patches). The
// same messages as the text decoders, but never a reader message and never a position.
//
//  - object: members in the object's (byte) order, each matched exactly against the record's members;
//    an unknown name fails, then the first required member missing in declaration order fails;
//  - array: the members by position, optional ones included; too few elements fail with the record's
//    array phrase, too many with "invalid length {n}, expected fewer elements in array";
//  - anything else: "invalid type: {value}, expected {phrase}".

#include "editor_core/json/DecodingError.h"
#include "editor_core/json/FunctionRef.h"
#include "editor_core/json/JsonValue.h"
#include "editor_core/json/Record.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace editor_core::json {

using MemberConverter = FunctionRef<void(std::size_t member, JsonValue&& value)>;

void record_from_json_value(JsonValue&& value, const RecordShape& shape, MemberConverter convert_member);

// A record tagged by a kind member (an object whose kind member may stand anywhere, or an array whose first
// element is the kind). `select_kind(k)` is called once with the kind's index before any member and returns
// the body's shape; then each body member goes to `convert_member`. Only a text names a kind here.
struct TaggedShape {
    std::string_view phrase;     // "internally tagged enum Content"
    std::string_view tag_member; // "kind"
    std::span<const std::string_view> kinds;
};
void tagged_from_json_value(JsonValue&& value, const TaggedShape& tagged,
                            FunctionRef<const RecordShape&(std::size_t kind)> select_kind,
                            MemberConverter convert_member);

// Member kinds.
std::string text_from_value(JsonValue&& value);
bool boolean_from_value(const JsonValue& value);
double f64_from_value(const JsonValue& value);
std::int64_t i64_from_value(const JsonValue& value);
std::uint32_t u32_from_value(const JsonValue& value);
std::uint64_t u64_from_value(const JsonValue& value);

template <class Convert>
auto optional_from_value(JsonValue&& value, Convert&& convert)
    -> std::optional<std::remove_cvref_t<decltype(convert(std::move(value)))>> {
    if (value.is_null()) {
        return std::nullopt;
    }
    return convert(std::move(value));
}

} // namespace editor_core::json
