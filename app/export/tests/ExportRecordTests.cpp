/*
 * Tests the small functions that move an export through its states inside a project. A project
 * holds the current export, the last completed one, and a list of older file names waiting to be
 * cleaned up. The tests store, complete, fail, cancel and adopt exports, then check those three
 * fields, above all that a run cannot change an export that is not its own.
 */
#include "app/export/ExportRecordUpdates.h"

#include "app/library/LocalProject.h"

#include <gtest/gtest.h>

#include <functional>

namespace kivo::exports {
namespace {

using library::LocalProject;
using library::LocalSubtitleExport;
using library::SubtitleExportKind;

TEST(SubtitleExportKind, MenuOrderRawValuesAndTitles) {
    const struct {
        SubtitleExportKind kind;
        const char* raw;
        const char* title;
    } cases[] = {
        {SubtitleExportKind::hard, "hard", "Video with subtitles"},
        {SubtitleExportKind::soft, "soft", "Video with switchable subtitles"},
        {SubtitleExportKind::srt, "srt", "SRT subtitle file"},
        {SubtitleExportKind::vtt, "vtt", "WebVTT subtitle file"},
    };
    // Comparing by index fixes the order of the list as well as its content, so reordering the
    // kinds fails here.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(library::allSubtitleExportKinds[i], cases[i].kind);
        EXPECT_STREQ(library::rawValue(cases[i].kind), cases[i].raw);
        EXPECT_STREQ(library::title(cases[i].kind), cases[i].title);
        EXPECT_EQ(library::subtitleExportKind(cases[i].raw), cases[i].kind);
    }
    // Raw values match exactly: a capital letter, a file extension, an empty string or a trailing
    // space gives no kind.
    for (const char* other : {"Hard", "mp4", "", "srt "})
        EXPECT_FALSE(library::subtitleExportKind(other)) << other;
}

// The kind is fixed to SRT because these tests depend on the id, status and file name.
LocalSubtitleExport exportRecord(const char* id, std::string filename, std::string status = "running") {
    LocalSubtitleExport record;
    record.id = *base::Uuid::parse(id);
    record.kind = SubtitleExportKind::srt;
    record.status = std::move(status);
    record.filename = std::move(filename);
    return record;
}

const char* const idA = "00000000-0000-4000-8000-00000000000A";
const char* const idB = "00000000-0000-4000-8000-00000000000B";

TEST(ExportRecordUpdates, CompleteTheLocalExport) {
    const auto first = exportRecord(idA, "Exports/A/one.srt");
    const auto second = exportRecord(idB, "Exports/B/two.srt");
    // A different export that reuses the first one's file name; cleaning up that name would delete
    // the file just written.
    auto sameName = exportRecord(idB, "Exports/A/one.srt");

    // In the second row, one.srt was the last completed export. Completing two.srt makes it the
    // last one and moves one.srt to the list. The third row has a new id but the same file name,
    // so the list stays empty.
    const struct {
        const char* name;
        std::optional<LocalSubtitleExport> local;
        std::optional<LocalSubtitleExport> last;
        LocalSubtitleExport finishing;
        std::vector<std::string> exports;
        bool completes;
    } cases[] = {
        {"first export", first, std::nullopt, first, {}, true},
        {"second export supersedes the first", second, [&] { auto c = first; c.status = "completed"; return c; }(),
         second, {"Exports/A/one.srt"}, true},
        {"same file name appends nothing", sameName, [&] { auto c = first; c.status = "completed"; return c; }(),
         sameName, {}, true},
        {"not the current export", second, std::nullopt, first, {}, false},
        {"no local export", std::nullopt, std::nullopt, first, {}, false},
    };
    for (const auto& c : cases) {
        LocalProject project;
        project.localExport = c.local;
        project.lastExport = c.last;
        // A copy of the whole project, so that a refused completion is shown to leave each
        // compared field unchanged.
        const LocalProject before = project;
        completeLocalExport(project, c.finishing);
        if (!c.completes) {
            EXPECT_EQ(project, before) << c.name;
            continue;
        }
        EXPECT_EQ(project.localExport->status, "completed") << c.name;
        EXPECT_EQ(project.lastExport, project.localExport) << c.name;
        EXPECT_EQ(project.exports, c.exports) << c.name;
    }

    // The superseded name is appended even when already listed.
    LocalProject twice;
    // Completion does not look for duplicates, so the list ends with the same name twice. Code
    // that reads it has to cope with that.
    twice.localExport = second;
    twice.lastExport = first;
    twice.exports = {"Exports/A/one.srt"};
    completeLocalExport(twice, second);
    EXPECT_EQ(twice.exports, (std::vector<std::string>{"Exports/A/one.srt", "Exports/A/one.srt"}));
}

// The current export starts as failed with an old text. A matching id replaces the status and sets
// or clears the text; another id leaves both as they were.
TEST(ExportRecordUpdates, FailOrCancelOnlyTheRunsOwnExport) {
    auto failed = exportRecord(idA, "Exports/A/one.srt", "failed");
    failed.failure = "earlier";
    const struct {
        const char* name;
        const char* runID;
        bool cancelled;
        std::string status;
        std::optional<std::string> failure;
    } cases[] = {
        {"failure stores the text", idA, false, "failed", "It broke."},
        {"cancel clears an earlier text", idA, true, "cancelled", std::nullopt},
        {"another export is left alone", idB, false, "failed", "earlier"},
    };
    for (const auto& c : cases) {
        LocalProject project;
        project.localExport = failed;
        failOrCancelLocalExport(project, *base::Uuid::parse(c.runID), c.cancelled, "It broke.");
        EXPECT_EQ(project.localExport->status, c.status) << c.name;
        EXPECT_EQ(project.localExport->failure, c.failure) << c.name;
    }
    // A project without a current export must be accepted and stay without one.
    LocalProject none;
    failOrCancelLocalExport(none, *base::Uuid::parse(idA), false, "x");
    EXPECT_FALSE(none.localExport);
}

TEST(ExportRecordUpdates, StoreDropCancelAndAdopt) {
    LocalProject project;
    project.lastExport = exportRecord(idA, "a.srt", "completed");
    // Storing a new export replaces the current one and leaves the last completed one in place
    // until the new one finishes.
    storeLocalExport(project, exportRecord(idB, "b.srt"));
    EXPECT_EQ(project.localExport->id, *base::Uuid::parse(idB));
    EXPECT_EQ(project.lastExport->filename, "a.srt");

    project.exports = {"x.srt", "y.srt", "x.srt", "z.srt", "y.srt"};
    // Removes each copy of a settled name and keeps the order and the duplicates of the rest, so
    // both entries of y.srt remain.
    dropSettledExportNames(project, {"x.srt", "z.srt"});
    EXPECT_EQ(project.exports, (std::vector<std::string>{"y.srt", "y.srt"}));

    // The export stored above still has the status "running", which is what makes it eligible
    // here.
    cancelRunningLocalExport(project);
    EXPECT_EQ(project.localExport->status, "cancelled");

    // Adopting copies the current export to the last one when it has completed; a failed one is
    // left out, so lastExport stays empty.
    LocalProject adopting;
    adopting.localExport = exportRecord(idA, "a.srt", "completed");
    adoptCompletedExport(adopting);
    EXPECT_EQ(adopting.lastExport, adopting.localExport);
    LocalProject failedOnly;
    failedOnly.localExport = exportRecord(idA, "a.srt", "failed");
    adoptCompletedExport(failedOnly);
    EXPECT_FALSE(failedOnly.lastExport);
}

} // namespace
} // namespace kivo::exports
