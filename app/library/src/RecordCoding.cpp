/*
 * Converts single values between JSON and the types of a record. The read functions check the JSON
 * kind first and report a mismatch or an unusable value as a RecordDecodingError, to which
 * rethrowInside() adds the place. parse() and dump() turn the JSON library's exceptions into the
 * same family of errors, so callers need not know that library.
 */
#include "app/library/RecordCoding.h"

#include <chrono>
#include <limits>

namespace kivo::library {

Date Date::now() {
    const auto since1970 = std::chrono::system_clock::now().time_since_epoch();
    return fromUnixSeconds(std::chrono::duration<double>(since1970).count());
}

namespace record {

namespace {

const char* kindName(const InJson& j) {
    switch (j.type()) {
    case InJson::value_t::null: return "null";
    case InJson::value_t::boolean: return "a boolean";
    case InJson::value_t::string: return "a string";
    case InJson::value_t::array: return "an array";
    case InJson::value_t::object: return "a dictionary";
    default: return "a number";
    }
}

// Two to the 63rd is exact as a double, while the largest Int64 is not and would round up to it.
// The upper bound is therefore tested as exclusive.
constexpr double kTwo63 = 9223372036854775808.0;

} // namespace

// Must throw in every case: the callers go on to read the value without a return after the call.
void typeMismatch(std::string_view expected, const InJson& found) {
    throw RecordDecodingError("type_mismatch", "Expected to decode " + std::string(expected) + " but found " +
                                                   kindName(found) + " instead.");
}

void dataCorrupted(const std::string& message) { throw RecordDecodingError("data_corrupted", message); }

void rethrowInside(std::string_view name, const RecordDecodingError& error) {
    // An index such as [2] is put in front without a dot, another name with one: a message M
    // becomes [2]M or cues.M. The error code is kept.
    const bool index = !name.empty() && name.front() == '[';
    throw RecordDecodingError(error.code(), std::string(name) + (index ? "" : ".") + error.what());
}

void Plain<std::string>::read(const InJson& j, std::string& out) {
    if (!j.is_string())
        typeMismatch("String", j);
    out = j.get<std::string>();
}

void Plain<bool>::read(const InJson& j, bool& out) {
    if (!j.is_boolean())
        typeMismatch("Bool", j);
    out = j.get<bool>();
}

void Plain<std::int64_t>::read(const InJson& j, std::int64_t& out) {
    // Tested before is_number_integer(), which is also true for unsigned numbers; in that branch a
    // value above the Int64 range would be converted without a check.
    if (j.is_number_unsigned()) {
        const auto n = j.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            dataCorrupted("Parsed JSON number <" + j.dump() + "> does not fit in Int64.");
        out = static_cast<std::int64_t>(n);
    } else if (j.is_number_integer()) {
        out = j.get<std::int64_t>();
    } else if (j.is_number_float()) {
        // A number written with a fraction part counts only when it is a whole number in range.
        const double d = j.get<double>();
        // 3.0 is accepted as 3, while 3.5 and 9223372036854775808.0 are refused. The range is
        // checked before the cast, which is undefined for a double that does not fit.
        if (!std::isfinite(d) || std::trunc(d) != d || d < -kTwo63 || d >= kTwo63)
            dataCorrupted("Parsed JSON number <" + j.dump() + "> does not fit in Int64.");
        out = static_cast<std::int64_t>(d);
    } else {
        typeMismatch("Int64", j);
    }
}

void Plain<double>::read(const InJson& j, double& out) {
    if (!j.is_number())
        typeMismatch("Double", j);
    out = j.get<double>();
}

OutJson Plain<double>::write(double value) {
    // JSON has no form for NaN or infinity, and the library would write null, which could not be
    // read back as a number.
    if (!std::isfinite(value))
        throw RecordEncodingError("Unable to encode the non-finite number " + std::to_string(value) + " as JSON.");
    // A whole number is written without a fraction part; it reads back as the same double.
    if (std::trunc(value) == value && value >= -kTwo63 && value < kTwo63)
        return OutJson(static_cast<std::int64_t>(value));
    return OutJson(value);
}

void Plain<base::Uuid>::read(const InJson& j, base::Uuid& out) {
    if (!j.is_string())
        typeMismatch("UUID", j);
    const auto parsed = base::Uuid::parse(j.get_ref<const std::string&>());
    if (!parsed)
        dataCorrupted("Attempted to decode UUID from invalid UUID string.");
    out = *parsed;
}

void Plain<Date>::read(const InJson& j, Date& out) {
    double seconds = 0;
    Plain<double>::read(j, seconds);
    // The number is taken as the Date's own count, without the conversion from Unix seconds that
    // now() uses.
    out = Date{seconds};
}

std::string dump(const OutJson& json) {
    try {
        // Written on one line without indentation; the strict handler makes invalid UTF-8 an error
        // instead of replacing or dropping bytes.
        return json.dump(-1, ' ', false, OutJson::error_handler_t::strict);
    } catch (const OutJson::exception& error) {
        throw RecordEncodingError(std::string("Unable to encode the value as JSON: ") + error.what());
    }
}

InJson parse(std::string_view text) {
    try {
        return InJson::parse(text.begin(), text.end());
    } catch (const InJson::exception& error) {
        throw RecordDecodingError("data_corrupted", std::string("The given data was not valid JSON: ") + error.what());
    }
}

} // namespace record
} // namespace kivo::library
