#pragma once

#include "app/session/HttpError.h"
#include "app/session/HttpRequest.h"
#include "app/session/LumoraNetworkSession.h"
#include "base/Cancellation.h"

#include <QNetworkRequest>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QWebSocket;

namespace kivo::session {

namespace detail {
struct TransferState;
}

struct HttpDataResult {
    QByteArray body;
    HttpResponse response;
    // The body went past the limit given to data(): reading stopped there and `body` holds the first
    // limit + 1 bytes, so a caller can tell "exactly the limit" from "more".
    bool truncated = false;
};

struct HttpDownloadResult {
    // A new file (mode 0600) in the system's temporary folder; the caller moves or removes it.
    QString filePath;
    HttpResponse response;
};

struct HttpDataOptions {
    // Stop reading once the body is longer than this many bytes.
    std::optional<qint64> bodyLimit;
    // Uploads: told the bytes sent so far and the body's size, on the session's thread.
    std::function<void(qint64 sent, qint64 total)> uploadProgress{};
};

// The body of an answer, chunk by chunk as it arrives. Dropping the stream ends the request.
class HttpByteStream {
public:
    HttpByteStream(std::shared_ptr<LumoraHttpSession> session, std::shared_ptr<detail::TransferState> state);
    HttpByteStream(HttpByteStream&&) noexcept;
    HttpByteStream& operator=(HttpByteStream&&) noexcept;
    ~HttpByteStream();

    const HttpResponse& response() const { return response_; }

    // The next chunk, or nothing at the end of the body. Fails with HttpError or HttpCancelled.
    [[nodiscard]] QCoro::Task<std::optional<QByteArray>> next(base::CancellationToken token = {});

private:
    std::shared_ptr<LumoraHttpSession> session_;
    std::shared_ptr<detail::TransferState> state_;
    HttpResponse response_;
};

// A request that starts only when resume() is called; cancel() ends it with HttpCancelled.
class HttpTask {
public:
    HttpTask(std::shared_ptr<LumoraHttpSession> session, std::shared_ptr<detail::TransferState> state);

    void resume();
    void cancel();
    bool isStarted() const { return started_; }

    // Awaits the end of the request; `token` ends this wait only (the request goes on).
    [[nodiscard]] QCoro::Task<HttpDataResult> result(base::CancellationToken token = {}) const;

private:
    std::shared_ptr<LumoraHttpSession> session_;
    std::shared_ptr<detail::TransferState> state_;
    bool started_ = false;
};

// An unopened WebSocket (on the calling thread) with the request it will open with: the request's headers
// and the session's TLS settings.
class LumoraWebSocketTask {
public:
    LumoraWebSocketTask(const HttpRequest& request, const LumoraSessionConfiguration& configuration);
    ~LumoraWebSocketTask();

    QWebSocket& socket() const { return *socket_; }
    const QNetworkRequest& request() const { return request_; }
    // Opens the socket with the request.
    void resume();

private:
    std::unique_ptr<QWebSocket> socket_;
    QNetworkRequest request_;
};

// A thin client over one session. Only https is spoken, plain http only to a loopback host; anything
// else fails with HttpError badURL before a byte is sent. Redirects never leave https and drop
// "Authorization" when they change origin. No operation adds headers, retries or logs.
// Every operation may be called from any thread with an event loop and resumes there.
class LumoraNetworkClient {
public:
    explicit LumoraNetworkClient(std::shared_ptr<LumoraHttpSession> session) : session(std::move(session)) {}

    std::shared_ptr<LumoraHttpSession> session;

    [[nodiscard]] QCoro::Task<HttpDataResult> data(HttpRequest request, base::CancellationToken token = {},
                                                   HttpDataOptions options = {}) const;
    // Sends the file's content as the body. A file that cannot be opened fails with base::FileError.
    [[nodiscard]] QCoro::Task<HttpDataResult> upload(HttpRequest request, QString filePath,
                                                     base::CancellationToken token = {},
                                                     HttpDataOptions options = {}) const;
    [[nodiscard]] QCoro::Task<HttpDownloadResult> download(HttpRequest request,
                                                           base::CancellationToken token = {}) const;
    // Resumes once the answer's head is there.
    [[nodiscard]] QCoro::Task<HttpByteStream> bytes(HttpRequest request, base::CancellationToken token = {}) const;

    [[nodiscard]] HttpTask dataTask(HttpRequest request) const;
    [[nodiscard]] HttpTask uploadTask(HttpRequest request, QString filePath) const;
    // Fails with HttpError badURL unless the address is wss, or ws to a loopback host.
    [[nodiscard]] std::unique_ptr<LumoraWebSocketTask> webSocket(const HttpRequest& request) const;

    // Whether a request may go to `url`: https, or http to a loopback host.
    static bool isAllowedURL(const QUrl& url);
};

} // namespace kivo::session
