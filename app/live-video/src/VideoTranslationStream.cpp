/*
 * Runs one live translation at a time over a web socket. run() replaces the previous attempt,
 * opens the socket, sends the start message and starts receive() beside itself; it then polls the
 * flags that receive() sets, and sends audio once the server is ready. Both work on a shared
 * Attempt, whose ticket goes stale as soon as stop() advances the generation, so late results of
 * an old attempt are recognised. Any end closes the socket, and an error seen by receive() takes
 * precedence over one of the sending side.
 */
#include "app/live-video/VideoTranslationStream.h"

#include "app/async/Awaits.h"
#include "app/live-video/VideoAudioSender.h"

#include <app/session/HttpError.h>
#include <app/session/HttpRequest.h>
#include <app/session/LumoraNetworkClient.h>
#include <app/session/LumoraNetworkSession.h>
#include <diagnostics/Diagnostics.h>

#include <QElapsedTimer>
#include <QPointer>
#include <QJsonDocument>
#include <QJsonParseError>

namespace kivo::live {

using diagnostics::DiagnosticCategory;
using diagnostics::DiagnosticLevel;

#define STREAM_SOURCE "LumoraVideoTransport/VideoTranslationStream"

// What one attempt's run and its receive task share.
struct VideoTranslationStream::Attempt {
    // Captured from the stream's generation; isCurrent() and check() tell whether this attempt has
    // been stopped or replaced.
    async::Generation::Ticket ticket;
    base::Uuid uuid = base::Uuid::random();
    QString id = QString::fromStdString(uuid.toString());
    QElapsedTimer uptime;
    std::int64_t captionCount = 0;
    // Where in the video the attempt began, which is the offset for the caption times the server
    // sends.
    std::int64_t positionMs = 0;
    std::shared_ptr<StreamSocket> socket;
    EventHandler onEvent;
    // Cancelled by stop() and by the run's own token: ends the attempt's waits and its sender.
    base::CancellationSource source;
    async::TaskHandle<void> receiving;
    // Set by receive() only after the started event's handler has returned; until then run() sends
    // no audio.
    bool ready = false;
    bool serverFinished = false;
    // Written by receive() for a current attempt only, and read by run() to learn why the
    // connection ended.
    std::exception_ptr receiveError;

