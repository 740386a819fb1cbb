/*
 * Scans JSON text with one cursor, cur_, that moves forward through the input. A caller peeks at
 * the next non-blank byte and picks the method for that kind of value, which consumes the value or
 * throws a DecodingError carrying a line and column. Strings without escapes are returned as views
 * into the input, others as views into the shared scratch_ buffer, which the next escaped string
 * overwrites. next_member and next_element walk containers and leave the closing bracket for the
 * caller. skip_value drives the same methods, so a skipped value is still checked.
 */
#include "editor_core/json/Reader.h"

#include <base/Hex.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace editor_core::json {
namespace {

// Bytes a string scan must stop at: the quotation mark, the backslash and control bytes; in the byte
// form also every non-ASCII byte, whose sequence is then checked.
constexpr std::array<bool, 256> make_stop_table(bool stop_on_non_ascii) {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) {
        table[c] = true;
    }
    table['"'] = true;
    table['\\'] = true;
    if (stop_on_non_ascii) {
        for (int c = 0x80; c < 0x100; ++c) {
            table[c] = true;
        }
    }
    return table;
}

constexpr auto stop_bytes = make_stop_table(true);
constexpr auto stop_text = make_stop_table(false);

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Skips whole words of eight bytes that are plain printable ASCII: no quotation mark, no backslash, no
// control byte, no byte of a multi-byte sequence. The byte loop after it handles the rest exactly.
inline const char* skip_plain_words(const char* p, const char* end) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    while (end - p >= 8) {
        std::uint64_t word;
        // Copying through memcpy allows p to be unaligned; the loop condition keeps the eight
        // bytes inside the input.
        std::memcpy(&word, p, 8);
        // The XOR turns each byte equal to the quotation mark into zero, which the subtraction
        // below can detect; the backslash is treated the same way.
        const std::uint64_t quote = word ^ (ones * '"');
        const std::uint64_t backslash = word ^ (ones * '\\');
        // Subtracting 0x20 from a control byte, or 1 from a zero byte, borrows and sets that
        // byte's high bit. A borrow may also flag the byte above a real hit, which is harmless: a
        // flag merely ends the word loop, and the byte loop finds the exact place. Masking with
        // ~word leaves non-ASCII bytes to the separate test on the next line.
        const std::uint64_t special = ((word - ones * 0x20) | (quote - ones) | (backslash - ones)) & ~word & highs;
        if ((special | (word & highs)) != 0) {
            break;
        }
        p += 8;
    }
    return p;
}

// Expects a code point up to 0x10FFFF that is not a surrogate, which read_escape ensures. Each
// continuation byte carries six bits: 0x20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Power of ten of the first significant digit of a decimal literal that passed the grammar check, used
// only to tell overflow from underflow when the value is beyond the double range. Saturates.
long long decimal_magnitude(const char* first, const char* last) {
    const char* p = first;
    if (*p == '-') {
        ++p;
    }
    long long integer_digits = 0;
    long long first_nonzero = -1; // index among all mantissa digits
    long long index = 0;
    for (; p != last && is_digit(*p); ++p, ++index, ++integer_digits) {
        if (first_nonzero < 0 && *p != '0') {
            first_nonzero = index;
        }
    }
    if (p != last && *p == '.') {
        for (++p; p != last && is_digit(*p); ++p, ++index) {
            if (first_nonzero < 0 && *p != '0') {
                first_nonzero = index;
            }
        }
    }
    long long exponent = 0;
    if (p != last && (*p == 'e' || *p == 'E')) {
        ++p;
        bool negative = false;
        if (*p == '+' || *p == '-') {
            negative = *p == '-';
            ++p;
        }
        // Once the exponent reaches the cap, further digits are ignored, so a literal with a very
        // long exponent cannot overflow the arithmetic. The capped value still dwarfs the digit
        // count of realistic input, so the sign of the result holds.
        constexpr long long cap = 1'000'000'000'000LL;
        for (; p != last; ++p) {
            if (exponent < cap) {
                exponent = exponent * 10 + (*p - '0');
            }
        }
        if (negative) {
            exponent = -exponent;
        }
    }
    // A mantissa of zeros has no significant digit; the lowest value puts it on the underflow side
    // whatever its exponent.
    if (first_nonzero < 0) {
        return std::numeric_limits<long long>::min();
    }
    // For "123e400" this is 3 - 0 - 1 + 400 = 402. For "0.05" the first nonzero digit has index 2,
    // so it is 1 - 2 - 1 = -2.
    return integer_digits - first_nonzero - 1 + exponent;
}

} // namespace

