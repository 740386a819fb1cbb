/*
 * Exercises how subtitle cues from a job or from live captions are applied to a project, and how
 * its subtitles are archived, using real stores in a temporary directory. A test creates a
 * project, sends a request through the library's applySource and then compares two views: the
 * editor store's snapshot and the library's record, which must agree after each commit. The
 * snapshot's sequence number serves as the proof that a skipped or rejected request wrote nothing.
 * The last test builds libraries without naming an operation and expects the same result from
 * them.
 */
#include "app/library/SubtitleSourceApply.h"

#include "LibraryFixture.h"

#include "app/library/LibraryDiskStore.h"
#include "app/library/SubtitleArchives.h"
#include "app/library/MediaLibrary.h"
#include "app/library/VideoLibraryState.h"
#include "app/library/VideoThumbnailStore.h"

#include <kivo/test/TempDir.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kivo::library::LocalProject;
using kivo::library::MediaLibrary;
using kivo::library::SubtitleSourceRequest;
using kivo::library::testing::codeOf;
using kivo::library::testing::run;
using kivo::library::testing::settle;

// The original text carries the start time, so a cue starting at 2000 reads "hello 2000" and can
// be told apart after sorting; the translation is the same for each cue.
media::SubtitleCue cue(std::string id, std::int64_t start, std::int64_t end) {
    return media::SubtitleCue{std::move(id), start, end, "hello " + std::to_string(start), "hallo"};
}

// A new project of owner_1 whose store starts with `document` (none: the record's two migrated tracks).
LocalProject newRecord(std::optional<media::SubtitleDocument> document) {
    LocalProject record = LocalProject::initial("de");
    record.owner = "owner_1";
    record.name = "p";
    record.videoFilename = "original.mp4";
    record.fingerprint = std::string(64, 'a');
    // Ten seconds: the upper bound for cue times, which a later test exceeds by one millisecond.
    record.durationMs = 10'000;
    record.subtitleDocument = std::move(document);
    return record;
}

// A library over real stores whose applySource is the real application.
struct ApplyFixture : ::testing::Test {
    kivo::test::TempDir dir{"apply"};
    fs::path root = dir.path() / "EditorProjects";
    std::unique_ptr<MediaLibrary> library;

    void SetUp() override {
        // The apply operation is passed in explicitly here; the test at the end covers libraries
        // made without it.
        library = std::make_unique<MediaLibrary>(
            root, MediaLibrary::Services{std::make_shared<kivo::library::LibraryDiskStore>(root),
                                         std::make_shared<kivo::library::VideoLibraryState>(
                                             std::make_shared<kivo::library::VideoThumbnailStore>()),
                                         kivo::library::applySubtitleSource});
        run(library->load(std::string("owner_1")));
    }
    // Stores are closed while the library and its temporary directory still exist.
    void TearDown() override { kivo::library::testing::closeStores(*library); }

    // A new project whose store starts with the given document (none: the record's two migrated tracks).
    base::Uuid create(std::optional<media::SubtitleDocument> document = media::SubtitleDocument{},
                      bool transcriptionOnly = false) {
        // The default is an empty document, not a missing one, so a test starts with no tracks at
        // all. Passing no document would bring in the two migrated tracks instead.
        LocalProject record = newRecord(std::move(document));
        if (transcriptionOnly)
            record.transcriptionOnly = true;
        run(library->createStore(record));
        return record.id;
    }

    kivo::editor::EditorSnapshot snapshot(const base::Uuid& id) {
        // Held in a local so that the store stays referenced until the snapshot has been read.
        auto store = run(library->openStore(id));
        return run(store->snapshot());
    }

    std::shared_ptr<kivo::library::testing::Outcome<void>> apply(SubtitleSourceRequest request) {
        // The outcome carries the error instead of throwing it, so a test can check both failure
        // and success; an empty error means the request was accepted, which includes being
        // skipped.
        return settle(library->applySource(std::move(request)));
    }

