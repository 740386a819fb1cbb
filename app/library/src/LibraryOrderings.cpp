/*
 * Holds the sort orders for projects, cues and coverage ranges, and the change that records a
 * subtitle archive on a project. The sorts work in place and are stable, so items that compare
 * equal keep the order they arrived in.
 */
#include "app/library/LibraryOrderings.h"

#include "base/Unicode.h"

#include <algorithm>

namespace kivo::library {

// A project with no opening date ranks by its creation date, so a fresh one can stand above one
// last opened earlier.
Date libraryDate(const LocalProject& project) { return project.lastOpenedAt.value_or(project.createdAt); }

bool newerInLibrary(const LocalProject& a, const LocalProject& b) {
    return libraryDate(a).secondsSinceReference > libraryDate(b).secondsSinceReference;
}

void sortLibraryOrder(std::vector<LocalProject>& projects) {
    std::stable_sort(projects.begin(), projects.end(), newerInLibrary);
}

void sortCues(std::vector<media::SubtitleCue>& cues) {
    std::stable_sort(cues.begin(), cues.end(), [](const media::SubtitleCue& a, const media::SubtitleCue& b) {
        if (a.startMs != b.startMs)
            return a.startMs < b.startMs;
        if (a.endMs != b.endMs)
            return a.endMs < b.endMs;
        // With equal times the id decides, so the result does not hang on the input order unless
        // the ids compare equal too.
        return base::unicode::canonicalCompare(a.id, b.id) < 0;
    });
}

void sortCoverage(std::vector<api::MediaRange>& ranges) {
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const api::MediaRange& a, const api::MediaRange& b) { return a.startMs < b.startMs; });
}

std::string subtitleArchiveFilename(const base::Uuid& archive) {
    return "subtitle-project-" + archive.toString() + ".json";
}

// An unset list starts out empty. Nothing checks for duplicates, so applying the same mutation
// twice lists the filename twice.
void ArchiveMutation::operator()(LocalProject& project) const {
    auto archives = project.subtitleArchives.value_or(std::vector<std::string>{});
    archives.push_back(filename);
    project.subtitleArchives = std::move(archives);
    if (captured.job) {
        auto jobs = project.archivedJobIDs.value_or(std::vector<std::string>{});
        jobs.push_back(captured.job->id);
        project.archivedJobIDs = std::move(jobs);
    }
}

} // namespace kivo::library