double Number::to_double() const {
    switch (kind) {
    case Kind::unsigned_integer:
        return static_cast<double>(unsigned_value);
    case Kind::negative_integer:
        return static_cast<double>(negative_value);
    case Kind::floating:
        break;
    }
    return float_value;
}

std::string Number::describe() const {
    switch (kind) {
    case Kind::unsigned_integer:
        return describe_integer(unsigned_value);
    case Kind::negative_integer:
        return describe_integer(negative_value);
    case Kind::floating:
        break;
    }
    return describe_float(float_value);
}

Reader::Reader(std::string_view input, InputForm form) noexcept
    : begin_(input.data()), cur_(input.data()), end_(input.data() + input.size()), form_(form) {}

void Reader::position_of(std::string_view input, std::size_t offset, std::uint64_t& line,
                         std::uint64_t& column) noexcept {
    std::uint64_t lines = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (input[i] == '\n') {
            ++lines;
            line_start = i + 1;
        }
    }
    line = lines;
    column = offset - line_start;
}

// The position is that of the last consumed byte, so callers step past an offending byte before
// they call this.
DecodingError Reader::error_here(std::string_view message) const {
    DecodingError error = DecodingError::fixed(message);
    give_position(error);
    return error;
}

// Counts the byte at cur_ as if it had been consumed, so the error points at the unread byte. At
// the end of the input there is no such byte, and the offset stays as it is.
DecodingError Reader::error_at_peek(std::string_view message) const {
    DecodingError error = DecodingError::fixed(message);
    std::uint64_t line = 0;
    std::uint64_t column = 0;
    position_of(input(), cur_ == end_ ? offset() : offset() + 1, line, column);
    error.give_position(line, column);
    return error;
}

void Reader::fail_here(std::string_view message) const { throw error_here(message); }

void Reader::fail_at_peek(std::string_view message) const { throw error_at_peek(message); }

void Reader::fail_eof_or_peek(std::string_view message) const {
    fail_at_peek(cur_ == end_ ? message::eof_value : message);
}

// A position that is already set is kept, so the place nearest to the cause survives when outer
// callers ask again.
void Reader::give_position(DecodingError& error) const {
    if (error.has_position()) {
        return;
    }
    std::uint64_t line = 0;
    std::uint64_t column = 0;
    position_of(input(), offset(), line, column);
    error.give_position(line, column);
}

// --- Strings ---------------------------------------------------------------------------------------

// The scanning loops work on a local pointer: a store to the member would otherwise have to be repeated
// for every byte, since a char load may alias it.
std::string_view Reader::read_string() {
    const char* const start = ++cur_; // past the opening quotation mark
    const char* p = start;
    const char* const end = end_;
    const bool* stop = form_ == InputForm::bytes ? stop_bytes.data() : stop_text.data();
    for (;;) {
        p = skip_plain_words(p, end);
        while (p != end && !stop[static_cast<unsigned char>(*p)]) {
            ++p;
        }
        if (p == end) {
            cur_ = end;
            fail_here(message::eof_string);
        }
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') {
            cur_ = p + 1;
            return {start, static_cast<std::size_t>(p - start)};
        }
        if (c == '\\') {
            // The first escape ends the direct view: the text so far is copied to scratch_, and
            // scan_string_tail resumes at the backslash itself, so cur_ is not moved past it.
            scratch_.assign(start, p);
            cur_ = p;
            scan_string_tail(start);
            return scratch_;
        }
        if (c < 0x20) {
            cur_ = p + 1;
            fail_here(message::control_character);
        }
        // Quotation mark, backslash and control bytes are handled above, so a byte that gets here
        // is non-ASCII. Those are stop bytes in the byte form alone; the text form passes over
        // them unchecked.
        p = check_utf8(p);
    }
}

