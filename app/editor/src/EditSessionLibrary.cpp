/*
 * Adapts the media library to the narrow interface an edit session works through, and supplies
 * fallbacks for sources that implement less of it. The adapter reaches the library through one
 * guarded weak pointer, so a library destroyed while a session still holds the adapter turns into
 * a cancellation instead of a dangling access. Callers receive it as a shared pointer to the
 * interface.
 */
#include "app/editor/EditSessionLibrary.h"

#include "app/library/MediaLibrary.h"

#include "base/Error.h"

#include <QPointer>

namespace kivo::editor {

namespace {

class MediaLibrarySource final : public EditSessionLibrary {
public:
    explicit MediaLibrarySource(library::MediaLibrary& library) : library_(&library) {}

    base::Uuid contextID() const override { return get().contextID(); }
    std::optional<std::string> owner() const override { return get().owner(); }
    const library::LocalProject* project(const base::Uuid& id) const override { return get().project(id); }
    std::shared_ptr<library::EditorProjectLease> lease(const base::Uuid& id) override { return get().lease(id); }
    QCoro::Task<void> refreshFromEditor(base::Uuid id) override { return get().refreshFromEditor(id); }
    // The library is needed only until the store is open; the store then stays in the coroutine
    // frame until its state is read.
    QCoro::Task<EditorPresentation> storeState(base::Uuid id) override {
        auto store = co_await get().openStore(id);
        co_return co_await store->state();
    }
    QCoro::Task<EditorHistory> storeHistory(base::Uuid id) override {
        auto store = co_await get().openStore(id);
        co_return co_await store->history();
    }
    std::shared_ptr<library::ProjectChannel> channel(const base::Uuid& id) override { return get().channel(id); }
    std::optional<std::vector<std::size_t>> changedClips(const base::Uuid& id,
                                                         const media::SubtitleDocument& from,
                                                         const media::SubtitleDocument& to) const override {
        return get().editedClips(id, from, to);
    }
    QCoro::Task<EditorCommit> performEdit(base::Uuid id, std::string commandID, EditorAction action,
                                          std::shared_ptr<EditorPermit> permit) override {
        return get().performEdit(id, std::move(action), std::move(commandID), std::move(permit));
    }

private:
    // QPointer becomes null when the library is destroyed. The plain forwarding methods then throw
    // from the call itself, the coroutine ones when their task is awaited.
    library::MediaLibrary& get() const {
        if (!library_)
            throw base::Cancelled();
        return *library_;
    }

    QPointer<library::MediaLibrary> library_;
};

} // namespace

// Fallback that reads a whole presentation for two flags; the adapter above asks the store for its
// history instead.
QCoro::Task<EditorHistory> EditSessionLibrary::storeHistory(base::Uuid id) {
    const EditorPresentation presentation = co_await storeState(id);
    co_return EditorHistory{presentation.canUndo, presentation.canRedo};
}

// No value means "not known", and the caller must compare every clip; an empty list would claim
// that no clip changed.
std::optional<std::vector<std::size_t>>
EditSessionLibrary::changedClips(const base::Uuid&, const media::SubtitleDocument&,
                                 const media::SubtitleDocument&) const {
    return std::nullopt;
}

std::shared_ptr<EditSessionLibrary> mediaLibrarySource(library::MediaLibrary& library) {
    return std::make_shared<MediaLibrarySource>(library);
}

} // namespace kivo::editor
