#include "app/library/MediaLibrary.h"

#include "app/api/KivoFailure.h"
#include "app/async/Hops.h"
#include "app/library/KivoEditorBridge.h"
#include "app/library/LibraryDiskStore.h"
#include "app/library/LibraryOrderings.h"
#include "app/library/VideoLibraryState.h"
#include "app/library/VideoThumbnailStore.h"
#include "app/library/OwnerIdentifier.h"
#include "app/library/SubtitleSourceApply.h"

#include <diagnostics/Diagnostics.h>

#include <QCoreApplication>
#include <QStandardPaths>

#include <algorithm>
#include <cmath>
#include <system_error>

#include <cerrno>
#include <sys/stat.h>

namespace kivo::library {

namespace {

using async::guarded;
using diagnostics::DiagnosticCategory;


api::KivoFailure accountChanged() { return api::KivoFailure("account_changed", 0); }

QString localized(const char* english) { return QCoreApplication::translate("MediaLibrary", english); }

// The text a user sees for an error.
QString describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const api::KivoFailure& failure) {
        return failure.userMessage();
    } catch (const std::exception& other) {
        return QString::fromUtf8(other.what());
    } catch (...) {
    }
    return api::KivoFailure("storage_failed", 0).userMessage();
}

// `path` with its symbolic links resolved and standardized; empty when it cannot be resolved.
std::string resolved(const std::filesystem::path& path) {
    std::error_code error;
    auto canonical = std::filesystem::weakly_canonical(path, error);
    return error ? std::string() : canonical.lexically_normal().string();
}

// Whether `relativePath` inside `folder`, with symbolic links resolved, stays inside that folder.
bool isConfined(const std::filesystem::path& folder, const std::string& relativePath) {
    std::string prefix = resolved(folder);
    if (prefix.empty())
        return false;
    if (prefix.back() != '/')
        prefix += '/';
    const std::string inside = resolved(std::filesystem::path(prefix + relativePath));
    return !inside.empty() && inside.size() > prefix.size() && inside.compare(0, prefix.size(), prefix) == 0;
}

// Whether a changed record keeps the subtitle copies that only the editor store may change.
bool keepsEditorOwnedMembers(const LocalProject& current, const LocalProject& updated) {
    return current.cues.size() == updated.cues.size() &&
           std::equal(current.cues.begin(), current.cues.end(), updated.cues.begin()) &&
           current.subtitleDocument == updated.subtitleDocument && current.revision == updated.revision &&
           current.coreRevision == updated.coreRevision;
}

std::string upperID(const base::Uuid& id) { return id.toString(); }

// Creates the missing folders of `path`, each private to the user; existing folders are left as they are.
void createPrivateDirectories(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> missing;
    for (auto folder = path; !folder.empty() && !std::filesystem::exists(folder); folder = folder.parent_path()) {
        missing.push_back(folder);
        if (folder == folder.parent_path())
            break;
    }
    for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
        if (::mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST)
            throw std::filesystem::filesystem_error("Could not create the folder", *folder,
                                                    std::error_code(errno, std::generic_category()));
    }
}

// One cue of the live source run: its source and translation texts, empty when absent.
media::SubtitleCue liveCue(const std::string& id, const editor::EditorSourceCue& cue) {
    auto text = [&](const char* role) {
        auto found = cue.texts.find(role);
        return found == cue.texts.end() ? std::string() : found->second;
    };
    return media::SubtitleCue{id, cue.range.startMs, cue.range.endMs, text("source"), text("translation")};
}

// Closes an evicted store on its own queue; it was invalidated already, so a failure has no consequence.
QCoro::Task<void> closeInBackground(std::shared_ptr<editor::EditorStore> store) {
    try {
        co_await store->close();
    } catch (...) {
    }
}

} // namespace

MediaLibrary::MediaLibrary(std::filesystem::path root, Services services, QObject* parent)
    : QObject(parent), catalog_(std::move(services.catalog)), contextID_(base::Uuid::random()),
      root_(std::move(root)), disk_(std::move(services.disk)),
      // A library that cannot apply sources would strand every job result and live caption.
      applySource_(services.applySource ? std::move(services.applySource) : ApplySourceOperation(applySubtitleSource)) {}

MediaLibrary::MediaLibrary(std::optional<std::filesystem::path> root, QObject* parent)
    : MediaLibrary(root ? *root : defaultRoot(),
                   Services{std::make_shared<LibraryDiskStore>(root ? *root : defaultRoot()),
                            std::make_shared<VideoLibraryState>(std::make_shared<VideoThumbnailStore>()),
                            applySubtitleSource},
                   parent) {}

