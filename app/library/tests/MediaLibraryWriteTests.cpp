/*
 * Checks what the library writes to a project's store and what it then publishes, for updates,
 * edits, viewports, refreshes, exports and new stores. Most tests compare three views after a
 * call: the library's record, the state of the store, and the stored metadata entry with its
 * version. The library remembers that version and sends it with its next write, so a wrong or
 * unknown one ends in a conflict. A scripted session placed over the real file brings about failed
 * reads, short answers and owner switches between the commit and its answer.
 */
#include "LibraryFixture.h"

#include "app/api/KivoFailure.h"
#include "app/editor-kit/NativeBindings.h"
#include "app/library/KivoEditorBridge.h"
#include "app/library/SubtitleSourceApply.h"

#include <gtest/gtest.h>

#include <QMetaObject>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace kivo::library::testing {
namespace {

using LibraryWrite = LibraryFixture;
using editor::EditorAction;
using editor::EditorEdit;

// A real session with hooks: answers can be altered and a hook runs on the store's queue after an
// operation has reached the core and before its answer goes back.
class ScriptedProject : public editor::NativeProject {
public:
    // The base class gets no handle of its own because each override below forwards to the real
    // session, which this object shares.
    explicit ScriptedProject(std::shared_ptr<editor::NativeProject> real)
        : NativeProject(NoHandle{}), real_(std::move(real)) {}

    // These are set by the test's thread and read on the store's worker, so they are atomic. Each
    // counter stands for that many scripted answers, after which calls reach the real session
    // again.
    std::atomic<int> failMetadataReads{0};
    std::atomic<int> missingMetadataReads{0};
    std::atomic<bool> shortBatchAnswer{false};
    std::function<void()> afterCommit; // after execute, metadata write or batch
    std::function<void()> afterSnapshot;
    std::function<void()> afterMetadataRead;

    void backup(const std::string& destination) override { real_->backup(destination); }
    void closeStore() override { real_->closeStore(); }
    std::string executeJson(const std::string& command, const std::optional<std::string>& metadata,
                            const std::shared_ptr<editor::NativePermit>& permit) override {
        // The real call comes first, so the command is already committed when the hook runs. An
        // owner switch or failure after this point cannot undo it.
        auto answer = real_->executeJson(command, metadata, permit);
        if (afterCommit)
            afterCommit();
        return answer;
    }
    void invalidate() noexcept override { real_->invalidate(); }
    std::string metadataJson(const std::string& key) override {
        // The failure is thrown without asking the real session and is used up by one read. It is
        // checked before the missing answer, so if both are set, the failures come first.
        if (failMetadataReads > 0) {
            --failMetadataReads;
            throw editor::EditorError("storage_failed", "scripted read failure");
        }
        // The text "null" is the JSON answer for an entry that does not exist, so the store above
        // takes it as absent and not as an error.
        if (missingMetadataReads > 0) {
            --missingMetadataReads;
            return "null";
        }
        auto answer = real_->metadataJson(key);
        if (afterMetadataRead)
            afterMetadataRead();
        return answer;
    }
    std::string snapshotJson() override {
        auto answer = real_->snapshotJson();
        if (afterSnapshot)
            afterSnapshot();
        return answer;
    }
    std::vector<std::int64_t> writeMetadataBatchJson(const std::string& json) override {
        auto versions = real_->writeMetadataBatchJson(json);
        if (afterCommit)
            afterCommit();
        // The real batch has written all its entries by now; the answer alone is cut to one
        // version. This leaves the library unable to tell which versions the store holds.
        if (shortBatchAnswer)
            versions.resize(1);
        return versions;
    }
    std::int64_t writeMetadataJson(const std::string& json) override {
        auto version = real_->writeMetadataJson(json);
        if (afterCommit)
            afterCommit();
        return version;
    }

private:
    std::shared_ptr<editor::NativeProject> real_;
};

// Fixture for tests that need control over the moment between a store's commit and its answer.
// SetUp leaves the library loaded with one project whose store runs on the scripted session, and
// the tests then set hooks or counters on that session.
struct ScriptedLibrary : LibraryFixture {
    LocalProject project;
    std::shared_ptr<ScriptedProject> session;

    // A project whose open store runs on a scripted session over its real file.
    void SetUp() override {
        loadOwner(owner);
        project = create("Scripted", [](LocalProject& r) {
            media::SubtitleDocument document;
            document.tracks = {media::SubtitleTrack("source", "Original", "en", media::SubtitleTrackRole::source, {})};
            document.clips = {media::SubtitleClip{"c1", "source", 0, 1000, "Hello", std::nullopt, std::nullopt,
                                                  std::nullopt}};
            r.subtitleDocument = document;
        });
        // Loading the owner again closes the store that create opened. The scripted session can
        // then open the same file, and adoptStore finds no other store in its place.
        loadOwner(owner);
        const auto file = library->projectDirectory(project) / "project.sqlite";
        session = std::make_shared<ScriptedProject>(editor::NativeProject::open(file.string()));
        library->adoptStore(project.id, editor::EditorStore::make(session));
    }

