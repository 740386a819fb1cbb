#pragma once

// The one object through which the application holds the signed-in owner's projects: their records, their
// folders, their open editor stores and the list model the library views show. Main thread only. Every
// change of a project runs on that project's write queue; every operation re-checks after each await
// that the library context, the owner and the project are still what it started with.

#include "app/async/Guards.h"
#include "app/async/TaskHandle.h"
#include "app/editor-kit/EditorStore.h"
#include "app/library/EditorProjectLease.h"
#include "app/library/KivoEditorBridge.h"
#include "app/library/LibraryCatalog.h"
#include "app/library/LibraryDisk.h"
#include "app/library/LocalProject.h"
#include "app/library/ProjectChannel.h"
#include "app/library/SubtitleSourceApplication.h"

#include "base/Error.h"
#include "base/Uuid.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kivo::library {

class MediaLibrary : public QObject {
    Q_OBJECT

public:
    // What the library is made with besides its root; tests pass fakes.
    struct Services {
        std::shared_ptr<LibraryDisk> disk;
        std::shared_ptr<LibraryCatalog> catalog;
        // The subtitle source application run by applySource on the project's write queue; none means
        // the real one (applySubtitleSource), so every library can apply sources.
        ApplySourceOperation applySource;
    };

    // Creates no folder and opens no file.
    MediaLibrary(std::filesystem::path root, Services services, QObject* parent = nullptr);
    // The application's library: the disk store over `root` (defaultRoot() when none is given) and a new
    // list state with its own thumbnail cache.
    explicit MediaLibrary(std::optional<std::filesystem::path> root = std::nullopt, QObject* parent = nullptr);
    ~MediaLibrary() override;

    // $XDG_DATA_HOME/Kivo/EditorProjects.
    static std::filesystem::path defaultRoot();

    // --- State, owner switch and loading ---

    // Renews the context, closes every open store, then reads the owner's projects. Never fails: problems
    // land in error(), the catalog's load state and the diagnostics log.
    QCoro::Task<void> load(std::optional<std::string> owner);
    // Begins reading the projects of the owner the disk expects (LibraryDisk::likelyOwner) while a program
    // that starts learns who is signed in; null when the disk expects nobody. A library over the same disk
    // adopts it before its first owner is loaded: the next load() of that owner takes what was read instead
    // of reading again, a load of another owner drops it.
    struct ReadAhead;
    static std::shared_ptr<ReadAhead> beginReadAhead(std::shared_ptr<LibraryDisk> disk, std::filesystem::path root);
    void adoptReadAhead(std::shared_ptr<ReadAhead> ahead);

    // The record of a project, valid until the library next changes; null when there is none.
    const LocalProject* project(const base::Uuid& id) const;
    const std::vector<LocalProject>& projects() const noexcept { return projects_; }

    std::filesystem::path projectDirectory(const LocalProject& record) const;
    std::filesystem::path videoURL(const LocalProject& record) const;
    std::filesystem::path audioURL(const LocalProject& record) const;

    // A row of the folder scan as a record and its entry's version, or nothing when the row does not
    // describe a project of `owner` whose video lies inside its own folder under `root`. `resolvedOwnerFolder`,
    // when given, is root/owner with its symbolic links resolved (resolved once for many rows).
    static std::optional<std::pair<LocalProject, std::int64_t>>
    recordFromRow(const LibraryDiskRow& row, const std::string& owner, const std::filesystem::path& root,
                  const std::string* resolvedOwnerFolder = nullptr);

    // The last user-facing library error; only changed values are published (errorChanged).
    const std::optional<QString>& error() const noexcept { return error_; }
    void setError(std::optional<QString> error);

    const std::optional<std::string>& owner() const noexcept { return owner_; }
    const base::Uuid& contextID() const noexcept { return contextID_; }
    const std::filesystem::path& root() const noexcept { return root_; }
    LibraryCatalog& catalog() const noexcept { return *catalog_; }
    const std::shared_ptr<LibraryCatalog>& sharedCatalog() const noexcept { return catalog_; }
    LibraryDisk& disk() const noexcept { return *disk_; }

    // --- Write queue, publishing and change feeds ---

    // Runs `operation` after every write enqueued before it for the project has ended, however it ended.
    // Fails with base::Cancelled, without running it, when the library was reloaded meanwhile or the
    // project is being deleted, and at once once the library is closed. The caller's own cancellation never
    // stops a queued write.
    template <typename R>
    QCoro::Task<R> enqueueWrite(base::Uuid projectID, std::function<QCoro::Task<R>()> operation);