MediaLibrary::~MediaLibrary() {
    for (auto& [id, store] : stores_)
        store->invalidate();
}

std::filesystem::path MediaLibrary::defaultRoot() {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return std::filesystem::path(data.toStdString()) / "Kivo" / "EditorProjects";
}

// --- State and lookup ---

const LocalProject* MediaLibrary::project(const base::Uuid& id) const {
    for (const auto& record : projects_) {
        if (record.id == id)
            return &record;
    }
    return nullptr;
}

LocalProject* MediaLibrary::findProject(const base::Uuid& id) {
    return const_cast<LocalProject*>(std::as_const(*this).project(id));
}

std::filesystem::path MediaLibrary::projectDirectory(const LocalProject& record) const {
    return root_ / record.owner / upperID(record.id);
}

std::filesystem::path MediaLibrary::videoURL(const LocalProject& record) const {
    return projectDirectory(record) / record.videoFilename;
}

std::filesystem::path MediaLibrary::audioURL(const LocalProject& record) const {
    return projectDirectory(record) / ("audio-" + std::to_string(record.audioStreamIndex.value_or(-1)) + ".ogg");
}

void MediaLibrary::setError(std::optional<QString> error) {
    if (error == error_)
        return;
    error_ = std::move(error);
    emit errorChanged();
}

bool MediaLibrary::holds(const Resumption& resumption, std::initializer_list<Still> checks) const {
    for (const Still check : checks) {
        switch (check) {
        case Still::context:
            if (contextID_ != resumption.context)
                return false;
            break;
        case Still::owner:
            if (!owner_ || !resumption.owner || *owner_ != *resumption.owner)
                return false;
            break;
        case Still::present:
            if (!project(resumption.project))
                return false;
            break;
        case Still::notDeleting:
            if (deletingIDs_.contains(resumption.project))
                return false;
            break;
        }
    }
    return true;
}

void MediaLibrary::require(const Resumption& resumption, std::initializer_list<Still> checks) const {
    if (!holds(resumption, checks))
        throw base::Cancelled();
}

const LocalProject& MediaLibrary::requireOwnedRecord(const base::Uuid& id) const {
    const LocalProject* record = project(id);
    if (!record || !owner_ || *owner_ != record->owner)
        throw accountChanged();
    return *record;
}

LocalProject MediaLibrary::recordWithoutSubtitles(const LocalProject& record) const {
    // Copied without the two subtitle copies, which the stored form drops anyway and which may be large.
    auto& source = const_cast<LocalProject&>(record);
    auto document = std::move(source.subtitleDocument);
    auto cues = std::move(source.cues);
    source.subtitleDocument.reset();
    source.cues.clear();
    LocalProject light = source;
    source.subtitleDocument = std::move(document);
    source.cues = std::move(cues);
    if (record.subtitleDocument)
        light.coreClipCount = static_cast<std::int64_t>(record.subtitleDocument->clips.size());
    return light;
}

// --- Loading ---