// Finishes a string whose beginning is already in scratch_, appending whole runs between stop
// bytes. It works through cur_ rather than a local pointer because read_escape and check_utf8
// share that cursor.
void Reader::scan_string_tail(const char*) {
    const bool* stop = form_ == InputForm::bytes ? stop_bytes.data() : stop_text.data();
    for (;;) {
        const char* run = cur_;
        const char* p = run;
        while (p != end_ && !stop[static_cast<unsigned char>(*p)]) {
            ++p;
        }
        cur_ = p;
        scratch_.append(run, p);
        if (cur_ == end_) {
            fail_here(message::eof_string);
        }
        const auto c = static_cast<unsigned char>(*cur_);
        if (c == '"') {
            ++cur_;
            return;
        }
        if (c == '\\') {
            ++cur_;
            read_escape();
            continue;
        }
        if (c < 0x20) {
            ++cur_;
            fail_here(message::control_character);
        }
        // check_utf8 returns the end of the sequence without storing it, so the start is kept to
        // append the checked bytes unchanged.
        const char* sequence = cur_;
        cur_ = check_utf8(cur_);
        scratch_.append(sequence, cur_);
    }
}

std::uint32_t Reader::read_hex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        if (cur_ == end_) {
            fail_here(message::eof_string);
        }
        // The digit is consumed before it is tested, so an invalid one is itself the reported
        // position.
        const char c = *cur_++;
        const int digit = base::hexValue(c);
        if (digit < 0) {
            fail_here(message::invalid_escape);
        }
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
}

void Reader::read_escape() {
    if (cur_ == end_) {
        fail_here(message::eof_string);
    }
    const char c = *cur_++;
    switch (c) {
    case '"':
    case '\\':
    case '/':
        scratch_.push_back(c);
        return;
    case 'b':
        scratch_.push_back('\b');
        return;
    case 'f':
        scratch_.push_back('\f');
        return;
    case 'n':
        scratch_.push_back('\n');
        return;
    case 'r':
        scratch_.push_back('\r');
        return;
    case 't':
        scratch_.push_back('\t');
        return;
    case 'u':
        break;
    default:
        fail_here(message::invalid_escape);
    }
    std::uint32_t cp = read_hex4();
    // A low surrogate is valid only as the second half of a pair, so it cannot come first.
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
        fail_here(message::lone_surrogate);
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        for (const char expected : {'\\', 'u'}) {
            if (cur_ == end_) {
                fail_here(message::eof_string);
            }
            if (*cur_++ != expected) {
                fail_here(message::unexpected_end_of_hex_escape);
            }
        }
        const std::uint32_t low = read_hex4();
        if (low < 0xDC00 || low > 0xDFFF) {
            fail_here(message::lone_surrogate);
        }
        // Each half supplies ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(scratch_, cp);
}

// Checks one UTF-8 sequence whose lead byte (>= 0x80) is at p; returns the byte after it. A bad sequence
// is reported at its lead byte; a good prefix cut off by the end of the input is the end of a string.
const char* Reader::check_utf8(const char* p) {
    const auto lead = static_cast<unsigned char>(*p);
    int length = 0;
    // These bounds apply to the second byte, where a narrower range rejects sequences that have
    // the right shape but no valid meaning: after E0 or F0 it shuts out overlong forms, after ED
    // surrogates, and after F4 code points above 0x10FFFF. Lead bytes C0, C1 and 80 to BF match no
    // branch and keep length 0.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    }
    auto fail = [&]() {
        cur_ = p + 1;
        fail_here(message::invalid_unicode);
    };
    if (length == 0) {
        fail();
    }
    for (int i = 1; i < length; ++i) {
        if (p + i == end_) {
            cur_ = end_;
            fail_here(message::eof_string);
        }
        const auto c = static_cast<unsigned char>(p[i]);
        if (c < low || c > high) {
            fail();
        }
        // From the third byte on, the full continuation range is allowed again.
        low = 0x80;
        high = 0xBF;
    }
    return p + length;
}

// --- Numbers and literals ----------------------------------------------------------------------------