    // Switches the library to another owner from the main thread, before the store's answer arrives there:
    // the store's worker holds its answer until the main thread has begun the switch (the answer may reach
    // the main thread by a path that overtakes a posted event).
    void switchOwnerOnAnswer(std::function<void()>& hook) {
        // The hook runs on the store's worker and posts the load to the main thread, then spins
        // until it has begun. The test must therefore be turning the main event loop, or the
        // worker waits out the full 10 seconds.
        hook = [this] {
            // The flag is shared because the posted call may run after the hook has given up at
            // its deadline and left its own frame.
            auto switched = std::make_shared<std::atomic<bool>>(false);
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [this, switched] {
                    (void)library->load("someone-else");
                    switched->store(true);
                },
                Qt::QueuedConnection);
            // The deadline turns a main thread that does not answer into a failed test instead of
            // a hang.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!switched->load() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
        };
    }
};

// An empty mutation is not skipped: the entry goes from version 1, written at creation, to version
// 2.
TEST_F(LibraryWrite, AMutationThatChangesNothingStillWritesAndPublishes) {
    loadOwner(owner);
    const auto project = create();
    auto channel = library->channel(project.id);
    int published = 0;
    auto subscription = channel->subscribe([&](const ProjectChannel::Value&) { ++published; });
    run(library->update(project.id, [](LocalProject&) {}));
    EXPECT_EQ(library->metadataVersion(project.id), 2);
    EXPECT_EQ(storedRecord(project.id).second, 2);
    // One call comes from subscribing, which delivers the current record, and one from the update.
    EXPECT_EQ(published, 2);
}

// The new name is a command to the store, while the playback position lives in the record's entry
// alone. Both go in one commit, so the revision rises by exactly 1 and the remembered version
// matches the stored one.
TEST_F(LibraryWrite, ARenameIsOneCommandWithTheEntry) {
    loadOwner(owner);
    const auto project = create();
    // Copied by value, since the library's own record is changed by the update and a pointer would
    // show the new state.
    const auto before = *library->project(project.id);
    run(library->update(project.id, [](LocalProject& r) {
        r.name = "Renamed";
        r.playbackPositionMs = 1234;
    }));
    const auto* after = library->project(project.id);
    EXPECT_EQ(after->name, "Renamed");
    EXPECT_EQ(after->playbackPositionMs, 1234);
    EXPECT_EQ(after->revision, before.revision + 1);
    EXPECT_NE(after->coreRevision, before.coreRevision);
    EXPECT_EQ(after->coreClipCount, before.coreClipCount);
    ASSERT_TRUE(after->subtitleDocument);
    const auto state = run(storeOf(project.id)->state());
    EXPECT_EQ(state.name, "Renamed");
    // The published record must carry the revision that the store reached with this command; later
    // edits and refreshes build on that match.
    EXPECT_EQ(state.revision, after->coreRevision);
    const auto [stored, version] = storedRecord(project.id);
    EXPECT_EQ(stored.playbackPositionMs, 1234);
    EXPECT_EQ(library->metadataVersion(project.id), version);
}

TEST_F(LibraryWrite, ANewLiveMediaReplacesTheSubtitlesAfterTheRename) {
    loadOwner(owner);
    const auto project = create("Live", [](LocalProject& r) {
        media::SubtitleDocument document;
        document.tracks = {media::SubtitleTrack("custom", "Mine", std::nullopt, media::SubtitleTrackRole::custom, {})};
        document.clips = {media::SubtitleClip{"c1", "custom", 0, 1000, "Hi", std::nullopt, std::nullopt, std::nullopt}};
        r.subtitleDocument = document;
    });
    // Makes sure a clip is really there first, or the empty clip list below would prove nothing.
    ASSERT_EQ(run(storeOf(project.id)->state()).clips.size(), 1u);
    const auto newMedia = base::Uuid::random();
    run(library->update(project.id, [&](LocalProject& r) {
        r.name = "Live 2";
        // Changing the live media discards the old subtitles. The custom track and its clip go,
        // and the store is left with the two standard tracks, source and translation, and no
        // clips.
        r.liveMediaID = newMedia;
    }));
    const auto state = run(storeOf(project.id)->state());
    EXPECT_EQ(state.name, "Live 2");
    EXPECT_TRUE(state.clips.empty());
    EXPECT_EQ(state.trackOrder, (std::vector<std::string>{"source", "translation"}));
    const auto* record = library->project(project.id);
    EXPECT_EQ(record->liveMediaID, newMedia);
    EXPECT_EQ(record->coreClipCount, 0);
    EXPECT_TRUE(record->subtitleDocument->clips.empty());
}

