#pragma once

// Member lists of the cloud records. A record declares its members once, in declaration order, in a static
// constexpr members() function; reading, writing and equality all derive from that list:
//
//     struct MediaRange {
//         std::int64_t startMs = 0;
//         std::int64_t endMs = 0;
//         static constexpr auto members() {
//             return std::tuple{Member{"startMs", &MediaRange::startMs}, Member{"endMs", &MediaRange::endMs}};
//         }
//     };
//
// A std::optional member is absent when the key is missing or null and is left out when writing; every
// other member is required (missing, null or of the wrong type fails the read). Unknown keys are ignored.

#include "base/Error.h"

#include <diagnostics/DiagnosticError.h>

#include <nlohmann/json.hpp>

#include <base/Uuid.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

class QString;

namespace media {
struct SubtitleCue;
}

namespace kivo::api {

using Json = nlohmann::json;

// A failed read. code() is "key_not_found", "value_not_found", "type_mismatch" or "data_corrupted". The
// message names the member, never the value found.
class KivoDecodingError : public base::Error, public diagnostics::DiagnosticError {
public:
    KivoDecodingError(std::string code, const std::string& message);
    diagnostics::StaticText diagnosticCode() const noexcept override;
};

// A value that cannot be written (a non-finite number).
class KivoEncodingError : public base::Error, public diagnostics::DiagnosticError {
public:
    explicit KivoEncodingError(const std::string& message) : base::Error("invalid_value", message) {}
    diagnostics::StaticText diagnosticCode() const noexcept override { return "invalid_value"; }
};

template <class Owner, class T>
struct Member {
    std::string_view name;
    T Owner::*pointer;
    using Type = T;
};
template <class Owner, class T>
Member(std::string_view, T Owner::*) -> Member<Owner, T>;

template <class R>
concept CodedRecord = requires { R::members(); };

// A URL member: the text exactly as the service sent it (schemes keep their letter case), which must parse
// as a URL.
struct ServiceURL {
    std::string text;
    friend bool operator==(const ServiceURL&, const ServiceURL&) = default;
};

namespace coding {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

[[noreturn]] void typeMismatch(std::string_view expected);
[[noreturn]] void memberFailed(std::string_view member, const KivoDecodingError& inner);

void readValue(const Json& j, std::string& out);
void readValue(const Json& j, bool& out);
void readValue(const Json& j, std::int64_t& out);
void readValue(const Json& j, double& out);
void readValue(const Json& j, ServiceURL& out);
void readValue(const Json& j, base::Uuid& out); // canonical text, either case
void readValue(const Json& j, media::SubtitleCue& out);
void readValue(const Json& j, QString& out);

Json writeValue(const std::string& value);
Json writeValue(bool value);
Json writeValue(std::int64_t value);
Json writeValue(double value); // KivoEncodingError when not finite
Json writeValue(const ServiceURL& value);
Json writeValue(const base::Uuid& value); // upper case
Json writeValue(const media::SubtitleCue& value);
Json writeValue(const QString& value);

template <class T> void readValue(const Json& j, std::optional<T>& out);
template <class T> void readValue(const Json& j, std::vector<T>& out);
template <CodedRecord R> void readValue(const Json& j, R& out);
template <class T> Json writeValue(const std::optional<T>& value);
template <class T> Json writeValue(const std::vector<T>& values);
template <CodedRecord R> Json writeValue(const R& record);

template <class T>
void readValue(const Json& j, std::optional<T>& out) {
    if (j.is_null()) {
        out.reset();
        return;
    }
    T value{};
    readValue(j, value);
    out = std::move(value);
}

template <class T>
void readValue(const Json& j, std::vector<T>& out) {
    if (!j.is_array())
        typeMismatch("array");
    std::vector<T> items;
    items.reserve(j.size());
    for (const Json& element : j) {
        T item{};
        readValue(element, item);
        items.push_back(std::move(item));
    }
    out = std::move(items);
}

template <CodedRecord R>
void readValue(const Json& j, R& out) {
    if (!j.is_object())
        typeMismatch("object");
    R record{};
    std::apply(
        [&](const auto&... member) {
            (
                [&] {
                    using Type = typename std::decay_t<decltype(member)>::Type;
                    const auto found = j.find(std::string(member.name));
                    if (found == j.end() || found->is_null()) {
                        if constexpr (IsOptional<Type>::value) {
                            (record.*member.pointer).reset();
                            return;
                        } else if (found == j.end()) {
                            throw KivoDecodingError("key_not_found",
                                                    "No value for the member \"" + std::string(member.name) + "\".");
                        } else {
                            throw KivoDecodingError("value_not_found",
                                                    "The member \"" + std::string(member.name) + "\" is null.");
                        }
                    }
                    try {
                        readValue(*found, record.*member.pointer);
                    } catch (const KivoDecodingError& inner) {
                        memberFailed(member.name, inner);
                    }
                }(),
                ...);
        },
        R::members());
    out = std::move(record);
}

template <class T>
Json writeValue(const std::optional<T>& value) {
    return value ? writeValue(*value) : Json(nullptr);
}

template <class T>
Json writeValue(const std::vector<T>& values) {
    Json out = Json::array();
    for (const T& value : values)
        out.push_back(writeValue(value));
    return out;
}

template <CodedRecord R>
Json writeValue(const R& record) {
    Json out = Json::object();
    std::apply(
        [&](const auto&... member) {
            (
                [&] {
                    using Type = typename std::decay_t<decltype(member)>::Type;
                    const auto& value = record.*member.pointer;
                    if constexpr (IsOptional<Type>::value) {
                        if (!value)
                            return;
                    }
                    out[std::string(member.name)] = writeValue(value);
                }(),
                ...);
        },
        R::members());
    return out;
}

// Entry points that also find the overloads declared beside a record's own type (EmptyResponse).
template <class T>
void read(const Json& j, T& out) {
    readValue(j, out);
}
template <class T>
Json write(const T& value) {
    return writeValue(value);
}

// Equality over the member list.
template <CodedRecord R>
bool membersEqual(const R& a, const R& b) {
    return std::apply([&](const auto&... member) { return ((a.*member.pointer == b.*member.pointer) && ...); },
                      R::members());
}

} // namespace coding

} // namespace kivo::api
