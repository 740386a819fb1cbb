/*
 * Uploads files over HTTP and keeps a journal of the transfers on disk, so that a new session can
 * take up what an earlier one left. A task is registered, journaled when resumed, and sent by a
 * coroutine that ends in finish(), which removes the entry, tells the delegate and schedules a
 * journal rewrite. Construction reads the journal back; each restored task has its file checked
 * and gets a new request from the delegate before it is sent. Workers are given copies and do not
 * touch the entries.
 */
#include "app/jobs/TransferSession.h"

#include <app/async/Hops.h>
#include <app/session/HttpError.h>
#include <app/session/LumoraNetworkSession.h>
#include <base/Digest.h>
#include <base/Error.h>
#include <base/SafeFile.h>

#include <diagnostics/Diagnostics.h>
#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QMetaObject>
#include <QStandardPaths>
#include <QThreadPool>

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kivo::jobs {

using nlohmann::json;

namespace {

// Only what a journal entry can hold is kept as names: the identifier becomes one file name, never a
// path of its own.
std::string journalFileName(const QString& identifier) {
    std::string name;
    for (const QChar c : identifier) {
        const char16_t u = c.unicode();
        const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                           u == '.' || u == '-' || u == '_';
        // Each character outside the set becomes one underscore, so "up/load 1" gives
        // "up_load_1.journal".
        name.push_back(plain ? static_cast<char>(u) : '_');
    }
    if (name.empty() || name == "." || name == "..")
        name.assign(1, '_');
    name.append(".journal");
    return name;
}

// Reads until read() returns 0 instead of relying on a size. An interrupted call is repeated, and
// another error throws.
std::string readWhole(const std::filesystem::path& path) {
    base::UniqueFd fd = base::openReadNoFollow(path);
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw base::FileError("file_unreadable", errno, path);
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

} // namespace

TransferSession::Configuration TransferSession::background(const QString& identifier, int connectionsPerHost) {
    Configuration configuration;
    configuration.identifier = identifier;
    configuration.maximumConnectionsPerHost = connectionsPerHost;
    return configuration;
}

std::filesystem::path TransferSession::defaultJournalFolder() {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return std::filesystem::path(data.toStdString()) / "Kivo" / "Transfers";
}

TransferSession::TransferSession(Configuration configuration, Delegate* delegate, QObject* parent)
    : QObject(parent), configuration_(std::move(configuration)), delegate_(delegate) {
    if (configuration_.journalFolder.empty())
        configuration_.journalFolder = defaultJournalFolder();
    // A connection limit of 0 or below is raised to 1.
    auto http = session::LumoraNetworkSession::background(configuration_.identifier,
                                                          std::max(1, configuration_.maximumConnectionsPerHost));
    http.tls = configuration_.tls;
    http.clock = configuration_.clock;
    http.usesCache = false;
    http_ = session::LumoraHttpSession::make(std::move(http));
    journal_ = JournalFile::of(configuration_.journalFolder, journalPath());
    // Comes last because it may rewrite the journal and starts coroutines that send through the
    // HTTP session.
    restore();
}

TransferSession::~TransferSession() {
    // The process ends or the session is replaced: running transfers stop here and stay in the journal, so
    // the next session sends them again. A delivery still on its way to the journal is written first.
    if (pendingVersion_ > journal_->writtenVersion()) {
        // With 7 pending and 5 written, the queued rewrite has not run yet. Writing here takes
        // number 8, so the worker's later attempt with 7 is skipped.
        try {
            writeJournal();
        } catch (const std::exception&) {
        }
    }
    for (auto& [id, entry] : entries_) {
        entry.cancellation.cancel();
        entry.renewing.reset();
        entry.running.reset();
    }
}

std::filesystem::path TransferSession::journalPath() const {
    return configuration_.journalFolder / journalFileName(configuration_.identifier);
}

// Only registers the task; it neither writes the journal nor sends. The size taken here is the one
// the journal records and a restored task's file is compared with. It is 0 if the size cannot be
// read.
std::shared_ptr<TransferTask> TransferSession::uploadTask(session::HttpRequest request,
                                                          std::filesystem::path bodyFile) {
    auto task = std::make_shared<TransferTask>();
    task->taskIdentifier = nextIdentifier_++;
    std::error_code error;
    const auto size = std::filesystem::file_size(bodyFile, error);
    task->countOfBytesExpectedToSend = error ? 0 : static_cast<std::int64_t>(size);
    Entry entry;
    entry.task = task;
    entry.request = std::move(request);
    entry.bodyFile = std::move(bodyFile);
    entries_.emplace(task->taskIdentifier, std::move(entry));
    return task;
}

void TransferSession::resume(const std::shared_ptr<TransferTask>& task) {
    auto found = entries_.find(task->taskIdentifier);
    // Comparing the pointer as well as the number turns away a task of another session that
    // happens to carry the same identifier.
    if (found == entries_.end() || found->second.task != task || task->state != TransferTask::State::suspended)
        return;
    // Set before the write, because journalText() leaves suspended tasks out. If the write throws,
    // the state goes back, so nothing is sent without being journaled and resume() can be called
    // again.
    task->state = TransferTask::State::running;
    try {
        writeJournal();
    } catch (...) {
        task->state = TransferTask::State::suspended;
        throw;
    }
    send(found->second);
}

void TransferSession::cancel(const std::shared_ptr<TransferTask>& task) {
    auto found = entries_.find(task->taskIdentifier);
    if (found == entries_.end() || found->second.task != task)
        return;
    switch (task->state) {
    // Only signals the request. The entry stays until the coroutine ends in finish(), which sees
    // the canceling state and reports the cancellation.
    case TransferTask::State::running:
        task->state = TransferTask::State::canceling;
        found->second.cancellation.cancel();
        break;
    case TransferTask::State::suspended: {
        // Never started: it completes with cancellation on the next turn, like a running one.
        task->state = TransferTask::State::canceling;
        // The queued call looks the entry up again by its number, and Qt drops the call if the
        // session is destroyed first.
        const std::uint64_t id = task->taskIdentifier;
        QMetaObject::invokeMethod(
            this, [this, id] { finish(id, std::nullopt, std::make_exception_ptr(session::HttpCancelled())); },
            Qt::QueuedConnection);
        break;
    }
    default:
        break;
    }
}

// Suspended and canceling tasks count as well, so a file is reported as in use until its task has
// completed.
bool TransferSession::isSending(const std::filesystem::path& bodyFile) const {
    return std::any_of(entries_.begin(), entries_.end(), [&bodyFile](const auto& entry) {
        return entry.second.task->state != TransferTask::State::completed && entry.second.bodyFile == bodyFile;
    });
}

// Gives up one turn before the list is taken, so it shows the state after that turn. It is empty
// if the session has gone meanwhile.
QCoro::Task<std::vector<std::shared_ptr<TransferTask>>> TransferSession::allTasks() {
    QPointer<TransferSession> self(this);
    const base::CancellationToken none;
    co_await async::yield(none);
    co_return self ? self->tasks() : std::vector<std::shared_ptr<TransferTask>>();
}

std::vector<std::shared_ptr<TransferTask>> TransferSession::tasks() const {
    std::vector<std::shared_ptr<TransferTask>> tasks;
    tasks.reserve(entries_.size());
    for (const auto& [id, entry] : entries_)
        tasks.push_back(entry.task);
    return tasks;
}

// Starts the upload from copies of the request, path and token, with a guarded pointer to the
// session. The lambda passes its captures on as arguments, so the coroutine's frame holds its own
// values and does not depend on the closure or the entry.
void TransferSession::send(Entry& entry) {
    const std::uint64_t id = entry.task->taskIdentifier;
    session::LumoraNetworkClient client(http_);
    session::HttpRequest request = entry.request;
    QString body = QString::fromStdString(entry.bodyFile.string());
    base::CancellationToken token = entry.cancellation.token();
    QPointer<TransferSession> self(this);
    entry.running = std::make_shared<async::TaskHandle<void>>(async::TaskHandle<void>::start(
        [self, id, client, request, body, token]() { return transfer(self, id, client, request, body, token); }));
}

QCoro::Task<void> TransferSession::transfer(QPointer<TransferSession> self, std::uint64_t id,
                                            session::LumoraNetworkClient client, session::HttpRequest request,
                                            QString bodyFile, base::CancellationToken token) {
    session::HttpDataOptions options;
    // Progress arrives on the HTTP session's thread and is handed to the GUI thread in order.
    QPointer<TransferSession> target = self;
    // The session may be gone by then: the pointer is only looked at on the GUI thread.
    options.uploadProgress = [target, id](qint64 sent, qint64 total) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [target, id, sent, total] {
                if (target)
                    target->progress(id, sent, total);
            },
            Qt::QueuedConnection);
    };
    // Success and failure are both collected here, so that a single finish() call follows either
    // outcome.
    std::optional<session::HttpResponse> response;
    std::exception_ptr error;
    try {
        auto uploading = client.upload(std::move(request), std::move(bodyFile), token, std::move(options));
        session::HttpDataResult result = co_await std::move(uploading);
        response = result.response;
    } catch (...) {
        error = std::current_exception();
    }
    if (self)
        self->finish(id, std::move(response), error);
}

