#pragma once

// The one failure of every JSON decode in the editor core, and the pieces its messages are made of.
//
// A DecodingError is a fully composed one-line message plus a position (1-based line, byte column).
// Errors made by record decoders start without a position (line 0); the reader gives them one when they
// leave the value, record, list or map it reads directly from the text. Errors made while converting a
// parsed JsonValue never get one, so their text has no suffix.

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace editor_core::json {

class JsonValue;

class DecodingError : public std::exception {
public:
    explicit DecodingError(std::string message);

    const std::string& message() const noexcept { return message_; }
    std::uint64_t line() const noexcept { return line_; }
    std::uint64_t column() const noexcept { return column_; }
    bool has_position() const noexcept { return line_ != 0; }

    // Sets the position only while the error has none; a positioned error keeps its first position.
    void give_position(std::uint64_t line, std::uint64_t column);

    // The message, followed by " at line L column C" when the error has a position.
    const std::string& text() const noexcept { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

    // One maker per message form, each without a position.
    static DecodingError invalid_type(std::string_view value_description, std::string_view expected);
    static DecodingError invalid_value(std::string_view value_description, std::string_view expected);
    static DecodingError invalid_length(std::uint64_t count, std::string_view expected);
    static DecodingError unknown_variant(std::string_view name, std::span<const std::string_view> names);
    static DecodingError unknown_field(std::string_view name, std::span<const std::string_view> names);
    static DecodingError missing_field(std::string_view name);
    static DecodingError duplicate_field(std::string_view name);
    // A fixed text: the reader's messages and the strict pre-pass's "duplicate JSON key" and "nonfinite number".
    static DecodingError fixed(std::string_view message);

private:
    std::string message_;
    std::string text_;
    std::uint64_t line_ = 0;
    std::uint64_t column_ = 0;
};

// The fixed texts of the reader and of the strict pre-pass.
namespace message {
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_object_comma_or_end = "expected `,` or `}`";
inline constexpr std::string_view expected_list_comma_or_end = "expected `,` or `]`";
inline constexpr std::string_view key_must_be_string = "key must be a string";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_unicode = "invalid unicode code point";
inline constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view unexpected_end_of_hex_escape = "unexpected end of hex escape";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";
inline constexpr std::string_view duplicate_json_key = "duplicate JSON key";
inline constexpr std::string_view nonfinite_number = "nonfinite number";
} // namespace message

// Expected phrases of the member value kinds.
namespace expected {
inline constexpr std::string_view text = "a string";
inline constexpr std::string_view boolean = "a boolean";
inline constexpr std::string_view u32 = "u32";
inline constexpr std::string_view u64 = "u64";
inline constexpr std::string_view i64 = "i64";
// The size-type word: names the unsigned machine-size count kind.
inline constexpr std::string_view count = "usize";
inline constexpr std::string_view f64 = "f64";
inline constexpr std::string_view sequence = "a sequence";
inline constexpr std::string_view map = "a map";
inline constexpr std::string_view variant_identifier = "variant identifier";
} // namespace expected

// Descriptions of an unexpected value, as they stand in "invalid type" and "invalid value" messages.
std::string describe_null();
std::string describe_boolean(bool value);
std::string describe_integer(std::uint64_t value);
std::string describe_integer(std::int64_t value);
std::string describe_float(double value);
std::string describe_string(std::string_view value);
std::string describe_sequence();
std::string describe_map();
std::string describe_value(const JsonValue& value);

// "`a`", "`a` or `b`", or "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names);

// A double in its shortest round-trip digits: fixed notation when the power of ten of the first digit
// lies in -5..15 (whole values end in ".0"), otherwise scientific ("1e+16", "1.5e-7"). Shared by the
// canonical writer and the float descriptions of messages. Never call it with NaN or infinity.
std::string format_double(double value);
void append_double(std::string& out, double value);

// A string quoted for display inside a message: quotes, backslashes, tab, CR, LF and NUL escaped with a
// backslash, other control and line-separating characters as \u{hex}.
std::string quote_for_display(std::string_view value);

} // namespace editor_core::json