// A general update may not touch what identifies the project or what belongs to the store. Changes
// to the file, fingerprint, duration or owner give "account_changed"; changes to cues, document or
// revisions give "subtitle_edit_conflict".
TEST_F(LibraryWrite, RefusedMutations) {
    loadOwner(owner);
    const auto project = create();
    const struct {
        const char* label;
        std::function<void(LocalProject&)> mutation;
        const char* code;
    } cases[] = {
        {"video file", [](LocalProject& r) { r.videoFilename = "other.mp4"; }, "account_changed"},
        {"fingerprint", [](LocalProject& r) { r.fingerprint = std::string(64, 'c'); }, "account_changed"},
        {"duration", [](LocalProject& r) { r.durationMs = 1; }, "account_changed"},
        {"owner", [](LocalProject& r) { r.owner = "thief"; }, "account_changed"},
        {"cues", [](LocalProject& r) { r.cues.push_back({"x", 0, 10, "a", "b"}); }, "subtitle_edit_conflict"},
        {"document", [](LocalProject& r) { r.subtitleDocument.reset(); }, "subtitle_edit_conflict"},
        {"revision", [](LocalProject& r) { r.revision += 1; }, "subtitle_edit_conflict"},
        {"core revision", [](LocalProject& r) { r.coreRevision = "elsewhere"; }, "subtitle_edit_conflict"},
    };
    // All cases use the same project. A version still at 1 after each of them shows that nothing
    // was written, so the next case starts from the same ground.
    for (const auto& c : cases) {
        EXPECT_EQ(codeOf(settle(library->update(project.id, c.mutation))->error), c.code) << c.label;
        EXPECT_EQ(library->metadataVersion(project.id), 1) << c.label << ": nothing written";
    }
    // Cues may change together with a new live media.
    EXPECT_FALSE(settle(library->update(project.id, [](LocalProject& r) {
                     // The same cue change was refused in the table above. It passes here because
                     // the mutation also sets a new live media.
                     r.cues.push_back({"x", 0, 10, "a", "b"});
                     r.liveMediaID = base::Uuid::random();
                 }))->error);
    EXPECT_EQ(codeOf(settle(library->update(base::Uuid::random(), [](LocalProject&) {}))->error), "account_changed");
}

TEST_F(LibraryWrite, AStaleVersionConflictsAndAnUnknownOneWritesZero) {
    loadOwner(owner);
    const auto project = create();
    // Forgetting the version makes the library write as if no entry existed, so it expects 0. The
    // store holds version 1 and refuses.
    library->setMetadataVersion(project.id, std::nullopt);
    EXPECT_EQ(codeOf(settle(library->update(project.id, [](LocalProject& r) { r.failure = "x"; }))->error),
              "metadata_conflict");
    EXPECT_FALSE(library->project(project.id)->failure) << "nothing published";
    // With the true version back, the same mutation goes through, so the earlier conflict came
    // from the version alone.
    library->setMetadataVersion(project.id, 1);
    EXPECT_FALSE(settle(library->update(project.id, [](LocalProject& r) { r.failure = "x"; }))->error);
}

TEST_F(ScriptedLibrary, AFailedReadBackIsRecoveredByTheNextWrite) {
    // One scripted failure hits the metadata read that follows the commit. The caller sees an
    // error although the edit is already in the store, and the library no longer knows the entry's
    // version.
    session->failMetadataReads = 1;
    const auto failed = settle(library->performEdit(project.id, EditorAction::edits({EditorEdit::setText("c1", "Hi")}),
                                                    base::Uuid::random().toString()));
    EXPECT_EQ(codeOf(failed->error), "storage_failed");
    // The command and its entry committed; the next write learns the entry's version first.
    EXPECT_EQ(run(storeOf(project.id)->state()).clips.at("c1").text, "Hi");
    const auto commit = settle(library->performEdit(project.id, EditorAction::edits({EditorEdit::setText("c1", "Ho")}),
                                                    base::Uuid::random().toString()));
    ASSERT_FALSE(commit->error) << codeOf(commit->error);
    // The published document carries the second text, so the recovery also brought the library's
    // record in line with the store.
    EXPECT_EQ(library->project(project.id)->subtitleDocument->clips[0].text, "Ho");
    EXPECT_FALSE(settle(library->update(project.id, [](LocalProject& r) { r.failure = "y"; }))->error);
}

