/*
 * Appends compact JSON, without spaces or line breaks, to a string the caller owns.
 * write_json_value walks a value recursively and dispatches on its kind to the text and number
 * writers, which can also be called directly. The functions add to what the string already holds,
 * so the caller decides where a value starts. JsonWriter::name builds on the same text writer for
 * output produced member by member.
 */
#include "editor_core/json/Writer.h"

#include <array>
#include <charconv>
#include <cmath>

namespace editor_core::json {
namespace {

// Marks control bytes below 0x20, the quote and the backslash. Bytes from 0x80 up are not marked,
// so UTF-8 sequences are copied as they stand.
constexpr std::array<bool, 256> make_escape_table() {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) {
        table[c] = true;
    }
    table['"'] = true;
    table['\\'] = true;
    return table;
}

constexpr auto needs_escape = make_escape_table();

} // namespace

void write_json_text(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    const char* p = text.data();
    const char* end = p + text.size();
    while (p != end) {
        const char* run = p;
        // Without the cast, a byte above 0x7F would be a negative index where char is signed.
        while (p != end && !needs_escape[static_cast<unsigned char>(*p)]) {
            ++p;
        }
        // Unescaped stretches are appended as one block; the run is empty when two escapes are
        // adjacent.
        out.append(run, p);
        if (p == end) {
            break;
        }
        const auto c = static_cast<unsigned char>(*p++);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default: {
            const char escape[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.append(escape, sizeof escape);
        }
        }
    }
    out += '"';
}

void write_json_unsigned(std::string& out, std::uint64_t value) {
    // Twenty characters hold the largest value, 18446744073709551615, so to_chars cannot run out
    // of room and its error code needs no check.
    char digits[20];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

void write_json_signed(std::string& out, std::int64_t value) {
    // The longest case, -9223372036854775808, takes exactly twenty characters including the sign.
    char digits[20];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

void write_json_double(std::string& out, double value) {
    // JSON has no notation for NaN or infinity, so such a value reads back as null and not as a
    // number.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    append_double(out, value);
}

// Each nesting level costs one stack frame, so the depth of the value bounds the recursion.
void write_json_value(std::string& out, const JsonValue& value) {
    switch (value.kind()) {
    case JsonValue::Kind::null:
        out += "null";
        return;
    case JsonValue::Kind::boolean:
        out += value.as_boolean() ? "true" : "false";
        return;
    case JsonValue::Kind::unsigned_integer:
        write_json_unsigned(out, value.as_unsigned());
        return;
    case JsonValue::Kind::negative_integer:
        write_json_signed(out, value.as_negative());
        return;
    case JsonValue::Kind::floating:
        write_json_double(out, value.as_double());
        return;
    case JsonValue::Kind::text:
        write_json_text(out, value.as_text());
        return;
    case JsonValue::Kind::array: {
        out += '[';
        bool first = true;
        for (const JsonValue& element : value.as_array()) {
            if (!first) {
                out += ',';
            }
            first = false;
            write_json_value(out, element);
        }
        out += ']';
        return;
    }
    case JsonValue::Kind::object: {
        out += '{';
        bool first = true;
        for (const auto& [name, member] : value.as_object()) {
            if (!first) {
                out += ',';
            }
            first = false;
            write_json_text(out, name);
            out += ':';
            write_json_value(out, member);
        }
        out += '}';
        return;
    }
    }
}

std::string to_json_text(const JsonValue& value) {
    std::string out;
    out.reserve(128);
    write_json_value(out, value);
    return out;
}

// The separator must precede the name, and the flag is raised last, once the colon is out, to
// record that a name is waiting for its value.
void JsonWriter::name(std::string_view member_name) {
    separate();
    write_json_text(out_, member_name);
    out_ += ':';
    after_name_ = true;
}

} // namespace editor_core::json
