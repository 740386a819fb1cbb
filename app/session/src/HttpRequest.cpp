/*
 * Looks up, replaces and deletes entries in an ordered header list, matching names without regard
 * to case; a lookup returns the first match.
 */
#include "app/session/HttpRequest.h"

namespace kivo::session::httpheaders {

std::optional<QByteArray> value(const HttpHeaderList& headers, const QByteArray& name) {
    for (const auto& [key, content] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return content;
    return std::nullopt;
}

void set(HttpHeaderList& headers, const QByteArray& name, const QByteArray& value) {
    // Dropping old entries first leaves exactly one: with "Accept" and "accept" present, setting
    // "ACCEPT" removes both and appends the new pair last.
    remove(headers, name);
    headers.append({name, value});
}

void remove(HttpHeaderList& headers, const QByteArray& name) {
    headers.removeIf([&](const auto& entry) { return entry.first.compare(name, Qt::CaseInsensitive) == 0; });
}

} // namespace kivo::session::httpheaders
