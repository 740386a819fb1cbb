/*
 * Runs HTTP transfers as coroutines or as tasks started by hand, and opens web sockets. A call
 * checks the URL, fills a shared TransferState and submits it to the session's engine, then
 * suspends until a condition on that state holds. Results, chunks and errors come back through the
 * state and are read under its mutex. The state must be complete before it is submitted, and
 * cancelling a client call or a stream read aborts the transfer itself. Web sockets bypass the
 * engine and take only the session's configuration.
 */
#include "app/session/LumoraNetworkClient.h"

#include "HttpEngine.h"

#include "app/async/detail/Wakeup.h"
#include "app/session/TlsTrust.h"

#include <QHostAddress>
#include <QWebSocket>

namespace kivo::session {

using detail::TransferKind;
using detail::TransferState;

namespace {

using Ready = bool (*)(const TransferState&);

bool finished(const TransferState& state) { return state.finished; }
// The end counts as well, since a transfer that fails before its head arrives would otherwise
// leave the waiter suspended.
bool headOrEnd(const TransferState& state) { return state.headReady || state.finished; }
bool chunkOrEnd(const TransferState& state) { return !state.chunks.empty() || state.finished; }

// Suspends until `ready` holds for the transfer; throws base::Cancelled when the token wins.
class StateAwait final : public async::detail::CancellableAwait<StateAwait> {
public:
    StateAwait(std::shared_ptr<TransferState> state, Ready ready, base::CancellationToken token)
        : CancellableAwait(std::move(token)), state_(std::move(state)), ready_(ready) {}

