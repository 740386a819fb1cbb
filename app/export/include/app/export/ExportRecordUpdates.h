#pragma once

// The changes the export service makes to a project record's export members, as pure functions; the
// service hands them to MediaLibrary::update, which applies them on the project's write queue.

#include "app/library/LocalProject.h"

#include "base/Uuid.h"

#include <optional>
#include <set>
#include <string>

namespace kivo::exports {

// `localExport` becomes the given record (a retry starting its run).
void storeLocalExport(library::LocalProject& project, const library::LocalSubtitleExport& record);

// Only while `localExport` is the finishing export: a different previous output name joins `exports`,
// the record becomes "completed" and is copied into `lastExport`.
void completeLocalExport(library::LocalProject& project, const library::LocalSubtitleExport& finishing);

// Only while `localExport` is the export `exportID`: "cancelled" without a failure text, or "failed"
// with `failureText`. The id guard keeps a late run from settling an export that replaced it.
void failOrCancelLocalExport(library::LocalProject& project, const base::Uuid& exportID, bool cancelled,
                             const std::string& failureText);

// Removes every occurrence of the settled names from `exports`; the rest keep their order.
void dropSettledExportNames(library::LocalProject& project, const std::set<std::string>& settled);

// Recovery of a "running" record that has no task and no output file.
void cancelRunningLocalExport(library::LocalProject& project);

// A completed `localExport` becomes `lastExport` when there is none.
void adoptCompletedExport(library::LocalProject& project);

} // namespace kivo::exports
