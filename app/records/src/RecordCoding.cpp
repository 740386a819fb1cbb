/*
 * Moves single values between JSON and C++ and gives each failure here a coded error. A reader
 * checks kind and range before it assigns, and reports a fault through typeMismatch or
 * dataCorrupted, which know nothing of where the value sat. The place is added afterwards:
 * inside() puts one step in front of the path for each level the error climbs. Text enters through
 * parse and leaves through dump or dumpSorted, so the readers and writers between them handle only
 * JSON values.
 */
#include "app/records/RecordCoding.h"

#include <media/subtitles/SubtitleJsonError.h>

#include <cmath>
#include <limits>

namespace kivo::records {

namespace {

// Gives the kind alone, so a message built from it cannot reveal the value.
const char* kindOf(const Json& j) {
    switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "text";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "a number";
    }
}

// 2^63 is exact as a double, while the largest int64 is not and would round up to it. Upper bounds
// are therefore tested with >= against this.
constexpr double two63 = 9223372036854775808.0;

// An index attaches without a dot: "spans" and "[1].startMs" give "spans[1].startMs", while "[1]"
// and "startMs" give "[1].startMs". An empty path leaves the step alone.
std::string joined(std::string_view step, const std::string& path) {
    std::string out(step);
    if (!path.empty() && path.front() != '[')
        out += '.';
    return out + path;
}

} // namespace

// The base is built first, so the message copies path and reason before the members take them by
// move.
DecodingError::DecodingError(std::string code, std::string reason, std::string path)
    : base::Error(std::move(code), path.empty() ? reason : path + ": " + reason), reason_(std::move(reason)),
      path_(std::move(path)) {}

// Starts from the bare reason_, not from the finished message, which already begins with the old
// path and would repeat it.
DecodingError DecodingError::inside(std::string_view step) const {
    return DecodingError(code(), reason_, joined(step, path_));
}

// Returns literals, not the error's own string, so the text outlives the error. A code outside the
// first three is reported as data_corrupted.
diagnostics::StaticText DecodingError::diagnosticCode() const noexcept {
    const std::string& own = code();
    if (own == "key_not_found")
        return "key_not_found";
    if (own == "value_not_found")
        return "value_not_found";
    if (own == "type_mismatch")
        return "type_mismatch";
    return "data_corrupted";
}

// Must throw, as must dataCorrupted: the readers go straight on to their assignment after a failed
// check.
void typeMismatch(std::string_view expected, const Json& found) {
    throw DecodingError("type_mismatch", "Expected " + std::string(expected) + " but found " + kindOf(found) + ".");
}

void dataCorrupted(const std::string& reason) { throw DecodingError("data_corrupted", reason); }

void Coder<std::string>::read(const Json& j, std::string& out) {
    if (!j.is_string())
        typeMismatch("text", j);
    out = j.get_ref<const std::string&>();
}

void Coder<bool>::read(const Json& j, bool& out) {
    if (!j.is_boolean())
        typeMismatch("a boolean", j);
    out = j.get<bool>();
}

void Coder<std::int64_t>::read(const Json& j, std::int64_t& out) {
    // Tested first because is_number_integer is also true for unsigned values. 9223372036854775808
    // arrives as unsigned and is refused here instead of wrapping to a negative number.
    if (j.is_number_unsigned()) {
        const auto n = j.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            dataCorrupted("The number does not fit a 64-bit integer.");
        out = static_cast<std::int64_t>(n);
    } else if (j.is_number_integer()) {
        out = j.get<std::int64_t>();
    } else if (j.is_number_float()) {
        const double d = j.get<double>();
        // Has to come before the cast, which is undefined for a double out of range. 3.0 passes,
        // 1.5 fails, -2^63 passes and 2^63 fails.
        if (!std::isfinite(d) || std::trunc(d) != d || d < -two63 || d >= two63)
            dataCorrupted("The number is not a 64-bit integer.");
        out = static_cast<std::int64_t>(d);
    } else {
        typeMismatch("an integer", j);
    }
}

