#pragma once

// The plain coder of the project record and of the records it holds: member names are the JSON keys
// (no key conversion), required members must be present and non-null, absent optionals are left out
// (never written as null), unknown keys are ignored, UUIDs are written upper-case and read in either
// case, dates are seconds since 2001-01-01 00:00:00 UTC, and a non-finite double refuses to encode.
//
// A record lists its members once, in declaration order, in a static fields() function; reading,
// writing and equality are all derived from that list:
//
//     struct MediaSpan {
//         std::int64_t startMs = 0;
//         std::int64_t endMs = 0;
//         static constexpr auto fields() {
//             return std::tuple{record::Field{"startMs", &MediaSpan::startMs}, record::Field{"endMs", &MediaSpan::endMs}};
//         }
//     };
//
// A type without a fields() list joins by specialising record::Plain<T> with read() and write().

#include "app/library/SharedValue.h"

#include "base/Error.h"
#include "base/Uuid.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace kivo::library {

// A point in time as the seconds since 2001-01-01 00:00:00 UTC (fractions allowed). Kept as the number
// itself, so a decode followed by an encode gives the number back unchanged.
struct Date {
    double secondsSinceReference = 0;

    // 2001-01-01 00:00:00 UTC in seconds since 1970.
    static constexpr double referenceUnixSeconds = 978307200.0;

    static Date now();
    static Date fromUnixSeconds(double seconds) { return Date{seconds - referenceUnixSeconds}; }
    double unixSeconds() const { return secondsSinceReference + referenceUnixSeconds; }

    friend auto operator<=>(const Date&, const Date&) = default;
};

// A record that cannot be read. code() is "key_not_found", "value_not_found", "type_mismatch" or
// "data_corrupted"; the message names the path of the member at fault.
class RecordDecodingError : public base::Error {
public:
    using base::Error::Error;
};

// A record that cannot be written (a non-finite number anywhere in it).
class RecordEncodingError : public base::Error {
public:
    explicit RecordEncodingError(const std::string& message) : base::Error("invalid_value", message) {}
};

namespace record {

using InJson = nlohmann::json;          // what is read; member order does not matter
using OutJson = nlohmann::ordered_json; // what is written: members in declaration order

template <class Owner, class T>
struct Field {
    const char* name;
    T Owner::*member;

