#pragma once

// The private machinery of the HTTP layer: what one request shares between the calling thread and the
// session's thread, and the engine that drives the network access manager on the latter.

#include "app/async/Clock.h"
#include "app/async/detail/Wakeup.h"
#include "app/session/HttpError.h"
#include "app/session/HttpRequest.h"
#include "app/session/LumoraNetworkSession.h"
#include "base/SafeFile.h"

#include <QObject>

#include <deque>
#include <exception>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;

namespace kivo::session::detail {

enum class TransferKind { data, upload, download, bytes };

// One request's shared record. Fixed members are set before it is submitted; the rest is guarded.
struct TransferState {
    TransferKind kind = TransferKind::data;
    HttpRequest request;
    std::optional<qint64> bodyLimit;
    base::UniqueFd uploadFile; // upload: the opened file, read again from the start after a redirect
    std::function<void(qint64 sent, qint64 total)> uploadProgress; // upload: called on the session's thread

    mutable std::mutex mutex;
    bool headReady = false; // the final answer's head is in `response`
    bool finished = false;
    HttpResponse response;
    QByteArray body;
    bool truncated = false;
    QString filePath; // download
    std::deque<QByteArray> chunks; // bytes
    std::exception_ptr error; // HttpError, HttpCancelled or a file error of a download
    std::vector<std::shared_ptr<async::detail::Wakeup>> waiters;

    // Wakes every waiter; call after changing the guarded members (not holding the lock).
    void notify();
    // Registers `wakeup` for the next change unless `ready` holds already (then wakes it at once).
    void await(const std::function<bool()>& ready, const std::shared_ptr<async::detail::Wakeup>& wakeup);
    bool isFinished() const {
        std::lock_guard lock(mutex);
        return finished;
    }
};

class HttpEngine : public QObject {
public:
    HttpEngine(const LumoraSessionConfiguration& configuration, async::Clock& clock);
    ~HttpEngine() override;

    // Any thread.
    void submit(std::shared_ptr<TransferState> state);
    void abort(std::shared_ptr<TransferState> state, HttpError::Code cause);

private:
    struct Transfer;
    struct Gate;

    void enqueue(Transfer* transfer);
    void start(Transfer* transfer);
    void startNext(const QString& hostKey);
    void releaseSlot(Transfer* transfer);
    void restartIdle(Transfer* transfer);
    void timerFired(TransferState* key, std::uint64_t serial, HttpError::Code cause);
    void stop(TransferState* key, HttpError::Code cause);
    void readBody(Transfer* transfer);
    void publishHead(Transfer* transfer);
    void finished(Transfer* transfer);
    bool followRedirect(Transfer* transfer, QNetworkReply* reply, int status);
    void complete(TransferState* key, std::exception_ptr error);
    std::unique_ptr<async::Clock::Timer> schedule(Transfer* transfer, std::chrono::milliseconds delay,
                                                  HttpError::Code cause);

    LumoraSessionConfiguration configuration_;
    async::Clock& clock_;
    QNetworkAccessManager* manager_ = nullptr;
    std::shared_ptr<Gate> gate_;
    std::uint64_t nextSerial_ = 1;
    std::unordered_map<TransferState*, std::unique_ptr<Transfer>> transfers_;
    std::map<QString, int> active_;
    std::map<QString, std::deque<Transfer*>> waiting_;
};

} // namespace kivo::session::detail
