#pragma once

// The application's handle on one open project store: every operation runs as one unit on the store's own
// serial queue, in call order, and resumes the caller on its own thread. The store keeps a presentation
// of the document moved forward by each command's changes, and resends a command whose outcome is unknown
// with exactly the texts of its first attempt, so the core answers it from its receipt if it committed.

#include "app/editor-kit/EditorPresentation.h"
#include "app/editor-kit/EditorRequest.h"
#include "app/editor-kit/NativeBindings.h"

#include "base/SerialQueue.h"

#include <QUrl>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::editor {

// A cancellation permit for commands: once invalidated, every command carrying it fails with "cancelled"
// instead of committing.
class EditorPermit {
public:
    EditorPermit();
    explicit EditorPermit(std::shared_ptr<NativePermit> native) : native_(std::move(native)) {}
    void invalidate() noexcept { native_->invalidate(); }
    const std::shared_ptr<NativePermit>& native() const { return native_; }

private:
    std::shared_ptr<NativePermit> native_;
};

class EditorStore : public std::enable_shared_from_this<EditorStore> {
public:
    // File locations are file URLs; only their local path reaches the core.
    static QCoro::Task<std::shared_ptr<EditorStore>> open(QUrl location);
    static QCoro::Task<std::shared_ptr<EditorStore>> create(QUrl location, EditorDocument document,
                                                            std::optional<EditorMetadataWrite> metadata);
    static QCoro::Task<std::optional<EditorMetadata>> readMetadata(QUrl at, std::string key);
    static QCoro::Task<EditorCatalogEntry> readCatalog(QUrl at, std::string key);
    // readCatalog() on the calling thread, for a worker that reads many stores one after another: the
    // entry as the core wrote it, and its decoding (which fails as readCatalog() does on a bad text).
    static std::string readCatalogText(const QUrl& at, const std::string& key);
    static EditorCatalogEntry decodeCatalog(std::string_view text);

    // The core's error code, absent for every other error.
    static std::optional<std::string> failureCode(const std::exception_ptr& error);

    // Wraps an open session; used by open and create, and by tests with a session of their own.
    static std::shared_ptr<EditorStore> make(std::shared_ptr<NativeProject> native);

    ~EditorStore();
    EditorStore(const EditorStore&) = delete;
    EditorStore& operator=(const EditorStore&) = delete;

    QCoro::Task<EditorPresentation> state();
    // The undo and redo flags of the current presentation, without copying it.
    QCoro::Task<EditorHistory> history();
    QCoro::Task<EditorSnapshot> snapshot();
    QCoro::Task<EditorCommit> perform(EditorAction action, std::string commandID,
                                      std::optional<std::string> expectedRevision = std::nullopt,
                                      std::optional<EditorMetadataWrite> metadata = std::nullopt,
                                      std::shared_ptr<EditorPermit> permit = nullptr);
    QCoro::Task<std::optional<EditorMetadata>> metadata(std::string key);
    QCoro::Task<std::int64_t> writeMetadata(EditorMetadataWrite write);
    QCoro::Task<std::vector<std::int64_t>> writeMetadataBatch(std::vector<EditorMetadataWrite> writes);
    QCoro::Task<void> backup(QUrl to);
    // Invalidates at once, then closes on the queue after the units already queued.
    QCoro::Task<void> close();
    // Returns at once, even while a command runs; the session refuses to commit from then on.
    void invalidate() noexcept;

private:
    struct PendingRequest {
        std::string action;
        std::string command;
        std::optional<std::string> metadata;
    };

    explicit EditorStore(std::shared_ptr<NativeProject> native);

    // Queue-only state and bodies.
    EditorPresentation currentPresentation();
    const EditorPresentation& loadedPresentation();
    // The presentation to move forward in place: copied first while a commit still shares it.
    EditorPresentation& ownedPresentation();
    EditorSnapshot loadSnapshot();
    EditorCommit performBody(const EditorAction& action, const std::string& commandID,
                             const std::optional<std::string>& expectedRevision,
                             const std::optional<EditorMetadataWrite>& metadata,
                             const std::shared_ptr<EditorPermit>& permit);

    const std::shared_ptr<NativeProject> native_;
    // Shared so the closing unit of teardown can keep the queue alive after the store is gone.
    const std::shared_ptr<base::SerialQueue> queue_;
    // Handed out to commits; changed in place only while no commit holds it.
    std::shared_ptr<EditorPresentation> presentation_;
    std::map<std::string, PendingRequest> uncertainRequests_;
};

} // namespace kivo::editor
