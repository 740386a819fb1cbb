#pragma once

// Strict record decoding straight from the token stream, and the readers of each member value kind.
//
// A record decoder is described by a RecordShape (its phrases and its members in declaration order) and a
// member reader that decodes member i into the caller's slot:
//
//     constexpr std::string_view clip_members[] = {"trackId", "content", "style", "timingGroup"};
//     constexpr RecordShape clip_shape{"struct Clip", "struct Clip with 4 elements", clip_members,
//                                      optional_members({2, 3})};
//     Clip clip;
//     read_record(reader, clip_shape, [&](std::size_t member, Reader& r) {
//         switch (member) {
//         case 0: clip.trackId = read_text(r); break;
//         ...
//         }
//     });
//
// read_record accepts the object form (names exact and case-sensitive; unknown, repeated and missing
// members fail) and the array form (every member by position, optional ones as null). It spends one unit
// of the nesting budget and positions the errors that leave it without one (unknown, duplicate, missing
// member, short array, failures of held values) after settling on its own closing bracket.

#include "editor_core/json/FunctionRef.h"
#include "editor_core/json/Reader.h"

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace editor_core::json {

struct RecordShape {
    std::string_view phrase;       // "struct Clip": expected phrase of invalid-type messages
    std::string_view array_phrase; // "struct Clip with 4 elements": expected phrase of a short array
    std::span<const std::string_view> members; // declaration order (at most 64)
    std::uint64_t optional_mask = 0;           // bit i: member i may be absent (or null)
    bool skip_unknown = false; // a lenient view: undeclared members are read over and never reported
};

constexpr std::uint64_t optional_members(std::initializer_list<std::size_t> indices) {
    std::uint64_t mask = 0;
    for (const std::size_t index : indices) {
        mask |= std::uint64_t{1} << index;
    }
    return mask;
}

// Index of a member name (exact bytes) in a member list, or npos.
inline constexpr std::size_t no_member = static_cast<std::size_t>(-1);
std::size_t find_member(std::span<const std::string_view> members, std::string_view name) noexcept;

using MemberReader = FunctionRef<void(std::size_t member, Reader& reader)>;

// Decodes one record at the reader's next non-blank byte.
void read_record(Reader& reader, const RecordShape& shape, MemberReader read_member);

// --- Member value kinds ------------------------------------------------------------------------------

std::string read_text(Reader& reader);
bool read_boolean(Reader& reader);
std::uint32_t read_u32(Reader& reader);
std::uint64_t read_u64(Reader& reader);
std::int64_t read_i64(Reader& reader);
// An unsigned count, named by the size-type word in messages.
std::uint64_t read_count(Reader& reader);
// Any number; integers become the nearest double.
double read_f64(Reader& reader);
// Any number with its class kept; `expected_phrase` names the member in an invalid-type message.
Number read_any_number(Reader& reader, std::string_view expected_phrase);

// `null` gives none; anything else is read by `read`.
template <class Read>
auto read_optional(Reader& reader, Read&& read) -> std::optional<std::remove_cvref_t<decltype(read(reader))>> {
    if (reader.peek_nonblank() == 'n') {
        reader.read_literal("null");
        return std::nullopt;
    }
    return read(reader);
}

// A JSON array, each element read by `read_element`; spends one unit of the nesting budget.
void read_list(Reader& reader, FunctionRef<void(Reader&)> read_element);
// A JSON object with no member list, each value read by `read_entry` after its (unescaped) name.
void read_map(Reader& reader, FunctionRef<void(std::string&& name, Reader&)> read_entry);

template <class Read>
auto read_vector(Reader& reader, Read&& read) -> std::vector<std::remove_cvref_t<decltype(read(reader))>> {
    std::vector<std::remove_cvref_t<decltype(read(reader))>> values;
    read_list(reader, [&](Reader& r) { values.push_back(read(r)); });
    return values;
}

// A JSON array of strings as an ordered set (byte order); a text given twice counts once.
std::set<std::string, std::less<>> read_text_set(Reader& reader);

// A whole text: `decode` reads the value, then only blanks may follow ("trailing characters"). Every
// error leaves with a position.
template <class Decode>
auto decode_whole(std::string_view text, InputForm form, Decode&& decode) -> decltype(decode(std::declval<Reader&>())) {
    Reader reader(text, form);
    try {
        auto value = decode(reader);
        if (reader.peek_nonblank() != -1) {
            reader.fail_at_peek(message::trailing_characters);
        }
        return value;
    } catch (DecodingError& error) {
        reader.give_position(error);
        throw;
    }
}

} // namespace editor_core::json
