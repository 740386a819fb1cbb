#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

// The live translation stream of one local video, one attempt at a time: opens the session's WebSocket with
// its bearer token, starts the task, waits for the server's acknowledgement, sends the audio, finishes the
// task, and meanwhile answers pings and hands the server's results on as events. Main thread only.

#include "app/async/Clock.h"
#include "app/async/Guards.h"
#include "app/async/TaskHandle.h"
#include "app/live-video/StreamSocket.h"
#include "app/live-video/VideoStreamProtocol.h"
#include "base/Cancellation.h"

#include <QSslConfiguration>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace kivo::session {
class LumoraHttpSession;
}

namespace kivo::live {

class VideoTranslationStream : public QObject {
    Q_OBJECT

public:
    struct Parts {
        // The HTTP session whose TLS settings the socket takes; null: one with the system's trust, made on
        // the first run.
        std::shared_ptr<session::LumoraHttpSession> session;
        // Acknowledgement polls and the sender's pacing; null: real time.
        async::Clock* clock = nullptr;
    };

    using PlayerClock = std::function<double()>;
    using EventHandler = std::function<QCoro::Task<void>(VideoStreamEvent)>;

    static constexpr int acknowledgementPolls = 150;
    static constexpr std::chrono::milliseconds acknowledgementPoll{100};
    static constexpr std::chrono::seconds handshakeLimit{60};

    explicit VideoTranslationStream(Parts parts, QObject* parent = nullptr);
    ~VideoTranslationStream() override;

    // One attempt (ending any earlier one first). `onEvent` is awaited before the next server message is
    // read. Returns when the server finished the task; throws VideoStreamFailure, the socket's or the
    // handler's error, or base::Cancelled.
    QCoro::Task<void> run(VideoStreamRequest request, PlayerClock clock, EventHandler onEvent,
                          base::CancellationToken token = {});

    // Ends the current attempt at once: its socket closes with 1001 and its waits end as cancelled.
    void stop();

    // While an attempt waits for the server's acknowledgement: how much of that wait's limit has passed
    // (0 to 1); none otherwise.
    std::optional<double> acknowledgementWait() const { return acknowledgementWait_; }

signals:
    void acknowledgementWaitChanged();

public:

    struct Attempt;

private:
    QCoro::Task<void> receive(std::shared_ptr<Attempt> attempt, base::CancellationToken token);
    QCoro::Task<void> sendControl(std::shared_ptr<Attempt> attempt, QJsonObject message, base::CancellationToken token);
    QCoro::Task<void> awaitReceiveEnd(std::shared_ptr<Attempt> attempt, base::CancellationToken token);
    void closeAttempt(const std::shared_ptr<Attempt>& attempt);
    session::LumoraHttpSession& httpSession();
    async::Clock& clock() const;

    Parts parts_;
    async::Generation generation_;
    std::shared_ptr<Attempt> current_;
    std::optional<double> acknowledgementWait_;

    void setAcknowledgementWait(std::optional<double> value);
};

} // namespace kivo::live
