#pragma once

// The cloud records' values for the application's record coder (app/records): records list their members
// once with Member, under their plain member names; KivoCoding turns those into the service's snake_case
// keys. Here: the API's own value types and the names the API module's callers use for the coder's errors.

#include "app/records/RecordCoding.h"

#include <QString>

#include <string>

namespace kivo::api {

using Json = nlohmann::json; // sorted keys: the order the API writes its objects in
using records::Member;
using KivoDecodingError = records::DecodingError;
using KivoEncodingError = records::EncodingError;

// A URL member: the text exactly as the service sent it (schemes keep their letter case), which must parse
// as a URL.
struct ServiceURL {
    std::string text;
    friend bool operator==(const ServiceURL&, const ServiceURL&) = default;
};

} // namespace kivo::api

namespace kivo::records {

template <>
struct Coder<api::ServiceURL> {
    static void read(const Json& j, api::ServiceURL& out);
    static OrderedJson write(const api::ServiceURL& value) { return OrderedJson(value.text); }
};

template <>
struct Coder<QString> {
    static void read(const Json& j, QString& out);
    static OrderedJson write(const QString& value) { return OrderedJson(value.toStdString()); }
};

} // namespace kivo::records