void Coder<std::uint64_t>::read(const Json& j, std::uint64_t& out) {
    if (j.is_number_unsigned()) {
        out = j.get<std::uint64_t>();
    } else if (j.is_number_integer()) {
        dataCorrupted("The number is negative.");
    } else if (j.is_number_float()) {
        const double d = j.get<double>();
        // 2 * two63 is 2^64, also exact as a double, and is the first value refused.
        if (!std::isfinite(d) || std::trunc(d) != d || d < 0 || d >= 2 * two63)
            dataCorrupted("The number is not an unsigned 64-bit integer.");
        out = static_cast<std::uint64_t>(d);
    } else {
        typeMismatch("an unsigned integer", j);
    }
}

void Coder<std::uint32_t>::read(const Json& j, std::uint32_t& out) {
    // The wider reader does the kind and sign checks. Its result goes to a local, so `out` keeps
    // its old value when the number is too large, as 4294967296 is.
    std::uint64_t value = 0;
    Coder<std::uint64_t>::read(j, value);
    if (value > std::numeric_limits<std::uint32_t>::max())
        dataCorrupted("The number does not fit a 32-bit integer.");
    out = static_cast<std::uint32_t>(value);
}

void Coder<double>::read(const Json& j, double& out) {
    // Integers are accepted too, which lets a double that write() stored as 2 come back as 2.0.
    if (!j.is_number())
        typeMismatch("a number", j);
    out = j.get<double>();
}

OrderedJson Coder<double>::write(double value) {
    if (!std::isfinite(value))
        throw EncodingError("A number that is not finite cannot be written.");
    // A whole number is written without a fraction, as an integer of its sign; it reads back as the same
    // double.
    if (std::trunc(value) == value) {
        // The bounds keep both casts defined: -3.0 goes out as signed, 1e19 as unsigned, and 1e20,
        // past 2^64, stays a double.
        if (value >= -two63 && value < 0)
            return OrderedJson(static_cast<std::int64_t>(value));
        if (value >= 0 && value < 2 * two63)
            return OrderedJson(static_cast<std::uint64_t>(value));
    }
    return OrderedJson(value);
}

void Coder<base::Uuid>::read(const Json& j, base::Uuid& out) {
    if (!j.is_string())
        typeMismatch("a UUID text", j);
    const auto parsed = base::Uuid::parse(j.get_ref<const std::string&>());
    if (!parsed)
        dataCorrupted("The text is not a UUID.");
    out = *parsed;
}

void rethrowSelfDecoding(const std::exception& error) {
    // The subtitle model names the key at fault and what is wrong with it, never the value.
    if (const auto* subtitle = dynamic_cast<const media::SubtitleJsonError*>(&error))
        throw DecodingError("data_corrupted", subtitle->detail());
    // Another exception's text is dropped, since it might quote the value.
    dataCorrupted("The value is not valid.");
}

void rethrowSelfEncoding(const std::exception& error) {
    if (const auto* subtitle = dynamic_cast<const media::SubtitleJsonError*>(&error))
        throw EncodingError("The value cannot be written: " + subtitle->detail() + ".");
    throw EncodingError("The value cannot be written.");
}

Json parse(std::string_view text) {
    // With exceptions off, bad input gives a discarded value. The library's own message, which can
    // quote the input, never arises.
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded())
        dataCorrupted("The data is not valid JSON.");
    return value;
}

std::string dump(const OrderedJson& value) {
    try {
        // Compact, with non-ASCII text left unescaped. The strict handler throws on bad UTF-8,
        // where the others would replace or drop bytes.
        return value.dump(-1, ' ', false, OrderedJson::error_handler_t::strict);
    } catch (const OrderedJson::exception&) {
        throw EncodingError("Text that is not UTF-8 cannot be written.");
    }
}

std::string dumpSorted(const Json& value) {
    try {
        return value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        throw EncodingError("Text that is not UTF-8 cannot be written.");
    }
}

} // namespace kivo::records
