#pragma once

// What an edit session uses of the project library, as a small table of operations: the media library
// behind it in the application, a scripted fake in tests.

#include "app/editor-kit/EditorPresentation.h"
#include "app/editor-kit/EditorRequest.h"
#include "app/editor-kit/EditorStore.h"
#include "app/library/EditorProjectLease.h"
#include "app/library/LocalProject.h"
#include "app/library/ProjectChannel.h"
#include "base/Uuid.h"

#include <qcoro/qcorotask.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::library {
class MediaLibrary;
}

namespace kivo::editor {

class EditSessionLibrary {
public:
    virtual ~EditSessionLibrary() = default;

    virtual base::Uuid contextID() const = 0;
    virtual std::optional<std::string> owner() const = 0;
    // The project's current record, valid until the library next changes; null when there is none.
    virtual const library::LocalProject* project(const base::Uuid& id) const = 0;
    virtual std::shared_ptr<library::EditorProjectLease> lease(const base::Uuid& id) = 0;
    virtual QCoro::Task<void> refreshFromEditor(base::Uuid id) = 0;
    // The project's open editor store, then its current presentation.
    virtual QCoro::Task<EditorPresentation> storeState(base::Uuid id) = 0;
    // The undo and redo flags of the project's open editor store. A refresh needs only these, and the
    // whole presentation of a large document is costly to copy.
    virtual QCoro::Task<EditorHistory> storeHistory(base::Uuid id);
    virtual std::shared_ptr<library::ProjectChannel> channel(const base::Uuid& id) = 0;
    // The positions of the clips in which the project's document `to` differs from `from`, when the library
    // made the one from the other and still knows; none otherwise (the default), and then every clip is
    // compared.
    virtual std::optional<std::vector<std::size_t>> changedClips(const base::Uuid& id,
                                                                 const media::SubtitleDocument& from,
                                                                 const media::SubtitleDocument& to) const;
    virtual QCoro::Task<EditorCommit> performEdit(base::Uuid id, std::string commandID, EditorAction action,
                                                  std::shared_ptr<EditorPermit> permit) = 0;
};

// The application's library. The library must outlive every session made over it.
std::shared_ptr<EditSessionLibrary> mediaLibrarySource(library::MediaLibrary& library);

} // namespace kivo::editor
