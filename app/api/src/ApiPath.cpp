/*
 * Builds a request path from segments marked fixed or dynamic, kept in the order they were added,
 * and joins them either raw or percent-encoded; the validity check looks at the dynamic ones
 * alone.
 */
#include "app/api/ApiPath.h"

#include <QByteArray>
#include <QUrl>

namespace kivo::api {

// Empty pieces are dropped, so "/v1//jobs/" adds just "v1" and "jobs", and an empty string adds
// nothing.
void ApiPath::appendFixed(std::string_view fixed) {
    std::size_t start = 0;
    while (start <= fixed.size()) {
        const std::size_t cut = fixed.find('/', start);
        const std::size_t end = cut == std::string_view::npos ? fixed.size() : cut;
        if (end > start)
            segments_.push_back({std::string(fixed.substr(start, end - start)), false});
        if (cut == std::string_view::npos)
            break;
        start = cut + 1;
    }
}

// The value is kept whole, not split at "/": "a/b" stays one segment, which encoded() writes as
// "a%2Fb".
ApiPath& ApiPath::segment(std::string_view dynamic) {
    segments_.push_back({std::string(dynamic), true});
    return *this;
}

std::string ApiPath::text() const {
    std::string out;
    for (const Segment& segment : segments_) {
        if (!out.empty())
            out.push_back('/');
        out += segment.text;
    }
    return out;
}

std::string ApiPath::encoded() const {
    // Unreserved characters and the sub-delimiters a path segment may hold stay; everything else,
    // "/", "?", "#" and "%" included, is escaped.
    static const QByteArray keep = "!$&'()*+,;=:@";
    std::string out;
    for (const Segment& segment : segments_) {
        if (!out.empty())
            out.push_back('/');
        out += QUrl::toPercentEncoding(QString::fromStdString(segment.text), keep).toStdString();
    }
    return out;
}

bool ApiPath::isValid() const {
    // "." and ".." consist of unreserved characters, so encoded() leaves them as they are and
    // resolving the URL could drop or climb a level.
    for (const Segment& segment : segments_)
        if (segment.dynamic && (segment.text.empty() || segment.text == "." || segment.text == ".."))
            return false;
    return true;
}

} // namespace kivo::api