Number Reader::read_number() {
    const char* start = cur_;
    const bool negative = *cur_ == '-';
    if (negative) {
        ++cur_;
    }
    if (cur_ == end_) {
        fail_here(message::eof_value);
    }
    std::uint64_t mantissa = 0;
    bool overflow = false;
    const char first = *cur_++;
    if (first == '0') {
        // JSON forbids leading zeros, so "01" fails at the '1'.
        if (cur_ != end_ && is_digit(*cur_)) {
            fail_at_peek(message::invalid_number);
        }
    } else if (first >= '1' && first <= '9') {
        mantissa = static_cast<std::uint64_t>(first - '0');
        constexpr std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
        for (; cur_ != end_ && is_digit(*cur_); ++cur_) {
            const auto digit = static_cast<std::uint64_t>(*cur_ - '0');
            // Tests before multiplying, so mantissa cannot wrap. With the limit
            // 18446744073709551615, the prefix 1844674407370955161 still accepts a final 5 but not
            // a 6. After an overflow the loop goes on only to find the end of the digits.
            if (!overflow && mantissa > (limit - digit) / 10) {
                overflow = true;
            }
            if (!overflow) {
                mantissa = mantissa * 10 + digit;
            }
        }
    } else {
        fail_here(message::invalid_number);
    }
    // An integer too large for 64 bits is read as a double instead of being refused.
    bool floating = overflow;
    if (cur_ != end_ && *cur_ == '.') {
        floating = true;
        ++cur_;
        if (cur_ == end_ || !is_digit(*cur_)) {
            fail_eof_or_peek(message::invalid_number);
        }
        while (cur_ != end_ && is_digit(*cur_)) {
            ++cur_;
        }
    }
    if (cur_ != end_ && (*cur_ == 'e' || *cur_ == 'E')) {
        floating = true;
        ++cur_;
        if (cur_ != end_ && (*cur_ == '+' || *cur_ == '-')) {
            ++cur_;
        }
        if (cur_ == end_) {
            fail_here(message::eof_value);
        }
        if (!is_digit(*cur_)) {
            // Steps past the bad byte so that the error points at it.
            ++cur_;
            fail_here(message::invalid_number);
        }
        while (cur_ != end_ && is_digit(*cur_)) {
            ++cur_;
        }
    }

    Number number;
    if (!floating) {
        constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
        if (!negative) {
            number.kind = Number::Kind::unsigned_integer;
            number.unsigned_value = mantissa;
            return number;
        }
        // Two cases fall through to the double path: "-0", which keeps its sign as -0.0, and
        // values below -2^63, which no int64 can hold.
        if (mantissa != 0 && mantissa <= min_magnitude) {
            number.kind = Number::Kind::negative_integer;
            // The magnitude 2^63 does not fit in int64, so the minimum is named directly rather
            // than reached by negation.
            number.negative_value = mantissa == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                                              : -static_cast<std::int64_t>(mantissa);
            return number;
        }
    }
    // Correctly rounded, so that every double the writer emits reads back to the same bits.
    number.kind = Number::Kind::floating;
    double value = 0.0;
    const auto result = std::from_chars(start, cur_, value);
    if (result.ec == std::errc::result_out_of_range) {
        // from_chars reports the same error for values too large and too small. "1e400" has
        // magnitude 400 and is refused, while "1e-400" has -400 and becomes a zero that keeps the
        // sign.
        if (decimal_magnitude(start, cur_) >= 0) {
            fail_here(message::number_out_of_range);
        }
        value = negative ? -0.0 : 0.0;
    } else if (result.ec != std::errc() || result.ptr != cur_) {
        fail_here(message::invalid_number);
    }
    if (!std::isfinite(value)) {
        fail_here(message::number_out_of_range);
    }
    number.float_value = value;
    return number;
}

// Skips the first byte untested, because the caller chose this literal by peeking at it. The byte
// after the literal is not examined either; whoever reads next has to accept or reject it.
void Reader::read_literal(std::string_view literal) {
    ++cur_;
    for (std::size_t i = 1; i < literal.size(); ++i) {
        if (cur_ == end_) {
            fail_here(message::eof_value);
        }
        if (*cur_++ != literal[i]) {
            fail_here(message::expected_ident);
        }
    }
}

// Reads a scalar in full to describe it, so the error is placed at the value's end, and a
// malformed scalar raises its own error first. An array or object is described by kind alone,
// without being entered.
void Reader::fail_invalid_type(std::string_view expected_phrase) {
    std::string description;
    switch (peek_nonblank()) {
    case -1:
        fail_at_peek(message::eof_value);
    case 'n':
        read_literal("null");
        description = describe_null();
        break;
    case 't':
        read_literal("true");
        description = describe_boolean(true);
        break;
    case 'f':
        read_literal("false");
        description = describe_boolean(false);
        break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
        description = read_number().describe();
        break;
    case '"':
        description = describe_string(read_string());
        break;
    case '[':
        description = describe_sequence();
        break;
    case '{':
        description = describe_map();
        break;
    default:
        fail_at_peek(message::expected_value);
    }
    DecodingError error = DecodingError::invalid_type(description, expected_phrase);
    give_position(error);
    throw error;
}

// --- Containers ---------------------------------------------------------------------------------------