TEST_F(ScriptedLibrary, AnEntryGoneAtTheReadBackMeansVersionZero) {
    // Just one answer says that the entry is missing; the real file still has it. The edit itself
    // succeeds, but the library ends up with no version for the project.
    session->missingMetadataReads = 1;
    ASSERT_FALSE(settle(library->performEdit(project.id, EditorAction::edits({EditorEdit::setText("c1", "Gone")}),
                                             base::Uuid::random().toString()))
                     ->error);
    EXPECT_FALSE(library->metadataVersion(project.id));
    // The store still holds the entry, so a write expecting 0 is refused.
    EXPECT_EQ(codeOf(settle(library->update(project.id, [](LocalProject& r) { r.failure = "z"; }))->error),
              "metadata_conflict");
}

TEST_F(ScriptedLibrary, AnEditPublishesTheDocumentAndMarksItCreated) {
    auto channel = library->channel(project.id);
    // The result of the edit carries the store's new presentation, and the channel must show the
    // same text and the same revision once the call returns.
    const auto commit = run(library->performEdit(
        project.id, EditorAction::edits({EditorEdit::setText("c1", "Changed")}), base::Uuid::random().toString()));
    EXPECT_EQ(commit.presentation->clips.at("c1").text, "Changed");
    ASSERT_TRUE(channel->current());
    EXPECT_EQ(channel->current()->subtitleDocument->clips[0].text, "Changed");
    EXPECT_EQ(channel->current()->subtitleDocumentCreated, true);
    EXPECT_EQ(channel->current()->coreRevision, commit.presentation->revision);
    // The created mark has to be in the stored entry as well, or it would be lost at the next load
    // of the owner.
    const auto [stored, version] = storedRecord(project.id);
    EXPECT_EQ(stored.subtitleDocumentCreated, true);
    EXPECT_EQ(library->metadataVersion(project.id), version);
}

// Each edit publishes what the store shows, whether its document was moved forward from the previous one
// (text edits) or converted afresh (a clip moved); a record a reader kept keeps the document it had.
TEST_F(LibraryWrite, SuccessiveEditsPublishTheStoresDocumentAndLeaveKeptOnesAlone) {
    loadOwner(owner);
    const auto project = create("Edited", [](LocalProject& r) {
        media::SubtitleDocument document;
        document.tracks = {
            media::SubtitleTrack("source", "Original", "en", media::SubtitleTrackRole::source, {}),
            media::SubtitleTrack("translation", "Translation", "de", media::SubtitleTrackRole::translation,
                                 {})};
        // Clips alternate between the two tracks and start 1000 ms apart, each 800 ms long. Their
        // order in time is therefore c0 to c5, and a clip's number is also its index in the
        // document.
        for (int i = 0; i < 6; ++i)
            document.clips.push_back(media::SubtitleClip{
                "c" + std::to_string(i), i % 2 ? "translation" : "source", i * 1000, i * 1000 + 800,
                "Line " + std::to_string(i), std::nullopt, std::nullopt, std::nullopt});
        r.subtitleDocument = document;
    });
    std::vector<std::pair<LocalProject, media::SubtitleDocument>> kept;
    for (int round = 0; round < 10; ++round) {
        // Steps through the clips out of order: rounds 0 to 9 touch c0, c5, c4, c3, c2, c1, c0,
        // c5, c4, c3. Round 6 trims c0 from 0-800 to 100-700 ms, which keeps it first, so the
        // indexes stay valid for the later rounds.
        const int at = (round * 5) % 6;
        const std::string clip = "c" + std::to_string(at);
        const bool moved = round == 6;
        const auto edit = moved ? EditorEdit::trim(clip, {100, 700})
                                : EditorEdit::setText(clip, "Round " + std::to_string(round));
        // Holds the document from before the edit, so that it can still be compared after the
        // library has published the next one.
        const auto previous = library->project(project.id)->subtitleDocument.shared();
        run(library->performEdit(project.id, EditorAction::edits({edit}), base::Uuid::random().toString()));
        const LocalProject& record = *library->project(project.id);
        // The yardstick is a fresh conversion of the store's whole state, so any drift in a
        // document that was moved forward step by step shows up in the round that caused it.
        ASSERT_EQ(*record.subtitleDocument,
                  KivoEditorBridge::subtitleDocument(run(storeOf(project.id)->state())))
            << "round " << round;
        // The library tells which clips a text edit changed, and nothing for a clip it had to sort again.
        const auto changed = library->editedClips(project.id, *previous, *record.subtitleDocument);
        if (moved) {
            EXPECT_FALSE(changed) << "round " << round;
        } else {
            EXPECT_EQ(changed, std::vector<std::size_t>{static_cast<std::size_t>(at)}) << "round " << round;
        }
        // The answer is for one direction, from the previous document to the current one. Asked
        // the other way round, the library gives nothing.
        EXPECT_FALSE(library->editedClips(project.id, *record.subtitleDocument, *previous));
        // Keeps rounds 1, 4 and 7, each as the record itself and a separate copy of its document.
        // Later edits must not change a document that a kept record still holds, which the loop
        // below checks against the copies.
        if (round % 3 == 1)
            kept.emplace_back(record, *record.subtitleDocument);
    }
    for (const auto& [record, document] : kept)
        EXPECT_EQ(*record.subtitleDocument, document);

    // A document that another path published in between (here a refresh after the store changed elsewhere)
    // is moved forward as it is, whatever the one retired before it held.
    run(storeOf(project.id)->perform(EditorAction::edits({EditorEdit::setText("c2", "Elsewhere")}),
                                     base::Uuid::random().toString()));
    // The edit above went straight to the store, so the library learns of it here. The next edit
    // then has to start from this refreshed document and keep the text of c2 while changing c4.
    run(library->refreshFromEditor(project.id));
    run(library->performEdit(project.id, EditorAction::edits({EditorEdit::setText("c4", "After")}),
                             base::Uuid::random().toString()));
    EXPECT_EQ(*library->project(project.id)->subtitleDocument,
              KivoEditorBridge::subtitleDocument(run(storeOf(project.id)->state())));
}

