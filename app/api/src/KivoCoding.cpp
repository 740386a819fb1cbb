#include "app/api/KivoCoding.h"

#include <QByteArray>

#include <cctype>
#include <cstdint>
#include <vector>

namespace kivo::api::KivoCoding {

namespace {

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
char lower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return isLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

template <typename Convert>
Json convertKeys(const Json& value, Convert convert) {
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it)
            out[convert(it.key())] = convertKeys(it.value(), convert);
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& element : value)
            out.push_back(convertKeys(element, convert));
        return out;
    }
    return value;
}

// Reads exactly `count` decimal digits at `pos`.
bool digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
    if (pos + count > text.size())
        return false;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    pos += count;
    out = value;
    return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c)
        return false;
    ++pos;
    return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::optional<std::chrono::system_clock::time_point> parseDate(std::string_view text, bool fractions) {
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(text, pos, 4, year) || !expect(text, pos, '-') || !digits(text, pos, 2, month) ||
        !expect(text, pos, '-') || !digits(text, pos, 2, day) || !expect(text, pos, 'T') ||
        !digits(text, pos, 2, hour) || !expect(text, pos, ':') || !digits(text, pos, 2, minute) ||
        !expect(text, pos, ':') || !digits(text, pos, 2, second))
        return std::nullopt;
    static constexpr int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 ||
        day > monthDays[month - 1] + (month == 2 && leapYear(year) ? 1 : 0) || hour > 23 || minute > 59 ||
        second > 59)
        return std::nullopt;

    std::chrono::nanoseconds fraction{0};
    if (pos < text.size() && text[pos] == '.') {
        if (!fractions)
            return std::nullopt;
        ++pos;
        const std::size_t start = pos;
        std::int64_t nanos = 0;
        std::int64_t scale = 100'000'000;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            nanos += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start)
            return std::nullopt;
        fraction = std::chrono::nanoseconds(nanos);
    }

    int offsetMinutes = 0;
    if (pos < text.size() && text[pos] == 'Z') {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        int oh = 0, om = 0;
        if (!digits(text, pos, 2, oh))
            return std::nullopt;
        expect(text, pos, ':');
        if (!digits(text, pos, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offsetMinutes = sign * (oh * 60 + om);
    } else {
        return std::nullopt;
    }
    if (pos != text.size())
        return std::nullopt;

    const std::int64_t seconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                                 hour * 3600 + minute * 60 + second - offsetMinutes * 60;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(seconds) + fraction));
}

} // namespace

std::string toSnakeCase(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 4);
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (isUpper(c) && i > 0) {
            const char previous = name[i - 1];
            const bool afterLower = isLower(previous);
            const bool endsCapitalRun = isUpper(previous) && i + 1 < name.size() && isLower(name[i + 1]);
            if (afterLower || endsCapitalRun)
                out.push_back('_');
        }
        out.push_back(lower(c));
    }
    return out;
}

std::string fromSnakeCase(std::string_view key) {
    const std::size_t first = key.find_first_not_of('_');
    if (first == std::string_view::npos)
        return std::string(key);
    const std::size_t last = key.find_last_not_of('_');
    const std::string_view body = key.substr(first, last - first + 1);

    std::vector<std::string_view> words;
    std::size_t start = 0;
    while (start <= body.size()) {
        const std::size_t cut = body.find('_', start);
        const std::size_t end = cut == std::string_view::npos ? body.size() : cut;
        if (end > start)
            words.push_back(body.substr(start, end - start));
        if (cut == std::string_view::npos)
            break;
        start = cut + 1;
    }
    if (words.size() <= 1)
        return std::string(key);

    std::string out(key.substr(0, first));
    for (std::size_t w = 0; w < words.size(); ++w) {
        for (std::size_t i = 0; i < words[w].size(); ++i) {
            const char c = words[w][i];
            out.push_back(w > 0 && i == 0 ? upper(c) : lower(c));
        }
    }
    out.append(key.substr(last + 1));
    return out;
}

Json keysFromSnakeCase(const Json& value) {
    return convertKeys(value, [](const std::string& key) { return fromSnakeCase(key); });
}

Json keysToSnakeCase(const Json& value) {
    return convertKeys(value, [](const std::string& key) { return toSnakeCase(key); });
}

std::optional<std::chrono::system_clock::time_point> date(std::string_view text) {
    if (auto whole = parseDate(text, false))
        return whole;
    return parseDate(text, true);
}

Json parse(std::string_view text) {
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded())
        throw KivoDecodingError("data_corrupted", "The data is not valid JSON.");
    return value;
}

Json parse(const QByteArray& bytes) { return parse(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()))); }

} // namespace kivo::api::KivoCoding