void TransferSession::progress(std::uint64_t id, std::int64_t sent, std::int64_t total) {
    auto found = entries_.find(id);
    if (found == entries_.end())
        return;
    TransferTask& task = *found->second.task;
    // Late and backward reports are dropped: after 500 bytes a report of 400 changes nothing, and
    // neither does one for a task being cancelled.
    if (task.state != TransferTask::State::running || sent <= task.countOfBytesSent)
        return;
    task.countOfBytesSent = sent;
    // A total of 0 or less says nothing useful, so the size read from the file stays.
    if (total > 0)
        task.countOfBytesExpectedToSend = total;
    if (delegate_)
        delegate_->didSendBodyData(task, sent, task.countOfBytesExpectedToSend);
}

// Ends a task exactly once: the entry is taken out before the delegate hears of it, so a second
// call for the same identifier finds nothing and returns.
void TransferSession::finish(std::uint64_t id, std::optional<session::HttpResponse> response,
                             std::exception_ptr error) {
    auto found = entries_.find(id);
    if (found == entries_.end())
        return;
    // Moved into a local, which keeps the task alive through the callback although the map no
    // longer holds it.
    Entry entry = std::move(found->second);
    entries_.erase(found);
    TransferTask& task = *entry.task;
    // A cancellation asked for wins over whatever ended the request at the same moment.
    if (task.state == TransferTask::State::canceling)
        error = std::make_exception_ptr(session::HttpCancelled());
    task.state = TransferTask::State::completed;
    task.response = std::move(response);
    // Raises the count to the full size on success, since the last progress report may not have
    // arrived: 900 of 1000 becomes 1000.
    if (!error && task.response)
        task.countOfBytesSent = std::max(task.countOfBytesSent, task.countOfBytesExpectedToSend);
    // The delegate may destroy the session from its callback, so no member is used after it
    // without this check.
    QPointer<TransferSession> self(this);
    if (delegate_)
        delegate_->didComplete(task, error);
    // Delivered: the entry leaves the journal, written on a worker so the outcome is not held up by the
    // disk. A failed rewrite leaves it listed, and a later session sends it again; the uploader ignores
    // completions that are no longer current.
    if (self)
        self->writeJournalLater();
}

