/*
 * Saves changes to a project's record, its export snapshots and its viewport in the project's
 * editor store. update(), saveExport() and applySource() hand their work to enqueueWrite() under
 * the project's id. writeRecord() and exportOperation() then change a copy of the record, write
 * its text with the version they expect to replace, and publish last. metadataVersions_ and
 * unknownVersions_ carry what is known of those versions from one write to the next. A Resumption
 * taken before the first await is checked after later ones, because the context, the owner or the
 * record may have changed meanwhile.
 */
#include "app/library/MediaLibrary.h"

#include "MediaLibrarySupport.h"

#include "app/api/KivoFailure.h"
#include "app/async/Hops.h"
#include "app/library/KivoEditorBridge.h"

#include <diagnostics/Diagnostics.h>

#include <algorithm>

namespace kivo::library {

namespace {

using async::guarded;
using diagnostics::DiagnosticCategory;

// Whether a changed record keeps the subtitle copies that only the editor store may change.
bool keepsEditorOwnedMembers(const LocalProject& current, const LocalProject& updated) {
    // The sizes are compared first because this form of std::equal reads as many elements from the
    // second range as the first one has, and would run past the end of a shorter one.
    return current.cues.size() == updated.cues.size() &&
           std::equal(current.cues.begin(), current.cues.end(), updated.cues.begin()) &&
           current.subtitleDocument == updated.subtitleDocument && current.revision == updated.revision &&
           current.coreRevision == updated.coreRevision;
}

} // namespace

// --- Record writes ---

QCoro::Task<std::int64_t> MediaLibrary::expectedRecordVersion(base::Uuid id, std::shared_ptr<editor::EditorStore> store) {
    if (unknownVersions_.contains(id)) {
        const base::Uuid token = contextID_;
        const auto entry = co_await guarded(this, store->metadata(projectRecordMetadataKey));
        // The context may have changed during the await; a version read for the old one must not
        // be recorded in the new one.
        if (contextID_ == token) {
            unknownVersions_.erase(id);
            setMetadataVersion(id, entry ? std::optional<std::int64_t>(entry->version) : std::nullopt);
        }
    }
    // Zero stands for a record entry that has no known version, as in createStore(), which writes
    // the first entry with 0.
    co_return metadataVersion(id).value_or(0);
}

std::optional<std::int64_t> MediaLibrary::metadataVersion(const base::Uuid& id) const {
    auto entry = metadataVersions_.find(id);
    return entry == metadataVersions_.end() ? std::nullopt : std::optional<std::int64_t>(entry->second);
}

// Either outcome settles the version, so the unknown mark goes too. Without a version the entry is
// removed, and the next write expects 0.
void MediaLibrary::setMetadataVersion(const base::Uuid& id, std::optional<std::int64_t> version) {
    unknownVersions_.erase(id);
    if (version)
        metadataVersions_.insert_or_assign(id, *version);
    else
        metadataVersions_.erase(id);
}

// The old number stays in metadataVersions_, but expectedRecordVersion() reads the store again
// before it relies on it.
void MediaLibrary::markMetadataVersionUnknown(const base::Uuid& id) { unknownVersions_.insert(id); }

QCoro::Task<editor::EditorMetadataWrite> MediaLibrary::recordWriteEntry(base::Uuid id, LocalProject record,
                                                                         std::shared_ptr<editor::EditorStore> store) {
    std::string json = co_await guarded(this, storedRecordText(std::move(record)));
    // Asked for after the text is encoded, so that no other await here lies between learning the
    // version and building the write.
    const std::int64_t expected = co_await guarded(this, expectedRecordVersion(id, store));
    co_return editor::EditorMetadataWrite(projectRecordMetadataKey, expected, std::move(json));
}

// The mutation runs on a copy and the result is published only in the last step, so a failure on
// the way leaves the published record without the change.
QCoro::Task<void> MediaLibrary::writeRecord(base::Uuid id, std::function<void(LocalProject&)> mutation) {
    // 1-3. The record, the mutation on a copy, and the identity the mutation must keep.
    const LocalProject& found = requireOwnedRecord(id);
    // A copy, because the reference would have to stay valid and unchanged across the awaits
    // below, while evictStores(), for one, clears members of records in place.
    LocalProject current = found;
    const Resumption after = resumption(id, current.owner);
    const QPointer<MediaLibrary> self(this);
    LocalProject updated = current;
    mutation(updated);
    // A mutation that touches one of these members is refused here, before the store is opened and
    // anything is written.
    if (updated.id != current.id || updated.owner != current.owner || updated.videoFilename != current.videoFilename ||
        updated.fingerprint != current.fingerprint || updated.durationMs != current.durationMs)
        throw accountChanged();

    // 4-5. The store, and the members only the store may change.
    auto store = co_await guarded(this, openStore(id));
    // A new live media replaces the subtitles below anyway, so the check on editor-owned members
    // applies only without one.
    const bool newLiveMedia = updated.liveMediaID != current.liveMediaID;
    if (!newLiveMedia && !keepsEditorOwnedMembers(current, updated))
        throw api::KivoFailure("subtitle_edit_conflict", 0);

    // 6. Editor commands: a rename first, then the replacement for a new live media.
    std::vector<editor::EditorEdit> edits;
    if (updated.name != current.name)
        edits.push_back(editor::EditorEdit::rename(updated.name));
    if (newLiveMedia) {
        // Cleared before the replacement is built and the entry encoded, so that both come from a
        // record without the old subtitles.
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
        // The lambda holds its own handle on the presentation, so the conversion on the pool does
        // not read this coroutine's variables.
        auto convert = [presentation = commit.presentation] {
            return KivoEditorBridge::subtitleDocument(*presentation);
        };
        auto document = co_await guarded(this, async::onPool(std::move(convert)));
        // The document and both revisions come from the commit, so that the published record
        // matches what the store holds after the edits.
        updated.subtitleDocument = std::move(document);
        updated.coreRevision = commit.presentation->revision;
        updated.revision = commit.presentation->sequence;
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
    // The lambda only returns writeRecord()'s task. That coroutine takes its parameters by value,
    // so the task owns its id and mutation even if this function object is gone before it ends.
    std::function<QCoro::Task<void>()> operation = [this, id, mutation = std::move(mutation)]() {
        return writeRecord(id, mutation);
    };
    co_await enqueueWrite<void>(id, std::move(operation));
}

QCoro::Task<void> MediaLibrary::markOpened(base::Uuid id) {
    try {
        co_await guarded(this, update(id, [](LocalProject& record) { record.lastOpenedAt = Date::now(); }));
    } catch (...) {
        // The failure is logged and goes no further: a recency time that could not be saved must
        // not make opening the project fail.
        LUMORA_FAILURE(DiagnosticCategory::storage, "library.recency_save_failed", std::current_exception(),
                       "Kivo/MediaLibrary");
    }
}

std::optional<EditorViewportState> MediaLibrary::pendingViewport(const base::Uuid& id) const {
    auto entry = pendingViewports_.find(id);
    return entry == pendingViewports_.end() ? std::nullopt : std::optional<EditorViewportState>(entry->second.state);
}

void MediaLibrary::clearPendingViewport(const base::Uuid& id, const base::Uuid& request) {
    // Only the save that made the entry may remove it. If save A is followed by save B for the
    // same project, the entry carries B's request; A's end leaves it, and B's end removes it.
    if (auto entry = pendingViewports_.find(id); entry != pendingViewports_.end() && entry->second.request == request)
        pendingViewports_.erase(entry);
}

QCoro::Task<void> MediaLibrary::saveViewport(base::Uuid id, EditorViewportState state) {
    const LocalProject* record = project(id);
    if (!record)
        co_return;
    // The viewport is checked against the length of the video; one that cannot be made to fit is
    // dropped without an error.
    const auto fitted = state.validated(record->durationMs);
    if (!fitted)
        co_return;
    const auto pending = pendingViewports_.find(id);
    // The newest state wins over the stored one. With X in the record and Y pending, a new X is
    // compared with Y and is saved; compared with the record it would be skipped, and Y would be
    // what remains.
    const std::optional<EditorViewportState> onItsWay =
        pending != pendingViewports_.end() ? std::optional<EditorViewportState>(pending->second.state) : record->editorViewport;
    if (onItsWay && *onItsWay == *fitted)
        co_return;
    const base::Uuid request = base::Uuid::random();
    // Entered before the await, so that pendingViewport() answers with the new state while the
    // write is still waiting.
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
    // Reached after a failure as well, so a viewport that could not be saved does not stay pending
    // and block a later save of the same state. The library itself may be gone by now, hence the
    // check.
    if (self)
        self->clearPendingViewport(id, request);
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
    // The snapshot is stored under this key, so an export without one is refused before anything
    // is written.
    if (!exportRecord.snapshotKey)
        throw accountChanged();
    const Resumption after = resumption(id, found.owner);
    LocalProject updated = found;
    // Keeps the last completed export when a new one takes its place. If localExport is completed,
    // lastExport is empty and a running export arrives, the completed one moves to lastExport
    // before localExport is overwritten.
    if (!updated.lastExport && updated.localExport && updated.localExport->status == "completed")
        updated.lastExport = updated.localExport;
    updated.localExport = exportRecord;
    if (exportRecord.status == "completed")
        updated.lastExport = exportRecord;

    std::string json = co_await guarded(this, storedRecordText(recordWithoutSubtitles(updated)));
    auto store = co_await guarded(this, openStore(id));
    const std::string snapshotKey = *exportRecord.snapshotKey;
    // A snapshot already stored under the key is replaced at its present version; a new key is
    // written with 0.
    const auto existing = co_await guarded(this, store->metadata(snapshotKey));
    const std::int64_t expected = co_await guarded(this, expectedRecordVersion(id, store));
    // Snapshot and record go to the store in one batch. The record must stay second, because its
    // new version is read from versions[1] below.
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
    // The library's own record has been moved from until publish() puts it back, so nothing here
    // may suspend or look the record up.
    published.localExport = std::move(updated.localExport);
    published.lastExport = std::move(updated.lastExport);
    publish(std::move(published));
}

QCoro::Task<std::string> MediaLibrary::metadata(base::Uuid id, std::string key) {
    auto store = co_await guarded(this, openStore(id));
    const auto entry = co_await guarded(this, store->metadata(std::move(key)));
    // A missing entry is a failure, not an empty text.
    if (!entry)
        throw api::KivoFailure("storage_failed", 0);
    co_return entry->json;
}

QCoro::Task<void> MediaLibrary::applySource(SubtitleSourceRequest request) {
    // Copied first, because the request is moved into the lambda before the id is needed again.
    const base::Uuid id = request.projectID;
    std::function<QCoro::Task<void>()> operation = [this, request = std::move(request)]() {
        return applySource_(*this, request);
    };
    co_await enqueueWrite<void>(id, std::move(operation));
}

} // namespace kivo::library