TEST_F(ScriptedLibrary, AWriteEndingAfterAnOwnerSwitchPublishesNothing) {
    auto channel = library->channel(project.id);
    // The owner changes after the update is committed but before its answer arrives. The caller
    // gets "cancelled", although the old owner's file has the change.
    switchOwnerOnAnswer(session->afterCommit);
    const auto write = settle(library->update(project.id, [](LocalProject& r) { r.failure = "late"; }));
    EXPECT_EQ(codeOf(write->error), "cancelled");
    EXPECT_FALSE(channel->current()) << "the switch emptied the channel and nothing came after it";
    EXPECT_EQ(library->owner(), "someone-else");
}

TEST_F(ScriptedLibrary, ARefreshEndingAfterAnOwnerSwitchPublishesNothing) {
    // A refresh reads the store's snapshot, so the switch is placed right after that read.
    // Publishing the answer would put the old owner's project into the new owner's list.
    switchOwnerOnAnswer(session->afterSnapshot);
    EXPECT_EQ(codeOf(settle(library->refreshFromEditor(project.id))->error), "cancelled");
    EXPECT_TRUE(library->projects().empty());
}

TEST_F(ScriptedLibrary, ASourceEndingAfterAnOwnerSwitchPublishesNothing) {
    // The switch arrives while the last store call, the read of the entry's new version, is under way.
    switchOwnerOnAnswer(session->afterMetadataRead);
    SubtitleSourceRequest request;
    // The request is moved into the call below, so it has to be complete before that.
    request.projectID = project.id;
    request.cues = {media::SubtitleCue{"a", 0, 1000, "Hello", "Hallo"}};
    const auto applied = settle(applySubtitleSource(*library, std::move(request)));
    EXPECT_EQ(codeOf(applied->error), "cancelled");
    EXPECT_EQ(library->owner(), "someone-else");
    EXPECT_TRUE(library->projects().empty()) << "the previous owner's project is not in the new owner's list";
    // The version read for the old owner must not be remembered either, or a later write would
    // start from it.
    EXPECT_FALSE(library->metadataVersion(project.id));
}

TEST_F(ScriptedLibrary, ABatchAnswerWithOneVersionFailsAndIsRecovered) {
    // Saving an export writes the record and the snapshot in one batch and expects a version for
    // each. With one version back the call fails, though both entries are stored.
    session->shortBatchAnswer = true;
    LocalSubtitleExport exportRecord;
    exportRecord.id = base::Uuid::random();
    exportRecord.status = "completed";
    exportRecord.snapshotKey = "export.snapshot";
    EXPECT_EQ(codeOf(settle(library->saveExport(project.id, exportRecord, "{}"))->error), "storage_failed");
    session->shortBatchAnswer = false;
    // Passes only if the library has first learned the version that the failed call left in the
    // store; the old one would conflict.
    EXPECT_FALSE(settle(library->update(project.id, [](LocalProject& r) { r.failure = "after"; }))->error);
}