    explicit Attempt(async::Generation::Ticket ticket) : ticket(std::move(ticket)) { uptime.start(); }
    std::int64_t elapsedMs() const { return uptime.elapsed(); }
};

VideoTranslationStream::VideoTranslationStream(Parts parts, QObject* parent) : QObject(parent), parts_(std::move(parts)) {}

VideoTranslationStream::~VideoTranslationStream() { stop(); }

async::Clock& VideoTranslationStream::clock() const { return parts_.clock ? *parts_.clock : async::Clock::steady(); }

// Makes the session on first use and keeps it in parts_, so later attempts share it.
session::LumoraHttpSession& VideoTranslationStream::httpSession() {
    if (!parts_.session)
        parts_.session = session::LumoraHttpSession::make(session::LumoraSessionConfiguration{});
    return *parts_.session;
}

// The generation moves first, so whatever the cancellations wake already finds its ticket stale.
// current_ is emptied before anything is cancelled, so a nested call finds no attempt left to end.
void VideoTranslationStream::stop() {
    generation_.advance();
    if (auto attempt = std::move(current_)) {
        attempt->source.cancel();
        attempt->receiving.cancel();
        if (attempt->socket)
            attempt->socket->close(QWebSocketProtocol::CloseCodeGoingAway);
    }
}

void VideoTranslationStream::setAcknowledgementWait(std::optional<double> value) {
    if (acknowledgementWait_ == value)
        return;
    acknowledgementWait_ = value;
    emit acknowledgementWaitChanged();
}

// The socket is closed in any case, but stop() runs only for a current attempt; otherwise the late
// end of an old run would stop the one that replaced it.
void VideoTranslationStream::closeAttempt(const std::shared_ptr<Attempt>& attempt) {
    const std::int64_t captions = attempt->captionCount;
    const std::int64_t elapsed = attempt->elapsedMs();
    LUMORA_RECORD(DiagnosticLevel::info, DiagnosticCategory::subtitles, "stream.closed", STREAM_SOURCE,
                  {"attempt", attempt->uuid}, {"caption_updates", captions}, {"elapsed_ms", elapsed});
    attempt->socket->close(QWebSocketProtocol::CloseCodeGoingAway);
    if (attempt->ticket.isCurrent())
        stop();
}

// The attempt comes by value, which keeps its socket alive until the send is over.
QCoro::Task<void> VideoTranslationStream::sendControl(std::shared_ptr<Attempt> attempt, QJsonObject message,
                                                      base::CancellationToken token) {
    QByteArray text = encodeControlMessage(message);
    co_await attempt->socket->sendText(std::move(text), token);
}

// Returns normally when the server has finished the task, and otherwise throws the reason. It
// throws Cancelled when the stream itself is gone, since then no member may be touched.
QCoro::Task<void> VideoTranslationStream::run(VideoStreamRequest request, PlayerClock clock, EventHandler onEvent,
                                              base::CancellationToken token) {
    // Comes before validation, so even a refused request ends the attempt that was running.
    stop();
    if (!request.isValid())
        throw VideoStreamFailure("invalid_video_configuration");
    // A stream destroyed during an await cancels the attempt; its end then touches nothing of the stream.
    const QPointer<VideoTranslationStream> self(this);

    auto attempt = std::make_shared<Attempt>(generation_.capture());
    attempt->positionMs = request.positionMs;
    attempt->onEvent = std::move(onEvent);
    // Registered before the first await, so that stop() and the destructor can reach this attempt
    // at once.
    current_ = attempt;
    // The caller's cancellation ends this attempt's waits too.
    const base::CancellationRegistration link = token.onCancel([attempt] { attempt->source.cancel(); });
    const base::CancellationToken attemptToken = attempt->source.token();

    const bool translated = request.targetLanguage.has_value();
    LUMORA_RECORD(DiagnosticLevel::info, DiagnosticCategory::subtitles, "stream.connecting", STREAM_SOURCE,
                  {"attempt", attempt->uuid}, {"translated", translated});

    // The handshake carries the bearer token and nothing else of ours; the token is never logged.
    session::HttpRequest handshake(request.url);
    handshake.setHeader("Authorization", "Bearer " + request.token.toUtf8());
    // Called for its effect: the next line reads parts_.session directly and needs it filled.
    httpSession();
    const session::LumoraNetworkClient client(parts_.session);
    attempt->socket = std::make_shared<StreamSocket>(client.webSocket(handshake));
    attempt->socket->open();

    std::exception_ptr openError;
    try {
        // A network limit like the HTTP layer's, on real time.
        co_await attempt->socket->connected(async::Clock::steady(), handshakeLimit, attemptToken);
        const QJsonObject start = request.startMessage(attempt->id);
        co_await sendControl(attempt, start, attemptToken);
    } catch (...) {
        openError = std::current_exception();
    }
    if (openError) {
        // closeAttempt() may lead to stop(), which uses members, so it must not run once the
        // stream is destroyed.
        if (!self)
            throw base::Cancelled();
        closeAttempt(attempt);
        std::rethrow_exception(openError);
    }

    // receive() takes its own copy of the attempt, so the coroutine does not lean on the lambda's
    // capture for it.
    auto body = [this, attempt](base::CancellationToken receiveToken) { return receive(attempt, receiveToken); };
    if (!self)
        throw base::Cancelled();
    attempt->receiving = async::TaskHandle<void>::start(std::move(body));

    std::exception_ptr failure;
    bool finishedEarly = false;
    try {
        // The wait is shown while it lasts; it ends shown as over however it ends.
        const std::shared_ptr<void> waitShown(nullptr, [self](void*) {
            if (self)
                self->setAcknowledgementWait(std::nullopt);
        });
        for (int poll = 0;; ++poll) {
            // Order matters in this round: cancellation and replacement come first, then the
            // receiver's error, then its flags. The limit is tested last, so an acknowledgement
            // that arrived during the final sleep still counts.
            attemptToken.throwIfCancelled();
            attempt->ticket.check();
            if (attempt->receiveError)
                std::rethrow_exception(attempt->receiveError);
            // A server may finish without ever starting; that is a success with nothing to send.
            if (attempt->serverFinished) {
                finishedEarly = true;
                break;
            }
            if (attempt->ready)
                break;
            if (poll == acknowledgementPolls)
                throw VideoStreamFailure("request_failed");
            // Goes from 0 towards 1 without reaching it: with a limit of 10 polls the values would
            // be 0, 0.1 and so on to 0.9, and the round after that throws.
            setAcknowledgementWait(static_cast<double>(poll) / acknowledgementPolls);
            co_await async::sleep(this->clock(), acknowledgementPoll, attemptToken);
        }
        if (!finishedEarly) {
            auto& sink = *attempt->socket;
            // Two clocks go in: the parameter clock gives the player's position, while
            // this->clock() times the sender's sleeps. The parameter hides the member function,
            // hence the explicit this.
            co_await VideoAudioSender::run(request.source, request.audioStreamIndex, request.positionMs,
                                           request.durationMs, sink, clock, this->clock(), attemptToken);
            attemptToken.throwIfCancelled();
            // The server can finish while audio is still going out; the task is then over and
            // needs no finish message.
            if (!attempt->serverFinished) {
                if (attempt->receiveError)
                    std::rethrow_exception(attempt->receiveError);
                const QJsonObject finish = finishMessage(attempt->id);
                co_await sendControl(attempt, finish, attemptToken);
                co_await awaitReceiveEnd(attempt, attemptToken);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }

    if (!self)
        throw base::Cancelled();
    // Once the server has finished, a failure on our side no longer counts. receive() closes the
    // socket at that point, so a send still under way may well fail.
    if (!failure || attempt->serverFinished) {
        attempt->receiving.cancel();
        closeAttempt(attempt);
        co_return;
    }
    attempt->receiving.cancel();
    // When receive() fails it closes the socket, and the sender then fails as a consequence. Its
    // stored error is the cause, so it is the one logged and thrown.
    const std::exception_ptr reported = attempt->receiveError ? attempt->receiveError : failure;
    LUMORA_FAILURE(DiagnosticCategory::subtitles, "stream.failed", reported, STREAM_SOURCE, {"attempt", attempt->uuid});
    closeAttempt(attempt);
    std::rethrow_exception(reported);
}

QCoro::Task<void> VideoTranslationStream::awaitReceiveEnd(std::shared_ptr<Attempt> attempt, base::CancellationToken token) {
    // No time limit of its own: the sender may run a minute ahead of the player and the server answers only
    // after the audio it has heard. The connection's liveness (pings answered, the socket closing) ends a
    // dead wait.
    co_await attempt->receiving.finished(token);
    // finished() is followed by a look at the attempt's own fields, because they tell a server's
    // failure, a proper finish and a cancellation apart.
    if (attempt->receiveError)
        std::rethrow_exception(attempt->receiveError);
    if (!attempt->serverFinished) {
        // The receive task of a replaced attempt ends as cancelled without storing its error.
        attempt->ticket.check();
        throw base::Cancelled();
    }
}

// Handles messages strictly one after another: the next is not read until the handler of the last
// has returned, so events reach onEvent in the server's order.
QCoro::Task<void> VideoTranslationStream::receive(std::shared_ptr<Attempt> attempt, base::CancellationToken token) {
    const std::shared_ptr<StreamSocket> socket = attempt->socket;
    try {
        for (;;) {
            token.throwIfCancelled();
            attempt->ticket.check();
            const StreamSocket::Message message = co_await socket->next(token);
            // Checked again after the await, as the attempt may have been stopped or replaced
            // while the message was on its way.
            token.throwIfCancelled();
            attempt->ticket.check();

            // Qt's parser bounds the nesting depth and takes only an object or an array at the top.
            QJsonParseError parseError;
            const QJsonDocument document = QJsonDocument::fromJson(message.data, &parseError);
            if (parseError.error != QJsonParseError::NoError)
                throw session::HttpError(session::HttpError::Code::cannotParseResponse);
            if (!document.isObject())
                continue;
            const QJsonObject object = document.object();
            const QJsonValue headerValue = object.value("header");
            const QJsonObject header = headerValue.isObject() ? headerValue.toObject() : QJsonObject();

            // Pings are answered before the task's ID is looked at, so a ping needs no matching
            // ID.
            if (const auto pong = heartbeatResponse(header, std::chrono::system_clock::now())) {
                const QJsonObject reply = *pong;
                co_await sendControl(attempt, reply, token);
                continue;
            }
            // A message for another task is skipped; one without a textual ID is taken as ours.
            const QJsonValue taskID = header.value("task_id");
            if (taskID.isString() && taskID.toString() != attempt->id)
                continue;
            const QJsonValue eventValue = header.value("event");
            if (!eventValue.isString())
                continue;
            const QString event = eventValue.toString();

            if (event == QLatin1String("task-started")) {
                LUMORA_RECORD(DiagnosticLevel::info, DiagnosticCategory::subtitles, "stream.started", STREAM_SOURCE,
                              {"attempt", attempt->uuid});
                const VideoStreamEvent started = VideoStreamEvent::started();
                co_await attempt->onEvent(started);
                attempt->ticket.check();
                attempt->ready = true;
            } else if (event == QLatin1String("result-generated")) {
                std::vector<VideoCaptionUpdate> updates = captionUpdates(object, attempt->positionMs);
                // Unfinished sentences yield no updates, so they neither reach the handler nor
                // count as the first caption.
                if (updates.empty())
                    continue;
                if (attempt->captionCount == 0) {
                    const std::int64_t elapsed = attempt->elapsedMs();
                    LUMORA_RECORD(DiagnosticLevel::info, DiagnosticCategory::subtitles, "stream.first_caption",
                                  STREAM_SOURCE, {"attempt", attempt->uuid}, {"elapsed_ms", elapsed});
                }
                attempt->captionCount += static_cast<std::int64_t>(updates.size());
                const QJsonValue attributes = header.value("attributes");
                // Stays empty when the attributes or a whole-number checkpoint are missing; the
                // captions are delivered all the same.
                const std::optional<std::int64_t> checkpoint =
                    attributes.isObject() ? wholeNumber(attributes.toObject().value("checkpoint")) : std::nullopt;
                const VideoStreamEvent captions = VideoStreamEvent::captionsEvent(std::move(updates), checkpoint);
                co_await attempt->onEvent(captions);
            } else if (event == QLatin1String("task-finished")) {
                const VideoStreamEvent finished = VideoStreamEvent::finished();
                co_await attempt->onEvent(finished);
                attempt->ticket.check();
                // Set before the socket closes, so that run() finds the flag whenever the close
                // makes one of its sends fail.
                attempt->serverFinished = true;
                socket->close(QWebSocketProtocol::CloseCodeNormal);
                co_return;
            } else if (event == QLatin1String("task-failed")) {
                // The server's code is kept raw for the caller, with "request_failed" standing in
                // when there is none.
                const QJsonValue code = header.value("error_code");
                throw VideoStreamFailure(code.isString() ? code.toString().toStdString() : "request_failed");
            }
        }
    } catch (...) {
        // A replaced attempt keeps quiet about its error, which awaitReceiveEnd() then reports as
        // a cancellation.
        if (attempt->ticket.isCurrent())
            attempt->receiveError = std::current_exception();
        socket->close(QWebSocketProtocol::CloseCodeGoingAway);
        throw;
    }
}

} // namespace kivo::live
