/*
 * Holds a media location as text, scheme and, for a local file, a path. The path constructor makes
 * the path absolute and builds the text from it; parse starts from the text instead. parse signals
 * nothing when it cannot use the text: it returns the URL as filled in so far, and the file flag
 * is set only after the last check has passed.
 */
#include "media/input/MediaURL.h"

#include <base/Hex.h>

#include <cctype>

namespace media {

MediaURL::MediaURL(const std::filesystem::path& path)
    : isFile_(true), scheme_("file"), path_(std::filesystem::absolute(path).lexically_normal()),
      text_("file://" + path_.string()) {}

namespace {

// Gives nullopt unless two hex digits follow each %: "a%2" is refused, "a%20b" becomes "a b".
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size())
            return std::nullopt;
        const int hi = base::hexValue(text[i + 1]), lo = base::hexValue(text[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        const char c = static_cast<char>(hi * 16 + lo);
        if (c == '\0')
            return std::nullopt; // a NUL would silently cut the path
        out.push_back(c);
        i += 2;
    }
    return out;
}

} // namespace

MediaURL MediaURL::parse(const std::string& text) {
    MediaURL url;
    url.text_ = text;
    const auto colon = text.find(':');
    bool hasScheme = colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(text[0]));
    for (std::size_t i = 1; hasScheme && i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        hasScheme = std::isalnum(c) || c == '+' || c == '-' || c == '.';
    }
    if (!hasScheme)
        return url;
    std::string scheme = text.substr(0, colon);
    for (auto& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    url.scheme_ = scheme;
    if (scheme != "file")
        return url;

    std::string_view rest = std::string_view(text).substr(colon + 1);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        const auto host = rest.substr(0, slash);
        // The missing slash must be ruled out before remove_prefix uses its position.
        // "//localhost/tmp/a" goes on as "/tmp/a".
        if (slash == std::string_view::npos || !(host.empty() || host == "localhost"))
            return url; // a file on another host is not local
        rest.remove_prefix(slash);
    }
    // Cut before decoding, so that an escaped %3F or %23 stays in the path as a plain ? or #.
    if (const auto query = rest.find_first_of("?#"); query != std::string_view::npos)
        rest = rest.substr(0, query);
    if (!rest.starts_with("/"))
        return url;
    auto path = percentDecoded(rest);
    if (!path)
        return url;
    url.isFile_ = true;
    url.path_ = std::filesystem::path(*path).lexically_normal();
    return url;
}

} // namespace media
