#pragma once

// A named session of background part uploads that outlives the process: every unfinished task is listed
// in a journal (one per session identifier), and a session opened later under the same identifier
// re-creates those tasks, sends them again and delivers their completions, so a new process routes them
// by their descriptions alone. The journal keeps each task's description, body file, length and body
// checksum but never its request: a presigned address is a credential, so a restored task is sent on a
// request its delegate makes anew. At most `maximumConnectionsPerHost` bodies go to one host at a time;
// the rest wait in order. Lives on the GUI thread; the delegate is called there.

#include <app/async/Clock.h>
#include <app/async/TaskHandle.h>
#include <app/session/HttpRequest.h>
#include <app/session/LumoraNetworkClient.h>
#include <base/Cancellation.h>

#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kivo::jobs {

// One upload of a file. Read on the GUI thread; the session is its only writer.
struct TransferTask {
    enum class State { suspended, running, canceling, completed };

    std::uint64_t taskIdentifier = 0;
    // Set before resume(); the journal keeps it.
    QString taskDescription;
    // The body's SHA-256 (lower-case hex), set before resume(); a restored task is sent again only while its
    // body file still has these bytes.
    std::string bodySha256;
    State state = State::suspended;
    std::int64_t countOfBytesSent = 0;
    std::int64_t countOfBytesExpectedToSend = 0;
    // The answer's head once one arrived.
    std::optional<session::HttpResponse> response;
};

class TransferSession : public QObject {
    Q_OBJECT

public:
    struct Configuration {
        QString identifier;
        int maximumConnectionsPerHost = 2;
        // Replaces the system's TLS settings (a test trusts its own certificate).
        std::optional<QSslConfiguration> tls;
        // Where the journal lives; empty: defaultJournalFolder().
        std::filesystem::path journalFolder;
        // The time source of the transfers' timeouts; null: the real clock.
        async::Clock* clock = nullptr;
    };

    // Told about the session's tasks, on the GUI thread.
    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual void didSendBodyData(TransferTask& task, std::int64_t totalBytesSent,
                                     std::int64_t totalBytesExpectedToSend) = 0;
        // `error`: null for an answer of any status, HttpCancelled for a cancelled task, else the
        // transport's HttpError (or the body file's error).
        virtual void didComplete(TransferTask& task, std::exception_ptr error) = 0;
        // A request for a task restored from an earlier session's journal. None: the task is not sent
        // again and completes as cancelled; a failure completes it with that error.
        virtual QCoro::Task<std::optional<session::HttpRequest>> renewRequest(const TransferTask& task) {
            (void)task;
            co_return std::nullopt;
        }
    };

    // The background configuration: the identifier and the per-host limit.
    static Configuration background(const QString& identifier, int connectionsPerHost);
    // $XDG_DATA_HOME/Kivo/Transfers.
    static std::filesystem::path defaultJournalFolder();

    // Opens the session and sends again every task its journal lists (their completions follow later).
    // A journal that cannot be read is left as it is and nothing is re-sent.
    TransferSession(Configuration configuration, Delegate* delegate, QObject* parent = nullptr);
    ~TransferSession() override;

    const Configuration& configuration() const { return configuration_; }
    std::filesystem::path journalPath() const;

    // A new suspended task that sends `bodyFile` as the request's body.
    std::shared_ptr<TransferTask> uploadTask(session::HttpRequest request, std::filesystem::path bodyFile);
    // Journals the task and starts it (it waits its turn when the host is busy). Throws the journal's
    // error, leaving the task suspended, when the journal cannot be written.
    void resume(const std::shared_ptr<TransferTask>& task);
    // Ends the task with cancellation (delivered through the delegate like any completion).
    void cancel(const std::shared_ptr<TransferTask>& task);

    // A task whose completion has not been delivered yet sends this file.
    bool isSending(const std::filesystem::path& bodyFile) const;

    // Every task whose completion has not been delivered yet, resumed on a later turn of the event loop.
    QCoro::Task<std::vector<std::shared_ptr<TransferTask>>> allTasks();
    // The same list, now.
    std::vector<std::shared_ptr<TransferTask>> tasks() const;

private:
    struct Entry {
        std::shared_ptr<TransferTask> task;
        session::HttpRequest request;
        std::filesystem::path bodyFile;
        base::CancellationSource cancellation;
        // A restored task's check of its body and its new request, before it is sent.
        std::shared_ptr<async::TaskHandle<void>> renewing;
        std::shared_ptr<async::TaskHandle<void>> running;
    };

    void send(Entry& entry);
    static QCoro::Task<void> transfer(QPointer<TransferSession> self, std::uint64_t id,
                                      session::LumoraNetworkClient client, session::HttpRequest request,
                                      QString bodyFile, base::CancellationToken token);
    void progress(std::uint64_t id, std::int64_t sent, std::int64_t total);
    void finish(std::uint64_t id, std::optional<session::HttpResponse> response, std::exception_ptr error);
    void removeJournalLeftovers();
    void restore();
    static QCoro::Task<void> renew(QPointer<TransferSession> self, std::uint64_t id, base::CancellationToken token);
    // The journal file, written by the session and by workers: each state gets a version when it is taken,
    // and a write never replaces a later one.
    struct JournalFile {
        static std::shared_ptr<JournalFile> of(const std::filesystem::path& folder, const std::filesystem::path& path);
        std::uint64_t issue();
        std::uint64_t writtenVersion();
        void write(const std::string& text, std::uint64_t version);

        std::filesystem::path folder;
        std::filesystem::path path;
        std::mutex mutex;
        std::uint64_t issued = 0;
        std::uint64_t written = 0;
    };

    // Writes the journal now; throws the file error.
    void writeJournal();
    // Writes the journal on a worker; a failure leaves the earlier state.
    void writeJournalLater();
    std::string journalText() const;

    Configuration configuration_;
    Delegate* delegate_;
    std::shared_ptr<session::LumoraHttpSession> http_;
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t nextIdentifier_ = 1;
    std::shared_ptr<JournalFile> journal_;
    // The version of the last state handed to a worker.
    std::uint64_t pendingVersion_ = 0;
};

} // namespace kivo::jobs
