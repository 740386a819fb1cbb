/*
 * Translates JSON keys between the snake_case of the service and the camelCase of the application,
 * and offers the parsing and date helpers that go with it. Both key directions run through
 * convertKeys, which rebuilds a document recursively and applies a name conversion to each object
 * key. The two conversions are not exact inverses, because letter case and doubled underscores are
 * not preserved.
 */
#include "app/api/KivoCoding.h"

#include <app/session/LumoraSessionCoding.h>

#include <QByteArray>
#include <QDateTime>

#include <cctype>
#include <cstdint>
#include <vector>

namespace kivo::api::KivoCoding {

namespace {

// These helpers know ASCII letters alone and ignore the locale, so the bytes of multi-byte UTF-8
// characters pass through unchanged.
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
char upper(char c) { return isLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }
char lower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Changes keys at every depth and leaves text values alone. If two keys of an object convert to
// the same name, the one visited later replaces the earlier.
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

} // namespace

// Puts an underscore before a capital that starts a word: "userID" gives "user_id". A capital
// after a digit gets none, so "item2Name" gives "item2name".
std::string toSnakeCase(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 4);
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (isUpper(c) && i > 0) {
            const char previous = name[i - 1];
            const bool afterLower = isLower(previous);
            // The last capital of a run belongs to the next word if a small letter follows: in
            // "URLPath" the P is split off, giving "url_path".
            const bool endsCapitalRun = isUpper(previous) && i + 1 < name.size() && isLower(name[i + 1]);
            if (afterLower || endsCapitalRun)
                out.push_back('_');
        }
        out.push_back(lower(c));
    }
    return out;
}

// Not the session package's reading: that one keeps the first word's letter case, and here the first
// word is lower-cased ("LOGIN_ID" -> "loginId").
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
        // Empty pieces are skipped, so "a__b" reads like "a_b" and gives "aB".
        if (end > start)
            words.push_back(body.substr(start, end - start));
        if (cut == std::string_view::npos)
            break;
        start = cut + 1;
    }
    // A key of one word is returned as it came, capitals included: "Title" stays "Title".
    if (words.size() <= 1)
        return std::string(key);

    // Underscores at either end are kept: "_user_id_" becomes "_userId_".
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
    const auto parsed = session::sessioncoding::date(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    if (!parsed)
        return std::nullopt;
    // Precision ends at milliseconds, the unit in which the parsed date is read.
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(parsed->toMSecsSinceEpoch()));
}

Json parse(std::string_view text) { return records::parse(text); }

Json parse(const QByteArray& bytes) { return parse(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()))); }

} // namespace kivo::api::KivoCoding