    // --- Closing ---

    // Keeps `work`, already begun, that ends in writes of this library (a closed page's pending edits) until
    // it ends: close() waits for it.
    void finishBeforeClose(QCoro::Task<void> work);
    // Waits for the work above and for every queued write, also for what they queue meanwhile, then refuses
    // every new write at once: the program ends its event loop after this, and a write queued later would
    // never run. When `token` is cancelled first, the writes still running are logged and left. Idempotent.
    QCoro::Task<void> close(base::CancellationToken token = {});
    bool isClosed() const noexcept { return closed_; }

    // Replaces the project's record (or adds it first) and shows it in the catalog and on its channel.
    void publish(LocalProject record);
    // The project's live channel, else a new one holding its current record.
    std::shared_ptr<ProjectChannel> channel(const base::Uuid& id);
    // Transient progress of the record's current phase: finite, clamped, in steps of at least 0.01.
    void reportProgress(const base::Uuid& id, const std::string& phase, double value);

    // --- Leases, recency and eviction ---

    std::shared_ptr<EditorProjectLease> lease(const base::Uuid& id);
    void touchRecency(const base::Uuid& id);
    // Invalidates and closes the idle stores beyond the two most recently used.
    void evictStores();

    // --- Editor stores ---

    // The project's open store, opened once however many callers ask at the same time.
    QCoro::Task<std::shared_ptr<editor::EditorStore>> openStore(base::Uuid id);
    // Registers a store opened elsewhere as the project's open store (tests with a session of their own).
    void adoptStore(const base::Uuid& id, std::shared_ptr<editor::EditorStore> store);
    // Creates a new project's store from its first record, registers and publishes it, then refreshes it.
    QCoro::Task<void> createStore(LocalProject record);

    // --- Record writes and editor commands ---

    // The body of every record write (runs on the project's queue).
    QCoro::Task<void> writeRecord(base::Uuid id, std::function<void(LocalProject&)> mutation);
    QCoro::Task<void> update(base::Uuid id, std::function<void(LocalProject&)> mutation);
    QCoro::Task<void> markOpened(base::Uuid id);
    QCoro::Task<void> saveViewport(base::Uuid id, EditorViewportState state);
    QCoro::Task<editor::EditorCommit> performEdit(base::Uuid id, editor::EditorAction action, std::string commandID,
                                                  std::shared_ptr<editor::EditorPermit> permit = nullptr);
    // The positions of the clips in which the project's document `to` differs from `from`, when the last edit
    // made the one from the other in place; none otherwise.
    std::optional<std::vector<std::size_t>> editedClips(const base::Uuid& id,
                                                        const media::SubtitleDocument& from,
                                                        const media::SubtitleDocument& to) const;

    // --- Refresh, exports and metadata ---

    QCoro::Task<void> refreshFromEditor(base::Uuid id);
    // The refresh itself, for callers already on the project's queue.
    QCoro::Task<void> refreshOperation(base::Uuid id);
    QCoro::Task<void> saveExport(base::Uuid id, LocalSubtitleExport exportRecord, std::string snapshot);
    QCoro::Task<std::string> metadata(base::Uuid id, std::string key);

    // --- Deletion ---

    // Takes the project apart: uploads stopped, its store closed, a deletion row naming its cloud jobs
    // written, the project dropped from memory and the views, then its folder removed and the drain started.
    // Fails with KivoFailure "account_changed" for a project of another owner, else with the step's error.
    QCoro::Task<void> deleteProject(LocalProject record);
    // Drops everything of a deleted account: uploads, stores, channels, queued work, then its folder and
    // deletion rows, then its records. Fails with KivoFailure "account_changed" for an owner that is not
    // a UUID, else with the disk's error.
    QCoro::Task<void> removeAccount(std::string owner);

    // Queues the subtitle source application given at creation.
    QCoro::Task<void> applySource(SubtitleSourceRequest request);

    // --- Shared state of the library's operations (main thread) ---

    // The version of the record's entry the next write expects: re-read from `store` first when the last
    // read-back failed, 0 when the store has no entry.
    QCoro::Task<std::int64_t> expectedRecordVersion(base::Uuid id, std::shared_ptr<editor::EditorStore> store);
    std::optional<std::int64_t> metadataVersion(const base::Uuid& id) const;
    void setMetadataVersion(const base::Uuid& id, std::optional<std::int64_t> version);
    // The next write of the project reads the entry's version from its store before writing.
    void markMetadataVersionUnknown(const base::Uuid& id);

