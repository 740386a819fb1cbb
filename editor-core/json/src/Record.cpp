/*
 * Decodes typed values from a Reader: range-checked scalars, lists, maps, and records written
 * either as an object or as an array in member order. A value of the wrong kind goes to
 * fail_invalid_type, which reports what was found and what was expected. Container readers hold a
 * Nesting, run their loop inside positioned_within and call back for each entry. A callback must
 * consume exactly its own value, because the loop next looks for a comma or the closing bracket.
 */
#include "editor_core/json/Record.h"

namespace editor_core::json {
namespace {

// The index must be below 64, the width of the mask, which also limits how many members a record
// shape can have.
constexpr std::uint64_t bit(std::size_t index) { return std::uint64_t{1} << index; }

// Errors without a position get one when they leave a container the reader reads directly: after the
// reader settles on that container's closing bracket.
template <class Body>
void positioned_within(Reader& reader, char closing, Body&& body) {
    try {
        body();
    } catch (DecodingError& error) {
        // The innermost container to catch the error sets the position; outer ones see it and just
        // rethrow. The catch is by reference, so the rethrown object carries the change. For
        // {"a":1} with a member missing, settling consumes the brace and the error lands on column
        // 7.
        if (!error.has_position()) {
            reader.settle_after_error(closing);
            reader.give_position(error);
        }
        throw;
    }
}

void read_object_form(Reader& reader, const RecordShape& shape, MemberReader read_member) {
    Reader::Nesting nesting(reader);
    positioned_within(reader, '}', [&] {
        std::uint64_t seen = 0;
        bool first = true;
        while (reader.next_member(first)) {
            // The view may refer to the reader's scratch buffer, so it is used for the lookup and
            // the error before anything else is read.
            const std::string_view name = reader.read_string();
            const std::size_t index = find_member(shape.members, name);
            if (index == no_member) {
                if (!shape.skip_unknown) {
                    throw DecodingError::unknown_field(name, shape.members);
                }
                reader.take_colon();
                // The unknown value is passed over but still has to be well formed. Unknown names
                // are not recorded in seen, so repeating one is no error.
                reader.skip_value();
                continue;
            }
            // Tested before the value is read, so a repeated member is refused rather than
            // overwriting the first.
            if ((seen & bit(index)) != 0) {
                throw DecodingError::duplicate_field(shape.members[index]);
            }
            reader.take_colon();
            read_member(index, reader);
            seen |= bit(index);
        }
        // Goes in shape order, so with several required members absent the first one listed is
        // reported.
        for (std::size_t i = 0; i < shape.members.size(); ++i) {
            if ((seen & bit(i)) == 0 && (shape.optional_mask & bit(i)) == 0) {
                throw DecodingError::missing_field(shape.members[i]);
            }
        }
        reader.advance(); // '}'
    });
}

// Position alone identifies a member here, and optional_mask has no effect: each member needs an
// element.
void read_array_form(Reader& reader, const RecordShape& shape, MemberReader read_member) {
    Reader::Nesting nesting(reader);
    positioned_within(reader, ']', [&] {
        bool first = true;
        for (std::size_t i = 0; i < shape.members.size(); ++i) {
            if (!reader.next_element(first)) {
                // With i elements already read, i is the length found: [1,2] for a shape of three
                // members reports 2.
                throw DecodingError::invalid_length(i, shape.array_phrase);
            }
            read_member(i, reader);
        }
        reader.end_record_array();
    });
}

Number read_number_for(Reader& reader, std::string_view expected_phrase) {
    const int c = reader.peek_nonblank();
    if (c == '-' || (c >= '0' && c <= '9')) {
        return reader.read_number();
    }
    reader.fail_invalid_type(expected_phrase);
}

[[noreturn]] void fail_positioned(Reader& reader, DecodingError error) {
    reader.give_position(error);
    throw error;
}

// The number is consumed before it is judged, so errors point at its end. A negative or too large
// integer is an invalid value, but a floating number is an invalid type, and that includes 3.0,
// 1e3 and integers beyond 64 bits.
std::uint64_t read_unsigned(Reader& reader, std::string_view expected_phrase, std::uint64_t maximum) {
    const Number number = read_number_for(reader, expected_phrase);
    switch (number.kind) {
    case Number::Kind::unsigned_integer:
        if (number.unsigned_value <= maximum) {
            return number.unsigned_value;
        }
        fail_positioned(reader, DecodingError::invalid_value(number.describe(), expected_phrase));
    case Number::Kind::negative_integer:
        fail_positioned(reader, DecodingError::invalid_value(number.describe(), expected_phrase));
    case Number::Kind::floating:
        break;
    }
    fail_positioned(reader, DecodingError::invalid_type(number.describe(), expected_phrase));
}

} // namespace

std::size_t find_member(std::span<const std::string_view> members, std::string_view name) noexcept {
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i] == name) {
            return i;
        }
    }
    return no_member;
}

