#pragma once

// The editor core's JSON tokenizer: RFC 8259 JSON read token by token, strictly, over bytes (checked to
// be UTF-8 inside strings) or over text already known to be UTF-8.
//
// Every decoder of the core drives one Reader per whole text. The reader keeps the byte offset of the next
// byte it has not taken, a scratch buffer for strings with escapes, and the nesting budget (128 per text,
// so at most 127 arrays and objects are open at once). All failures are thrown as DecodingError carrying
// the fixed reader messages; positions are computed from the offset only when an error is made.
//
// Positions: an error found while looking at a byte not yet taken (peek errors) points just after that
// byte, so the column is that byte's own 1-based column; at the end of the input it points at the end.
// Every other error points at the reader's current offset ("here").

#include "editor_core/json/DecodingError.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace editor_core::json {

enum class InputForm {
    bytes, // outside input: strings must be valid UTF-8
    text,  // already UTF-8: strings are not checked again
};

// A number as read: exactly one of three classes.
struct Number {
    enum class Kind { unsigned_integer, negative_integer, floating };
    Kind kind = Kind::unsigned_integer;
    std::uint64_t unsigned_value = 0; // kind unsigned_integer
    std::int64_t negative_value = 0;  // kind negative_integer (always below zero)
    double float_value = 0.0;         // kind floating (always finite; may be -0.0)

    // The value as a double (integers converted to the nearest double).
    double to_double() const;
    // "integer `5`" or "floating point `1.5`".
    std::string describe() const;
};

class Reader {
public:
    static constexpr int nesting_budget = 128;

    Reader(std::string_view input, InputForm form) noexcept;

    std::string_view input() const noexcept { return {begin_, static_cast<std::size_t>(end_ - begin_)}; }
    InputForm form() const noexcept { return form_; }
    std::size_t offset() const noexcept { return static_cast<std::size_t>(cur_ - begin_); }
    bool at_end() const noexcept { return cur_ == end_; }

    // The next byte (0..255) without taking it, or -1 at the end.
    int peek() const noexcept { return cur_ == end_ ? -1 : static_cast<unsigned char>(*cur_); }
    // Skips space, tab, line feed and carriage return (nothing else), then peeks.
    int peek_nonblank() noexcept {
        while (cur_ != end_ && is_blank(*cur_)) {
            ++cur_;
        }
        return peek();
    }
    void advance(std::size_t count = 1) noexcept { cur_ += count; }

    static constexpr bool is_blank(char c) noexcept { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

    // --- Errors -------------------------------------------------------------------------------------
    DecodingError error_at_peek(std::string_view message) const;
    DecodingError error_here(std::string_view message) const;
    [[noreturn]] void fail_at_peek(std::string_view message) const;
    [[noreturn]] void fail_here(std::string_view message) const;
    // Gives an unpositioned error the reader's current offset as its point.
    void give_position(DecodingError& error) const;
    // Line and column of a byte offset: line = 1 + line feeds before it, column = bytes since the line start.
    static void position_of(std::string_view input, std::size_t offset, std::uint64_t& line,
                            std::uint64_t& column) noexcept;

    // --- Nesting budget -----------------------------------------------------------------------------
    // Spends one unit for the container whose opening bracket is the next byte (not taken); fails with
    // "recursion limit exceeded" positioned at that bracket when the budget runs out.
    void enter_container() {
        if (--budget_ == 0) {
            fail_at_peek(message::recursion_limit);
        }
    }
    void leave_container() noexcept { ++budget_; }

    // Spends a unit and takes the opening bracket; gives the unit back when it goes out of scope.
    class Nesting {
    public:
        explicit Nesting(Reader& reader) : reader_(reader) {
            reader_.enter_container();
            reader_.advance();
        }
        ~Nesting() { reader_.leave_container(); }
        Nesting(const Nesting&) = delete;
        Nesting& operator=(const Nesting&) = delete;

    private:
        Reader& reader_;
    };

    // --- Tokens -------------------------------------------------------------------------------------
    // At a quotation mark (not yet taken): reads one string with its escapes resolved. The view points into
    // the input when the string has no escapes, else into the scratch buffer; it stays valid until the next
    // string is read.
    std::string_view read_string();
    // At '-' or a digit: reads one number by the grammar, correctly rounded, and classifies it.
    Number read_number();
    // At 't', 'f' or 'n': reads exactly that literal ("expected ident" on a misspelling).
    void read_literal(std::string_view literal);

    // Reads the value that stands at the next non-blank byte and fails with "invalid type: {value},
    // expected {expected}". Scalars are taken and the error points after them; an array or object is not
    // taken and the error points before its bracket. A byte that starts no value fails with
    // "expected value"; the end of the input with "EOF while parsing a value".
    [[noreturn]] void fail_invalid_type(std::string_view expected);

    // Skips one whole value at the next non-blank byte under the full reader rules and nesting budget,
    // keeping nothing. Iterative: no recursion however deep the value.
    void skip_value();

    // --- Container walking (the opening bracket already taken) ----------------------------------------
    // Before each member of an object: skips blanks and separators. Returns false at the closing brace
    // (not taken), true when a member name (quotation mark) is next. `first` tracks the leading comma.
    bool next_member(bool& first);
    // After a member name: skips blanks and takes the colon.
    void take_colon();
    // Before each element of an array; returns false at the closing bracket (not taken).
    bool next_element(bool& first);
    // After the last member of a record read in array form: the closing bracket must follow.
    void end_record_array();
    // After an error left a container read directly: skips blanks and takes the container's own closing
    // bracket when it is next (for arrays a comma with the blanks after it too), so the error can be given
    // the position of the last byte taken.
    void settle_after_error(char closing) noexcept;

private:
    [[noreturn]] void fail_eof_or_peek(std::string_view message) const;
    void scan_string_tail(const char* start);
    std::uint32_t read_hex4();
    void read_escape();
    const char* check_utf8(const char* p);

    const char* begin_;
    const char* cur_;
    const char* end_;
    InputForm form_;
    int budget_ = nesting_budget;
    std::string scratch_;
};

} // namespace editor_core::json
