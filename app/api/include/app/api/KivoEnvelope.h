#pragma once

#include "app/api/RecordCoding.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kivo::api {

// The answer of a route without payload. It decodes from any JSON value (object, array, null) and writes
// an empty object.
struct EmptyResponse {
    friend bool operator==(const EmptyResponse&, const EmptyResponse&) = default;
};


// The wrapper of most API answers: "code" (0 for success), "msg", and the payload under "data" (a missing
// key or null gives none). Only ever decoded; other keys are ignored.
template <typename T>
struct KivoEnvelope {
    std::int64_t code = 0;
    std::string msg;
    std::optional<T> data;

    static constexpr auto members() {
        return std::tuple{Member{"code", &KivoEnvelope::code}, Member{"msg", &KivoEnvelope::msg},
                          Member{"data", &KivoEnvelope::data}};
    }
};

} // namespace kivo::api

template <>
struct kivo::records::Coder<kivo::api::EmptyResponse> {
    static void read(const Json&, api::EmptyResponse&) {}
    static OrderedJson write(const api::EmptyResponse&) { return OrderedJson::object(); }
};