std::optional<std::pair<LocalProject, std::int64_t>>
MediaLibrary::recordFromRow(const LibraryDiskRow& row, const std::string& owner, const std::filesystem::path& root) {
    LocalProject record;
    try {
        record = decodeProjectRecord(row.metadata.json);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const auto& summary = row.summary;
    if (record.id != row.id || record.owner != owner || summary.projectId != upperID(record.id) ||
        summary.media.fingerprint != record.fingerprint || summary.media.durationMs != record.durationMs)
        return std::nullopt;
    if (!isConfined(root / owner / upperID(record.id), summary.media.relativePath))
        return std::nullopt;
    record.videoFilename = summary.media.relativePath;
    record.name = summary.name;
    record.coreRevision = summary.revision;
    record.coreClipCount = summary.clipCount;
    record.revision = summary.sequence;
    if (record.phase == "preparing" || record.phase == "exporting")
        record.phase = "interrupted";
    else if (record.phase == "retrying")
        record.phase = "retry_failed";
    return std::make_pair(std::move(record), row.metadata.version);
}

std::vector<std::shared_ptr<editor::EditorStore>> MediaLibrary::resetContext(const std::optional<std::string>& owner) {
    contextID_ = base::Uuid::random();
    pendingViewports_.clear();
    projectLeases_.clear();
    busyProjects_.clear();
    storeRecency_.clear();
    std::vector<std::shared_ptr<editor::EditorStore>> closing;
    closing.reserve(stores_.size());
    for (auto& [id, store] : stores_) {
        store->invalidate();
        closing.push_back(store);
    }
    stores_.clear();
    owner_ = owner;
    projects_.clear();
    metadataVersions_.clear();
    unknownVersions_.clear();
    writes_.clear();
    storeOpens_.clear();
    auto channels = std::move(projectChannels_);
    projectChannels_.clear();
    for (auto& [id, weak] : channels) {
        if (auto channel = weak.lock())
            channel->send(std::nullopt);
    }
    catalog_->setLoadState(LoadState::loading);
    catalog_->replaceRows({});
    catalog_->progress().replaceAll({});
    return closing;
}

void MediaLibrary::mergeLoaded(std::vector<std::pair<LocalProject, std::int64_t>> pairs) {
    for (auto& [record, version] : pairs) {
        if (project(record.id) || deletingIDs_.contains(record.id))
            continue;
        metadataVersions_.insert_or_assign(record.id, version);
        projects_.push_back(std::move(record));
    }
    std::stable_sort(projects_.begin(), projects_.end(), [](const LocalProject& a, const LocalProject& b) {
        return a.lastOpenedAt.value_or(a.createdAt) > b.lastOpenedAt.value_or(b.createdAt);
    });
    std::vector<CatalogRowSource> rows;
    rows.reserve(projects_.size());
    async::KeyedViewState<base::Uuid, double>::Values progress;
    for (const auto& record : projects_) {
        rows.push_back({&record, videoURL(record)});
        progress.emplace(record.id, record.progress);
    }
    catalog_->replaceRows(rows);
    catalog_->progress().replaceAll(std::move(progress));
    catalog_->setLoadState(LoadState::loaded);
}

QCoro::Task<void> MediaLibrary::load(std::optional<std::string> owner) {
    // 1. Reset everything of the previous context.
    auto closing = resetContext(owner);
    const base::Uuid token = contextID_;

    // 2. Close the old stores one after another; a failed close changes nothing.
    const QPointer<MediaLibrary> self(this);
    for (std::size_t i = 0; i < closing.size(); ++i) {
        try {
            co_await closing[i]->close();
        } catch (...) {
        }
        if (!self)
            throw base::Cancelled();
    }
    closing.clear();

    // 3. Nobody signed in, or a newer load took over.
    if (!owner || contextID_ != token)
        co_return;

    // 4. The owner names a folder: check it before any path is built from it.
    if (!isValidOwnerIdentifier(*owner)) {
        owner_.reset();
        setError(accountChanged().userMessage());
        co_return;
    }

    // 5. Read the owner's folders.
    LibraryDiskLoad diskLoad;
    std::exception_ptr readError;
    try {
        diskLoad = co_await disk_->load(*owner);
    } catch (...) {
        readError = std::current_exception();
    }
    if (!self)
        throw base::Cancelled();
    if (readError) {
        const auto error = readError;
        if (owner_ == owner && contextID_ == token) {
            catalog_->setLoadState(LoadState::failed);
            setError(describe(error));
            LUMORA_FAILURE(DiagnosticCategory::storage, "library.load_failed", error, "Kivo/MediaLibrary");
        }
        co_return;
    }

    // 6. Decode off the main thread.
    auto decode = [rows = diskLoad.rows, owner = *owner, root = root_] {
        std::vector<std::pair<LocalProject, std::int64_t>> pairs;
        pairs.reserve(rows.size());
        for (const auto& row : rows) {
            if (auto pair = recordFromRow(row, owner, root))
                pairs.push_back(std::move(*pair));
        }
        return pairs;
    };
    auto pairs = co_await guarded(this, async::onPool(std::move(decode)));

    // 7. Only the newest load of the same owner applies its results.
    if (!owner_ || *owner_ != *owner || contextID_ != token)
        co_return;

    // 8. Problems of the read.
    if (diskLoad.failureCode == "unsupported_format")
        setError(localized("Update the app to open this project."));
    else if (diskLoad.failureCode || pairs.size() < diskLoad.rows.size())
        setError(api::KivoFailure("storage_failed", 0).userMessage());

    // 9-10. Merge (a record published meanwhile, an import, or being deleted wins over the loaded copy),
    // newest first, and show it.
    mergeLoaded(std::move(pairs));
}

// --- Publishing and change feeds ---

void MediaLibrary::publish(LocalProject record) {
    const base::Uuid id = record.id;
    LocalProject* stored = findProject(id);
    if (stored) {
        *stored = std::move(record);
    } else {
        projects_.insert(projects_.begin(), std::move(record));
        stored = &projects_.front();
    }
    catalog_->upsert(*stored, videoURL(*stored));
    double shown = stored->progress;
    if (auto entry = volatileProgress_.find(id); entry != volatileProgress_.end()) {
        if (entry->second.phase == stored->phase)
            shown = entry->second.value;
        else
            volatileProgress_.erase(entry);
    }
    catalog_->progress().set(shown, id);
    if (auto entry = projectChannels_.find(id); entry != projectChannels_.end()) {
        if (auto channel = entry->second.lock())
            channel->send(*stored);
    }
}

std::shared_ptr<ProjectChannel> MediaLibrary::channel(const base::Uuid& id) {
    if (auto entry = projectChannels_.find(id); entry != projectChannels_.end()) {
        if (auto live = entry->second.lock())
            return live;
    }
    std::erase_if(projectChannels_, [](const auto& entry) { return entry.second.expired(); });
    const LocalProject* record = project(id);
    auto created = ProjectChannel::create(record ? std::optional<LocalProject>(*record) : std::nullopt);
    projectChannels_.insert_or_assign(id, created);
    return created;
}

void MediaLibrary::reportProgress(const base::Uuid& id, const std::string& phase, double value) {
    const LocalProject* record = project(id);
    if (!std::isfinite(value) || !record || record->phase != phase)
        return;
    const double clamped = std::clamp(value, 0.0, 1.0);
    const auto entry = volatileProgress_.find(id);
    const double previous = entry == volatileProgress_.end() ? -1.0 : entry->second.value;
    if (std::abs(clamped - previous) < 0.01)
        return;
    volatileProgress_.insert_or_assign(id, VolatileProgress{phase, clamped});
    catalog_->progress().set(clamped, id);
}

// --- Leases, recency and eviction ---

std::shared_ptr<EditorProjectLease> MediaLibrary::lease(const base::Uuid& id) {
    const base::Uuid leaseID = base::Uuid::random();
    projectLeases_.insert_or_assign(leaseID, id);
    return std::make_shared<EditorProjectLease>([library = QPointer<MediaLibrary>(this), leaseID] {
        if (!library)
            return;
        if (library->projectLeases_.erase(leaseID) > 0)
            library->evictStores();
    });
}

void MediaLibrary::touchRecency(const base::Uuid& id) {
    std::erase(storeRecency_, id);
    storeRecency_.insert(storeRecency_.begin(), id);
}

void MediaLibrary::evictStores() {
    std::unordered_set<base::Uuid> protectedIDs(busyProjects_);
    for (const auto& [lease, id] : projectLeases_)
        protectedIDs.insert(id);
    std::vector<base::Uuid> candidates;
    for (const auto& id : storeRecency_) {
        if (protectedIDs.contains(id) || storeOpens_.contains(id))
            continue;
        const LocalProject* record = project(id);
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
        if (LocalProject* record = findProject(*id)) {
            record->cues.clear();
            record->subtitleDocument.reset();
        }
        std::erase(storeRecency_, *id);
    }
}

// --- Opening stores ---

QCoro::Task<std::shared_ptr<editor::EditorStore>> MediaLibrary::openStore(base::Uuid id) {
    const Resumption started = resumption(id);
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
    const std::string recordOwner = record.owner;
    const auto location = QUrl::fromLocalFile(QString::fromStdString((projectDirectory(record) / "project.sqlite").string()));
    auto open = [location]() { return editor::EditorStore::open(location); };
    auto opening = std::make_shared<StoreOpening>(StoreOpening::start(std::move(open)));
    storeOpens_.insert_or_assign(id, opening);
    const Resumption after = resumption(id, recordOwner);
    const QPointer<MediaLibrary> self(this);

    std::shared_ptr<editor::EditorStore> store;
    try {
        store = co_await guarded(this, opening->value());
    } catch (...) {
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
    if (auto previous = stores_.find(id); previous != stores_.end() && previous->second != store)
        previous->second->invalidate();
    stores_.insert_or_assign(id, std::move(store));
    touchRecency(id);
}

// --- Record writes ---

QCoro::Task<std::int64_t> MediaLibrary::expectedRecordVersion(base::Uuid id, std::shared_ptr<editor::EditorStore> store) {
    if (unknownVersions_.contains(id)) {
        const base::Uuid token = contextID_;
        const auto entry = co_await guarded(this, store->metadata(projectRecordMetadataKey));
        if (contextID_ == token) {
            unknownVersions_.erase(id);
            setMetadataVersion(id, entry ? std::optional<std::int64_t>(entry->version) : std::nullopt);
        }
    }
    co_return metadataVersion(id).value_or(0);
}

std::optional<std::int64_t> MediaLibrary::metadataVersion(const base::Uuid& id) const {
    auto entry = metadataVersions_.find(id);
    return entry == metadataVersions_.end() ? std::nullopt : std::optional<std::int64_t>(entry->second);
}

void MediaLibrary::setMetadataVersion(const base::Uuid& id, std::optional<std::int64_t> version) {
    unknownVersions_.erase(id);
    if (version)
        metadataVersions_.insert_or_assign(id, *version);
    else
        metadataVersions_.erase(id);
}

void MediaLibrary::markMetadataVersionUnknown(const base::Uuid& id) { unknownVersions_.insert(id); }

QCoro::Task<editor::EditorMetadataWrite> MediaLibrary::recordWriteEntry(base::Uuid id, LocalProject record,
                                                                         std::shared_ptr<editor::EditorStore> store) {
    std::string json = co_await guarded(this, storedRecordText(std::move(record)));
    const std::int64_t expected = co_await guarded(this, expectedRecordVersion(id, store));
    co_return editor::EditorMetadataWrite(projectRecordMetadataKey, expected, std::move(json));
}

QCoro::Task<void> MediaLibrary::writeRecord(base::Uuid id, std::function<void(LocalProject&)> mutation) {
    // 1-3. The record, the mutation on a copy, and the identity the mutation must keep.
    const LocalProject& found = requireOwnedRecord(id);
    LocalProject current = found;
    const Resumption after = resumption(id, current.owner);
    const QPointer<MediaLibrary> self(this);
    LocalProject updated = current;
    mutation(updated);
    if (updated.id != current.id || updated.owner != current.owner || updated.videoFilename != current.videoFilename ||
        updated.fingerprint != current.fingerprint || updated.durationMs != current.durationMs)
        throw accountChanged();

    // 4-5. The store, and the members only the store may change.
    auto store = co_await guarded(this, openStore(id));
    const bool newLiveMedia = updated.liveMediaID != current.liveMediaID;
    if (!newLiveMedia && !keepsEditorOwnedMembers(current, updated))
        throw api::KivoFailure("subtitle_edit_conflict", 0);

    // 6. Editor commands: a rename first, then the replacement for a new live media.
    std::vector<editor::EditorEdit> edits;
    if (updated.name != current.name)
        edits.push_back(editor::EditorEdit::rename(updated.name));
    if (newLiveMedia) {
        updated.cues.clear();
        updated.subtitleDocument.reset();
        updated.coreClipCount = 0;
        edits.push_back(KivoEditorBridge::replaceSubtitles(updated.resolvedSubtitleDocument()));
    }

    // 7. The entry.
    auto entry = co_await guarded(this, recordWriteEntry(id, updated, store));

    if (!edits.empty()) {
        // 8. One command with the entry.
        const auto action = editor::EditorAction::edits(edits);
        const auto commit =
            co_await guarded(this, store->perform(action, base::Uuid::random().toString(), std::nullopt, std::move(entry)));
        auto convert = [presentation = commit.presentation] {
            return KivoEditorBridge::subtitleDocument(presentation);
        };
        auto document = co_await guarded(this, async::onPool(std::move(convert)));
        updated.subtitleDocument = std::move(document);
        updated.coreRevision = commit.presentation.revision;
        updated.revision = commit.presentation.sequence;
        try {
            const auto readBack = co_await guarded(this, store->metadata(projectRecordMetadataKey));
            if (holds(after, {Still::context}))
                setMetadataVersion(id, readBack ? std::optional<std::int64_t>(readBack->version) : std::nullopt);
        } catch (const base::Cancelled&) {
            throw;
        } catch (...) {
            // The command committed with the entry, at a version the library did not learn.
            if (self && holds(after, {Still::context}))
                markMetadataVersionUnknown(id);
            throw;
        }
    } else {
        // 9. The entry alone.
        const auto version = co_await guarded(this, store->writeMetadata(std::move(entry)));
        if (holds(after, {Still::context}))
            setMetadataVersion(id, version);
    }

    // 10. Publish only into the context and to the owner the write started with.
    require(after, {Still::context, Still::owner, Still::present});
    publish(std::move(updated));
}

QCoro::Task<void> MediaLibrary::update(base::Uuid id, std::function<void(LocalProject&)> mutation) {
    std::function<QCoro::Task<void>()> operation = [this, id, mutation = std::move(mutation)]() {
        return writeRecord(id, mutation);
    };
    co_await enqueueWrite<void>(id, std::move(operation));
}

QCoro::Task<void> MediaLibrary::markOpened(base::Uuid id) {
    try {
        co_await guarded(this, update(id, [](LocalProject& record) { record.lastOpenedAt = Date::now(); }));
    } catch (...) {
        LUMORA_FAILURE(DiagnosticCategory::storage, "library.recency_save_failed", std::current_exception(),
                       "Kivo/MediaLibrary");
    }
}

std::optional<EditorViewportState> MediaLibrary::pendingViewport(const base::Uuid& id) const {
    auto entry = pendingViewports_.find(id);
    return entry == pendingViewports_.end() ? std::nullopt : std::optional<EditorViewportState>(entry->second.state);
}

void MediaLibrary::clearPendingViewport(const base::Uuid& id, const base::Uuid& request) {
    if (auto entry = pendingViewports_.find(id); entry != pendingViewports_.end() && entry->second.request == request)
        pendingViewports_.erase(entry);
}

QCoro::Task<void> MediaLibrary::saveViewport(base::Uuid id, EditorViewportState state) {
    const LocalProject* record = project(id);
    if (!record)
        co_return;
    const auto fitted = state.validated(record->durationMs);
    if (!fitted)
        co_return;
    const auto pending = pendingViewports_.find(id);
    const std::optional<EditorViewportState> onItsWay =
        pending != pendingViewports_.end() ? std::optional<EditorViewportState>(pending->second.state) : record->editorViewport;
    if (onItsWay && *onItsWay == *fitted)
        co_return;
    const base::Uuid request = base::Uuid::random();
    pendingViewports_.insert_or_assign(id, PendingViewport{request, *fitted});
    QPointer<MediaLibrary> self(this);
    try {
        // Named before the await: GCC 12 destroys temporaries of a co_await expression twice.
        std::function<void(LocalProject&)> store = [viewport = *fitted](LocalProject& r) { r.editorViewport = viewport; };
        auto write = update(id, std::move(store));
        co_await std::move(write);
    } catch (...) {
        LUMORA_FAILURE(DiagnosticCategory::storage, "editor.viewport_save_failed", std::current_exception(),
                       "Kivo/MediaLibrary");
    }
    if (self)
        self->clearPendingViewport(id, request);
}

// --- Editor commands ---

QCoro::Task<editor::EditorCommit> MediaLibrary::performEdit(base::Uuid id, editor::EditorAction action,
                                                            std::string commandID,
                                                            std::shared_ptr<editor::EditorPermit> permit) {
    // The commit travels through the queue behind a pointer: its presentation holds every clip.
    using Shared = std::shared_ptr<editor::EditorCommit>;
    std::function<QCoro::Task<Shared>()> operation =
        [this, id, action = std::move(action), commandID = std::move(commandID), permit = std::move(permit)]() {
            return editOperation(id, action, commandID, permit);
        };
    const Shared commit = co_await enqueueWrite<Shared>(id, std::move(operation));
    co_return std::move(*commit);
}

QCoro::Task<std::shared_ptr<editor::EditorCommit>> MediaLibrary::editOperation(base::Uuid id, editor::EditorAction action,
                                                              std::string commandID,
                                                              std::shared_ptr<editor::EditorPermit> permit) {
    // 1-2.
    const LocalProject& found = requireOwnedRecord(id);
    const Resumption after = resumption(id, found.owner);
    const QPointer<MediaLibrary> self(this);
    const std::shared_ptr<const media::SubtitleDocument> previousDocument = found.subtitleDocument.shared();
    const std::optional<std::string> previousRevision = found.coreRevision;
    LocalProject light = recordWithoutSubtitles(found);
    auto store = co_await guarded(this, openStore(id));

    // 3. The entry of the record as it will stand after the command.
    light.subtitleDocumentCreated = true;
    auto entry = co_await guarded(this, recordWriteEntry(id, std::move(light), store));

    // 4. The command and the entry commit together or not at all.
    auto commit = std::make_shared<editor::EditorCommit>(
        co_await guarded(this, store->perform(std::move(action), std::move(commandID), std::nullopt, std::move(entry),
                                              std::move(permit))));

    // 5-6. The entry's version after the commit, read while the document the presentation shows is
    // converted on a worker (moved forward from the previous one where possible).
    auto convert = [commit, previousDocument, previousRevision] {
        const auto& changes = commit->result.changes;
        return KivoEditorBridge::subtitleDocument(commit->presentation, previousDocument.get(), previousRevision,
                                                  changes ? &*changes : nullptr);
    };
    auto conversion = async::onPool(std::move(convert));
    std::optional<editor::EditorMetadata> readBack;
    std::exception_ptr readError;
    try {
        readBack = co_await store->metadata(projectRecordMetadataKey);
    } catch (...) {
        readError = std::current_exception();
    }
    auto document = co_await std::move(conversion);
    if (!self)
        throw base::Cancelled();
    if (readError) {
        // The command committed with the entry, at a version the library did not learn.
        if (holds(after, {Still::context}))
            markMetadataVersionUnknown(id);
        std::rethrow_exception(readError);
    }
    if (holds(after, {Still::context}))
        setMetadataVersion(id, readBack ? std::optional<std::int64_t>(readBack->version) : std::nullopt);

    // 7-8.
    require(after, {Still::context, Still::present});
    LocalProject* record = findProject(id);
    if (!owner_ || *owner_ != record->owner)
        throw base::Cancelled();
    LocalProject updated = std::move(*record);
    const auto& presentation = commit->presentation;
    updated.name = presentation.name;
    updated.coreClipCount = static_cast<std::int64_t>(document.clips.size());
    updated.subtitleDocument = std::move(document);
    updated.subtitleDocumentCreated = true;
    updated.coreRevision = presentation.revision;
    updated.revision = presentation.sequence;
    publish(std::move(updated));
    co_return commit;
}

// --- Refresh ---

QCoro::Task<void> MediaLibrary::refreshFromEditor(base::Uuid id) {
    std::function<QCoro::Task<void>()> operation = [this, id]() { return refreshOperation(id); };
    co_await enqueueWrite<void>(id, std::move(operation));
}

QCoro::Task<void> MediaLibrary::refreshOperation(base::Uuid id) {
    const LocalProject& found = requireOwnedRecord(id);
    const Resumption after = resumption(id, found.owner);
    const std::string liveKey = sourceRunKey(found);
    const std::filesystem::path folder = projectDirectory(found);

    auto store = co_await guarded(this, openStore(id));
    const auto snapshot = co_await guarded(this, store->snapshot());
    auto presentation = std::make_shared<const editor::EditorPresentation>(co_await guarded(this, store->state()));
    auto convert = [presentation] { return KivoEditorBridge::subtitleDocument(*presentation); };
    auto document = co_await guarded(this, async::onPool(std::move(convert)));

    // The store must still describe this project's video; the record read now is the one updated below.
    const LocalProject* record = project(id);
    if (!record)
        throw base::Cancelled();
    const auto& media = presentation->media;
    if (!isConfined(folder, media.relativePath) || record->fingerprint != media.fingerprint ||
        record->durationMs != media.durationMs || presentation->projectId != upperID(record->id))
        throw api::KivoFailure("invalid_media", 0);

    std::vector<media::SubtitleCue> cues;
    if (auto run = snapshot.sources.find(liveKey); run != snapshot.sources.end()) {
        cues.reserve(run->second.cues.size());
        for (const auto& entry : run->second.cues)
            cues.push_back(liveCue(entry.first, entry.second));
        sortCues(cues);
    }

    require(after, {Still::context, Still::owner, Still::present, Still::notDeleting});
    LocalProject updated = *project(id);
    updated.videoFilename = media.relativePath;
    updated.cues = std::move(cues);
    updated.name = presentation->name;
    updated.coreClipCount = static_cast<std::int64_t>(document.clips.size());
    updated.subtitleDocument = std::move(document);
    updated.coreRevision = presentation->revision;
    updated.revision = presentation->sequence;
    publish(std::move(updated));
}

// --- Export records and metadata ---

QCoro::Task<void> MediaLibrary::saveExport(base::Uuid id, LocalSubtitleExport exportRecord, std::string snapshot) {
    std::function<QCoro::Task<void>()> operation = [this, id, exportRecord = std::move(exportRecord),
                                                    snapshot = std::move(snapshot)]() {
        return exportOperation(id, exportRecord, snapshot);
    };
    co_await enqueueWrite<void>(id, std::move(operation));
}

QCoro::Task<void> MediaLibrary::exportOperation(base::Uuid id, LocalSubtitleExport exportRecord, std::string snapshot) {
    const LocalProject& found = requireOwnedRecord(id);
    if (!exportRecord.snapshotKey)
        throw accountChanged();
    const Resumption after = resumption(id, found.owner);
    LocalProject updated = found;
    if (!updated.lastExport && updated.localExport && updated.localExport->status == "completed")
        updated.lastExport = updated.localExport;
    updated.localExport = exportRecord;
    if (exportRecord.status == "completed")
        updated.lastExport = exportRecord;

    std::string json = co_await guarded(this, storedRecordText(recordWithoutSubtitles(updated)));
    auto store = co_await guarded(this, openStore(id));
    const std::string snapshotKey = *exportRecord.snapshotKey;
    const auto existing = co_await guarded(this, store->metadata(snapshotKey));
    const std::int64_t expected = co_await guarded(this, expectedRecordVersion(id, store));
    std::vector<editor::EditorMetadataWrite> batch{
        editor::EditorMetadataWrite(snapshotKey, existing ? existing->version : 0, std::move(snapshot)),
        editor::EditorMetadataWrite(projectRecordMetadataKey, expected, std::move(json)),
    };
    const auto versions = co_await guarded(this, store->writeMetadataBatch(std::move(batch)));
    if (versions.size() < 2) {
        // The store broke its answer's contract: the record's version is not known any more.
        if (holds(after, {Still::context}))
            markMetadataVersionUnknown(id);
        throw api::KivoFailure("storage_failed", 0);
    }
    require(after, {Still::context, Still::present});
    setMetadataVersion(id, versions[1]);
    // Only the export members change: other members of the published record stay as they now stand.
    LocalProject published = std::move(*findProject(id));
    published.localExport = std::move(updated.localExport);
    published.lastExport = std::move(updated.lastExport);
    publish(std::move(published));
}

QCoro::Task<std::string> MediaLibrary::metadata(base::Uuid id, std::string key) {
    auto store = co_await guarded(this, openStore(id));
    const auto entry = co_await guarded(this, store->metadata(std::move(key)));
    if (!entry)
        throw api::KivoFailure("storage_failed", 0);
    co_return entry->json;
}

QCoro::Task<void> MediaLibrary::applySource(SubtitleSourceRequest request) {
    const base::Uuid id = request.projectID;
    std::function<QCoro::Task<void>()> operation = [this, request = std::move(request)]() {
        return applySource_(*this, request);
    };
    co_await enqueueWrite<void>(id, std::move(operation));
}

// --- Creating stores ---

QCoro::Task<void> MediaLibrary::createStore(LocalProject record) {
    // 1-2.
    if (!owner_ || *owner_ != record.owner || !isValidOwnerIdentifier(record.owner) || project(record.id))
        throw accountChanged();
    const base::Uuid id = record.id;
    // 3-4.
    const Resumption after = resumption(id, record.owner);
    const bool deletionRecorded = co_await guarded(this, disk_->isPendingDeletion(record.owner, id));
    if (deletionRecorded)
        throw accountChanged();

    // 5-7. The first document: a legacy record's cues enter the store later as a source run.
    const std::filesystem::path folder = projectDirectory(record);
    media::SubtitleDocument initial = record.resolvedSubtitleDocument();
    if (!record.subtitleDocument) {
        initial.clips.clear();
        initial.importedCueIDs = {};
    }
    auto document = KivoEditorBridge::editorDocument(id, record.name, record.videoFilename, record.fingerprint,
                                                     record.durationMs, initial);

    // 8-9.
    std::string json = co_await guarded(this, storedRecordText(record));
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
    setMetadataVersion(id, 1);
    const bool legacyCues = !record.subtitleDocument && !record.cues.empty();
    std::vector<media::SubtitleCue> cues = legacyCues ? record.cues : std::vector<media::SubtitleCue>{};
    publish(std::move(record));

    // 13.
    co_await guarded(this, refreshFromEditor(id));
    if (legacyCues) {
        SubtitleSourceRequest request;
        request.projectID = id;
        request.cues = std::move(cues);
        co_await guarded(this, applySource(std::move(request)));
    }
}

} // namespace kivo::library
