/*
 * Converts between parsed JSON and plain C++ values, and between JSON text and its parsed form.
 * Each read overload checks type and range before it assigns, so a failed read throws and leaves
 * the output as it was. Integer reads go by the value and not its spelling: 3.0 is accepted, 3.5
 * is refused. parseText and encodeText turn the library's exceptions into the editor's decoding
 * and encoding errors, so callers handle one family in each direction.
 */
#include "app/editor-kit/EditorCoding.h"

#include <limits>

namespace kivo::editor {
namespace coding {

namespace {

// Signed, unsigned and floating numbers are separate types in the library and share the default
// arm.
const char* kindName(const Json& j) {
    switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "a dictionary";
    default: return "a number";
    }
}

// 2^63 and 2^64 as doubles: the first values outside the signed and unsigned ranges.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

[[noreturn]] void outOfRange(const Json& j, std::string_view type) {
    throw EditorDecodingError("data_corrupted",
                              "Parsed JSON number <" + j.dump() + "> does not fit in " + std::string(type) + ".");
}

} // namespace

void typeMismatch(std::string_view expected, const Json& found) {
    throw EditorDecodingError("type_mismatch", "Expected to decode " + std::string(expected) + " but found " +
                                                   kindName(found) + " instead.");
}

void requireObject(const Json& j) {
    if (!j.is_object())
        typeMismatch("Dictionary", j);
}

void keyNotFound(std::string_view key) {
    throw EditorDecodingError("key_not_found", "No value associated with key \"" + std::string(key) + "\".");
}

void read(const Json& j, std::string& out) {
    if (!j.is_string())
        typeMismatch("String", j);
    out = j.get<std::string>();
}

void read(const Json& j, bool& out) {
    if (!j.is_boolean())
        typeMismatch("Bool", j);
    out = j.get<bool>();
}

void read(const Json& j, std::int64_t& out) {
    // is_number_integer is true for unsigned values as well, so they are excluded here and go to
    // the branch that checks the upper bound.
    if (j.is_number_integer() && !j.is_number_unsigned()) {
        out = j.get<std::int64_t>();
    } else if (j.is_number_unsigned()) {
        const auto n = j.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            outOfRange(j, "Int64");
        out = static_cast<std::int64_t>(n);
    } else if (j.is_number_float()) {
        const double d = j.get<double>();
        // The upper test is >= because the largest Int64, 2^63 - 1, has no exact double and would
        // round up to 2^63. Casting a value outside the range is undefined, so every test has to
        // come before the cast.
        if (!std::isfinite(d) || std::trunc(d) != d || d < -kTwo63 || d >= kTwo63)
            outOfRange(j, "Int64");
        out = static_cast<std::int64_t>(d);
    } else {
        typeMismatch("Int64", j);
    }
}

void read(const Json& j, std::uint64_t& out) {
    if (j.is_number_unsigned()) {
        out = j.get<std::uint64_t>();
    } else if (j.is_number_integer()) {
        const auto n = j.get<std::int64_t>();
        if (n < 0)
            outOfRange(j, "UInt64");
        out = static_cast<std::uint64_t>(n);
    } else if (j.is_number_float()) {
        const double d = j.get<double>();
        // -0.0 is not below zero, so it reads as 0; -1.0 is refused.
        if (!std::isfinite(d) || std::trunc(d) != d || d < 0 || d >= kTwo64)
            outOfRange(j, "UInt64");
        out = static_cast<std::uint64_t>(d);
    } else {
        typeMismatch("UInt64", j);
    }
}

void read(const Json& j, std::uint32_t& out) {
    std::uint64_t wide = 0;
    // The type is checked first so that a mismatch names UInt32. What the catch then sees is a
    // range error, for example from -1 or 2.5, and it is thrown again under the narrower type's
    // name.
    if (!j.is_number())
        typeMismatch("UInt32", j);
    try {
        read(j, wide);
    } catch (const EditorDecodingError&) {
        outOfRange(j, "UInt32");
    }
    if (wide > std::numeric_limits<std::uint32_t>::max())
        outOfRange(j, "UInt32");
    out = static_cast<std::uint32_t>(wide);
}

void read(const Json& j, double& out) {
    if (!j.is_number())
        typeMismatch("Double", j);
    out = j.get<double>();
}

Json write(const std::string& value) { return Json(value); }
Json write(bool value) { return Json(value); }
Json write(std::int64_t value) { return Json(value); }
Json write(std::uint64_t value) { return Json(value); }
Json write(std::uint32_t value) { return Json(static_cast<std::uint64_t>(value)); }

Json write(double value) {
    if (!std::isfinite(value))
        throw EditorEncodingError("Unable to encode the non-finite number " + std::to_string(value) + " as JSON.");
    // A whole number is written without a fraction, as an integer of the matching sign.
    if (std::trunc(value) == value) {
        // -3.0 is written as -3, while 1e20 is past 2^64 and stays a double. -0.0 fails value < 0
        // and takes the unsigned branch, so it is written as 0.
        if (value >= -kTwo63 && value < 0)
            return Json(static_cast<std::int64_t>(value));
        if (value >= 0 && value < kTwo64)
            return Json(static_cast<std::uint64_t>(value));
    }
    return Json(value);
}

} // namespace coding

std::string encodeText(const Json& value) {
    try {
        // Indent -1 gives compact text on one line; the strict handler throws on strings that are
        // not valid UTF-8 instead of replacing the bytes.
        return value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::type_error& error) {
        throw EditorEncodingError(std::string("Unable to encode the value as JSON: ") + error.what());
    }
}

Json parseText(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& error) {
        throw EditorDecodingError("data_corrupted",
                                  std::string("The given data was not valid JSON: ") + error.what());
    }
}

} // namespace kivo::editor
