#pragma once

// Records chosen by a "kind" member, and the decoding of any record from held values.
//
// A tagged record is read once: the kind is taken when it is met (anywhere in an object, first in an
// array) and every other member is held, unread, as a BufferedValue. The chosen variant's members are then
// decoded from the held values by the ordinary record rules (object by name, list by position). The
// differences from reading a record straight from text: surplus list elements fail with "invalid length
// {n}, expected {N} elements in sequence"; errors carry no position of their own (the record that the
// reader is reading directly gives them one when they leave it); and, below a tagged record, a kind may
// be given by its variant number.

#include "editor_core/json/FunctionRef.h"
#include "editor_core/json/JsonValue.h"
#include "editor_core/json/Reader.h"
#include "editor_core/json/Record.h"
#include "editor_core/model/BufferedValue.h"

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace editor_core::model {

struct TaggedShape {
    std::string_view phrase;       // "internally tagged enum Content"
    std::span<const std::string_view> kinds; // declaration order; a kind's number is its index
    std::string_view index_phrase; // "variant index 0 <= i < 2"
};

// The chosen variant with its members held: an object (object form) or a list (array form).
struct TaggedValue {
    std::size_t kind = 0;
    BufferedValue body;
};

// From JSON text: the kind must be a string. Spends the reader's nesting budget; failures of the kind
// itself carry their position.
TaggedValue read_tagged(json::Reader& reader, const TaggedShape& shape);
// From a held value: a string, or (when `kindsByNumber`) an unsigned integer below the number of kinds.
TaggedValue tagged_from_buffered(BufferedValue& value, const TaggedShape& shape, bool kindsByNumber = true);
// From a parsed value: a string only.
TaggedValue tagged_from_json_value(const json::JsonValue& value, const TaggedShape& shape);

// A variant without members: further object members are dropped unread; further list elements fail.
void expect_no_members(const BufferedValue& body);

// Decoding from held values, with the record rules of direct reading.
namespace held {

using MemberReader = json::FunctionRef<void(std::size_t member, BufferedValue& value)>;

void read_record(BufferedValue& value, const json::RecordShape& shape, MemberReader read_member);
std::string read_text(BufferedValue& value);
bool read_boolean(BufferedValue& value);
std::uint32_t read_u32(BufferedValue& value);
std::uint64_t read_u64(BufferedValue& value);
std::int64_t read_i64(BufferedValue& value);
double read_f64(BufferedValue& value);
bool is_null(const BufferedValue& value) noexcept;
// An identifier-keyed map: an object only; each entry in arrival order (a repeated key comes again).
void read_map(BufferedValue& value, json::FunctionRef<void(std::string&& key, BufferedValue& entry)> read_entry);
// A list: each element in order.
void read_list(BufferedValue& value, json::FunctionRef<void(BufferedValue& element)> read_element);
std::set<std::string> read_text_set(BufferedValue& value);

template <class Read>
auto read_optional(BufferedValue& value, Read&& read) -> std::optional<std::remove_cvref_t<decltype(read(value))>> {
    if (is_null(value))
        return std::nullopt;
    return read(value);
}

} // namespace held
} // namespace editor_core::model