    SubtitleSourceRequest request(const base::Uuid& id, std::vector<media::SubtitleCue> cues) {
        // Job, run generation, checkpoint, coverage and expected live media stay unset, so a plain
        // request trips none of the guards. Tests set the fields they want to examine.
        SubtitleSourceRequest r;
        r.projectID = id;
        r.cues = std::move(cues);
        return r;
    }
};

TEST_F(ApplyFixture, AddsMissingTracksOnceAndCountsCheckpoints) {
    const base::Uuid id = create();
    EXPECT_TRUE(snapshot(id).project.tracks.empty());
    // The run is keyed by the project's live media id, so repeated requests for the same media
    // land in the same run.
    const std::string runKey = "source-" + library->project(id)->liveMediaID.toString();

    // The same cues three times: the checkpoint counts 1, 2, 3, while the generation stays 1 and
    // no track is added twice.
    for (std::uint64_t pass = 1; pass <= 3; ++pass) {
        // Given in reverse time order on purpose; the record must hold "a" first.
        const auto outcome = apply(request(id, {cue("b", 2000, 3000), cue("a", 0, 1000)}));
        ASSERT_FALSE(outcome->error) << codeOf(outcome->error);
        const auto after = snapshot(id);
        ASSERT_TRUE(after.sources.contains(runKey));
        EXPECT_EQ(after.sources.at(runKey).checkpoint, pass);
        EXPECT_EQ(after.sources.at(runKey).generation, 1u);
        EXPECT_EQ(after.project.trackOrder, (std::vector<std::string>{"source", "translation"}));
    }
    const auto tracks = snapshot(id).project.tracks;
    EXPECT_EQ(tracks.at("source").role, "source");
    // The source language is left to detection, while the translation takes "de" from the record.
    EXPECT_EQ(tracks.at("source").language, std::optional<std::string>("auto"));
    EXPECT_EQ(tracks.at("translation").language, std::optional<std::string>("de"));
    EXPECT_FALSE(tracks.at("translation").hidden);

    const LocalProject* record = library->project(id);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->cues.size(), 2u);
    EXPECT_EQ(record->cues[0].id, "a"); // validated and sorted
    EXPECT_EQ(record->subtitleDocumentCreated, std::optional<bool>(true));
    // Two cues with an original and a translated line each make four clips.
    EXPECT_EQ(record->coreClipCount, 4);
    ASSERT_TRUE(record->subtitleDocument);
    // The record carries the sequence of the commit it mirrors, so the two views can be matched.
    EXPECT_EQ(record->revision, snapshot(id).sequence);

    // The cues and the record were committed together: a fresh load reads them back.
    run(library->load(std::string("owner_1")));
    // The lookup is repeated because the load has rebuilt the records; earlier pointers must not
    // be used after it.
    ASSERT_NE(library->project(id), nullptr);
    EXPECT_EQ(library->project(id)->coreClipCount, 4);
    EXPECT_EQ(library->project(id)->subtitleDocumentCreated, std::optional<bool>(true));
}

TEST_F(ApplyFixture, OnlyTheMissingTrackIsAddedAndTranscriptionOnlyHidesTheTranslation) {
    media::SubtitleDocument withSource;
    // Its own name and language differ from what the application would create, so an overwritten
    // track would show.
    withSource.tracks.push_back(media::SubtitleTrack("source", "Mine", std::string("en"),
                                                     media::SubtitleTrackRole::source, {}));
    // The document has a source track but no translation, so just the second track has to be
    // added.
    const base::Uuid id = create(withSource, true);
    ASSERT_FALSE(apply(request(id, {cue("a", 0, 1000)}))->error);
    const auto tracks = snapshot(id).project.tracks;
    EXPECT_EQ(tracks.at("source").name, "Mine"); // untouched
    // The translation track is still created for a transcription-only project, but hidden.
    EXPECT_TRUE(tracks.at("translation").hidden);
}

