#pragma once

// The editor core's in-memory JSON value: free JSON held by the document (metadata values) and the before
// and after values of history patches.
//
// Every number has exactly one kind: an unsigned integer (0 to 2^64-1), a negative integer (signed 64-bit,
// always below zero) or a finite double (possibly -0.0). Objects hold each member name once, ordered by the
// unsigned bytes of the names, so writing them is deterministic.

#include "editor_core/json/Reader.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace editor_core::json {

class JsonValue {
public:
    enum class Kind { null, boolean, unsigned_integer, negative_integer, floating, text, array, object };

    using Array = std::vector<JsonValue>;
    // std::string compares as unsigned bytes, shorter first on a common prefix: the canonical order.
    using Object = std::map<std::string, JsonValue, std::less<>>;

    JsonValue() noexcept = default;
    JsonValue(std::nullptr_t) noexcept {}
    JsonValue(bool value) noexcept : data_(value) {}
    JsonValue(std::string value) : data_(std::move(value)) {}
    JsonValue(std::string_view value) : data_(std::string(value)) {}
    JsonValue(const char* value) : data_(std::string(value)) {}
    JsonValue(Array value) : data_(Box<Array>(std::move(value))) {}
    JsonValue(Object value) : data_(Box<Object>(std::move(value))) {}
    JsonValue(const Number& number);

    // Numbers by the kind rules for values built from records: a non-negative integer is an unsigned
    // integer, a negative one a negative integer; a double stays a double but a non-finite one becomes null.
    static JsonValue from_unsigned(std::uint64_t value) noexcept;
    static JsonValue from_signed(std::int64_t value) noexcept;
    static JsonValue from_double(double value) noexcept;

    Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
    bool is_null() const noexcept { return kind() == Kind::null; }
    bool is_number() const noexcept {
        const Kind k = kind();
        return k == Kind::unsigned_integer || k == Kind::negative_integer || k == Kind::floating;
    }

    // Accessors; each requires the matching kind.
    bool as_boolean() const { return std::get<bool>(data_); }
    std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(data_); }
    std::int64_t as_negative() const { return std::get<std::int64_t>(data_); }
    double as_double() const { return std::get<double>(data_); }
    // Any number as the nearest double.
    double to_double() const;
    const std::string& as_text() const { return std::get<std::string>(data_); }
    std::string& as_text() { return std::get<std::string>(data_); }
    const Array& as_array() const { return *std::get<Box<Array>>(data_); }
    Array& as_array() { return *std::get<Box<Array>>(data_); }
    const Object& as_object() const { return *std::get<Box<Object>>(data_); }
    Object& as_object() { return *std::get<Box<Object>>(data_); }

    // Same kind and equal content; numbers of different kinds differ (1 is not 1.0); doubles compare as
    // doubles (0.0 equals -0.0).
    friend bool operator==(const JsonValue& a, const JsonValue& b);

private:
    // Containers live out of line: a value stays small (40 bytes), so object nodes and array elements
    // pack more densely, which is what walking a large document is bound by.
    // A moved-from box reads as an empty container, like a moved-from std::map or std::vector would.
    template <class T>
    class Box {
    public:
        explicit Box(T value) : value_(std::make_unique<T>(std::move(value))) {}
        Box(const Box& other) : value_(std::make_unique<T>(*other)) {}
        Box(Box&&) noexcept = default;
        Box& operator=(const Box& other) {
            if (this != &other) {
                value_ = std::make_unique<T>(*other);
            }
            return *this;
        }
        Box& operator=(Box&&) noexcept = default;
        T& operator*() const {
            if (!value_) {
                value_ = std::make_unique<T>();
            }
            return *value_;
        }
        friend bool operator==(const Box& a, const Box& b) { return *a == *b; }

    private:
        mutable std::unique_ptr<T> value_;
    };

    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Box<Array>, Box<Object>> data_;
};

// The plain reader: one JSON value at the reader's next non-blank byte, with the reader's grammar, nesting
// budget and number kinds. A name repeated within one object keeps its last value.
JsonValue read_json_value(Reader& reader);

// A whole text read by the plain reader: the value, then nothing but blanks ("trailing characters").
JsonValue parse_json_value(std::string_view text, InputForm form = InputForm::bytes);

} // namespace editor_core::json
