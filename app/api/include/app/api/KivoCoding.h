#pragma once

// The cloud API's JSON coders. Records list their members once (see RecordCoding.h) under their plain
// member names; the cloud decoder turns the service's snake_case keys into those names before reading, the
// cloud encoder turns them into snake_case after writing. nlohmann::json keeps object keys sorted, which is
// the encoder's key order.

#include "app/api/RecordCoding.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

class QByteArray;

namespace kivo::api {

namespace KivoCoding {

// loginID -> login_id, runGeneration -> run_generation, URLValue -> url_value.
std::string toSnakeCase(std::string_view name);
// login_id -> loginId, _private_key_ -> _privateKey_; a key without "_" is left unchanged.
std::string fromSnakeCase(std::string_view key);

// The same conversions applied to every object key at every depth.
Json keysFromSnakeCase(const Json& value);
Json keysToSnakeCase(const Json& value);

// An ISO-8601 internet date-time ("2024-05-01T12:00:00Z", "2024-05-01T12:00:00.250+02:00"); none for
// anything else.
std::optional<std::chrono::system_clock::time_point> date(std::string_view text);

// Parses JSON text; malformed text fails with KivoDecodingError "data_corrupted".
Json parse(std::string_view text);
Json parse(const QByteArray& bytes);

class Decoder {
public:
    template <typename T>
    T decodeValue(const Json& wire) const {
        T value{};
        records::read(keysFromSnakeCase(wire), value);
        return value;
    }
    // Parses and decodes JSON text (an answer's body).
    template <typename T>
    T decode(std::string_view text) const {
        return decodeValue<T>(parse(text));
    }
};

class Encoder {
public:
    template <typename T>
    Json encode(const T& value) const {
        return keysToSnakeCase(Json(records::write(value)));
    }
    // Compact JSON text with sorted keys.
    template <typename T>
    std::string text(const T& value) const {
        return encode(value).dump();
    }
};

// Fresh coders: callers do not share one.
inline Decoder decoder() { return {}; }
inline Encoder encoder() { return {}; }

} // namespace KivoCoding

// Records that also travel on the wire, under their member names as keys (sorted, as on the wire).
namespace PlainCoding {

template <typename T>
T decode(const Json& value) {
    T result{};
    records::read(value, result);
    return result;
}

template <typename T>
Json encode(const T& value) {
    return Json(records::write(value));
}

} // namespace PlainCoding

} // namespace kivo::api
