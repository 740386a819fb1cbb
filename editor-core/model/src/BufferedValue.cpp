/*
 * Holds a JSON value of any shape in memory until the record it belongs to can be decoded, built
 * by recursion either from a Reader or from an already parsed JsonValue. Both ways end in the same
 * kind of tree, so later decoding need not know where a value came from. Object members are
 * appended to a sequence without looking for an earlier one of the same name, which keeps arrival
 * order and repeated keys. A held value can also word itself for a decoding error.
 */
#include "editor_core/model/BufferedValue.h"

#include "editor_core/json/DecodingError.h"

namespace editor_core::model {

// Scalars pass their value on to the wording, lists and objects only their type, so the contents
// of a large container do not end up in an error message.
std::string BufferedValue::describe() const {
    switch (kind()) {
    case Kind::null: return json::describe_null();
    case Kind::boolean: return json::describe_boolean(as_boolean());
    case Kind::unsigned_integer: return json::describe_integer(as_unsigned());
    case Kind::signed_integer: return json::describe_integer(as_signed());
    case Kind::floating: return json::describe_float(as_double());
    case Kind::text: return json::describe_string(std::get<std::string>(data_));
    case Kind::list: return json::describe_sequence();
    case Kind::object: return json::describe_map();
    }
    return json::describe_null();
}

BufferedValue read_buffered_value(json::Reader& reader) {
    switch (reader.peek_nonblank()) {
    case -1:
        reader.fail_at_peek(json::message::eof_value);
    case 'n':
        reader.read_literal("null");
        return BufferedValue();
    case 't':
        reader.read_literal("true");
        return BufferedValue(true);
    case 'f':
        reader.read_literal("false");
        return BufferedValue(false);
    case '"':
        return BufferedValue(std::string(reader.read_string()));
    case '[': {
        // The guard lives to the end of this block and so spans the recursive calls below; lists
        // within lists add up against the reader's nesting budget.
        json::Reader::Nesting nesting(reader);
        BufferedValue::List list;
        bool first = true;
        while (reader.next_element(first))
            list.push_back(read_buffered_value(reader));
        reader.advance();
        return BufferedValue(std::move(list));
    }
    case '{': {
        json::Reader::Nesting nesting(reader);
        BufferedValue::Object object;
        bool first = true;
        while (reader.next_member(first)) {
            // The key becomes an owned string before the reader moves on to the value, so it does
            // not matter how long the reader keeps the text it returned.
            std::string name(reader.read_string());
            reader.take_colon();
            object.emplace_back(std::move(name), read_buffered_value(reader));
        }
        reader.advance();
        return BufferedValue(std::move(object));
    }
    default: {
        const int c = reader.peek_nonblank();
        // A number starts with a minus or a digit, so "+1" and ".5" fail here, before read_number
        // is tried.
        if (c != '-' && (c < '0' || c > '9'))
            reader.fail_at_peek(json::message::expected_value);
        const json::Number number = reader.read_number();
        switch (number.kind) {
        case json::Number::Kind::unsigned_integer: return BufferedValue(number.unsigned_value);
        case json::Number::Kind::negative_integer: return BufferedValue(number.negative_value);
        case json::Number::Kind::floating: return BufferedValue(number.float_value);
        }
        return BufferedValue();
    }
    }
}

BufferedValue buffered_from_json_value(const json::JsonValue& value) {
    using K = json::JsonValue::Kind;
    switch (value.kind()) {
    case K::null: return BufferedValue();
    case K::boolean: return BufferedValue(value.as_boolean());
    case K::unsigned_integer: return BufferedValue(value.as_unsigned());
    case K::negative_integer: return BufferedValue(value.as_negative());
    case K::floating: return BufferedValue(value.as_double());
    case K::text: return BufferedValue(value.as_text());
    case K::array: {
        BufferedValue::List list;
        // The cap bounds only the memory reserved up front: a list of 20,000 elements reserves
        // 16,384 places and grows for the rest.
        list.reserve(std::min<std::size_t>(value.as_array().size(), 16'384));
        for (const auto& element : value.as_array())
            list.push_back(buffered_from_json_value(element));
        return BufferedValue(std::move(list));
    }
    case K::object: {
        BufferedValue::Object object;
        object.reserve(std::min<std::size_t>(value.as_object().size(), 16'384));
        for (const auto& [name, member] : value.as_object())
            object.emplace_back(name, buffered_from_json_value(member));
        return BufferedValue(std::move(object));
    }
    }
    return BufferedValue();
}

} // namespace editor_core::model
