/*
 * Reads the fields of one JSON object for the subtitle decoders and turns every shape error into a
 * SubtitleJsonError that names the key. The public readers fetch a value through find or require,
 * then pass it to a private converter that checks the type before calling get. The template
 * parameter lets one decoder serve both plain and ordered JSON.
 */
#pragma once

#include "media/subtitles/SubtitleJsonError.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace media::json {

// Strict reading of one JSON object: a required key must be present, not null and of the right type;
// optional keys may be missing or null. Keys nobody asks for are ignored.
template <typename Json>
class ObjectReader {
public:
    // Only a reference to the value is kept, so the JSON must outlive the reader and any pointer
    // or reference that find, require or array returns.
    ObjectReader(const Json& value, std::string where) : value_(value), where_(std::move(where)) {
        if (!value_.is_object())
            fail(where_, "is not an object");
    }

    // A null value is reported like a missing key, which is why require rejects null and the
    // optional readers give nullopt for it.
    const Json* find(const char* key) const {
        const auto it = value_.find(key);
        if (it == value_.end() || it->is_null())
            return nullptr;
        return &*it;
    }

    const Json& require(const char* key) const {
        const Json* found = find(key);
        if (!found)
            fail(path(key), "is missing");
        return *found;
    }

    std::string string(const char* key) const { return asString(require(key), key); }
    std::optional<std::string> optionalString(const char* key) const {
        const Json* found = find(key);
        return found ? std::optional<std::string>(asString(*found, key)) : std::nullopt;
    }

    bool boolean(const char* key) const { return asBool(require(key), key); }
    std::optional<bool> optionalBoolean(const char* key) const {
        const Json* found = find(key);
        return found ? std::optional<bool>(asBool(*found, key)) : std::nullopt;
    }

    double number(const char* key) const { return asDouble(require(key), key); }
    std::optional<double> optionalNumber(const char* key) const {
        const Json* found = find(key);
        return found ? std::optional<double>(asDouble(*found, key)) : std::nullopt;
    }

    std::int64_t integer(const char* key) const { return asInt64(require(key), key); }

    const Json& array(const char* key) const {
        const Json& found = require(key);
        if (!found.is_array())
            fail(path(key), "is not an array");
        return found;
    }

    // For a reader made with "track", the key "role" gives "track.role".
    std::string path(const char* key) const { return where_ + "." + key; }

    [[noreturn]] static void fail(const std::string& where, const char* problem) {
        throw SubtitleJsonError(where + " " + problem);
    }

private:
    std::string asString(const Json& v, const char* key) const {
        if (!v.is_string())
            fail(path(key), "is not a string");
        return v.template get<std::string>();
    }
    bool asBool(const Json& v, const char* key) const {
        if (!v.is_boolean())
            fail(path(key), "is not a boolean");
        return v.template get<bool>();
    }
    // Integers are accepted too, so a stored 52 reads as 52.0.
    double asDouble(const Json& v, const char* key) const {
        if (!v.is_number())
            fail(path(key), "is not a number");
        return v.template get<double>();
    }
    // Whole numbers that fit a signed 64-bit field; 3.0 is whole, 1.5 and 2^63 are not.
    std::int64_t asInt64(const Json& v, const char* key) const {
        // is_number_integer is also true for unsigned values, so those are excluded here and get
        // their own range check below.
        if (v.is_number_integer() && !v.is_number_unsigned())
            return v.template get<std::int64_t>();
        if (v.is_number_unsigned()) {
            const auto u = v.template get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(INT64_MAX))
                fail(path(key), "is out of range");
            return static_cast<std::int64_t>(u);
        }
        if (v.is_number_float()) {
            const double d = v.template get<double>();
            // trunc leaves infinity unchanged, so comparing with it would let infinity through;
            // isfinite has to be tested as well.
            if (!std::isfinite(d) || std::trunc(d) != d)
                fail(path(key), "is not a whole number");
            // The bounds are -2^63 and 2^63, both exact as doubles. INT64_MAX is not, so the upper
            // test is >= against 2^63; without it the cast below would be undefined for such
            // values.
            if (d < -9223372036854775808.0 || d >= 9223372036854775808.0)
                fail(path(key), "is out of range");
            return static_cast<std::int64_t>(d);
        }
        fail(path(key), "is not a number");
    }

    const Json& value_;
    std::string where_;
};

} // namespace media::json
