/*
 * Opens, creates, keeps and evicts the editor stores of projects. stores_ holds the open ones,
 * storeOpens_ the openings still under way, and storeRecency_ the ids with the latest used first.
 * openStore() returns a registered store, joins a running opening or starts one, while
 * createStore() makes the store of a new record and registers it. Both check after their awaits
 * that the context and owner are still the same, and invalidate a store that arrives too late.
 * evictStores() lets go of the stores beyond the two latest that nothing protects.
 */
#include "app/library/MediaLibrary.h"

#include "MediaLibrarySupport.h"

#include "app/async/Hops.h"
#include "app/library/KivoEditorBridge.h"
#include "app/library/OwnerIdentifier.h"

#include <system_error>

#include <cerrno>
#include <sys/stat.h>

namespace kivo::library {

namespace {

using async::guarded;

// Creates the missing folders of `path`, each private to the user; existing folders are left as they are.
void createPrivateDirectories(const std::filesystem::path& path) {
    // Collected from the deepest folder upwards and created in reverse, since mkdir needs the
    // parent. For /a/b/c with only /a present, the list is /a/b/c, /a/b, and /a/b is made first.
    std::vector<std::filesystem::path> missing;
    for (auto folder = path; !folder.empty() && !std::filesystem::exists(folder); folder = folder.parent_path()) {
        missing.push_back(folder);
        // The root is its own parent, so without this stop the walk would not end if the root were
        // reported missing.
        if (folder == folder.parent_path())
            break;
    }
    for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
        // EEXIST is accepted because the folder may have been made by someone else after the check
        // above. Passing the mode to mkdir means the folder is at no moment open to others.
        if (::mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST)
            throw std::filesystem::filesystem_error("Could not create the folder", *folder,
                                                    std::error_code(errno, std::generic_category()));
    }
}

// Closes an evicted store on its own queue; it was invalidated already, so a failure has no consequence.
QCoro::Task<void> closeInBackground(std::shared_ptr<editor::EditorStore> store) {
    try {
        // The coroutine's own shared pointer keeps the store alive until the close has ended,
        // although the map has already let go of it.
        co_await store->close();
    } catch (...) {
    }
}

} // namespace

// --- Leases, recency and eviction ---

std::shared_ptr<EditorProjectLease> MediaLibrary::lease(const base::Uuid& id) {
    // Each lease has an id of its own, so a project with several leases stays protected until the
    // last of them is released.
    const base::Uuid leaseID = base::Uuid::random();
    projectLeases_.insert_or_assign(leaseID, id);
    // The lease may outlive the library, hence the QPointer. The count that erase() returns makes
    // a second call of the release do nothing.
    return std::make_shared<EditorProjectLease>([library = QPointer<MediaLibrary>(this), leaseID] {
        if (!library)
            return;
        if (library->projectLeases_.erase(leaseID) > 0)
            library->evictStores();
    });
}

void MediaLibrary::touchRecency(const base::Uuid& id) {
    // Removed before it is put in front, so that an id is listed only once.
    std::erase(storeRecency_, id);
    storeRecency_.insert(storeRecency_.begin(), id);
}

// Protected projects do not count towards the two that are kept. With the recency A, B, C, D and a
// lease on A, the candidates are B, C and D, and only D is evicted.
void MediaLibrary::evictStores() {
    std::unordered_set<base::Uuid> protectedIDs(busyProjects_);
    for (const auto& [lease, id] : projectLeases_)
        protectedIDs.insert(id);
    // Gathered in a list first, because the eviction below erases from storeRecency_, which must
    // not happen while it is being walked.
    std::vector<base::Uuid> candidates;
    for (const auto& id : storeRecency_) {
        if (protectedIDs.contains(id) || storeOpens_.contains(id))
            continue;
        const LocalProject* record = project(id);
        // A project with a pending subtitle task or a running export keeps its store, even without
        // a lease.
        if (!record || record->hasPendingSubtitleTask())
            continue;
        if (record->localExport && record->localExport->status == "running")
            continue;
        candidates.push_back(id);
    }
    if (candidates.size() <= 2)
        return;
    for (auto id = candidates.begin() + 2; id != candidates.end(); ++id) {
        if (auto entry = stores_.find(*id); entry != stores_.end()) {
            auto store = std::move(entry->second);
            stores_.erase(entry);
            store->invalidate();
            (void)closeInBackground(std::move(store));
        }
        // The subtitles in memory go together with the store; the record's other members stay.
        if (LocalProject* record = findProject(*id)) {
            record->cues.clear();
            record->subtitleDocument.reset();
        }
        forgetEditedDocument(*id);
        std::erase(storeRecency_, *id);
    }
}

// --- Opening stores ---