    std::unordered_set<base::Uuid>& deletingIDs() noexcept { return deletingIDs_; }
    bool isBusy(const base::Uuid& id) const { return busyProjects_.contains(id); }
    bool hasStore(const base::Uuid& id) const { return stores_.contains(id); }
    bool isOpeningStore(const base::Uuid& id) const { return storeOpens_.contains(id); }
    const std::vector<base::Uuid>& storeRecency() const noexcept { return storeRecency_; }
    std::size_t leaseCount() const noexcept { return projectLeases_.size(); }
    std::optional<EditorViewportState> pendingViewport(const base::Uuid& id) const;
    bool importingInbox() const noexcept { return importingInbox_; }
    void setImportingInbox(bool value) noexcept { importingInbox_ = value; }
    bool isDeleting() const noexcept { return deleting_; }
    void setDeleting(bool value) noexcept { deleting_ = value; }

    // What an operation re-checks after an await, in the order it names them.
    enum class Still { context, owner, present, notDeleting };
    struct Resumption {
        base::Uuid context;
        std::optional<std::string> owner; // the owner the operation expects (the record's)
        base::Uuid project;
    };
    Resumption resumption(const base::Uuid& project, std::optional<std::string> owner = std::nullopt) const {
        return {contextID_, std::move(owner), project};
    }
    bool holds(const Resumption& resumption, std::initializer_list<Still> checks) const;
    // Throws base::Cancelled at the first check that fails.
    void require(const Resumption& resumption, std::initializer_list<Still> checks) const;

signals:
    void errorChanged();

private:
    struct WriteTail {
        std::function<QCoro::Task<void>(base::CancellationToken)> finished;
        std::function<bool()> ended;
    };
    struct VolatileProgress {
        std::string phase;
        double value = 0;
    };
    struct PendingViewport {
        base::Uuid request;
        EditorViewportState state;
    };
    using StoreOpening = async::TaskHandle<std::shared_ptr<editor::EditorStore>>;

    template <typename R>
    static QCoro::Task<R> runWrite(QPointer<MediaLibrary> self, base::Uuid id, base::Uuid token,
                                   std::shared_ptr<WriteTail> predecessor,
                                   std::function<QCoro::Task<R>()> operation);

    // Load steps that do not suspend, kept out of the coroutine.
    std::vector<std::shared_ptr<editor::EditorStore>> resetContext(const std::optional<std::string>& owner);
    // `records` newest first, `versions` beside them.
    void mergeLoaded(std::vector<LocalProject> records, std::vector<std::int64_t> versions);
    LocalProject* findProject(const base::Uuid& id);
    // The record without its subtitle copies (cheap to copy), with the clip count its document gives.
    LocalProject recordWithoutSubtitles(const LocalProject& record) const;
    // The owner of `record` when the library's owner is set and equal to it, else "account_changed".
    const LocalProject& requireOwnedRecord(const base::Uuid& id) const;
    QCoro::Task<editor::EditorMetadataWrite> recordWriteEntry(base::Uuid id, LocalProject record,
                                                              std::shared_ptr<editor::EditorStore> store);
    QCoro::Task<void> exportOperation(base::Uuid id, LocalSubtitleExport exportRecord, std::string snapshot);
    QCoro::Task<std::shared_ptr<editor::EditorCommit>> editOperation(base::Uuid id, editor::EditorAction action,
                                                    std::string commandID,
                                                    std::shared_ptr<editor::EditorPermit> permit);
    void clearPendingViewport(const base::Uuid& id, const base::Uuid& request);
    // Logs a write refused because the library is closed, and throws base::Cancelled.
    [[noreturn]] void refuseClosedWrite(const base::Uuid& id) const;
    // Drops the edited document kept for `id` (any project's when none), releasing it on a worker.
    void forgetEditedDocument(const std::optional<base::Uuid>& id = std::nullopt);

