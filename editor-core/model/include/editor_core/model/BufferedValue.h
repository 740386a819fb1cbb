#pragma once

// An untyped JSON value in which a tagged record holds its other members until its "kind" is known.
// Numbers keep the class the reader gave them; objects keep their members in arrival order, repeats
// included, so the record rules can still report a repeated member when the held value is decoded.

#include "editor_core/json/JsonValue.h"
#include "editor_core/json/Reader.h"

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace editor_core::model {

class BufferedValue {
public:
    using List = std::vector<BufferedValue>;
    using Member = std::pair<std::string, BufferedValue>;
    using Object = std::vector<Member>;
    enum class Kind { null, boolean, unsigned_integer, signed_integer, floating, text, list, object };

    BufferedValue() = default;
    BufferedValue(bool value) : data_(value) {}
    BufferedValue(std::uint64_t value) : data_(value) {}
    BufferedValue(std::int64_t value) : data_(value) {}
    BufferedValue(double value) : data_(value) {}
    BufferedValue(std::string value) : data_(std::move(value)) {}
    BufferedValue(List value) : data_(std::move(value)) {}
    BufferedValue(Object value) : data_(std::move(value)) {}

    Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
    bool as_boolean() const { return std::get<bool>(data_); }
    std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(data_); }
    std::int64_t as_signed() const { return std::get<std::int64_t>(data_); }
    double as_double() const { return std::get<double>(data_); }
    std::string& as_text() { return std::get<std::string>(data_); }
    const std::string& as_text() const { return std::get<std::string>(data_); }
    List& as_list() { return std::get<List>(data_); }
    Object& as_object() { return std::get<Object>(data_); }
    const List& as_list() const { return std::get<List>(data_); }
    const Object& as_object() const { return std::get<Object>(data_); }

    // The value's description in "invalid type" and "invalid value" messages.
    std::string describe() const;

    friend bool operator==(const BufferedValue&, const BufferedValue&) = default;

private:
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, List, Object> data_;
};

// One JSON value at the reader's next non-blank byte, spending the reader's nesting budget.
BufferedValue read_buffered_value(json::Reader& reader);

// A parsed value held for decoding: object members come in the value's (byte) order of their names.
BufferedValue buffered_from_json_value(const json::JsonValue& value);

} // namespace editor_core::model