// Opening a project and saving its viewport both go into the stored record. Viewport saves are
// also held as pending until written, which lets equal ones be dropped early.
TEST_F(LibraryWrite, MarkOpenedAndViewports) {
    loadOwner(owner);
    const auto project = create();
    run(library->markOpened(project.id));
    EXPECT_TRUE(library->project(project.id)->lastOpenedAt);
    EXPECT_TRUE(storedRecord(project.id).first.lastOpenedAt);

    EditorViewportState state;
    state.version = 1;
    state.playheadMs = 90'000; // beyond the 60 s video
    state.pointsPerSecond = 200;
    auto first = observe(library->saveViewport(project.id, state));
    // The pending state is set before the event loop turns, so the comparison with the next save
    // works at once.
    EXPECT_TRUE(library->pendingViewport(project.id));
    auto same = observe(library->saveViewport(project.id, state));
    EXPECT_TRUE(same->done) << "equal to the save on its way";
    auto other = state;
    other.playheadMs = 10;
    auto third = observe(library->saveViewport(project.id, other));
    // Two saves are awaited, since the equal one in the middle was already done. The last state
    // wins, and the pending entry goes when its own save ends.
    ASSERT_TRUE(spinUntil([&] { return first->done && third->done; }));
    EXPECT_FALSE(library->pendingViewport(project.id));
    const auto saved = library->project(project.id)->editorViewport;
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->playheadMs, 10);
    // The state asked for 200 points per second and the stored value is limited to 120. The
    // playhead of 10 lies within the video and stays as it is.
    EXPECT_EQ(saved->pointsPerSecond, 120);
    // Upserts to the catalog stand in for writes here: each save below must leave this count as it
    // was.
    const int writesBefore = catalog->upserts;
    run(library->saveViewport(project.id, other));
    EXPECT_EQ(catalog->upserts, writesBefore) << "equal to the stored state: nothing written";

    // A state of another version, or one with an infinite scale, is dropped without a write. The
    // stored viewport is left alone.
    auto wrongVersion = state;
    wrongVersion.version = 2;
    run(library->saveViewport(project.id, wrongVersion));
    auto infinite = state;
    infinite.pointsPerSecond = std::numeric_limits<double>::infinity();
    run(library->saveViewport(project.id, infinite));
    EXPECT_EQ(catalog->upserts, writesBefore);
}

// The pending entry belongs to the newest save. When the older save ends it must leave that entry
// in place, or a reader would miss the state still on its way.
TEST_F(LibraryWrite, TheFirstViewportSaveLeavesALaterPendingEntryInPlace) {
    loadOwner(owner);
    const auto project = create();
    EditorViewportState a;
    a.pointsPerSecond = 10;
    auto b = a;
    b.playheadMs = 500;
    auto first = observe(library->saveViewport(project.id, a));
    auto second = observe(library->saveViewport(project.id, b));
    ASSERT_TRUE(spinUntil([&] { return first->done; }));
    // Both saves may end within the same turns of the loop, and then there is no pending entry
    // left to look at. The check applies when the second is still running.
    if (!second->done) {
        ASSERT_TRUE(library->pendingViewport(project.id));
        EXPECT_EQ(library->pendingViewport(project.id)->playheadMs, 500);
    }
    ASSERT_TRUE(spinUntil([&] { return second->done; }));
    EXPECT_FALSE(library->pendingViewport(project.id));
}

// --- Refresh ---

TEST_F(LibraryWrite, RefreshTakesTheStoresView) {
    loadOwner(owner);
    const auto project = create();
    auto store = storeOf(project.id);
    // Live cues in the project's source run, and a rename made in the store itself.
    const std::string runID = "source-" + project.liveMediaID.toString();
    // Cues are sorted by start, then end, then id. With d at 0-50, c at 100-200, and a and b both
    // at 100-300, the order is d, c, a, b. A language missing from a cue gives an empty text, as
    // in "c:/Ct".
    std::map<std::string, editor::EditorSourceCue> cues;
    cues["b"] = {{100, 300}, {{"source", "B"}, {"translation", "Bt"}}};
    cues["a"] = {{100, 300}, {{"source", "A"}}};
    cues["c"] = {{100, 200}, {{"translation", "Ct"}}};
    cues["d"] = {{0, 50}, {{"source", "D"}}};
    run(store->perform(EditorAction::source(runID, 1, 1, cues, false), base::Uuid::random().toString()));
    run(store->perform(EditorAction::edits({EditorEdit::rename("In store")}), base::Uuid::random().toString()));
    run(library->refreshFromEditor(project.id));
    const auto* record = library->project(project.id);
    EXPECT_EQ(record->name, "In store");
    std::vector<std::string> order;
    for (const auto& cue : record->cues)
        order.push_back(cue.id + ":" + cue.original + "/" + cue.translation);
    EXPECT_EQ(order, (std::vector<std::string>{"d:D/", "c:/Ct", "a:A/", "b:B/Bt"}));
    const auto state = run(store->state());
    EXPECT_EQ(record->coreRevision, state.revision);
    // The record's revision number follows the store's sequence, while coreRevision takes its
    // revision string; the two are not interchangeable.
    EXPECT_EQ(record->revision, state.sequence);
    EXPECT_EQ(record->coreClipCount, static_cast<std::int64_t>(state.clips.size()));
    EXPECT_EQ(*record->subtitleDocument, KivoEditorBridge::subtitleDocument(state));
    EXPECT_EQ(library->metadataVersion(project.id), 1) << "a refresh writes nothing";
}