    using Type = T;
};
template <class Owner, class T>
Field(const char*, T Owner::*) -> Field<Owner, T>;

template <class R>
concept FieldRecord = requires { R::fields(); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Calls visit(field) for every member in declaration order.
template <FieldRecord R, class Visit>
void forEachField(Visit&& visit) {
    std::apply([&](const auto&... field) { (visit(field), ...); }, R::fields());
}

[[noreturn]] void typeMismatch(std::string_view expected, const InJson& found);
[[noreturn]] void dataCorrupted(const std::string& message);
// Prefixes the member's name to the path of a failure inside it.
[[noreturn]] void rethrowInside(std::string_view name, const RecordDecodingError& error);

// The coder of one value type. Specialised below for scalars, lists, UUIDs, dates and field records;
// other records specialise it next to their definition.
template <class T, class Enable = void>
struct Plain;

template <>
struct Plain<std::string> {
    static void read(const InJson& j, std::string& out);
    static OutJson write(const std::string& value) { return OutJson(value); }
};

template <>
struct Plain<bool> {
    static void read(const InJson& j, bool& out);
    static OutJson write(bool value) { return OutJson(value); }
};

template <>
struct Plain<std::int64_t> {
    static void read(const InJson& j, std::int64_t& out);
    static OutJson write(std::int64_t value) { return OutJson(value); }
};

template <>
struct Plain<double> {
    static void read(const InJson& j, double& out);
    static OutJson write(double value); // throws RecordEncodingError when not finite
};

template <>
struct Plain<base::Uuid> {
    static void read(const InJson& j, base::Uuid& out);
    static OutJson write(const base::Uuid& value) { return OutJson(value.toString()); }
};

template <>
struct Plain<Date> {
    static void read(const InJson& j, Date& out);
    static OutJson write(const Date& value) { return Plain<double>::write(value.secondsSinceReference); }
};

template <class T>
struct Plain<std::vector<T>> {
    static void read(const InJson& j, std::vector<T>& out) {
        if (!j.is_array())
            typeMismatch("Array", j);
        std::vector<T> items;
        items.reserve(j.size());
        for (std::size_t i = 0; i < j.size(); ++i) {
            T item{};
            try {
                Plain<T>::read(j[i], item);
            } catch (const RecordDecodingError& error) {
                rethrowInside("[" + std::to_string(i) + "]", error);
            }
            items.push_back(std::move(item));
        }
        out = std::move(items);
    }
    static OutJson write(const std::vector<T>& values) {
        OutJson array = OutJson::array();
        for (const auto& value : values)
            array.push_back(Plain<T>::write(value));
        return array;
    }
};

template <FieldRecord R>
struct Plain<R> {
    static void read(const InJson& j, R& out) {
        if (!j.is_object())
            typeMismatch("Dictionary", j);
        R value{};
        forEachField<R>([&](const auto& field) { readMember(j, field.name, value.*(field.member)); });
        out = std::move(value);
    }
    static OutJson write(const R& value) {
        OutJson object = OutJson::object();
        forEachField<R>([&](const auto& field) { writeMember(object, field.name, value.*(field.member)); });
        return object;
    }

private:
    template <class T>
    static void readMember(const InJson& object, const char* key, T& out) {
        const auto it = object.find(key);
        if (it == object.end())
            throw RecordDecodingError("key_not_found", std::string("No value associated with key \"") + key + "\".");
        if (it->is_null())
            throw RecordDecodingError("value_not_found",
                                      std::string("Expected a value for key \"") + key + "\" but found null instead.");
        try {
            Plain<T>::read(*it, out);
        } catch (const RecordDecodingError& error) {
            rethrowInside(key, error);
        }
    }
    template <class T>
    static void readMember(const InJson& object, const char* key, std::optional<T>& out) {
        const auto it = object.find(key);
        if (it == object.end() || it->is_null()) {
            out.reset();
            return;
        }
        T value{};
        try {
            Plain<T>::read(*it, value);
        } catch (const RecordDecodingError& error) {
            rethrowInside(key, error);
        }
        out = std::move(value);
    }
    template <class T>
    static void readMember(const InJson& object, const char* key, SharedValue<T>& out) {
        std::optional<T> value;
        readMember(object, key, value);
        out = value ? SharedValue<T>(std::move(*value)) : SharedValue<T>();
    }
    template <class T>
    static void writeMember(OutJson& object, const char* key, const T& value) {
        object[key] = Plain<T>::write(value);
    }
    template <class T>
    static void writeMember(OutJson& object, const char* key, const std::optional<T>& value) {
        if (value)
            object[key] = Plain<T>::write(*value);
    }
    template <class T>
    static void writeMember(OutJson& object, const char* key, const SharedValue<T>& value) {
        if (value)
            object[key] = Plain<T>::write(*value);
    }
};

// Member-wise equality from the field list.
template <FieldRecord R>
bool equalFields(const R& a, const R& b) {
    bool equal = true;
    forEachField<R>([&](const auto& field) { equal = equal && (a.*(field.member) == b.*(field.member)); });
    return equal;
}

// Compact JSON text, UTF-8. Throws RecordEncodingError.
std::string dump(const OutJson& json);
// Parses one JSON value; malformed text throws RecordDecodingError "data_corrupted".
InJson parse(std::string_view text);

} // namespace record

// Encodes a value with the plain coder as compact JSON text. Throws RecordEncodingError.
template <class T>
std::string encodeRecord(const T& value) {
    return record::dump(record::Plain<T>::write(value));
}

// Decodes a value with the plain coder from JSON text. Throws RecordDecodingError.
template <class T>
T decodeRecord(std::string_view text) {
    T value{};
    record::Plain<T>::read(record::parse(text), value);
    return value;
}

} // namespace kivo::library
