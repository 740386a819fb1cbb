/*
 * Converts an already parsed JsonValue into a record by checking it against a RecordShape and
 * handing each member's index and value to the caller's callback. A record may arrive as an
 * object, matched by name, or as an array, matched by position; a tagged record first reads its
 * tag to choose the shape. Failures leave as DecodingError, possibly after some members were
 * already converted, so a partly filled record must be discarded. The scalar helpers at the end
 * are what callbacks use to check a member's kind and range.
 */
#include "editor_core/json/ValueRecord.h"

#include <limits>

namespace editor_core::json {
namespace {

// The index must stay below 64, because a wider shift is undefined; this caps an object-form shape
// at 64 members.
constexpr std::uint64_t bit(std::size_t index) { return std::uint64_t{1} << index; }

// Converts in the object's own iteration order, so that order decides which of several bad members
// is reported. An absent optional member gets no callback, and the target keeps its initial value.
void convert_members_from_object(JsonValue::Object&& object, const RecordShape& shape, std::string_view skip_name,
                                 MemberConverter convert_member) {
    std::uint64_t seen = 0;
    for (auto& [name, member] : object) {
        if (!skip_name.empty() && name == skip_name) {
            continue;
        }
        const std::size_t index = find_member(shape.members, name);
        if (index == no_member) {
            throw DecodingError::unknown_field(name, shape.members);
        }
        convert_member(index, std::move(member));
        seen |= bit(index);
    }
    // Runs after the loop so that unknown names and bad values win over absences; the first
    // missing member in shape order is the one named.
    for (std::size_t i = 0; i < shape.members.size(); ++i) {
        if ((seen & bit(i)) == 0 && (shape.optional_mask & bit(i)) == 0) {
            throw DecodingError::missing_field(shape.members[i]);
        }
    }
}

// Requires first <= array.size(), or the subtraction wraps. The optional mask plays no part here:
// an optional member still needs its place, for instance filled by null.
void convert_members_from_array(JsonValue::Array&& array, std::size_t first, const RecordShape& shape,
                                MemberConverter convert_member) {
    const std::size_t present = array.size() - first;
    const std::size_t wanted = shape.members.size();
    // Elements are converted before the length is judged, so a bad element is reported ahead of a
    // wrong count.
    for (std::size_t i = 0; i < wanted && i < present; ++i) {
        convert_member(i, std::move(array[first + i]));
    }
    if (present < wanted) {
        throw DecodingError::invalid_length(present, shape.array_phrase);
    }
    if (present > wanted) {
        // Reports the whole array including a leading tag, unlike the short case: two body members
        // given as tag plus three elements yield 4.
        throw DecodingError::invalid_length(array.size(), "fewer elements in array");
    }
}

std::size_t kind_from_value(const JsonValue& value, const TaggedShape& tagged) {
    if (value.kind() != JsonValue::Kind::text) {
        throw DecodingError::invalid_type(describe_value(value), expected::variant_identifier);
    }
    const std::size_t kind = find_member(tagged.kinds, value.as_text());
    if (kind == no_member) {
        throw DecodingError::unknown_variant(value.as_text(), tagged.kinds);
    }
    return kind;
}

std::uint64_t unsigned_from_value(const JsonValue& value, std::string_view expected_phrase, std::uint64_t maximum) {
    switch (value.kind()) {
    case JsonValue::Kind::unsigned_integer:
        if (value.as_unsigned() <= maximum) {
            return value.as_unsigned();
        }
        // A number above the maximum has the right type but a wrong value, so it shares the error
        // for negatives; a float such as 1.0 is a type error.
        [[fallthrough]];
    case JsonValue::Kind::negative_integer:
        throw DecodingError::invalid_value(describe_value(value), expected_phrase);
    default:
        throw DecodingError::invalid_type(describe_value(value), expected_phrase);
    }
}

} // namespace

void record_from_json_value(JsonValue&& value, const RecordShape& shape, MemberConverter convert_member) {
    switch (value.kind()) {
    case JsonValue::Kind::object:
        convert_members_from_object(std::move(value.as_object()), shape, {}, convert_member);
        return;
    case JsonValue::Kind::array:
        convert_members_from_array(std::move(value.as_array()), 0, shape, convert_member);
        return;
    default:
        throw DecodingError::invalid_type(describe_value(value), shape.phrase);
    }
}

void tagged_from_json_value(JsonValue&& value, const TaggedShape& tagged,
                            FunctionRef<const RecordShape&(std::size_t kind)> select_kind,
                            MemberConverter convert_member) {
    switch (value.kind()) {
    case JsonValue::Kind::object: {
        JsonValue::Object& object = value.as_object();
        const auto tag = object.find(tagged.tag_member);
        if (tag == object.end()) {
            throw DecodingError::missing_field(tagged.tag_member);
        }
        // Select the shape before any member is converted, so a callback can rely on the kind that
        // select_kind recorded. The returned reference must outlive the conversion.
        const RecordShape& body = select_kind(kind_from_value(tag->second, tagged));
        // Passing the tag as the skipped name keeps it from being rejected as an unknown field.
        convert_members_from_object(std::move(object), body, tagged.tag_member, convert_member);
        return;
    }
    case JsonValue::Kind::array: {
        JsonValue::Array& array = value.as_array();
        if (array.empty()) {
            throw DecodingError::missing_field(tagged.tag_member);
        }
        const RecordShape& body = select_kind(kind_from_value(array.front(), tagged));
        convert_members_from_array(std::move(array), 1, body, convert_member);
        return;
    }
    default:
        throw DecodingError::invalid_type(describe_value(value), tagged.phrase);
    }
}

std::string text_from_value(JsonValue&& value) {
    if (value.kind() != JsonValue::Kind::text) {
        throw DecodingError::invalid_type(describe_value(value), expected::text);
    }
    return std::move(value.as_text());
}

bool boolean_from_value(const JsonValue& value) {
    if (value.kind() != JsonValue::Kind::boolean) {
        throw DecodingError::invalid_type(describe_value(value), expected::boolean);
    }
    return value.as_boolean();
}

// Integers are accepted too, so 18 becomes 18.0; beyond 2^53 the result may be rounded.
double f64_from_value(const JsonValue& value) {
    if (!value.is_number()) {
        throw DecodingError::invalid_type(describe_value(value), expected::f64);
    }
    return value.to_double();
}

std::int64_t i64_from_value(const JsonValue& value) {
    switch (value.kind()) {
    case JsonValue::Kind::negative_integer:
        return value.as_negative();
    case JsonValue::Kind::unsigned_integer:
        // The comparison is made unsigned, before the cast: 9223372036854775807 passes and
        // 9223372036854775808 is refused.
        if (value.as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(value.as_unsigned());
        }
        throw DecodingError::invalid_value(describe_value(value), expected::i64);
    default:
        throw DecodingError::invalid_type(describe_value(value), expected::i64);
    }
}

std::uint32_t u32_from_value(const JsonValue& value) {
    return static_cast<std::uint32_t>(
        unsigned_from_value(value, expected::u32, std::numeric_limits<std::uint32_t>::max()));
}

std::uint64_t u64_from_value(const JsonValue& value) {
    return unsigned_from_value(value, expected::u64, std::numeric_limits<std::uint64_t>::max());
}

} // namespace editor_core::json