void read_record(Reader& reader, const RecordShape& shape, MemberReader read_member) {
    switch (reader.peek_nonblank()) {
    case '{':
        read_object_form(reader, shape, read_member);
        return;
    case '[':
        read_array_form(reader, shape, read_member);
        return;
    default:
        reader.fail_invalid_type(shape.phrase);
    }
}

std::string read_text(Reader& reader) {
    if (reader.peek_nonblank() == '"') {
        return std::string(reader.read_string());
    }
    reader.fail_invalid_type(expected::text);
}

bool read_boolean(Reader& reader) {
    switch (reader.peek_nonblank()) {
    case 't':
        reader.read_literal("true");
        return true;
    case 'f':
        reader.read_literal("false");
        return false;
    default:
        reader.fail_invalid_type(expected::boolean);
    }
}

std::uint32_t read_u32(Reader& reader) {
    // The maximum passed in guarantees that the cast loses no bits.
    return static_cast<std::uint32_t>(read_unsigned(reader, expected::u32, std::numeric_limits<std::uint32_t>::max()));
}

std::uint64_t read_u64(Reader& reader) {
    return read_unsigned(reader, expected::u64, std::numeric_limits<std::uint64_t>::max());
}

std::uint64_t read_count(Reader& reader) {
    return read_unsigned(reader, expected::count, std::numeric_limits<std::uint64_t>::max());
}

std::int64_t read_i64(Reader& reader) {
    const Number number = read_number_for(reader, expected::i64);
    switch (number.kind) {
    case Number::Kind::unsigned_integer:
        // Positive numbers arrive as unsigned, so the upper bound is checked here:
        // 9223372036854775808 is refused as an invalid value. The negative case needs no check,
        // since read_number has already confined it to int64.
        if (number.unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(number.unsigned_value);
        }
        fail_positioned(reader, DecodingError::invalid_value(number.describe(), expected::i64));
    case Number::Kind::negative_integer:
        return number.negative_value;
    case Number::Kind::floating:
        break;
    }
    fail_positioned(reader, DecodingError::invalid_type(number.describe(), expected::i64));
}

// Integers are accepted too and converted, so 9007199254740993 becomes 9007199254740992.
double read_f64(Reader& reader) { return read_number_for(reader, expected::f64).to_double(); }

Number read_any_number(Reader& reader, std::string_view expected_phrase) {
    return read_number_for(reader, expected_phrase);
}

void read_list(Reader& reader, FunctionRef<void(Reader&)> read_element) {
    if (reader.peek_nonblank() != '[') {
        reader.fail_invalid_type(expected::sequence);
    }
    Reader::Nesting nesting(reader);
    positioned_within(reader, ']', [&] {
        bool first = true;
        while (reader.next_element(first)) {
            read_element(reader);
        }
        reader.advance(); // ']'
    });
}

void read_map(Reader& reader, FunctionRef<void(std::string&& name, Reader&)> read_entry) {
    if (reader.peek_nonblank() != '{') {
        reader.fail_invalid_type(expected::map);
    }
    Reader::Nesting nesting(reader);
    positioned_within(reader, '}', [&] {
        bool first = true;
        while (reader.next_member(first)) {
            // The name is copied before its value is read, because reading the value may overwrite
            // the buffer behind the view.
            std::string name(reader.read_string());
            reader.take_colon();
            read_entry(std::move(name), reader);
        }
        reader.advance(); // '}'
    });
}

std::set<std::string, std::less<>> read_text_set(Reader& reader) {
    std::set<std::string, std::less<>> texts;
    // Repeated texts collapse into one entry without an error, and the input order is not kept.
    read_list(reader, [&](Reader& r) { texts.insert(read_text(r)); });
    return texts;
}

} // namespace editor_core::json
