/*
 * Splits a JSON object or array that names its own kind into the index of that kind and a body of
 * the remaining members, then decodes such bodies. The kind may follow other members, so those are
 * buffered until it is known. read_tagged works from text and gives its failures a position;
 * tagged_from_buffered and tagged_from_json_value start from values in memory and throw without
 * one. The functions in held take a buffered body apart and move strings out of it, so a value is
 * meant to be read once.
 */
#include "editor_core/model/TaggedRecord.h"

#include "editor_core/json/DecodingError.h"

#include <limits>

namespace editor_core::model {
namespace {

using json::DecodingError;

constexpr std::string_view kindMember = "kind";

// Shifting by 64 or more is undefined, so a record shape can have at most 64 members.
constexpr std::uint64_t bit(std::size_t index) { return std::uint64_t{1} << index; }

std::size_t kindNamed(std::string_view name, const TaggedShape& shape) {
    const std::size_t kind = json::find_member(shape.kinds, name);
    if (kind == json::no_member)
        throw DecodingError::unknown_variant(name, shape.kinds);
    return kind;
}

// A number can stand for a kind only where the caller allows it: with two kinds, 0 and 1 select
// one and 2 is an invalid value. Negative numbers and floats are an invalid type even then.
std::size_t heldKind(const BufferedValue& kind, const TaggedShape& shape, bool kindsByNumber) {
    if (kind.kind() == BufferedValue::Kind::text)
        return kindNamed(kind.as_text(), shape);
    if (kindsByNumber && kind.kind() == BufferedValue::Kind::unsigned_integer) {
        if (kind.as_unsigned() < shape.kinds.size())
            return static_cast<std::size_t>(kind.as_unsigned());
        throw DecodingError::invalid_value(kind.describe(), shape.index_phrase);
    }
    throw DecodingError::invalid_type(kind.describe(), json::expected::variant_identifier);
}

// The position is taken from where the reader stands at this call, so what was consumed before
// decides the reported column.
[[noreturn]] void failPositioned(json::Reader& reader, DecodingError error) {
    reader.give_position(error);
    throw error;
}

std::size_t directKind(json::Reader& reader, const TaggedShape& shape) {
    if (reader.peek_nonblank() != '"')
        reader.fail_invalid_type(json::expected::variant_identifier);
    const std::string_view name = reader.read_string();
    const std::size_t kind = json::find_member(shape.kinds, name);
    if (kind == json::no_member)
        failPositioned(reader, DecodingError::unknown_variant(name, shape.kinds));
    return kind;
}

std::string surplusPhrase(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

} // namespace

TaggedValue read_tagged(json::Reader& reader, const TaggedShape& shape) {
    std::optional<std::size_t> kind;
    switch (reader.peek_nonblank()) {
    case '{': {
        json::Reader::Nesting nesting(reader);
        BufferedValue::Object members;
        bool first = true;
        while (reader.next_member(first)) {
            std::string name(reader.read_string());
            if (name == kindMember) {
                // Checked before the colon is taken, so the failure lands on the second name:
                // column 23 in {"kind":"manual","kind":"manual"}.
                if (kind)
                    failPositioned(reader, DecodingError::duplicate_field(kindMember));
                reader.take_colon();
                kind = directKind(reader, shape);
            } else {
                reader.take_colon();
                // Names are not judged here, since the kind that decides which are allowed may
                // still be to come. Repeats stay in the body for held::read_record to find.
                members.emplace_back(std::move(name), read_buffered_value(reader));
            }
        }
        // Consumed before the check below, so {} fails at column 2 rather than 1.
        reader.advance(); // '}'
        if (!kind)
            failPositioned(reader, DecodingError::missing_field(kindMember));
        return TaggedValue{*kind, BufferedValue(std::move(members))};
    }
    case '[': {
        json::Reader::Nesting nesting(reader);
        bool first = true;
        if (!reader.next_element(first)) {
            reader.advance(); // ']'
            failPositioned(reader, DecodingError::missing_field(kindMember));
        }
        // In array form the kind has to come first. It is taken off, so ["manual","x",[0,1]]
        // leaves a body of two elements whose indexes match the members of that kind.
        kind = directKind(reader, shape);
        BufferedValue::List elements;
        while (reader.next_element(first))
            elements.push_back(read_buffered_value(reader));
        reader.advance(); // ']'
        return TaggedValue{*kind, BufferedValue(std::move(elements))};
    }
    default:
        reader.fail_invalid_type(shape.phrase);
    }
}

// Moves the members out of the value, which must not be read again afterwards, not even when this
// throws: earlier members may already be gone by the time a later one fails.
TaggedValue tagged_from_buffered(BufferedValue& value, const TaggedShape& shape, bool kindsByNumber) {
    switch (value.kind()) {
    case BufferedValue::Kind::object: {
        std::optional<std::size_t> kind;
        BufferedValue::Object members;
        for (auto& member : value.as_object()) {
            if (member.first == kindMember) {
                if (kind)
                    throw DecodingError::duplicate_field(kindMember);
                kind = heldKind(member.second, shape, kindsByNumber);
            } else {
                members.push_back(std::move(member));
            }
        }
        if (!kind)
            throw DecodingError::missing_field(kindMember);
        return TaggedValue{*kind, BufferedValue(std::move(members))};
    }
    case BufferedValue::Kind::list: {
        auto& list = value.as_list();
        if (list.empty())
            throw DecodingError::missing_field(kindMember);
        const std::size_t kind = heldKind(list.front(), shape, kindsByNumber);
        // Starting one past the front is valid because an empty list has been refused above.
        return TaggedValue{kind, BufferedValue(BufferedValue::List(std::make_move_iterator(list.begin() + 1),
                                                                   std::make_move_iterator(list.end())))};
    }
    default:
        throw DecodingError::invalid_type(value.describe(), shape.phrase);
    }
}

// Kinds by number are turned off, so {"kind":0} is refused here just as it is in text.
TaggedValue tagged_from_json_value(const json::JsonValue& value, const TaggedShape& shape) {
    BufferedValue held = buffered_from_json_value(value);
    return tagged_from_buffered(held, shape, false);
}

// A list with elements fails, but an object passes whatever members it has.
void expect_no_members(const BufferedValue& body) {
    if (body.kind() == BufferedValue::Kind::list && !body.as_list().empty())
        throw DecodingError::invalid_length(body.as_list().size(), surplusPhrase(0));
}

namespace held {

// Objects match members by name in any order, lists by position. read_member gets the index within
// shape.members and runs as members are met, so it may have filled some targets before a later
// member turns out to be missing or wrong.
void read_record(BufferedValue& value, const json::RecordShape& shape, MemberReader read_member) {
    switch (value.kind()) {
    case BufferedValue::Kind::object: {
        std::uint64_t seen = 0;
        for (auto& [name, member] : value.as_object()) {
            const std::size_t index = json::find_member(shape.members, name);
            if (index == json::no_member) {
                // A skipped name leaves no mark in seen, so unknown names may also repeat.
                if (shape.skip_unknown)
                    continue;
                throw DecodingError::unknown_field(name, shape.members);
            }
            if (seen & bit(index))
                throw DecodingError::duplicate_field(shape.members[index]);
            read_member(index, member);
            seen |= bit(index);
        }
        // With several members missing, the first in shape order is the one reported.
        for (std::size_t i = 0; i < shape.members.size(); ++i)
            if (!(seen & bit(i)) && !(shape.optional_mask & bit(i)))
                throw DecodingError::missing_field(shape.members[i]);
        return;
    }
    case BufferedValue::Kind::list: {
        auto& list = value.as_list();
        for (std::size_t i = 0; i < shape.members.size(); ++i) {
            // optional_mask has no say in a list: each position must be filled, even for a member
            // that an object may leave out.
            if (i >= list.size())
                throw DecodingError::invalid_length(list.size(), shape.array_phrase);
            read_member(i, list[i]);
        }
        // Surplus is noticed after the declared elements have been read, so a bad element among
        // them is reported first.
        if (list.size() > shape.members.size())
            throw DecodingError::invalid_length(list.size(), surplusPhrase(shape.members.size()));
        return;
    }
    default:
        throw DecodingError::invalid_type(value.describe(), shape.phrase);
    }
}

std::string read_text(BufferedValue& value) {
    if (value.kind() != BufferedValue::Kind::text)
        throw DecodingError::invalid_type(value.describe(), json::expected::text);
    return std::move(value.as_text());
}

bool read_boolean(BufferedValue& value) {
    if (value.kind() != BufferedValue::Kind::boolean)
        throw DecodingError::invalid_type(value.describe(), json::expected::boolean);
    return value.as_boolean();
}

namespace {
// An integer outside the range is an invalid value, anything else an invalid type: for u32,
// 4294967296 is the former and 3.0 the latter. A signed_integer fails whatever it holds, so usable
// numbers must arrive as unsigned_integer.
std::uint64_t unsignedUpTo(const BufferedValue& value, std::string_view phrase, std::uint64_t maximum) {
    switch (value.kind()) {
    case BufferedValue::Kind::unsigned_integer:
        if (value.as_unsigned() <= maximum)
            return value.as_unsigned();
        [[fallthrough]];
    case BufferedValue::Kind::signed_integer:
        throw DecodingError::invalid_value(value.describe(), phrase);
    default:
        throw DecodingError::invalid_type(value.describe(), phrase);
    }
}
} // namespace

std::uint32_t read_u32(BufferedValue& value) {
    return static_cast<std::uint32_t>(unsignedUpTo(value, json::expected::u32, std::numeric_limits<std::uint32_t>::max()));
}

std::uint64_t read_u64(BufferedValue& value) {
    return unsignedUpTo(value, json::expected::u64, std::numeric_limits<std::uint64_t>::max());
}

std::int64_t read_i64(BufferedValue& value) {
    switch (value.kind()) {
    case BufferedValue::Kind::unsigned_integer:
        // Compared while still unsigned: 9223372036854775807 passes, and one more is refused
        // instead of turning negative in the cast.
        if (value.as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(value.as_unsigned());
        throw DecodingError::invalid_value(value.describe(), json::expected::i64);
    case BufferedValue::Kind::signed_integer:
        return value.as_signed();
    default:
        throw DecodingError::invalid_type(value.describe(), json::expected::i64);
    }
}

// Integers are accepted as well, so 40 reads as 40.0; beyond 2^53 the conversion may round.
double read_f64(BufferedValue& value) {
    switch (value.kind()) {
    case BufferedValue::Kind::unsigned_integer: return static_cast<double>(value.as_unsigned());
    case BufferedValue::Kind::signed_integer: return static_cast<double>(value.as_signed());
    case BufferedValue::Kind::floating: return value.as_double();
    default: throw DecodingError::invalid_type(value.describe(), json::expected::f64);
    }
}

bool is_null(const BufferedValue& value) noexcept { return value.kind() == BufferedValue::Kind::null; }

// Entries come in stored order and a repeated name is passed on twice, so read_entry decides which
// one wins. Names are moved out, which leaves the object spent.
void read_map(BufferedValue& value, json::FunctionRef<void(std::string&& key, BufferedValue& entry)> read_entry) {
    if (value.kind() != BufferedValue::Kind::object)
        throw DecodingError::invalid_type(value.describe(), json::expected::map);
    for (auto& [name, member] : value.as_object())
        read_entry(std::move(name), member);
}

void read_list(BufferedValue& value, json::FunctionRef<void(BufferedValue& element)> read_element) {
    if (value.kind() != BufferedValue::Kind::list)
        throw DecodingError::invalid_type(value.describe(), json::expected::sequence);
    for (auto& element : value.as_list())
        read_element(element);
}

// Repeated texts collapse without a failure: ["a","a"] gives a set of one.
std::set<std::string> read_text_set(BufferedValue& value) {
    std::set<std::string> texts;
    read_list(value, [&](BufferedValue& element) { texts.insert(read_text(element)); });
    return texts;
}

} // namespace held
} // namespace editor_core::model
