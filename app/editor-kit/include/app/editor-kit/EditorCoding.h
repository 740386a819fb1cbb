#pragma once

// The client's JSON coder: lenient record readers (unknown members ignored, no defaults filled in) and
// writers that omit absent optionals, write whole-number doubles without a fraction and refuse non-finite
// numbers. Texts are written compactly with keys sorted at every level.
//
// A record lists its members once, in a static constexpr members() function, and its read and write
// functions derive from that list:
//
//     struct EditorRange {
//         std::int64_t startMs = 0;
//         std::int64_t endMs = 0;
//         static constexpr auto members() {
//             return std::tuple{Member{"startMs", &EditorRange::startMs}, Member{"endMs", &EditorRange::endMs}};
//         }
//     };
//     void read(const Json& j, EditorRange& out) { coding::readMembers(j, out); }
//     Json write(const EditorRange& value) { return coding::writeMembers(value); }
//
// Every member is required except a std::optional one, which is absent when its key is missing or null and
// is left out when writing.

#include "base/Error.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace kivo::editor {

using Json = nlohmann::json; // std::map objects: members come out sorted by key

// A failed read. code() is "key_not_found", "value_not_found", "type_mismatch" or "data_corrupted".
class EditorDecodingError : public base::Error {
public:
    using base::Error::Error;
};

// A value that cannot be written (a non-finite number, text that is not UTF-8).
class EditorEncodingError : public base::Error {
public:
    explicit EditorEncodingError(const std::string& message) : base::Error("invalid_value", message) {}
};

// One member of a record: its key and where the record keeps it.
template <typename Owner, typename T>
struct Member {
    const char* key;
    T Owner::*pointer;
};
template <typename Owner, typename T>
Member(const char*, T Owner::*) -> Member<Owner, T>;

namespace coding {

[[noreturn]] void typeMismatch(std::string_view expected, const Json& found);

// Scalars.
void read(const Json& j, std::string& out);
void read(const Json& j, bool& out);
void read(const Json& j, std::int64_t& out);
void read(const Json& j, std::uint64_t& out);
void read(const Json& j, std::uint32_t& out);
void read(const Json& j, double& out);

Json write(const std::string& value);
Json write(bool value);
Json write(std::int64_t value);
Json write(std::uint64_t value);
Json write(std::uint32_t value);
Json write(double value); // throws EditorEncodingError when not finite

// Containers, declared first so nested containers find each other.
template <typename T> void read(const Json& j, std::vector<T>& out);
template <typename T> void read(const Json& j, std::set<T>& out);
template <typename T> void read(const Json& j, std::map<std::string, T>& out);
template <typename T> void read(const Json& j, std::optional<T>& out);
template <typename T> Json write(const std::vector<T>& values);
template <typename T> Json write(const std::set<T>& values);
template <typename T> Json write(const std::map<std::string, T>& values);

template <typename T>
void read(const Json& j, std::optional<T>& out) {
    if (j.is_null()) {
        out.reset();
        return;
    }
    T value{};
    read(j, value);
    out = std::move(value);
}

template <typename T>
void read(const Json& j, std::vector<T>& out) {
    if (!j.is_array())
        typeMismatch("Array", j);
    std::vector<T> items;
    items.reserve(j.size());
    for (const auto& element : j) {
        T item{};
        read(element, item);
        items.push_back(std::move(item));
    }
    out = std::move(items);
}

template <typename T>
void read(const Json& j, std::set<T>& out) {
    std::vector<T> items;
    read(j, items);
    out = std::set<T>(items.begin(), items.end());
}

template <typename T>
void read(const Json& j, std::map<std::string, T>& out) {
    if (!j.is_object())
        typeMismatch("Dictionary", j);
    std::map<std::string, T> items;
    for (auto it = j.begin(); it != j.end(); ++it) {
        T item{};
        read(it.value(), item);
        items.emplace(it.key(), std::move(item));
    }
    out = std::move(items);
}

template <typename T>
Json write(const std::vector<T>& values) {
    Json array = Json::array();
    for (const auto& value : values)
        array.push_back(write(value));
    return array;
}

template <typename T>
Json write(const std::set<T>& values) {
    Json array = Json::array();
    for (const auto& value : values)
        array.push_back(write(value));
    return array;
}

template <typename T>
Json write(const std::map<std::string, T>& values) {
    Json object = Json::object();
    for (const auto& [key, value] : values)
        object[key] = write(value);
    return object;
}

// Members of a record.
void requireObject(const Json& j);
[[noreturn]] void keyNotFound(std::string_view key);

template <typename T>
void field(const Json& object, const char* key, T& out) {
    const auto it = object.find(key);
    if (it == object.end())
        keyNotFound(key);
    if (it->is_null())
        throw EditorDecodingError("value_not_found",
                                  std::string("Expected a value for key \"") + key + "\" but found null instead.");
    try {
        read(*it, out);
    } catch (const EditorDecodingError& error) {
        throw EditorDecodingError(error.code(), std::string(key) + ": " + error.what());
    }
}

template <typename T>
void field(const Json& object, const char* key, std::optional<T>& out) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        out.reset();
        return;
    }
    T value{};
    try {
        read(*it, value);
    } catch (const EditorDecodingError& error) {
        throw EditorDecodingError(error.code(), std::string(key) + ": " + error.what());
    }
    out = std::move(value);
}

template <typename T>
void put(Json& object, const char* key, const T& value) {
    object[key] = write(value);
}

template <typename T>
void put(Json& object, const char* key, const std::optional<T>& value) {
    if (value)
        object[key] = write(*value);
}

// Reads a record's members in list order; the first one that fails ends the read.
template <typename R>
void readMembers(const Json& j, R& out) {
    requireObject(j);
    std::apply([&](const auto&... member) { (field(j, member.key, out.*member.pointer), ...); }, R::members());
}

template <typename R>
Json writeMembers(const R& value) {
    Json j = Json::object();
    std::apply([&](const auto&... member) { (put(j, member.key, value.*member.pointer), ...); }, R::members());
    return j;
}

} // namespace coding

// Compact text with sorted keys, UTF-8. Throws EditorEncodingError for text that is not UTF-8.
std::string encodeText(const Json& value);

// Parses one JSON value; malformed text throws EditorDecodingError "data_corrupted".
Json parseText(std::string_view text);

// Reads a wire type from JSON text.
template <typename T>
T decode(std::string_view text) {
    using coding::read;
    T value{};
    read(parseText(text), value);
    return value;
}

// Writes a wire type as sorted-key JSON text.
template <typename T>
std::string encode(const T& value) {
    using coding::write;
    return encodeText(write(value));
}

} // namespace kivo::editor