    std::vector<LocalProject> projects_;
    std::optional<QString> error_;
    std::shared_ptr<LibraryCatalog> catalog_;
    std::unordered_map<base::Uuid, std::weak_ptr<ProjectChannel>> projectChannels_;
    std::unordered_map<base::Uuid, std::shared_ptr<editor::EditorStore>> stores_;
    std::unordered_map<base::Uuid, VolatileProgress> volatileProgress_;
    std::unordered_set<base::Uuid> deletingIDs_;
    std::unordered_map<base::Uuid, std::int64_t> metadataVersions_;
    std::unordered_set<base::Uuid> unknownVersions_;
    std::unordered_map<base::Uuid, std::shared_ptr<WriteTail>> writes_;
    std::unordered_map<base::Uuid, base::Uuid> projectLeases_;
    std::unordered_set<base::Uuid> busyProjects_;
    std::vector<base::Uuid> storeRecency_;
    std::unordered_map<base::Uuid, std::shared_ptr<StoreOpening>> storeOpens_;
    base::Uuid contextID_;
    std::optional<std::string> owner_;
    std::filesystem::path root_;
    std::shared_ptr<LibraryDisk> disk_;
    std::unordered_map<base::Uuid, PendingViewport> pendingViewports_;
    // The document an edit last converted and published, and the one it replaced: the next edit of the same
    // project writes its document into that one once nobody else holds it. One project at a time.
    struct EditedDocument {
        base::Uuid project;
        std::string revision;
        std::shared_ptr<const media::SubtitleDocument> current;
        KivoEditorBridge::RetiredDocument retired;
    };
    std::optional<EditedDocument> edited_;
    // An owner's projects as read from the disk and decoded, or why they could not be read.
    using Pairs = std::vector<std::pair<LocalProject, std::int64_t>>;
    struct OwnerRead {
        std::exception_ptr readError; // the owner's folders could not be read
        std::optional<std::string> failureCode;
        std::size_t rows = 0; // rows the disk gave, decoded or not
        std::size_t decoded = 0; // rows that gave a record
        // The decoded records newest first (one listed twice is kept as first listed), each with the
        // version of the metadata it was read from beside it.
        std::vector<LocalProject> records;
        std::vector<std::int64_t> versions;
    };
    static QCoro::Task<OwnerRead> readOwner(std::shared_ptr<LibraryDisk> disk, std::filesystem::path root,
                                            std::string owner);
    std::shared_ptr<ReadAhead> readAhead_;
    bool importingInbox_ = false;
    bool deleting_ = false;
    bool closed_ = false;
    std::vector<async::TaskHandle<void>> finishing_;
    ApplySourceOperation applySource_;
};

template <typename R>
QCoro::Task<R> MediaLibrary::runWrite(QPointer<MediaLibrary> self, base::Uuid id, base::Uuid token,
                                      std::shared_ptr<WriteTail> predecessor,
                                      std::function<QCoro::Task<R>()> operation) {
    if (predecessor)
        co_await predecessor->finished({});
    predecessor.reset();
    if (!self || self->contextID_ != token || self->deletingIDs_.contains(id))
        throw base::Cancelled();
    self->busyProjects_.insert(id);
    std::exception_ptr error;
    // Whatever the outcome: a write of the current context leaves the busy set and lets idle stores go.
    auto finish = [&] {
        if (self && self->contextID_ == token) {
            self->busyProjects_.erase(id);
            self->evictStores();
        }
        if (error)
            std::rethrow_exception(error);
    };
    if constexpr (std::is_void_v<R>) {
        try {
            co_await operation();
        } catch (...) {
            error = std::current_exception();
        }
        finish();
    } else {
        std::optional<R> result;
        try {
            result.emplace(co_await operation());
        } catch (...) {
            error = std::current_exception();
        }
        finish();
        co_return std::move(*result);
    }
}

template <typename R>
QCoro::Task<R> MediaLibrary::enqueueWrite(base::Uuid projectID, std::function<QCoro::Task<R>()> operation) {
    if (closed_)
        refuseClosedWrite(projectID);
    const base::Uuid token = contextID_;
    std::shared_ptr<WriteTail> predecessor;
    if (auto tail = writes_.find(projectID); tail != writes_.end())
        predecessor = tail->second;
    auto body = [self = QPointer<MediaLibrary>(this), projectID, token, predecessor,
                 operation = std::move(operation)]() { return runWrite<R>(self, projectID, token, predecessor, operation); };
    // Shared by this caller and the queue's tail, so a caller that goes away leaves the write running.
    auto write = std::make_shared<async::TaskHandle<R>>(async::TaskHandle<R>::start(std::move(body)));
    auto tail = std::make_shared<WriteTail>();
    tail->finished = [write](base::CancellationToken wait) { return write->finished(std::move(wait)); };
    tail->ended = [write] { return write->isFinished(); };
    writes_.insert_or_assign(projectID, std::move(tail));
    if constexpr (std::is_void_v<R>)
        co_await write->value();
    else
        co_return co_await write->value();
}

} // namespace kivo::library
