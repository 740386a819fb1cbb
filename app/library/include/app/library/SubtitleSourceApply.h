#pragma once

// The library's subtitle source application: brings flat cues into a project's editor store as its one
// source run, adds the standard "source" and "translation" tracks the run writes into when the store lacks
// them, and commits the cues together with the record. It is the operation MediaLibrary::applySource runs on
// the project's write queue (pass it as MediaLibrary::Services::applySource).

#include "app/library/SubtitleSourceApplication.h"

#include "app/editor-kit/EditorDocument.h"
#include "app/library/LocalProject.h"

#include <map>
#include <string>

namespace kivo::library {

// The project's source run key: "source-" and the live media id.
std::string sourceRunKey(const LocalProject& project);

// The standard tracks the run needs: the resolved document's own when it has them, else the defaults.
std::map<std::string, editor::EditorTrack> standardSourceTracks(const LocalProject& project);

// Runs on the project's write queue. A guard that does not hold (another live media, another job or run,
// an older checkpoint, a finished job's result already in) makes it a no-op. Fails with KivoFailure
// "account_changed" for a project that is not the owner's, the validation error for bad cues, the store's
// errors, and base::Cancelled when the library was reset, switched owner, dropped or is deleting the project
// before the result could be published.
QCoro::Task<void> applySubtitleSource(MediaLibrary& library, SubtitleSourceRequest request);

} // namespace kivo::library