    // The predicates read the state without locking, so the mutex is taken around them here.
    bool readyNow() const {
        std::lock_guard lock(state_->mutex);
        return ready_(*state_);
    }
    // The predicate captures a raw pointer; state_ holds the shared ownership for as long as this
    // awaiter exists.
    void begin(QObject*) {
        state_->await([state = state_.get(), ready = ready_] { return ready(*state); }, wakeup());
    }
    void end() {}
    void await_resume() { settle(); }

private:
    std::shared_ptr<TransferState> state_;
    Ready ready_;
};

// Accepts the name localhost in any case, or a literal loopback address. Other names are not
// resolved, so one that merely maps to loopback is refused.
bool isLoopbackHost(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// Inside the coroutines the exception reaches the caller when the task is awaited; from dataTask()
// and uploadTask() it is thrown directly.
void checkURL(const QUrl& url) {
    if (!LumoraNetworkClient::isAllowedURL(url))
        throw HttpError(HttpError::Code::badURL);
}

// Waits for `ready`; cancelling the token ends the request itself.
QCoro::Task<void> awaitTransfer(std::shared_ptr<LumoraHttpSession> session, std::shared_ptr<TransferState> state,
                                Ready ready, base::CancellationToken token) {
    bool cancelled = false;
    try {
        co_await StateAwait(state, ready, token);
    } catch (const base::Cancelled&) {
        cancelled = true;
    }
    if (cancelled) {
        // Without the abort the transfer would go on with nobody waiting for it. The caller sees
        // HttpCancelled in place of base::Cancelled.
        session->engine().abort(state, HttpError::Code::cancelled);
        throw HttpCancelled();
    }
}

// Takes the mutex itself, so it must be called without holding it, and after the wait has ended.
void rethrowFailure(const TransferState& state) {
    std::lock_guard lock(state.mutex);
    if (state.error)
        std::rethrow_exception(state.error);
}

std::shared_ptr<TransferState> newState(TransferKind kind, HttpRequest request) {
    auto state = std::make_shared<TransferState>();
    state->kind = kind;
    state->request = std::move(request);
    return state;
}

// Moves the body out, so it can be taken from a state only once. HttpTask::result() copies it
// instead.
HttpDataResult dataResult(TransferState& state) {
    std::lock_guard lock(state.mutex);
    return HttpDataResult{std::move(state.body), state.response, state.truncated};
}

} // namespace

// Plain http passes only for loopback hosts; https passes for any non-empty host.
bool LumoraNetworkClient::isAllowedURL(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("https") || (scheme == QLatin1String("http") && isLoopbackHost(url.host()));
}

QCoro::Task<HttpDataResult> LumoraNetworkClient::data(HttpRequest request, base::CancellationToken token,
                                                      HttpDataOptions options) const {
    // The coroutine keeps its own reference to the session, and nothing after the suspension
    // touches this client, which may be gone by then.
    auto client = session;
    checkURL(request.url);
    auto state = newState(TransferKind::data, std::move(request));
    // Set before submit(), because the engine works with the state from then on.
    state->bodyLimit = options.bodyLimit;
    client->engine().submit(state);
    co_await awaitTransfer(client, state, &finished, token);
    rethrowFailure(*state);
    co_return dataResult(*state);
}

QCoro::Task<HttpDataResult> LumoraNetworkClient::upload(HttpRequest request, QString filePath,
                                                        base::CancellationToken token, HttpDataOptions options) const {
    auto client = session;
    checkURL(request.url);
    auto state = newState(TransferKind::upload, std::move(request));
    // Opened before submit(), so if opening throws, nothing has been sent.
    state->uploadFile = base::openReadNoFollow(filePath.toStdString());
    state->uploadProgress = std::move(options.uploadProgress);
    client->engine().submit(state);
    co_await awaitTransfer(client, state, &finished, token);
    rethrowFailure(*state);
    co_return dataResult(*state);
}

QCoro::Task<HttpDownloadResult> LumoraNetworkClient::download(HttpRequest request,
                                                              base::CancellationToken token) const {
    auto client = session;
    checkURL(request.url);
    auto state = newState(TransferKind::download, std::move(request));
    client->engine().submit(state);
    co_await awaitTransfer(client, state, &finished, token);
    rethrowFailure(*state);
    std::lock_guard lock(state->mutex);
    // The content is handed over as a file path; no body is returned.
    co_return HttpDownloadResult{state->filePath, state->response};
}

// Returns as soon as the response head is there, while the body may still be arriving; the stream
// then delivers it through next().
QCoro::Task<HttpByteStream> LumoraNetworkClient::bytes(HttpRequest request, base::CancellationToken token) const {
    auto client = session;
    checkURL(request.url);
    auto state = newState(TransferKind::bytes, std::move(request));
    client->engine().submit(state);
    co_await awaitTransfer(client, state, &headOrEnd, token);
    {
        // An error that comes after the head is left for next() to report behind the chunks
        // already received. The block must end before the stream is built, as its constructor
        // locks the same mutex.
        std::lock_guard lock(state->mutex);
        if (!state->headReady && state->error)
            std::rethrow_exception(state->error);
    }
    co_return HttpByteStream(client, state);
}

// Nothing is sent until resume() is called on the task.
HttpTask LumoraNetworkClient::dataTask(HttpRequest request) const {
    checkURL(request.url);
    return HttpTask(session, newState(TransferKind::data, std::move(request)));
}

HttpTask LumoraNetworkClient::uploadTask(HttpRequest request, QString filePath) const {
    checkURL(request.url);
    auto state = newState(TransferKind::upload, std::move(request));
    state->uploadFile = base::openReadNoFollow(filePath.toStdString());
    return HttpTask(session, std::move(state));
}

std::unique_ptr<LumoraWebSocketTask> LumoraNetworkClient::webSocket(const HttpRequest& request) const {
    // isAllowedURL() knows only the http schemes, so the same rule is spelled out for wss and ws.
    const QString scheme = request.url.scheme().toLower();
    const bool allowed = request.url.isValid() && !request.url.host().isEmpty() &&
                         (scheme == QLatin1String("wss") ||
                          (scheme == QLatin1String("ws") && isLoopbackHost(request.url.host())));
    if (!allowed)
        throw HttpError(HttpError::Code::badURL);
    return std::make_unique<LumoraWebSocketTask>(request, session->configuration());
}

// --- HttpByteStream

HttpByteStream::HttpByteStream(std::shared_ptr<LumoraHttpSession> session, std::shared_ptr<TransferState> state)
    : session_(std::move(session)), state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    response_ = state_->response;
}

// Moving empties both pointers of the source, so its destructor aborts nothing.
HttpByteStream::HttpByteStream(HttpByteStream&&) noexcept = default;

HttpByteStream& HttpByteStream::operator=(HttpByteStream&& other) noexcept {
    if (this != &other) {
        // The transfer this stream held loses its reader here, so it is aborted before its pointer
        // is replaced.
        if (state_ && session_)
            session_->engine().abort(state_, HttpError::Code::cancelled);
        session_ = std::move(other.session_);
        state_ = std::move(other.state_);
        response_ = std::move(other.response_);
    }
    return *this;
}

// Dropping a stream before its end stops the transfer; a finished or moved-from one is left alone.
HttpByteStream::~HttpByteStream() {
    if (state_ && session_ && !state_->isFinished())
        session_->engine().abort(state_, HttpError::Code::cancelled);
}

QCoro::Task<std::optional<QByteArray>> HttpByteStream::next(base::CancellationToken token) {
    // Local copies let the stream object be moved or destroyed while this coroutine is suspended.
    auto session = session_;
    auto state = state_;
    if (!state)
        co_return std::nullopt;
    co_await awaitTransfer(session, state, &chunkOrEnd, token);
    std::lock_guard lock(state->mutex);
    // Buffered chunks go out before the error is looked at, so data received ahead of a failure is
    // not lost. Two chunks and then an error give two values and one exception; an empty result
    // means the regular end.
    if (!state->chunks.empty()) {
        QByteArray chunk = std::move(state->chunks.front());
        state->chunks.pop_front();
        co_return chunk;
    }
    if (state->error)
        std::rethrow_exception(state->error);
    co_return std::nullopt;
}

// --- HttpTask

HttpTask::HttpTask(std::shared_ptr<LumoraHttpSession> session, std::shared_ptr<TransferState> state)
    : session_(std::move(session)), state_(std::move(state)) {}

// Submits at most once: further calls do nothing, and neither does a call on a task that has
// already finished.
void HttpTask::resume() {
    if (started_ || state_->isFinished())
        return;
    started_ = true;
    session_->engine().submit(state_);
}

void HttpTask::cancel() {
    session_->engine().abort(state_, HttpError::Code::cancelled);
}

// The token ends only this wait, with base::Cancelled, and the transfer runs on; cancel() is what
// stops it. The body is copied, so the result can be awaited more than once.
QCoro::Task<HttpDataResult> HttpTask::result(base::CancellationToken token) const {
    auto state = state_;
    co_await StateAwait(state, &finished, token);
    rethrowFailure(*state);
    std::lock_guard lock(state->mutex);
    co_return HttpDataResult{state->body, state->response, state->truncated};
}

// --- LumoraWebSocketTask

LumoraWebSocketTask::LumoraWebSocketTask(const HttpRequest& request, const LumoraSessionConfiguration& configuration)
    : socket_(std::make_unique<QWebSocket>()), request_(request.url) {
    for (const auto& [name, value] : request.headers)
        request_.setRawHeader(name, value);
    // Without a configured value the socket keeps Qt's default TLS settings.
    if (configuration.tls)
        socket_->setSslConfiguration(*configuration.tls);
}

LumoraWebSocketTask::~LumoraWebSocketTask() = default;

void LumoraWebSocketTask::resume() {
    // Comes first because open() begins connecting at once.
    trustCertificateFileFromEnvironment();
    socket_->open(request_);
}

} // namespace kivo::session
