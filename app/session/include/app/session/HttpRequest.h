#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrl>

#include <chrono>
#include <optional>

namespace kivo::session {

using HttpHeaderList = QList<QPair<QByteArray, QByteArray>>;

// Header lookups ignore the case of names, as HTTP does; the list keeps the order and spelling given.
namespace httpheaders {
std::optional<QByteArray> value(const HttpHeaderList& headers, const QByteArray& name);
void set(HttpHeaderList& headers, const QByteArray& name, const QByteArray& value);
void remove(HttpHeaderList& headers, const QByteArray& name);
} // namespace httpheaders

// An outgoing HTTP request: what QNetworkRequest lacks (method, body, its own idle timeout) kept with it.
class HttpRequest {
public:
    HttpRequest() = default;
    explicit HttpRequest(QUrl url, QByteArray method = "GET") : url(std::move(url)), method(std::move(method)) {}

    QUrl url;
    QByteArray method = "GET";
    HttpHeaderList headers;
    QByteArray body;
    // Longest silence in either direction; overrides the session's when set.
    std::optional<std::chrono::milliseconds> timeout;

    std::optional<QByteArray> header(const QByteArray& name) const { return httpheaders::value(headers, name); }
    bool hasHeader(const QByteArray& name) const { return header(name).has_value(); }
    void setHeader(const QByteArray& name, const QByteArray& value) { httpheaders::set(headers, name, value); }
    void removeHeader(const QByteArray& name) { httpheaders::remove(headers, name); }
};

// The answer's head. Any status is an answer here; deciding what a status means is the caller's part.
struct HttpResponse {
    int status = 0;
    QUrl url; // after redirects
    HttpHeaderList headers;

    std::optional<QByteArray> header(const QByteArray& name) const { return httpheaders::value(headers, name); }
};

} // namespace kivo::session