TEST_F(ApplyFixture, GuardsMakeTheCallANoOp) {
    const base::Uuid id = create();
    // These values are what the guards compare against: job-1, run 3 and, on the project, live
    // checkpoint 7.
    kivo::api::SubtitleJob job;
    job.id = "job-1";
    job.status = "processing";
    job.runGeneration = 3;
    run(library->update(id, [job](LocalProject& p) {
        p.job = job;
        p.liveCheckpoint = 7;
    }));
    // Taken after the update above, which may itself advance the sequence.
    const auto before = snapshot(id).sequence;
    // A copy of the whole record, so a change to any compared field is noticed, not just a change
    // in the store.
    const LocalProject unchanged = *library->project(id);

    struct Case {
        const char* name;
        std::function<void(SubtitleSourceRequest&)> shape;
    };
    // Each case breaks one condition. job-2 with run 3 differs in the job, job-1 with run 2
    // differs in the run, job-1 alone lacks the run, and checkpoint 5 is behind 7.
    const Case cases[] = {
        {"other live media", [](SubtitleSourceRequest& r) { r.expectedLiveMediaID = base::Uuid::random(); }},
        {"other job", [](SubtitleSourceRequest& r) { r.jobID = "job-2"; r.runGeneration = 3; }},
        {"other run", [](SubtitleSourceRequest& r) { r.jobID = "job-1"; r.runGeneration = 2; }},
        {"job without run", [](SubtitleSourceRequest& r) { r.jobID = "job-1"; }},
        {"older checkpoint", [](SubtitleSourceRequest& r) { r.checkpoint = 5; }},
    };
    for (const auto& c : cases) {
        SubtitleSourceRequest r = request(id, {cue("a", 0, 1000)});
        c.shape(r);
        const auto outcome = apply(std::move(r));
        // A stale request is dropped quietly: the caller sees success, but neither the store nor
        // the record moves.
        EXPECT_FALSE(outcome->error) << c.name;
        EXPECT_EQ(snapshot(id).sequence, before) << c.name;
        EXPECT_EQ(*library->project(id), unchanged) << c.name;
    }

    // The same checkpoint applies and keeps 7.
    SubtitleSourceRequest live = request(id, {cue("a", 0, 1000)});
    // The boundary of the checkpoint guard: 5 was refused as older, 7 equals the stored value and
    // passes.
    live.checkpoint = 7;
    live.coverage = std::vector<kivo::api::MediaRange>{{0, 1000}};
    ASSERT_FALSE(apply(std::move(live))->error);
    EXPECT_EQ(library->project(id)->liveCheckpoint, std::optional<std::int64_t>(7));
    EXPECT_EQ(library->project(id)->liveCoverageRanges->size(), 1u);

    // A job result applies, then live cues no longer overwrite it once the job is completed.
    SubtitleSourceRequest result = request(id, {cue("r", 0, 500)});
    // Job and run both match the record, so this counts as the result of the current run, and the
    // run is noted in resultRunGeneration.
    result.jobID = "job-1";
    result.runGeneration = 3;
    ASSERT_FALSE(apply(std::move(result))->error);
    EXPECT_EQ(library->project(id)->resultRunGeneration, std::optional<std::int64_t>(3));
    run(library->update(id, [](LocalProject& p) { p.job->status = "completed"; }));
    // Read after the status change, so the comparison below covers the late request alone.
    const auto afterResult = snapshot(id).sequence;
    SubtitleSourceRequest late = request(id, {cue("l", 0, 500)});
    // 9 is ahead of 7, so the checkpoint guard would let it through; the completed job with its
    // result is what holds it back.
    late.checkpoint = 9;
    ASSERT_FALSE(apply(std::move(late))->error);
    EXPECT_EQ(snapshot(id).sequence, afterResult);
    EXPECT_EQ(library->project(id)->cues.at(0).id, "r");
}