TEST_F(LibraryWrite, RefreshRefusesAStoreOfAnotherVideo) {
    loadOwner(owner);
    // The video's folder is swapped for a symbolic link that leads out of the project folder.
    const auto linked = create("Linked", [](LocalProject& r) { r.videoFilename = "media/video.mp4"; });
    // The link is made after creation, when the project folder exists. The relative path of the
    // video looks the same as before but now resolves outside the folder, so the refresh is
    // refused and the record keeps its revision.
    const auto folder = library->projectDirectory(linked);
    kivo::test::TempDir outside("outside");
    std::filesystem::create_directory_symlink(outside.path(), folder / "media");
    EXPECT_EQ(codeOf(settle(library->refreshFromEditor(linked.id))->error), "invalid_media");
    EXPECT_EQ(library->project(linked.id)->revision, linked.revision);

    const auto project = create();
    auto replaced = *library->project(project.id);
    // Publishing changes the library's copy and not the store, so the two now disagree on the
    // fingerprint. The refresh must refuse such a store instead of taking over its values.
    replaced.fingerprint = std::string(64, 'f');
    library->publish(replaced);
    EXPECT_EQ(codeOf(settle(library->refreshFromEditor(project.id))->error), "invalid_media");
    EXPECT_EQ(library->project(project.id)->fingerprint, std::string(64, 'f')) << "left as it was";
}

// --- Exports and metadata ---

TEST_F(LibraryWrite, ExportRecordsAndSnapshots) {
    loadOwner(owner);
    const auto project = create();
    // Each call makes a new id, so two exports with the same file name still compare as different
    // records. They share one snapshot key, which makes each save replace the snapshot before it.
    auto exportNamed = [](const char* status, const char* file) {
        LocalSubtitleExport e;
        e.id = base::Uuid::random();
        e.status = status;
        e.filename = file;
        e.snapshotKey = "com.halvorine.kivo.export-snapshot";
        return e;
    };
    // An earlier completed export held only as the current one.
    const auto earlier = exportNamed("completed", "one.srt");
    run(library->update(project.id, [&](LocalProject& r) { r.localExport = earlier; }));
    // Copied out as a number, because the library's version moves on with the save that follows.
    const auto versionBefore = *library->metadataVersion(project.id);

    const auto running = exportNamed("running", "two.srt");
    // The running export takes the current place, so the earlier completed one has to move to
    // lastExport first or it would be lost. Record and snapshot are written together, which raises
    // the record's version by one.
    run(library->saveExport(project.id, running, "{\"snapshot\":1}"));
    const auto* record = library->project(project.id);
    EXPECT_EQ(record->localExport, running);
    EXPECT_EQ(record->lastExport, earlier) << "promoted before being replaced";
    EXPECT_EQ(library->metadataVersion(project.id), versionBefore + 1);
    EXPECT_EQ(run(library->metadata(project.id, "com.halvorine.kivo.export-snapshot")), "{\"snapshot\":1}");

    const auto completed = exportNamed("completed", "two.srt");
    // A completed export fills both places, so lastExport changes from the earlier export to this
    // one.
    run(library->saveExport(project.id, completed, "{\"snapshot\":2}"));
    EXPECT_EQ(library->project(project.id)->localExport, completed);
    EXPECT_EQ(library->project(project.id)->lastExport, completed);
    auto snapshotEntry = run(storeOf(project.id)->metadata("com.halvorine.kivo.export-snapshot"));
    EXPECT_EQ(snapshotEntry->version, 2) << "the same key is overwritten";

    const auto failed = exportNamed("failed", "three.srt");
    // A failed export becomes the current one but leaves lastExport alone, so the last completed
    // result can still be found.
    run(library->saveExport(project.id, failed, "{}"));
    EXPECT_EQ(library->project(project.id)->localExport, failed);
    EXPECT_EQ(library->project(project.id)->lastExport, completed);

    // The runtime entry is the stored text of the record as written last.
    const auto text = run(library->metadata(project.id, projectRecordMetadataKey));
    EXPECT_EQ(decodeProjectRecord(text).localExport, failed);
    EXPECT_EQ(storedRecord(project.id).second, *library->metadataVersion(project.id));

    // The snapshot is stored under the key named in the record, so a record without one is
    // refused.
    auto withoutKey = failed;
    withoutKey.snapshotKey.reset();
    EXPECT_EQ(codeOf(settle(library->saveExport(project.id, withoutKey, "{}"))->error), "account_changed");
    // Asking for an entry that does not exist is an error for the caller, but it must not close
    // the store.
    EXPECT_EQ(codeOf(settle(library->metadata(project.id, "missing"))->error), "storage_failed");
    EXPECT_TRUE(library->hasStore(project.id));
}

