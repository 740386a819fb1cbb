/*
 * Gives asynchronous access to one editor project and keeps a cached presentation of it. Opening,
 * creating and reading without a session run on a pool; work on an open store runs as bodies on
 * its serial queue, which guards presentation_ and uncertainRequests_ without a lock. An edit goes
 * through performBody: encode the action, execute it in the core, decode the answer, then update
 * the cache. Requests whose outcome is unknown are kept by command id, so that a resend repeats
 * the same texts.
 */
#include "app/editor-kit/EditorStore.h"

#include "app/async/Hops.h"
#include "base/DetachedWorkers.h"
#include "base/Unicode.h"

#include <atomic>

namespace kivo::editor {

namespace {

std::string localPath(const QUrl& location) { return location.toLocalFile().toStdString(); }

} // namespace

EditorPermit::EditorPermit() : native_(std::make_shared<NativePermit>()) {}

EditorStore::EditorStore(std::shared_ptr<NativeProject> native)
    : native_(std::move(native)), queue_(std::make_shared<base::SerialQueue>("com.halvorine.editor.store")) {}

std::shared_ptr<EditorStore> EditorStore::make(std::shared_ptr<NativeProject> native) {
    // The queued methods call shared_from_this, which needs a store that is owned by a shared_ptr.
    return std::shared_ptr<EditorStore>(new EditorStore(std::move(native)));
}

EditorStore::~EditorStore() {
    native_->invalidate();
    // The close owns the session and runs after the store is gone; nobody waits for it but the process's end.
    auto closing = [native = native_]() mutable {
        try {
            native->closeStore();
        } catch (...) {
        }
        native.reset();
    };
    base::retireQueue(queue_, std::move(closing));
}

std::optional<std::string> EditorStore::failureCode(const std::exception_ptr& error) {
    try {
        // A null pointer and an exception of another type both give nullopt.
        if (error)
            std::rethrow_exception(error);
    } catch (const EditorError& editorError) {
        return editorError.code();
    } catch (...) {
    }
    return std::nullopt;
}

QCoro::Task<std::shared_ptr<EditorStore>> EditorStore::open(QUrl location) {
    auto work = [path = localPath(location)] { return make(NativeProject::open(path)); };
    co_return co_await async::onPool(std::move(work));
}

QCoro::Task<std::shared_ptr<EditorStore>> EditorStore::create(QUrl location, EditorDocument document,
                                                              std::optional<EditorMetadataWrite> metadata) {
    auto work = [path = localPath(location), document = std::move(document), metadata = std::move(metadata)] {
        // Both texts are encoded before the core is called, so a value that cannot be encoded
        // creates no project.
        const std::string documentJson = encode(document);
        std::optional<std::string> metadataJson;
        if (metadata)
            metadataJson = encode(*metadata);
        return make(NativeProject::create(path, documentJson, metadataJson));
    };
    co_return co_await async::onPool(std::move(work));
}

QCoro::Task<std::optional<EditorMetadata>> EditorStore::readMetadata(QUrl at, std::string key) {
    auto work = [path = localPath(at), key = std::move(key)] {
        return decode<std::optional<EditorMetadata>>(readProjectMetadata(path, key));
    };
    co_return co_await async::onPool(std::move(work));
}

QCoro::Task<EditorCatalogEntry> EditorStore::readCatalog(QUrl at, std::string key) {
    auto work = [at = std::move(at), key = std::move(key)] { return decodeCatalog(readCatalogText(at, key)); };
    co_return co_await async::onPool(std::move(work));
}

std::string EditorStore::readCatalogText(const QUrl& at, const std::string& key) {
    return readProjectCatalogEntry(localPath(at), key);
}

EditorCatalogEntry EditorStore::decodeCatalog(std::string_view text) { return decode<EditorCatalogEntry>(text); }

void EditorStore::invalidate() noexcept { native_->invalidate(); }

EditorSnapshot EditorStore::loadSnapshot() { return decode<EditorSnapshot>(native_->snapshotJson()); }

const EditorPresentation& EditorStore::loadedPresentation() {
    // A null presentation_ means that nothing is loaded yet or that a failure dropped the cache;
    // the next call rebuilds it from the core's snapshot. Callers run on the queue, so no two
    // loads overlap.
    if (!presentation_)
        presentation_ =
            std::make_shared<EditorPresentation>(EditorPresentation::fromSnapshot(loadSnapshot()));
    return *presentation_;
}

EditorPresentation& EditorStore::ownedPresentation() {
    loadedPresentation();
    // Copy on write. A commit returned by performBody shares this pointer, so while its receiver
    // holds it the count is 2 and the next edit copies first; once it is released the count is 1
    // and the edit changes the object in place. Without the copy, the receiver would see its
    // presentation change.
    if (presentation_.use_count() != 1)
        presentation_ = std::make_shared<EditorPresentation>(*presentation_);
    // Pairs with the release of the last other holder, whose reads then happen before the changes here.
    std::atomic_thread_fence(std::memory_order_acquire);
    return *presentation_;
}

EditorPresentation EditorStore::currentPresentation() { return loadedPresentation(); }

// Must run on the queue, because it changes the cache and uncertainRequests_ with no lock. The
// command id names the attempt, so a caller that retries after an uncertain failure has to pass
// the same id and an equivalent action.
EditorCommit EditorStore::performBody(const EditorAction& action, const std::string& commandID,
                                      const std::optional<std::string>& expectedRevision,
                                      const std::optional<EditorMetadataWrite>& metadata,
                                      const std::shared_ptr<EditorPermit>& permit) {
    // The presentation is updated in place and shared with the commit: at tens of thousands of clips every
    // copy of it costs as much as a small edit.
    const std::string currentRevision = loadedPresentation().revision;
    const std::string actionText = encode(action);

    PendingRequest request;
    if (const auto pending = uncertainRequests_.find(commandID); pending != uncertainRequests_.end()) {
        // A resend carries the first attempt's texts exactly, whatever this call passed beside the action.
        // Actions match as texts do for the user: differently composed but equivalent letters are equal.
        if (!base::unicode::canonicallyEqual(pending->second.action, actionText))
            throw EditorFailure(EditorFailure::Case::conflict);
        request = pending->second;
    } else {
        request.action = actionText;
        // Without an expected revision the command names the one in the cache, so it is tied to
        // the state last loaded here.
        request.command =
            encode(EditorRequest{1, commandID, expectedRevision.value_or(currentRevision), action});
        if (metadata)
            request.metadata = encode(*metadata);
    }

    EditorApplied applied;
    try {
        // The presentation has to be loaded before this call: a snapshot first read afterwards
        // would already contain the edit, and apply would refuse changes that start from an older
        // revision.
        const std::string answer =
            native_->executeJson(request.command, request.metadata, permit ? permit->native() : nullptr);
        applied = decode<EditorApplied>(answer);
    } catch (const EditorError& error) {
        // Only a storage failure may have committed; every other core error is a definite refusal.
        if (error.code() == "storage_failed")
            uncertainRequests_[commandID] = request;
        else
            uncertainRequests_.erase(commandID);
        // A refusal can mean that the cache is behind the store, so the next read starts from a
        // new snapshot.
        presentation_.reset();
        throw;
    } catch (...) {
        // Covers an answer that arrived but could not be decoded, as well as a failed call: the
        // command may have been applied, so its texts are kept for a resend.
        uncertainRequests_[commandID] = request;
        presentation_.reset();
        throw;
    }
    uncertainRequests_.erase(commandID);

    try {
        if (applied.changes)
            ownedPresentation().apply(applied); // loaded above, and nothing since has dropped it
        else // answered from a stored receipt: the changes are not known here
            presentation_ =
                std::make_shared<EditorPresentation>(EditorPresentation::fromSnapshot(loadSnapshot()));
    } catch (const EditorFailure&) {
        throw; // refused before anything changed (changes made from another revision): the cache stands
    } catch (...) {
        presentation_.reset(); // half applied: read again from the store next time
        throw;
    }
    return EditorCommit{std::move(applied), presentation_};
}

QCoro::Task<EditorPresentation> EditorStore::state() {
    // Holding self keeps the store alive until the body has run, even if the caller drops its own
    // reference.
    auto body = [self = shared_from_this()] { return self->currentPresentation(); };
    co_return co_await async::runOn(*queue_, std::move(body));
}

QCoro::Task<EditorHistory> EditorStore::history() {
    auto body = [self = shared_from_this()] {
        // The reference is meant for use inside the body, where no other body can change the
        // cache, so the two flags are copied out.
        const EditorPresentation& current = self->loadedPresentation();
        return EditorHistory{current.canUndo, current.canRedo};
    };
    co_return co_await async::runOn(*queue_, std::move(body));
}

QCoro::Task<EditorSnapshot> EditorStore::snapshot() {
    auto body = [self = shared_from_this()] {
        EditorSnapshot snapshot = self->loadSnapshot();
        // A new object replaces the cache, so commits that still hold the old one are unaffected.
        // If a clip does not resolve, fromSnapshot throws before the assignment and the old cache
        // stays.
        self->presentation_ =
            std::make_shared<EditorPresentation>(EditorPresentation::fromSnapshot(snapshot));
        return snapshot;
    };
    co_return co_await async::runOn(*queue_, std::move(body));
}

QCoro::Task<EditorCommit> EditorStore::perform(EditorAction action, std::string commandID,
                                               std::optional<std::string> expectedRevision,
                                               std::optional<EditorMetadataWrite> metadata,
                                               std::shared_ptr<EditorPermit> permit) {
    auto body = [self = shared_from_this(), action = std::move(action), commandID = std::move(commandID),
                 expectedRevision = std::move(expectedRevision), metadata = std::move(metadata),
                 permit = std::move(permit)] {
        return self->performBody(action, commandID, expectedRevision, metadata, permit);
    };
    co_return co_await async::runOn(*queue_, std::move(body));
}

QCoro::Task<std::optional<EditorMetadata>> EditorStore::metadata(std::string key) {
    auto body = [self = shared_from_this(), key = std::move(key)] {
        return decode<std::optional<EditorMetadata>>(self->native_->metadataJson(key));
    };
    co_return co_await async::runOn(*queue_, std::move(body));
}

QCoro::Task<std::int64_t> EditorStore::writeMetadata(EditorMetadataWrite write) {
    auto body = [self = shared_from_this(), write = std::move(write)] {
        // Metadata is no part of the presentation, so the cache is left alone.
        return self->native_->writeMetadataJson(encode(write));
    };
    co_return co_await async::runOn(*queue_, std::move(body));
}

QCoro::Task<std::vector<std::int64_t>> EditorStore::writeMetadataBatch(std::vector<EditorMetadataWrite> writes) {
    auto body = [self = shared_from_this(), writes = std::move(writes)] {
        return self->native_->writeMetadataBatchJson(encode(writes));
    };
    co_return co_await async::runOn(*queue_, std::move(body));
}

QCoro::Task<void> EditorStore::backup(QUrl to) {
    auto body = [self = shared_from_this(), path = localPath(to)] { self->native_->backup(path); };
    co_await async::runOn(*queue_, std::move(body));
}

QCoro::Task<void> EditorStore::close() {
    // Called directly and not through the queue, so it does not wait behind bodies already there.
    // closeStore, in contrast, takes its turn on the queue.
    native_->invalidate();
    auto body = [self = shared_from_this()] { self->native_->closeStore(); };
    co_await async::runOn(*queue_, std::move(body));
}

} // namespace kivo::editor
