/*
 * Turns JSON text into a JsonValue tree and builds single numeric values. read_json_value picks a
 * branch from the next non-blank byte and calls itself through the read_list and read_map
 * callbacks, so a tree is filled from the leaves up and a container is wrapped once its closing
 * bracket has been read. Integers of zero or more are held as unsigned and only smaller ones as
 * signed, and equality depends on that split.
 */
#include "editor_core/json/JsonValue.h"

#include "editor_core/json/Record.h"

#include <cmath>

namespace editor_core::json {

JsonValue::JsonValue(const Number& number) {
    switch (number.kind) {
    case Number::Kind::unsigned_integer:
        data_ = number.unsigned_value;
        return;
    case Number::Kind::negative_integer:
        data_ = number.negative_value;
        return;
    case Number::Kind::floating:
        break;
    }
    data_ = number.float_value;
}

JsonValue JsonValue::from_unsigned(std::uint64_t value) noexcept {
    JsonValue result;
    result.data_ = value;
    return result;
}

// Keeps the signed alternative for values below zero, so that from_signed(5) and from_unsigned(5)
// hold the same alternative and compare equal.
JsonValue JsonValue::from_signed(std::int64_t value) noexcept {
    if (value >= 0) {
        return from_unsigned(static_cast<std::uint64_t>(value));
    }
    JsonValue result;
    result.data_ = value;
    return result;
}

// NaN and the infinities have no JSON form, so they leave the result as the default value, which
// is null.
JsonValue JsonValue::from_double(double value) noexcept {
    JsonValue result;
    if (std::isfinite(value)) {
        result.data_ = value;
    }
    return result;
}

// Meant for numeric values, since every kind that is not an integer goes to as_double(). Integers
// beyond 2^53 may be rounded.
double JsonValue::to_double() const {
    switch (kind()) {
    case Kind::unsigned_integer:
        return static_cast<double>(as_unsigned());
    case Kind::negative_integer:
        return static_cast<double>(as_negative());
    default:
        return as_double();
    }
}

// Numbers written differently can therefore differ: "1" is held as unsigned and "1.0" as a double,
// so the two are unequal.
bool operator==(const JsonValue& a, const JsonValue& b) {
    // std::variant's operator== already requires the same alternative; doubles compare as doubles.
    return a.data_ == b.data_;
}

JsonValue read_json_value(Reader& reader) {
    switch (reader.peek_nonblank()) {
    case -1:
        // This throws, so control does not run on into the string case.
        reader.fail_at_peek(message::eof_value);
    case '"':
        // The copy is needed because read_string returns a view that may point into the reader's
        // reusable buffer.
        return JsonValue(std::string(reader.read_string()));
    case 'n':
        reader.read_literal("null");
        return JsonValue();
    case 't':
        reader.read_literal("true");
        return JsonValue(true);
    case 'f':
        reader.read_literal("false");
        return JsonValue(false);
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
        return JsonValue(reader.read_number());
    case '[': {
        JsonValue::Array elements;
        read_list(reader, [&](Reader& r) { elements.push_back(read_json_value(r)); });
        return JsonValue(std::move(elements));
    }
    case '{': {
        JsonValue::Object members;
        read_map(reader, [&](std::string&& name, Reader& r) {
            // The member's node is made before its value is read, so a value's nodes follow its name's
            // in memory; a repeated name keeps its last value.
            JsonValue& slot = members[std::move(name)];
            slot = read_json_value(r);
        });
        return JsonValue(std::move(members));
    }
    default:
        reader.fail_at_peek(message::expected_value);
    }
}

JsonValue parse_json_value(std::string_view text, InputForm form) {
    return decode_whole(text, form, [](Reader& reader) { return read_json_value(reader); });
}

} // namespace editor_core::json