// --- Creating stores ---

TEST_F(LibraryWrite, CreateStoreWithLegacyCuesAppliesThemAsASource) {
    loadOwner(owner);
    auto record = newRecord(owner);
    // The record has cues but no subtitle document. The store is therefore created with two empty
    // tracks, and the cues are passed on as a source request, which the fixture collects in
    // appliedSources.
    record.cues = {{"q1", 0, 1000, "Hello", "Hallo"}, {"q2", 1000, 2000, "World", "Welt"}};
    run(library->createStore(record));
    const auto state = run(storeOf(record.id)->state());
    EXPECT_EQ(state.trackOrder, (std::vector<std::string>{"source", "translation"}));
    EXPECT_TRUE(state.clips.empty()) << "the cues enter as a source run instead";
    ASSERT_EQ(appliedSources.size(), 1u);
    EXPECT_EQ(appliedSources[0].projectID, record.id);
    EXPECT_EQ(appliedSources[0].cues, record.cues);
    EXPECT_FALSE(appliedSources[0].runGeneration);
    EXPECT_FALSE(appliedSources[0].checkpoint);
    // Creation writes the entry once. The new project also goes to the front of both the recency
    // list and the catalog.
    EXPECT_EQ(library->metadataVersion(record.id), 1);
    EXPECT_EQ(library->storeRecency().front(), record.id);
    EXPECT_EQ(catalog->ids.front(), record.id);
    // Folders private to the user.
    const auto perms = std::filesystem::status(library->projectDirectory(record)).permissions();
    // The mask keeps the nine permission bits, so the comparison fails if group or others have any
    // access or the owner lacks one.
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

TEST_F(LibraryWrite, CreateStoreWithADocumentKeepsItsClips) {
    loadOwner(owner);
    const auto project = create("Doc", [](LocalProject& r) {
        media::SubtitleDocument document;
        document.tracks = {media::SubtitleTrack("t", "Track", "en", media::SubtitleTrackRole::source, {})};
        document.clips = {
            media::SubtitleClip{"a", "t", 0, 500, "One", std::nullopt, std::nullopt, std::nullopt},
            media::SubtitleClip{"b", "t", 600, 900, "Two", std::nullopt, std::nullopt, std::nullopt},
        };
        r.subtitleDocument = document;
        // These cues are given next to a document, and the document wins: no source is applied,
        // and the stored record has no cues.
        r.cues = {{"ignored", 0, 10, "x", "y"}};
    });
    EXPECT_TRUE(appliedSources.empty());
    EXPECT_EQ(run(storeOf(project.id)->state()).clips.size(), 2u);
    // The count in the record comes from the document's two clips, and the stored entry must agree
    // with it.
    EXPECT_EQ(project.coreClipCount, 2);
    EXPECT_EQ(storedRecord(project.id).first.coreClipCount, 2);
    EXPECT_TRUE(storedRecord(project.id).first.cues.empty());
}

// Creation is refused for a project that already exists, for an owner name with a slash, and for a
// project marked as deleted. All three report "account_changed".
TEST_F(LibraryWrite, CreateStoreRefusals) {
    loadOwner(owner);
    const auto project = create();
    auto again = *library->project(project.id);
    EXPECT_EQ(codeOf(settle(library->createStore(again))->error), "account_changed");
    auto slash = newRecord("user/name");
    EXPECT_EQ(codeOf(settle(library->createStore(slash))->error), "account_changed");
    auto deleted = newRecord(owner);
    disk->deletions.insert({owner, deleted.id});
    EXPECT_EQ(codeOf(settle(library->createStore(deleted))->error), "account_changed");
    // The refusal has to come before any folder is made, or a deleted project would leave an empty
    // directory behind.
    EXPECT_FALSE(std::filesystem::exists(library->projectDirectory(deleted)));
}

} // namespace
} // namespace kivo::library::testing
