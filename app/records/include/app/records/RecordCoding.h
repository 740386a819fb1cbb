#pragma once

// The application's one JSON coder for its records, on nlohmann-json.
//
// A record lists its members once, in a static constexpr members() function; reading, writing and
// equality all derive from that list:
//
//     struct MediaRange {
//         std::int64_t startMs = 0;
//         std::int64_t endMs = 0;
//         static constexpr auto members() {
//             return std::tuple{records::Member{"startMs", &MediaRange::startMs},
//                               records::Member{"endMs", &MediaRange::endMs}};
//         }
//     };
//
// The keys are the member names as listed. A std::optional member is absent when its key is missing or null
// and is left out when writing; every other member is required (missing, null or of the wrong type fails the
// read). Unknown keys are ignored. UUIDs are written upper-case and read in either case; a whole-number
// double is written without a fraction; a non-finite number refuses to be written.
//
// Writing keeps the members in list order (OrderedJson); a caller whose format sorts keys converts the
// result to Json, whose objects keep their keys sorted. A type without a member list joins by specialising
// records::Coder<T> with read() and write(); a member type that may be absent, by specialising
// records::Absence<T>.

#include "base/Error.h"
#include "base/Uuid.h"

#include <diagnostics/DiagnosticError.h>

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace kivo::records {

using Json = nlohmann::json;                // what is read, and sorted-key output
using OrderedJson = nlohmann::ordered_json; // what is written: members in list order

// A record that cannot be read. code() is "key_not_found", "value_not_found", "type_mismatch" or
// "data_corrupted"; the message names the path of the member at fault, never the value found.
class DecodingError : public base::Error, public diagnostics::DiagnosticError {
public:
    DecodingError(std::string code, std::string reason, std::string path = {});

    const std::string& reason() const noexcept { return reason_; }
    const std::string& path() const noexcept { return path_; }
    // The same failure seen from the record that holds it: `step` is a key or an index ("[2]").
    DecodingError inside(std::string_view step) const;

    diagnostics::StaticText diagnosticCode() const noexcept override;

private:
    std::string reason_;
    std::string path_;
};

// A value that cannot be written (a non-finite number, text that is not UTF-8).
class EncodingError : public base::Error, public diagnostics::DiagnosticError {
public:
    explicit EncodingError(const std::string& message) : base::Error("invalid_value", message) {}
    diagnostics::StaticText diagnosticCode() const noexcept override { return "invalid_value"; }
};

// One member of a record: its key and where the record keeps it.
template <class Owner, class T>
struct Member {
    const char* key;
    T Owner::*pointer;
    using Type = T;
};
template <class Owner, class T>
Member(const char*, T Owner::*) -> Member<Owner, T>;

template <class R>
concept MemberRecord = requires { R::members(); };

[[noreturn]] void typeMismatch(std::string_view expected, const Json& found);
[[noreturn]] void dataCorrupted(const std::string& reason);

// The coder of one value type: static void read(const Json&, T&) and static OrderedJson write(const T&).
template <class T, class Enable = void>
struct Coder;

// A member type that may be absent: std::optional here; others specialise it the same way.
template <class T>
struct Absence : std::false_type {};
template <class T>
struct Absence<std::optional<T>> : std::true_type {
    using Value = T;
    static bool present(const std::optional<T>& value) { return value.has_value(); }
    static const T& held(const std::optional<T>& value) { return *value; }
    static void assign(std::optional<T>& out, std::optional<T> value) { out = std::move(value); }
};

template <>
struct Coder<std::string> {
    static void read(const Json& j, std::string& out);
    static OrderedJson write(const std::string& value) { return OrderedJson(value); }
};

template <>
struct Coder<bool> {
    static void read(const Json& j, bool& out);
    static OrderedJson write(bool value) { return OrderedJson(value); }
};

template <>
struct Coder<std::int64_t> {
    static void read(const Json& j, std::int64_t& out); // a whole number written with a fraction counts
    static OrderedJson write(std::int64_t value) { return OrderedJson(value); }
};

template <>
struct Coder<std::uint64_t> {
    static void read(const Json& j, std::uint64_t& out);
    static OrderedJson write(std::uint64_t value) { return OrderedJson(value); }
};

template <>
struct Coder<std::uint32_t> {
    static void read(const Json& j, std::uint32_t& out);
    static OrderedJson write(std::uint32_t value) { return OrderedJson(value); }
};

template <>
struct Coder<double> {
    static void read(const Json& j, double& out);
    static OrderedJson write(double value); // EncodingError when not finite
};

template <>
struct Coder<base::Uuid> {
    static void read(const Json& j, base::Uuid& out);
    static OrderedJson write(const base::Uuid& value) { return OrderedJson(value.toString()); }
};

template <class T>
void read(const Json& j, T& out) {
    Coder<T>::read(j, out);
}

template <class T>
OrderedJson write(const T& value) {
    return Coder<T>::write(value);
}

template <class T>
struct Coder<std::optional<T>> {
    static void read(const Json& j, std::optional<T>& out) {
        if (j.is_null()) {
            out.reset();
            return;
        }
        T value{};
        Coder<T>::read(j, value);
        out = std::move(value);
    }
    static OrderedJson write(const std::optional<T>& value) { return value ? Coder<T>::write(*value) : OrderedJson(); }
};

template <class T>
struct Coder<std::vector<T>> {
    static void read(const Json& j, std::vector<T>& out) {
        if (!j.is_array())
            typeMismatch("an array", j);
        std::vector<T> items;
        items.reserve(j.size());
        for (std::size_t i = 0; i < j.size(); ++i) {
            T item{};
            try {
                Coder<T>::read(j[i], item);
            } catch (const DecodingError& error) {
                throw error.inside("[" + std::to_string(i) + "]");
            }
            items.push_back(std::move(item));
        }
        out = std::move(items);
    }
    static OrderedJson write(const std::vector<T>& values) {
        OrderedJson array = OrderedJson::array();
        for (const T& value : values)
            array.push_back(Coder<T>::write(value));
        return array;
    }
};

template <class T>
struct Coder<std::set<T>> {
    static void read(const Json& j, std::set<T>& out) {
        std::vector<T> items;
        Coder<std::vector<T>>::read(j, items);
        out = std::set<T>(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    }
    static OrderedJson write(const std::set<T>& values) {
        OrderedJson array = OrderedJson::array();
        for (const T& value : values)
            array.push_back(Coder<T>::write(value));
        return array;
    }
};

template <class T>
struct Coder<std::map<std::string, T>> {
    static void read(const Json& j, std::map<std::string, T>& out) {
        if (!j.is_object())
            typeMismatch("an object", j);
        std::map<std::string, T> items;
        for (auto it = j.begin(); it != j.end(); ++it) {
            T item{};
            try {
                Coder<T>::read(it.value(), item);
            } catch (const DecodingError& error) {
                throw error.inside(it.key());
            }
            items.emplace(it.key(), std::move(item));
        }
        out = std::move(items);
    }
    static OrderedJson write(const std::map<std::string, T>& values) {
        OrderedJson object = OrderedJson::object();
        for (const auto& [key, value] : values)
            object[key] = Coder<T>::write(value);
        return object;
    }
};

// Reads the member `key` of `object` into `out`: a required one must be there and not null.
template <class T>
void readMember(const Json& object, const char* key, T& out) {
    const auto it = object.find(key);
    if constexpr (Absence<T>::value) {
        using Value = typename Absence<T>::Value;
        if (it == object.end() || it->is_null()) {
            Absence<T>::assign(out, std::nullopt);
            return;
        }
        Value value{};
        try {
            Coder<Value>::read(*it, value);
        } catch (const DecodingError& error) {
            throw error.inside(key);
        }
        Absence<T>::assign(out, std::move(value));
    } else {
        if (it == object.end())
            throw DecodingError("key_not_found", "No value for this key.", key);
        if (it->is_null())
            throw DecodingError("value_not_found", "Expected a value but found null.", key);
        try {
            Coder<T>::read(*it, out);
        } catch (const DecodingError& error) {
            throw error.inside(key);
        }
    }
}

// Writes the member `key` into `object`; an absent one is left out.
template <class T>
void writeMember(OrderedJson& object, const char* key, const T& value) {
    if constexpr (Absence<T>::value) {
        if (Absence<T>::present(value))
            object[key] = Coder<typename Absence<T>::Value>::write(Absence<T>::held(value));
    } else {
        object[key] = Coder<T>::write(value);
    }
}

template <MemberRecord R>
struct Coder<R> {
    // The members are read in list order; the first that fails ends the read.
    static void read(const Json& j, R& out) {
        if (!j.is_object())
            typeMismatch("an object", j);
        R value{};
        std::apply([&](const auto&... member) { (readMember(j, member.key, value.*member.pointer), ...); },
                   R::members());
        out = std::move(value);
    }
    static OrderedJson write(const R& value) {
        OrderedJson object = OrderedJson::object();
        std::apply([&](const auto&... member) { (writeMember(object, member.key, value.*member.pointer), ...); },
                   R::members());
        return object;
    }
};

// A value that keeps its own JSON form (the subtitle model's types): toJson() and T::fromJson(Json).
template <class T>
concept SelfCoded = requires(const T& value, const Json& j) {
    { value.toJson() } -> std::convertible_to<OrderedJson>;
    { T::fromJson(j) } -> std::same_as<T>;
};

// A failure of a self-coded value's reader or writer as the coder's own.
[[noreturn]] void rethrowSelfDecoding(const std::exception& error);
[[noreturn]] void rethrowSelfEncoding(const std::exception& error);

template <SelfCoded T>
struct Coder<T> {
    static void read(const Json& j, T& out) {
        if (!j.is_object())
            typeMismatch("an object", j);
        try {
            out = T::fromJson(j);
        } catch (const std::exception& error) {
            rethrowSelfDecoding(error);
        }
    }
    static OrderedJson write(const T& value) {
        try {
            return value.toJson();
        } catch (const std::exception& error) {
            rethrowSelfEncoding(error);
        }
    }
};

// Member-wise equality from the member list.
template <MemberRecord R>
bool membersEqual(const R& a, const R& b) {
    return std::apply([&](const auto&... member) { return ((a.*member.pointer == b.*member.pointer) && ...); },
                      R::members());
}

// Parses one JSON value; malformed text fails with DecodingError "data_corrupted".
Json parse(std::string_view text);

// Compact UTF-8 text: members in the order written, or sorted by key. EncodingError for text that is not
// UTF-8.
std::string dump(const OrderedJson& value);
std::string dumpSorted(const Json& value);

// A value read from JSON text.
template <class T>
T decode(std::string_view text) {
    T value{};
    Coder<T>::read(parse(text), value);
    return value;
}

} // namespace kivo::records