TEST_F(ApplyFixture, ARefreshKeepsTheCueOrderOfTheApplication) {
    const base::Uuid id = create();
    // Equal times: the ids decide, compared in composed form ("e" + combining accent sorts as "é", after "f").
    ASSERT_FALSE(apply(request(id, {cue("f", 0, 1000), cue("e\u0301", 0, 1000), cue("a", 0, 500)}))->error);
    // Looks the project up on each call, so the same lambda reads the order before and after the
    // refresh.
    const auto ids = [&] {
        std::vector<std::string> order;
        for (const auto& c : library->project(id)->cues)
            order.push_back(c.id);
        return order;
    };
    // "f" and the accented id share both times. Compared as raw bytes, the plain "e" would sort
    // before "f"; in composed form the accented letter comes after it.
    const std::vector<std::string> expected{"a", "f", "e\u0301"};
    EXPECT_EQ(ids(), expected);
    // The refresh rebuilds the cues from the editor's state, so it has to sort by the same rule or
    // the list would jump.
    run(library->refreshFromEditor(id));
    EXPECT_EQ(ids(), expected);
}

TEST_F(ApplyFixture, EmptyCuesBadCuesAndForeignProjects) {
    const base::Uuid id = create();
    ASSERT_FALSE(apply(request(id, {}))->error);
    // An empty request succeeds, but without cues the document does not count as created.
    EXPECT_EQ(library->project(id)->subtitleDocumentCreated, std::optional<bool>(false));
    EXPECT_TRUE(library->project(id)->cues.empty());

    const auto before = snapshot(id).sequence;
    // The times do not overlap, so the repeated id is the sole reason for the refusal.
    const auto duplicate = apply(request(id, {cue("a", 0, 100), cue("a", 200, 300)}));
    EXPECT_TRUE(duplicate->error);
    // One millisecond past the duration of 10'000.
    const auto pastTheEnd = apply(request(id, {cue("a", 0, 10'001)}));
    EXPECT_TRUE(pastTheEnd->error);
    // Both bad requests are refused as a whole, before anything is committed.
    EXPECT_EQ(snapshot(id).sequence, before);

    ASSERT_FALSE(apply(request(id, {cue("a", 0, 100)}))->error);
    // Empty cues after real ones: the flag records that a document once existed, so clearing the
    // cues does not reset it.
    ASSERT_FALSE(apply(request(id, {}))->error);
    EXPECT_EQ(library->project(id)->subtitleDocumentCreated, std::optional<bool>(true)); // stays true

    // An unknown project gives the same error code as a project of another account.
    EXPECT_EQ(codeOf(apply(request(base::Uuid::random(), {}))->error), "account_changed");
}

TEST_F(ApplyFixture, ArchivesKeepTheDocumentAndListNamesAndJobsInOrder) {
    // A legacy record: only flat cues, which the new store takes in as its source run.
    LocalProject record = LocalProject::initial("de");
    record.owner = "owner_1";
    record.name = "legacy";
    record.videoFilename = "original.mp4";
    record.fingerprint = std::string(64, 'b');
    record.durationMs = 10'000;
    // Two adjoining cues with both lines filled, which later make four clips in the archive.
    record.cues = {cue("c1", 0, 1000), cue("c2", 1000, 2000)};
    run(library->createStore(record));
    const base::Uuid id = record.id;
    const fs::path folder = library->projectDirectory(*library->project(id));

    // No job is set yet, so this first archive adds a name without a job id.
    run(kivo::library::archiveSubtitles(*library, id));
    const LocalProject* first = library->project(id);
    ASSERT_TRUE(first->subtitleArchives);
    ASSERT_EQ(first->subtitleArchives->size(), 1u);
    EXPECT_FALSE(first->archivedJobIDs); // no job: only the name
    // The record stores a bare file name; this call checks its shape and joins it to the project
    // folder, giving no value if the name does not fit.
    const auto file = kivo::library::subtitleArchiveFile(folder, first->subtitleArchives->at(0));
    ASSERT_TRUE(file);
    std::ifstream in(*file);
    const auto archived = media::SubtitleDocument::fromJson(nlohmann::json::parse(in));
    // Read back from disk and compared with the current document: archiving writes a copy and
    // leaves the subtitles in place.
    EXPECT_EQ(archived, first->resolvedSubtitleDocument());
    EXPECT_EQ(archived.clips.size(), 4u); // both cues, both lines

    kivo::api::SubtitleJob job;
    job.id = "job-7";
    job.status = "completed";
    job.runGeneration = 1;
    // With a job on the record, the next archive must also keep its id.
    run(library->update(id, [job](LocalProject& p) { p.job = job; }));
    run(kivo::library::archiveSubtitles(*library, id));
    const LocalProject* second = library->project(id);
    ASSERT_EQ(second->subtitleArchives->size(), 2u);
    EXPECT_EQ(second->subtitleArchives->at(0), first->subtitleArchives->at(0));
    EXPECT_NE(second->subtitleArchives->at(1), second->subtitleArchives->at(0));
    // Two archives but one id, because the first was made without a job; the two lists do not run
    // in parallel.
    EXPECT_EQ(second->archivedJobIDs, std::optional(std::vector<std::string>{"job-7"}));
    EXPECT_TRUE(fs::exists(folder / second->subtitleArchives->at(1)));

    // Stored names resolve only in their own shape.
    const std::string upper = "subtitle-project-" + base::Uuid::random().toString() + ".json";
    // No file of this random name was written, so resolving depends on the name alone, not on the
    // file being there.
    EXPECT_TRUE(kivo::library::subtitleArchiveFile(folder, upper));
    std::string lower = upper;
    // Prefix and extension are lower case already, so this changes just the letters of the id. The
    // unsigned char parameter keeps the value in the range tolower accepts.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Covers path parts that would leave the folder, an id in lower case, a file of another kind,
    // a missing id and a trailing extra extension.
    for (const std::string& name : {std::string("../x.json"), std::string("subtitle-project-../../a.json"), lower,
                                    std::string("original.mp4"), std::string("subtitle-project-.json"), upper + ".tmp"})
        EXPECT_FALSE(kivo::library::subtitleArchiveFile(folder, name)) << name;

    EXPECT_EQ(codeOf(settle(kivo::library::archiveSubtitles(*library, base::Uuid::random()))->error),
              "account_changed");
}

// The application makes its library without handing in an operation: job results and live captions must
// land in the project all the same.
TEST(ApplicationLibrary, AppliesSourcesHoweverItIsMade) {
    // A factory instead of a finished library, because each case needs its own root directory.
    struct Case {
        const char* name;
        std::function<std::unique_ptr<MediaLibrary>(const fs::path&)> make;
    };
    const Case cases[] = {
        {"the application's default", [](const fs::path& root) { return std::make_unique<MediaLibrary>(root); }},
        {"services without an operation",
         [](const fs::path& root) {
             // All services are given except the operation, which must then fall back to the real
             // application.
             return std::make_unique<MediaLibrary>(
                 root, MediaLibrary::Services{std::make_shared<kivo::library::LibraryDiskStore>(root),
                                              std::make_shared<kivo::library::VideoLibraryState>(
                                                  std::make_shared<kivo::library::VideoThumbnailStore>()),
                                              nullptr});
         }},
    };
    for (const Case& c : cases) {
        // Adds the case name to failures inside the loop, including those raised by ASSERT macros.
        SCOPED_TRACE(c.name);
        // Declared before the library, so it is destroyed after it and the files outlast their
        // user.
        kivo::test::TempDir dir{"apply-default"};
        auto library = c.make(dir.path() / "EditorProjects");
        run(library->load(std::string("owner_1")));
        const LocalProject record = newRecord(media::SubtitleDocument{});
        run(library->createStore(record));

        SubtitleSourceRequest request;
        request.projectID = record.id;
        // Out of order again, so passing shows that the cues were really processed and not just
        // stored as given.
        request.cues = {cue("b", 2000, 3000), cue("a", 0, 1000)};
        const auto outcome = settle(library->applySource(std::move(request)));
        ASSERT_FALSE(outcome->error) << codeOf(outcome->error);
        const LocalProject* applied = library->project(record.id);
        ASSERT_NE(applied, nullptr);
        ASSERT_EQ(applied->cues.size(), 2u);
        EXPECT_EQ(applied->cues[0].id, "a");
        // Index 1 is "b", which starts at 2000.
        EXPECT_EQ(applied->cues[1].original, "hello 2000");
        kivo::library::testing::closeStores(*library);
    }
}

} // namespace