QCoro::Task<std::shared_ptr<editor::EditorStore>> MediaLibrary::openStore(base::Uuid id) {
    const Resumption started = resumption(id);
    // A project being deleted gets no store, not even one that is still registered.
    if (deletingIDs_.contains(id))
        throw base::Cancelled();
    if (auto open = stores_.find(id); open != stores_.end()) {
        touchRecency(id);
        // A copy: co_return of an lvalue moves it, which would empty the map's entry.
        std::shared_ptr<editor::EditorStore> store = open->second;
        co_return store;
    }
    if (auto opening = storeOpens_.find(id); opening != storeOpens_.end()) {
        // A waiter: the opening belongs to its creator.
        const auto shared = opening->second;
        auto store = co_await guarded(this, shared->value());
        if (!holds(started, {Still::context, Still::present, Still::notDeleting})) {
            store->invalidate();
            throw base::Cancelled();
        }
        stores_.insert_or_assign(id, store);
        touchRecency(id);
        co_return store;
    }
    const LocalProject& record = requireOwnedRecord(id);
    // Copied, because the owner is needed after awaits, when the reference to the record may no
    // longer be good.
    const std::string recordOwner = record.owner;
    const auto location = QUrl::fromLocalFile(QString::fromStdString((projectDirectory(record) / "project.sqlite").string()));
    auto open = [location]() { return editor::EditorStore::open(location); };
    auto opening = std::make_shared<StoreOpening>(StoreOpening::start(std::move(open)));
    // No await lies between the lookup above and this line, so two callers cannot both start an
    // opening. The entry stays until the store is registered or the opening fails.
    storeOpens_.insert_or_assign(id, opening);
    const Resumption after = resumption(id, recordOwner);
    const QPointer<MediaLibrary> self(this);

    std::shared_ptr<editor::EditorStore> store;
    try {
        store = co_await guarded(this, opening->value());
    } catch (...) {
        // The failed opening is removed so that the next call starts afresh instead of joining it.
        // In a changed context the entry under this id may belong to another opening and is left
        // alone.
        if (self && holds(after, {Still::context}))
            storeOpens_.erase(id);
        throw;
    }
    if (!holds(after, {Still::context, Still::owner, Still::present})) {
        store->invalidate();
        if (holds(after, {Still::context}))
            storeOpens_.erase(id);
        throw base::Cancelled();
    }
    bool deletionRecorded = false;
    try {
        deletionRecorded = co_await guarded(this, disk_->isPendingDeletion(recordOwner, id));
    } catch (...) {
        if (self && holds(after, {Still::context}))
            storeOpens_.erase(id);
        throw;
    }
    if (deletionRecorded) {
        store->invalidate();
        if (holds(after, {Still::context}))
            storeOpens_.erase(id);
        throw base::Cancelled();
    }
    // The deletion check suspends too: a store of another context or owner is never registered.
    if (!holds(after, {Still::context, Still::owner, Still::present})) {
        store->invalidate();
        if (holds(after, {Still::context}))
            storeOpens_.erase(id);
        throw base::Cancelled();
    }
    stores_.insert_or_assign(id, store);
    touchRecency(id);
    storeOpens_.erase(id);
    co_return store;
}

void MediaLibrary::adoptStore(const base::Uuid& id, std::shared_ptr<editor::EditorStore> store) {
    // A different store registered before is invalidated, since only one may serve the project.
    // Adopting the same store again must not invalidate it, hence the comparison.
    if (auto previous = stores_.find(id); previous != stores_.end() && previous->second != store)
        previous->second->invalidate();
    stores_.insert_or_assign(id, std::move(store));
    touchRecency(id);
}

// --- Creating stores ---

QCoro::Task<void> MediaLibrary::createStore(LocalProject record) {
    // 1-2.
    if (!owner_ || *owner_ != record.owner || !isValidOwnerIdentifier(record.owner) || project(record.id))
        throw accountChanged();
    const base::Uuid id = record.id;
    // 3-4.
    const Resumption after = resumption(id, record.owner);
    // A project whose deletion is already recorded on disk must not come to life again under the
    // same id.
    const bool deletionRecorded = co_await guarded(this, disk_->isPendingDeletion(record.owner, id));
    if (deletionRecorded)
        throw accountChanged();

    // 5-7. The first document: a legacy record's cues enter the store later as a source run.
    const std::filesystem::path folder = projectDirectory(record);
    media::SubtitleDocument initial = record.resolvedSubtitleDocument();
    // Without this, a legacy record's cues would stand in the first document and then arrive a
    // second time through applySource().
    if (!record.subtitleDocument) {
        initial.clips.clear();
        initial.importedCueIDs = {};
    }
    auto document = KivoEditorBridge::editorDocument(id, record.name, record.videoFilename, record.fingerprint,
                                                     record.durationMs, initial);

    // 8-9.
    std::string json = co_await guarded(this, storedRecordText(record));
    // The folder must exist before EditorStore::create() is given a file inside it. The lambda has
    // its own copy of the path because it runs on the pool.
    auto makeFolder = [folder] { createPrivateDirectories(folder); };
    co_await guarded(this, async::onPool(std::move(makeFolder)));

    // 10.
    const auto location = QUrl::fromLocalFile(QString::fromStdString((folder / "project.sqlite").string()));
    auto store = co_await guarded(
        this, editor::EditorStore::create(location, std::move(document),
                                          editor::EditorMetadataWrite(projectRecordMetadataKey, 0, std::move(json))));

    // 11.
    if (!holds(after, {Still::owner, Still::context})) {
        store->invalidate();
        throw base::Cancelled();
    }

    // 12.
    stores_.insert_or_assign(id, store);
    touchRecency(id);
    // The entry was written with 0 as the expected version and so stands at 1, which the next
    // record write has to expect.
    setMetadataVersion(id, 1);
    // Both are taken before publish(), which moves the record away.
    const bool legacyCues = !record.subtitleDocument && !record.cues.empty();
    std::vector<media::SubtitleCue> cues = legacyCues ? record.cues : std::vector<media::SubtitleCue>{};
    publish(std::move(record));

    // 13.
    co_await guarded(this, refreshFromEditor(id));
    // Comes last, because the write needs the published record and the registered store.
    if (legacyCues) {
        SubtitleSourceRequest request;
        request.projectID = id;
        request.cues = std::move(cues);
        co_await guarded(this, applySource(std::move(request)));
    }
}

} // namespace kivo::library