void TransferSession::removeJournalLeftovers() {
    // A journal write of a killed process leaves its temporary file; no write of this session has begun yet.
    const std::string journal = journalPath().filename().string();
    int removed = 0;
    std::error_code error;
    // A missing or unreadable folder sets the error, and the loop ends without throwing. A file
    // that cannot be removed is passed over and not counted.
    for (std::filesystem::directory_iterator it(configuration_.journalFolder, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code ignored;
        if (base::isTemporaryFileFor(name, journal) && std::filesystem::remove(it->path(), ignored))
            ++removed;
    }
    if (removed > 0)
        LUMORA_RECORD(diagnostics::DiagnosticLevel::info, diagnostics::DiagnosticCategory::upload,
                      "upload.leftovers_removed", "Kivo/MultipartUploader",
                      {"files", diagnostics::DiagnosticValue::number(removed)});
}

// Rebuilds the entries from the journal. A missing, unreadable or malformed journal leaves the
// session without tasks, while a single bad entry costs only itself.
void TransferSession::restore() {
    const auto path = journalPath();
    removeJournalLeftovers();
    std::error_code missing;
    // Looks at the path itself without following a link, so a dangling link counts as present and
    // is left to the reader.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, missing)))
        return;
    json journal;
    try {
        journal = json::parse(readWhole(path));
    } catch (const std::exception&) {
        return;
    }
    if (!journal.is_object() || !journal.contains("tasks") || !journal["tasks"].is_array())
        return;
    std::vector<std::uint64_t> restored;
    bool dropped = false;
    for (const auto& item : journal["tasks"]) {
        try {
            const auto id = item.at("id").get<std::uint64_t>();
            // Number 0 is not accepted, and of two entries with the same number the first one
            // stays.
            if (id == 0 || entries_.contains(id))
                continue;
            auto task = std::make_shared<TransferTask>();
            task->taskIdentifier = id;
            task->taskDescription = QString::fromStdString(item.at("description").get<std::string>());
            task->countOfBytesExpectedToSend = item.at("expected").get<std::int64_t>();
            task->bodySha256 = item.at("sha256").get<std::string>();
            // Marked as running although no request exists yet, so that a journal written before
            // the renewal still lists the task.
            task->state = TransferTask::State::running;
            Entry entry;
            entry.task = task;
            entry.bodyFile = std::filesystem::path(item.at("body").get<std::string>());
            // The fields are all read before this point, so an entry that throws leaves nothing
            // half-built in the map.
            entries_.emplace(id, std::move(entry));
            // Keeps new numbers clear of restored ones: after restoring 3 and 7, the next is at
            // least 8.
            nextIdentifier_ = std::max(nextIdentifier_, id + 1);
            restored.push_back(id);
        } catch (const std::exception&) {
            dropped = true; // an entry this version cannot read is dropped
            continue;
        }
    }
    if (dropped) {
        // At once: an older journal's entry may hold a presigned address, which must not stay at rest.
        try {
            writeJournal();
        } catch (const std::exception&) {
        }
    }
    QPointer<TransferSession> self(this);
    // Renewal begins only once the whole journal is read and any rewrite is done, so that rewrite
    // lists the full set of restored tasks.
    for (const auto id : restored) {
        Entry& entry = entries_.at(id);
        base::CancellationToken token = entry.cancellation.token();
        entry.renewing = std::make_shared<async::TaskHandle<void>>(
            async::TaskHandle<void>::start([self, id, token]() { return renew(self, id, token); }));
    }
}

// Makes a restored entry ready to send: a worker compares the file with the journal, the delegate
// supplies a request, and send() takes over. The session and the entry are looked up anew after
// each suspension, since either may have gone in the meantime.
QCoro::Task<void> TransferSession::renew(QPointer<TransferSession> self, std::uint64_t id,
                                         base::CancellationToken token) {
    if (!self || !self->entries_.contains(id))
        co_return;
    std::exception_ptr error;
    std::optional<session::HttpRequest> request;
    try {
        const Entry& entry = self->entries_.at(id);
        // Copied for the worker, which must not read an entry that the session could erase during
        // the check.
        const std::filesystem::path body = entry.bodyFile;
        const std::int64_t length = entry.task->countOfBytesExpectedToSend;
        const std::string checksum = entry.task->bodySha256;
        // A file that cannot be read counts as changed: the next pass writes the part again.
        auto check = [body, length, checksum] {
            try {
                std::error_code error;
                const auto size = std::filesystem::file_size(body, error);
                // The cheap size comparison comes first, so a shortened file is not hashed. An
                // entry without a checksum counts as changed, because its bytes cannot be
                // compared.
                return !error && static_cast<std::int64_t>(size) == length && !checksum.empty() &&
                       base::sha256FileHex(body) == checksum;
            } catch (const std::exception&) {
                return false;
            }
        };
        auto checking = async::onPool(std::move(check), token);
        const bool unchanged = co_await std::move(checking);
        if (!self)
            co_return;
        // Other bytes than the journaled ones are never sent under the task's description.
        if (unchanged && self->delegate_) {
            const auto found = self->entries_.find(id);
            if (found == self->entries_.end())
                co_return;
            auto renewing = self->delegate_->renewRequest(*found->second.task);
            request = co_await std::move(renewing);
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    const auto found = self->entries_.find(id);
    if (found == self->entries_.end())
        co_return;
    // A changed file, an absent delegate or an empty answer leaves no request and no error. Such a
    // task completes as cancelled, the same as one whose token was cancelled.
    if (token.isCancelled() || base::isCancellation(error) || (!error && !request)) {
        self->finish(id, std::nullopt, std::make_exception_ptr(session::HttpCancelled()));
        co_return;
    }
    if (error) {
        self->finish(id, std::nullopt, error);
        co_return;
    }
    // Must be stored before send(), which copies the request out of the entry.
    found->second.request = std::move(*request);
    self->send(found->second);
}

// Writes on the calling thread and lets failures out; resume() depends on that to take back its
// state change.
void TransferSession::writeJournal() {
    const std::string text = journalText();
    journal_->write(text, journal_->issue());
}

// The text and its number are fixed here, before the worker runs, so later changes to the entries
// cannot reach it. The worker shares ownership of the journal file and can therefore finish after
// the session is gone.
void TransferSession::writeJournalLater() {
    pendingVersion_ = journal_->issue();
    auto work = [journal = journal_, text = journalText(), version = pendingVersion_] {
        try {
            journal->write(text, version);
        } catch (const std::exception&) {
        }
    };
    QThreadPool::globalInstance()->start(std::move(work));
}

std::shared_ptr<TransferSession::JournalFile> TransferSession::JournalFile::of(const std::filesystem::path& folder,
                                                                             const std::filesystem::path& path) {
    // One per file in the process, so a write left by a session that is gone never lands after a write of
    // the session that replaced it.
    static std::mutex registryMutex;
    // Weak pointers are enough because a queued write holds the file object itself. Once a slot
    // has expired, no older write can be waiting, and a new object may begin its numbering afresh.
    static std::map<std::string, std::weak_ptr<JournalFile>> registry;
    const std::lock_guard lock(registryMutex);
    std::weak_ptr<JournalFile>& slot = registry[path.string()];
    std::shared_ptr<JournalFile> file = slot.lock();
    if (!file) {
        file = std::make_shared<JournalFile>();
        file->folder = folder;
        file->path = path;
        slot = file;
    }
    return file;
}

// The numbers give the order of the states, not of the writes: workers may reach write() in
// another order.
std::uint64_t TransferSession::JournalFile::issue() {
    const std::lock_guard lock(mutex);
    return ++issued;
}

std::uint64_t TransferSession::JournalFile::writtenVersion() {
    const std::lock_guard lock(mutex);
    return written;
}

void TransferSession::JournalFile::write(const std::string& text, std::uint64_t version) {
    // Held throughout the disk write, so two writers cannot overlap. If 6 is written before 5
    // arrives, 5 is skipped and the newer state stays.
    const std::lock_guard lock(mutex);
    if (version <= written)
        return; // a later state is on disk already
    base::createDirectories(folder, 0700);
    base::writeFileAtomically(path, text, true, 0600);
    // Recorded only after the file is in place. A write that throws leaves the old number, so the
    // destructor still sees the state as pending.
    written = version;
}

// The keys of each task must match those restore() reads, since an entry lacking one of them is
// dropped there.
std::string TransferSession::journalText() const {
    json tasks = json::array();
    for (const auto& [id, entry] : entries_) {
        // A task that was never resumed is not listed, so a later session does not send it on its
        // own.
        if (entry.task->state == TransferTask::State::suspended)
            continue;
        // No request: its address carries the storage's signature, and a restored task gets a new one.
        json item{{"id", id},
                  {"description", entry.task->taskDescription.toStdString()},
                  {"body", entry.bodyFile.string()},
                  {"expected", entry.task->countOfBytesExpectedToSend},
                  {"sha256", entry.task->bodySha256}};
        tasks.push_back(std::move(item));
    }
    const json journal{{"identifier", configuration_.identifier.toStdString()}, {"tasks", std::move(tasks)}};
    return journal.dump();
}

} // namespace kivo::jobs
