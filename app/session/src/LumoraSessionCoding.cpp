/*
 * Converts underscore-separated JSON keys to camel case and reads internet date-times into UTC.
 * The date reader is a hand-written scanner: small helpers consume text at a shared position and
 * return false on a mismatch, so the parser chains them and stops at the first failure. Text that
 * does not fit gives no value instead of an exception.
 */
#include "app/session/LumoraSessionCoding.h"

#include <QDate>
#include <QTime>
#include <QTimeZone>

#include <cctype>

namespace kivo::session {

LumoraDecodingError::LumoraDecodingError(std::string code, std::string member)
    : base::Error(std::move(code), "The answer could not be read."), member_(std::move(member)) {}

namespace sessioncoding {

// Only underscores between words are removed; leading and trailing ones are kept. The first word
// keeps its letter case, and later words get an upper-case first letter and a lower-case rest:
// "__user_ID_token_" becomes "__userIdToken_". A key with no inner underscore comes back
// unchanged.
std::string camelCaseKey(std::string_view key) {
    const auto first = key.find_first_not_of('_');
    if (first == std::string_view::npos)
        return std::string(key); // only underscores (or empty)
    const auto last = key.find_last_not_of('_');
    const std::string_view leading = key.substr(0, first);
    const std::string_view trailing = key.substr(last + 1);
    const std::string_view body = key.substr(first, last - first + 1);
    if (body.find('_') == std::string_view::npos)
        return std::string(key);

    std::string result(leading);
    bool firstWord = true;
    std::size_t start = 0;
    while (start <= body.size()) {
        // For the last word find() gives npos. Clamping it to the body's size makes the next start
        // size + 1, which ends the loop.
        const auto end = std::min(body.find('_', start), body.size());
        const std::string_view word = body.substr(start, end - start);
        // Two underscores in a row give an empty word, which is skipped: "a__b" becomes "aB".
        if (!word.empty()) {
            if (firstWord) {
                result += word;
                firstWord = false;
            } else {
                // toupper() is undefined for negative values, so a char above 0x7F must pass
                // through unsigned char first.
                result += static_cast<char>(std::toupper(static_cast<unsigned char>(word.front())));
                for (const char c : word.substr(1))
                    result += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
        }
        start = end + 1;
    }
    result += trailing;
    return result;
}

namespace {

// Reads `count` ASCII digits at `position`, advancing it.
bool digits(QStringView text, qsizetype& position, int count, int& value) {
    // Checking the length first lets the loop index without further bounds checks. On failure the
    // position stays where it was, but `value` may already have been overwritten.
    if (position + count > text.size())
        return false;
    value = 0;
    for (int i = 0; i < count; ++i) {
        const QChar c = text[position + i];
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        value = value * 10 + (c.unicode() - '0');
    }
    position += count;
    return true;
}

// A mismatch leaves the position alone, so parse() can try 'Z' and then look for a sign at the
// same place.
bool literal(QStringView text, qsizetype& position, char expected) {
    if (position >= text.size() || text[position] != QLatin1Char(expected))
        return false;
    ++position;
    return true;
}

std::optional<QDateTime> parse(QStringView text, bool fractional) {
    qsizetype at = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(text, at, 4, year) || !literal(text, at, '-') || !digits(text, at, 2, month) ||
        !literal(text, at, '-') || !digits(text, at, 2, day) || !literal(text, at, 'T') ||
        !digits(text, at, 2, hour) || !literal(text, at, ':') || !digits(text, at, 2, minute) ||
        !literal(text, at, ':') || !digits(text, at, 2, second))
        return std::nullopt;

    int milliseconds = 0;
    if (fractional) {
        if (!literal(text, at, '.'))
            return std::nullopt;
        int count = 0;
        while (at < text.size() && text[at] >= QLatin1Char('0') && text[at] <= QLatin1Char('9')) {
            // Digits after the third are consumed but dropped, so the value is cut, not rounded:
            // ".123987" gives 123.
            if (count < 3)
                milliseconds = milliseconds * 10 + (text[at].unicode() - '0');
            ++count;
            ++at;
        }
        if (count == 0)
            return std::nullopt;
        // Scales short fractions up to milliseconds: ".5" reads as 5 and becomes 500.
        for (int i = count; i < 3; ++i)
            milliseconds *= 10;
    }

    int offsetSeconds = 0;
    if (literal(text, at, 'Z')) {
        offsetSeconds = 0;
    } else if (at < text.size() && (text[at] == QLatin1Char('+') || text[at] == QLatin1Char('-'))) {
        const int sign = text[at] == QLatin1Char('-') ? -1 : 1;
        ++at;
        int offsetHours = 0, offsetMinutes = 0;
        if (!digits(text, at, 2, offsetHours) || !literal(text, at, ':') || !digits(text, at, 2, offsetMinutes) ||
            offsetHours > 23 || offsetMinutes > 59)
            return std::nullopt;
        // "+05:30" gives 19800 seconds, so 10:00 at that offset becomes 04:30 UTC.
        offsetSeconds = sign * (offsetHours * 3600 + offsetMinutes * 60);
    } else {
        return std::nullopt;
    }
    if (at != text.size())
        return std::nullopt;

    // The scanner checks only the digits' form. Impossible values such as February 30 or hour 24
    // are refused by the validity checks below.
    const QDate date(year, month, day);
    const QTime time(hour, minute, second, milliseconds);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(date, time, Qt::OffsetFromUTC, offsetSeconds).toUTC();
}

} // namespace

std::optional<QDateTime> internetDateTime(QStringView text) {
    return parse(text, false);
}

std::optional<QDateTime> internetDateTimeWithFractionalSeconds(QStringView text) {
    return parse(text, true);
}

// A fraction is forbidden in the first form and required in the second, so at most one of them
// accepts a given text.
std::optional<QDateTime> date(QStringView text) {
    if (auto whole = internetDateTime(text))
        return whole;
    return internetDateTimeWithFractionalSeconds(text);
}

} // namespace sessioncoding

} // namespace kivo::session
