/*
 * Builds the text of decoding failures and the number and string forms that appear in it. The
 * factories assemble a complete sentence from a value description and an expected phrase or name
 * list, and return an error that has no position. A position can be given later, which rewrites
 * the displayed text from the stored bare message. The describe functions supply the value
 * descriptions, with floats going through append_double and strings through quote_for_display, so
 * a control character or line break in a described string cannot split the message.
 */
#include "editor_core/json/DecodingError.h"

#include "editor_core/json/JsonValue.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace editor_core::json {

// Members initialize in declaration order, not in the order of this list, so message_ has to be
// declared before text_, which copies it.
DecodingError::DecodingError(std::string message) : message_(std::move(message)), text_(message_) {}

void DecodingError::give_position(std::uint64_t line, std::uint64_t column) {
    if (line_ != 0 || line == 0) {
        return;
    }
    line_ = line;
    column_ = column;
    text_ = message_;
    text_ += " at line ";
    text_ += std::to_string(line);
    text_ += " column ";
    text_ += std::to_string(column);
}

// Both arguments go in as they are, so the description must already carry its own quoting, as the
// describe functions give it: "invalid type: integer `5`, expected struct Clip".
DecodingError DecodingError::invalid_type(std::string_view value_description, std::string_view expected) {
    std::string text = "invalid type: ";
    text += value_description;
    text += ", expected ";
    text += expected;
    return DecodingError(std::move(text));
}

DecodingError DecodingError::invalid_value(std::string_view value_description, std::string_view expected) {
    std::string text = "invalid value: ";
    text += value_description;
    text += ", expected ";
    text += expected;
    return DecodingError(std::move(text));
}

DecodingError DecodingError::invalid_length(std::uint64_t count, std::string_view expected) {
    std::string text = "invalid length ";
    text += std::to_string(count);
    text += ", expected ";
    text += expected;
    return DecodingError(std::move(text));
}

DecodingError DecodingError::unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    std::string text = "unknown variant `";
    text += name;
    text += "`, expected ";
    text += name_list(names);
    return DecodingError(std::move(text));
}

DecodingError DecodingError::unknown_field(std::string_view name, std::span<const std::string_view> names) {
    std::string text = "unknown field `";
    text += name;
    text += "`, expected ";
    text += name_list(names);
    return DecodingError(std::move(text));
}

DecodingError DecodingError::missing_field(std::string_view name) {
    std::string text = "missing field `";
    text += name;
    text += '`';
    return DecodingError(std::move(text));
}

DecodingError DecodingError::duplicate_field(std::string_view name) {
    std::string text = "duplicate field `";
    text += name;
    text += '`';
    return DecodingError(std::move(text));
}

DecodingError DecodingError::fixed(std::string_view message) { return DecodingError(std::string(message)); }

// The wording depends on the count: `a`, then `a` or `b`, then one of `a`, `b`, `c`. Names keep
// the order given.
std::string name_list(std::span<const std::string_view> names) {
    std::string text;
    if (names.size() == 1) {
        text += '`';
        text += names[0];
        text += '`';
    } else if (names.size() == 2) {
        text += '`';
        text += names[0];
        text += "` or `";
        text += names[1];
        text += '`';
    } else {
        text = "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0) {
                text += ", ";
            }
            text += '`';
            text += names[i];
            text += '`';
        }
    }
    return text;
}

std::string describe_null() { return "null"; }

