/*
 * Small in-memory edits of a project's export fields, passed to the library's update calls by the
 * export service. localExport is the latest attempt, lastExport the latest finished one, and
 * exports lists superseded file names awaiting removal.
 */
#include "app/export/ExportRecordUpdates.h"

#include <algorithm>

namespace kivo::exports {

void storeLocalExport(library::LocalProject& project, const library::LocalSubtitleExport& record) {
    project.localExport = record;
}

void completeLocalExport(library::LocalProject& project, const library::LocalSubtitleExport& finishing) {
    if (!project.localExport || project.localExport->id != finishing.id)
        return;
    // Must run before lastExport is overwritten, or the old name is lost and its file stays. An
    // equal name is not listed, as that file is still in use; this also makes a second completion
    // harmless.
    if (project.lastExport && project.lastExport->filename != finishing.filename)
        project.exports.push_back(project.lastExport->filename);
    project.localExport->status = "completed";
    project.lastExport = project.localExport;
}

void failOrCancelLocalExport(library::LocalProject& project, const base::Uuid& exportID, bool cancelled,
                             const std::string& failureText) {
    if (!project.localExport || project.localExport->id != exportID)
        return;
    project.localExport->status = cancelled ? "cancelled" : "failed";
    if (cancelled)
        project.localExport->failure.reset();
    else
        project.localExport->failure = failureText;
}

void dropSettledExportNames(library::LocalProject& project, const std::set<std::string>& settled) {
    std::erase_if(project.exports, [&](const std::string& name) { return settled.contains(name); });
}

// Checks neither id nor status, so the caller must do so first.
void cancelRunningLocalExport(library::LocalProject& project) {
    if (project.localExport)
        project.localExport->status = "cancelled";
}

void adoptCompletedExport(library::LocalProject& project) {
    if (!project.lastExport && project.localExport && project.localExport->status == "completed")
        project.lastExport = project.localExport;
}

} // namespace kivo::exports