bool Reader::next_member(bool& first) {
    int c = peek_nonblank();
    if (c == '}') {
        return false;
    }
    if (!first) {
        if (c != ',') {
            fail_at_peek(c == -1 ? message::eof_object : message::expected_object_comma_or_end);
        }
        ++cur_;
        c = peek_nonblank();
        if (c == '"') {
            return true;
        }
        // After a comma a name must follow, so a closing brace here is a trailing comma, as in
        // {"a":1,}.
        fail_at_peek(c == -1 ? message::eof_value : c == '}' ? message::trailing_comma : message::key_must_be_string);
    }
    first = false;
    if (c == '"') {
        return true;
    }
    fail_at_peek(c == -1 ? message::eof_object : message::key_must_be_string);
}

void Reader::take_colon() {
    const int c = peek_nonblank();
    if (c == ':') {
        ++cur_;
        return;
    }
    fail_at_peek(c == -1 ? message::eof_object : message::expected_colon);
}

// Follows the same protocol as next_member but does not check how an element starts. For "[," it
// returns true, and the value reader then rejects the comma.
bool Reader::next_element(bool& first) {
    int c = peek_nonblank();
    if (c == ']') {
        return false;
    }
    if (!first) {
        if (c != ',') {
            fail_at_peek(c == -1 ? message::eof_list : message::expected_list_comma_or_end);
        }
        ++cur_;
        c = peek_nonblank();
        if (c == ']') {
            fail_at_peek(message::trailing_comma);
        }
        if (c == -1) {
            fail_at_peek(message::eof_value);
        }
        return true;
    }
    first = false;
    if (c == -1) {
        fail_at_peek(message::eof_list);
    }
    return true;
}

// Called after the last expected element. A comma is an error either way, and the byte after it
// decides which: "]" means a trailing comma, anything else a surplus element.
void Reader::end_record_array() {
    const int c = peek_nonblank();
    if (c == ']') {
        ++cur_;
        return;
    }
    if (c == ',') {
        ++cur_;
        fail_at_peek(peek_nonblank() == ']' ? message::trailing_comma : message::trailing_characters);
    }
    fail_at_peek(c == -1 ? message::eof_list : message::trailing_characters);
}

// Moves the cursor before a position is taken, and reports nothing itself, so the original error
// is not replaced. If the closing bracket is next it is consumed; in an array, a comma and the
// blanks after it are passed instead.
void Reader::settle_after_error(char closing) noexcept {
    const int c = peek_nonblank();
    if (c == static_cast<unsigned char>(closing)) {
        ++cur_;
    } else if (closing == ']' && c == ',') {
        ++cur_;
        peek_nonblank();
    }
}

// Walks nested values with a loop and its own stack instead of recursion. Strings and numbers
// still go through their readers, so a bad escape or an out-of-range number inside a skipped value
// throws.
void Reader::skip_value() {
    // Containers open inside this value; the budget bounds the depth.
    std::array<char, nesting_budget> open{};
    std::size_t depth = 0;
    for (;;) {
        // One value at the next non-blank byte.
        switch (peek_nonblank()) {
        case -1:
            fail_at_peek(message::eof_value);
        case '"':
            read_string();
            break;
        case 'n':
            read_literal("null");
            break;
        case 't':
            read_literal("true");
            break;
        case 'f':
            read_literal("false");
            break;
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            read_number();
            break;
        case '[': {
            enter_container();
            ++cur_;
            bool first = true;
            if (next_element(first)) {
                open[depth++] = '[';
                // Goes back to the outer loop to read the first element. An empty container never
                // enters open; it is closed right here and counts as a complete value.
                continue;
            }
            ++cur_;
            leave_container();
            break;
        }
        case '{': {
            enter_container();
            ++cur_;
            bool first = true;
            if (next_member(first)) {
                open[depth++] = '{';
                read_string();
                take_colon();
                continue;
            }
            ++cur_;
            leave_container();
            break;
        }
        default:
            fail_at_peek(message::expected_value);
        }
        // The value is complete: move on within the open containers, closing those that end.
        for (;;) {
            if (depth == 0) {
                return;
            }
            // A value inside this container has just been read, so a comma or the closing bracket
            // must come next.
            bool first = false;
            if (open[depth - 1] == '[') {
                if (next_element(first)) {
                    break;
                }
            } else if (next_member(first)) {
                read_string();
                take_colon();
                break;
            }
            // The container has ended, which completes a value in its parent, so the loop repeats
            // one level up. For "[[1]]" both brackets are closed here before depth reaches 0.
            ++cur_;
            leave_container();
            --depth;
        }
    }
}

} // namespace editor_core::json