std::string describe_boolean(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

std::string describe_integer(std::uint64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string describe_integer(std::int64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string describe_float(double value) {
    std::string text = "floating point `";
    append_double(text, value);
    text += '`';
    return text;
}

std::string describe_string(std::string_view value) { return "string " + quote_for_display(value); }

std::string describe_sequence() { return "sequence"; }

std::string describe_map() { return "map"; }

// Each case calls the accessor of its own kind, because the accessors use std::get, which throws
// on any other. Arrays and objects are named only by their shape, so the message stays short
// however large they are.
std::string describe_value(const JsonValue& value) {
    switch (value.kind()) {
    case JsonValue::Kind::null:
        return describe_null();
    case JsonValue::Kind::boolean:
        return describe_boolean(value.as_boolean());
    case JsonValue::Kind::unsigned_integer:
        return describe_integer(value.as_unsigned());
    case JsonValue::Kind::negative_integer:
        return describe_integer(value.as_negative());
    case JsonValue::Kind::floating:
        return describe_float(value.as_double());
    case JsonValue::Kind::text:
        return describe_string(value.as_text());
    case JsonValue::Kind::array:
        return describe_sequence();
    case JsonValue::Kind::object:
        break;
    }
    return describe_map();
}

// Requires a finite value: the digit loop below stops at the 'e' of the scientific form, which
// infinities and NaN do not have.
void append_double(std::string& out, double value) {
    // Zero is settled first; -0.0 compares equal to 0.0, so only signbit can tell them apart.
    if (value == 0.0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }
    // Shortest round-trip digits, nearest to the exact value when several qualify, in scientific form:
    // d[.ddd]e±XX. The layout is then chosen here, independent of any locale.
    char scientific[32];
    const auto result = std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific);
    const char* p = scientific;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    // A double needs at most 17 significant digits to round-trip, so they fit here, and the whole
    // scientific text (at most 24 characters) fits its buffer.
    char digits[20];
    int count = 0;
    // Collects the digits without the point: 1.25e+02 gives "125" with count 3, and exponent 2 is
    // read next.
    for (; *p != 'e'; ++p) {
        if (*p != '.') {
            digits[count++] = *p;
        }
    }
    ++p; // 'e'
    const bool negative_exponent = *p == '-';
    ++p;
    int exponent = 0;
    // to_chars writes no terminating null, so result.ptr is the only end mark. A padded exponent
    // such as "02" still reads as 2.
    for (; p != result.ptr; ++p) {
        exponent = exponent * 10 + (*p - '0');
    }
    if (negative_exponent) {
        exponent = -exponent;
    }
    // At the edges, 1e-5 gives "0.00001" and 1e-6 gives "1e-6", while 1e15 gives
    // "1000000000000000.0" and 1e16 gives "1e+16".
    if (exponent >= -5 && exponent <= 15) {
        if (exponent < 0) {
            // 1.5e-03 has digits "15" and exponent -3: "0.", two zeros, then the digits, giving
            // 0.0015.
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out.append(digits, static_cast<std::size_t>(count));
        } else if (exponent <= count - 2) {
            // The point falls inside the digits: "125" with exponent 1 splits after two digits,
            // giving 12.5.
            out.append(digits, static_cast<std::size_t>(exponent + 1));
            out += '.';
            out.append(digits + exponent + 1, static_cast<std::size_t>(count - exponent - 1));
        } else {
            // No fraction is left: "12" with exponent 3 gets two zeros and ".0", giving 1200.0;
            // with exponent 1 it gets no zeros, giving 12.0.
            out.append(digits, static_cast<std::size_t>(count));
            out.append(static_cast<std::size_t>(exponent - count + 1), '0');
            out += ".0";
        }
        return;
    }
    out += digits[0];
    if (count > 1) {
        out += '.';
        out.append(digits + 1, static_cast<std::size_t>(count - 1));
    }
    out += 'e';
    out += negative_exponent ? '-' : '+';
    char buffer[8];
    // Writes the magnitude without padding, since the sign is already out: 1.5e-07 becomes
    // "1.5e-7".
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, negative_exponent ? -exponent : exponent);
    out.append(buffer, written.ptr);
}

std::string format_double(double value) {
    std::string text;
    append_double(text, value);
    return text;
}

namespace {

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when the bytes are not valid UTF-8.
std::size_t decode_utf8(std::string_view text, std::size_t i, std::uint32_t& cp) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    }
    // Leads 0xC0 and 0xC1 could only start overlong forms, 0x80 to 0xBF are continuation bytes,
    // and leads above 0xF4 would pass U+10FFFF, so all of them are refused.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
    } else {
        return 0;
    }
    // Must come before the loop, which reads the continuation bytes without a bounds check of its
    // own.
    if (i + length > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 0xE9.
        cp = (cp << 6) | (c & 0x3F);
    }
    // The lead byte alone cannot rule out these cases: E0 and F0 can start overlong forms, ED can
    // start surrogates, and F4 can go past U+10FFFF.
    const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return length;
}

void append_code_point_escape(std::string& out, std::uint32_t cp) {
    char buffer[8];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, cp, 16);
    out += "\\u{";
    out.append(buffer, written.ptr);
    out += '}';
}

} // namespace

// Walks the text by code point, not by byte, so multi-byte characters are either copied whole or
// escaped as one unit.
std::string quote_for_display(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < value.size();) {
        std::uint32_t cp = 0;
        const std::size_t length = decode_utf8(value, i, cp);
        if (length == 0) {
            // Not UTF-8 (only possible for texts built in the program): shown as the replacement character.
            append_code_point_escape(out, 0xFFFD);
            // Moves on by a single byte, so decoding resumes at the very next one; a cut-off
            // sequence E2 82 at the end shows as two replacement characters.
            ++i;
            continue;
        }
        switch (cp) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case 0:
            out += "\\0";
            break;
        default:
            // Control characters and the line and paragraph separators would break the one-line message.
            if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
                append_code_point_escape(out, cp);
            } else {
                // Copies the original bytes instead of encoding cp again.
                out.append(value.substr(i, length));
            }
        }
        i += length;
    }
    out += '"';
    return out;
}

} // namespace editor_core::json
