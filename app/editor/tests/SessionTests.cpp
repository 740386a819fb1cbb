/*
 * Runs subtitle editing sessions against a fake library and a fake clock, so that command results,
 * changes by other writers and elapsed time are under the test's control. A case usually scripts
 * outcomes in the library, acts on the session, spins until the asynchronous work has ended and
 * then inspects the session and the calls the library recorded. An outcome has to be queued before
 * its command can run, since commands are sent as the event loop turns. The cases cover opening,
 * the command queue and its failures, refreshes with selection repair, the delayed preview, and
 * what keeps a session alive.
 */
#include "FakeEditLibrary.h"
#include "TestSupport.h"

#include "app/async/FakeClock.h"
#include "app/editor/SubtitleEditSession.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace kivo::editor {
namespace {

using namespace testing;
using async::testing::observe;
using async::testing::spinUntil;

// Turns a recorded action into JSON, so a test can read a single field by its path without taking
// the action type apart.
nlohmann::json jsonOf(const EditorAction& action) {
    return nlohmann::json(records::write(action));
}

// The first clip lies on the hidden T1, so a selection that ignored visibility would pick c0. c1
// sits at index 1, which the scripted edits rely on when they write to clips[1]. On T2 no clip but
// c1 covers time 0, which matters when the selection is repaired.
media::SubtitleDocument sampleDocument() {
    media::SubtitleDocument document;
    document.tracks = {makeTrack("T1", /*hidden*/ true), makeTrack("T2"), makeTrack("T3")};
    document.clips = {makeClip("c0", "T1", 0, 1000, "hidden"), makeClip("c1", "T2", 0, 1000, "one"),
                      makeClip("c2", "T2", 1000, 2000, "two"), makeClip("c3", "T3", 500, 3000, "three"),
                      makeClip("c4", "T2", 2500, 4000, "four")};
    return document;
}

// Holds one library and one session at a time. Members are destroyed in reverse order, so the
// session goes first and the clock, whose address it was given, goes last.
class SessionTest : public ::testing::Test {
protected:
    // Can be called again within a test, which replaces both the library and the session, so
    // counters start afresh. A failed assertion here returns from this helper and not from the
    // test that called it.
    void open(media::SubtitleDocument document = sampleDocument()) {
        library = std::make_shared<FakeEditLibrary>(std::move(document));
        auto outcome = observe(SubtitleEditSession::open(library->projectID, library, &clock));
        ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
        ASSERT_TRUE(outcome->succeeded());
        session = *outcome->value;
    }
    // False covers two cases: the operation failed, or it ended and reported that not everything
    // was saved. The wait uses EXPECT because ASSERT needs a function that returns void.
    bool flush() {
        auto outcome = observe(session->flush());
        EXPECT_TRUE(spinUntil([&] { return outcome->done; }));
        return outcome->succeeded() && *outcome->value;
    }
    // Waits for the queue to empty without asking for a flush, so an uncommitted text draft is not
    // sent. It fails if a command stops the queue, because that command stays pending.
    void drain() {
        ASSERT_TRUE(spinUntil([&] { return !session->saving() && session->pending().empty(); }));
    }

    // Passed to the session by address, so delays pass when a test advances it and not with real
    // time.
    async::FakeClock clock;
    std::shared_ptr<FakeEditLibrary> library;
    std::shared_ptr<SubtitleEditSession> session;
};

TEST_F(SessionTest, OpeningSelectsTheFirstClipOfAVisibleTrack) {
    open();
    EXPECT_EQ(session->selectedID(), "c1");
    EXPECT_EQ(session->selectedTrackID(), "T2");
    EXPECT_EQ(session->styleScope(), SubtitleStyleScope::clip);
    EXPECT_EQ(session->confirmedRevision(), "r0");
    EXPECT_EQ(session->presentation().selection->value().clip->id, "c1");
    EXPECT_EQ(library->liveLeases(), 1);
    EXPECT_EQ(library->channel_->subscriberCount(), 1u);

    // Without a clip to select, the first track is chosen and styling applies to the track instead
    // of a clip.
    media::SubtitleDocument noClips;
    noClips.tracks = {makeTrack("A"), makeTrack("B")};
    open(noClips);
    EXPECT_EQ(session->selectedID(), std::nullopt);
    EXPECT_EQ(session->selectedTrackID(), "A");
    EXPECT_EQ(session->styleScope(), SubtitleStyleScope::track);
}

// The fixture is not used, because its helper asserts that opening succeeds.
TEST(SessionOpening, AFailedOpeningLeavesNoLease) {
    async::FakeClock clock;
    struct Case {
        const char* name;
        std::function<void(FakeEditLibrary&)> script;
        bool cancelled;
    };
    // The last two cases change the owner or the context from a hook that runs once opening is
    // under way. They count as cancelled, whereas a storage error or a missing record is a real
    // failure, though an error is set in both situations.
    const Case cases[] = {
        {"refresh error", [](FakeEditLibrary& l) { l.refreshError = "storage_failed"; }, false},
        {"record missing", [](FakeEditLibrary& l) { l.present = false; }, false},
        {"owner switched while opening", [](FakeEditLibrary& l) { l.beforeState = [&l] { l.currentOwner = "other"; }; },
         true},
        {"context changed while opening",
         [](FakeEditLibrary& l) { l.beforeState = [&l] { l.context = base::Uuid::random(); }; }, true},
    };
    for (const auto& c : cases) {
        auto library = std::make_shared<FakeEditLibrary>(sampleDocument());
        c.script(*library);
        auto outcome = observe(SubtitleEditSession::open(library->projectID, library, &clock));
        ASSERT_TRUE(spinUntil([&] { return outcome->done; })) << c.name;
        EXPECT_TRUE(outcome->error) << c.name;
        EXPECT_EQ(outcome->cancelled(), c.cancelled) << c.name;
        // The lease may be returned a little after the outcome arrives, so this is waited for
        // instead of checked at once.
        EXPECT_TRUE(spinUntil([&] { return library->liveLeases() == 0; })) << c.name;
        EXPECT_EQ(library->channel_->subscriberCount(), 0u) << c.name;
    }
}

TEST_F(SessionTest, IntentsAreAppliedInOrderOneAtATime) {
    open();
    for (const char* text : {"a", "b", "c"}) {
        // The outcome is queued ahead of its intent, and the lambda captures the text pointer by
        // value because the loop variable changes.
        library->outcomes.push_back({[text](media::SubtitleDocument& d) { d.clips[1].text = text; }});
        session->setTextDraft(makeClip("c1", "T2", 0, 1000, text));
        ASSERT_TRUE(session->commitTextDraft());
    }
    // Nothing has spun yet, so all three intents still wait and the newest text for the clip is
    // the one shown.
    EXPECT_EQ(session->pendingText().at("c1"), "c");
    EXPECT_TRUE(session->isBusy());
    EXPECT_TRUE(flush());
    ASSERT_EQ(library->calls.size(), 3u);
    const char* expected[] = {"a", "b", "c"};
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(jsonOf(library->calls[i].action)["edits"][0]["text"], expected[i]);
    // The order of the calls alone would not rule out overlap, so the highest number of commands
    // running together is checked as well. Three commits then take the revision from r0 to r3.
    EXPECT_EQ(library->maxInFlight, 1);
    EXPECT_EQ(session->document().clips[1].text, "c");
    EXPECT_EQ(session->confirmedRevision(), "r3");
    EXPECT_FALSE(session->isBusy());
    EXPECT_TRUE(session->canUndo());
    EXPECT_TRUE(session->presentation().history->value().canUndo);
}

// A command that ran tells the undo and redo flags at the revision it published; one answered from an
// earlier receipt does not, and the store is asked.
TEST_F(SessionTest, TheHistoryAfterACommandComesFromItsReceiptWhenItRan) {
    open();
    // The receipt claims that redo is possible and the store says it is not, so the value of
    // canRedo shows which of the two the session used.
    library->receiptHistory = EditorHistory{true, true}; // the store itself says: undo, no redo
    const int reads = library->stateReads;
    // The third field, even with empty changes, marks a command that ran. The second outcome below
    // leaves it out and so stands for an answer from an earlier receipt, which costs one more
    // state read.
    library->outcomes.push_back(
        {[](media::SubtitleDocument& d) { d.clips[1].text = "ran"; }, std::nullopt, EditorChanges{}});
    session->setTextDraft(makeClip("c1", "T2", 0, 1000, "ran"));
    // The draft was not committed by hand: flushing commits it first and then waits for the
    // result.
    ASSERT_TRUE(flush());
    EXPECT_EQ(session->document().clips[1].text, "ran");
    EXPECT_TRUE(session->canRedo());
    EXPECT_EQ(library->stateReads, reads);

    library->outcomes.push_back({[](media::SubtitleDocument& d) {
        d.clips[1].text = "answered";
    }});
    session->setTextDraft(makeClip("c1", "T2", 0, 1000, "answered"));
    ASSERT_TRUE(flush());
    EXPECT_EQ(session->document().clips[1].text, "answered");
    EXPECT_TRUE(session->canUndo());
    EXPECT_FALSE(session->canRedo());
    EXPECT_EQ(library->stateReads, reads + 1);
}

// The clips the library reports changed are all the session compares: a text change there reaches the
// document and the timeline; a clip that moved there sends it back to comparing every clip.
TEST_F(SessionTest, ReportedChangesAreWhatTheSessionPreparesFrom) {
    open();
    library->reportChanges = true;
    // Returns an empty cue for an unknown id, so a missing clip shows up as a failed comparison
    // and not as a bad access.
    const auto cueOf = [&](const std::string& id) {
        for (const auto& cue : session->timelineCues()) {
            if (cue.id == id)
                return cue;
        }
        return media::SubtitleCue{};
    };
    library->outcomes.push_back({[](media::SubtitleDocument& d) {
        clipNamed(d, "c2").text = "TWO";
    }});
    session->setTextDraft(makeClip("c2", "T2", 1000, 2000, "TWO"));
    ASSERT_TRUE(flush());
    EXPECT_EQ(library->changeReports, 1);
    EXPECT_EQ(session->clip("c2")->text, "TWO");
    EXPECT_EQ(cueOf("c2").original, "TWO");
    EXPECT_EQ(cueOf("c1").original, "one");

    // The draft asks for new text but the scripted result shortens the clip instead. The session
    // has to follow the document the library hands back, not what it asked for.
    library->outcomes.push_back({[](media::SubtitleDocument& d) {
        clipNamed(d, "c2").endMs = 1500;
    }});
    session->setTextDraft(makeClip("c2", "T2", 1000, 2000, "TWO!"));
    ASSERT_TRUE(flush());
    EXPECT_EQ(library->changeReports, 2);
    EXPECT_EQ(cueOf("c2").endMs, 1500);
    // c2 now ends at 1500, c1 ended at 1000 and c4 starts at 2500, so c3 with 500 to 3000 is left.
    // An index kept from before would still list c2, which used to end at 2000.
    EXPECT_EQ(session->index().active(1700), std::vector<std::size_t>{2}) << "only c3 shows at 1.7 s";
}

TEST_F(SessionTest, DropCodesGoOnWhileOtherFailuresStopTheQueue) {
    for (const char* code : {"track_locked", "empty_history", "history_conflict", "invalid_project", "resource_limit",
                             "command_id_conflict"}) {
        open();
        // The undo is refused with the code under test and the link change behind it succeeds. Two
        // calls and an unlinked document show that the refused command left the queue without
        // blocking the next, although its error is still reported.
        library->outcomes.push_back({nullptr, std::string(code)});
        library->outcomes.push_back({[](media::SubtitleDocument& d) { d.linkTiming = false; }});
        session->undo();
        session->setLinkTiming(false);
        drain();
        ASSERT_EQ(library->calls.size(), 2u) << code;
        EXPECT_FALSE(session->failed()) << code;
        EXPECT_TRUE(session->error().has_value()) << code;
        EXPECT_FALSE(session->isBusy()) << code;
        EXPECT_FALSE(session->document().linkTiming) << code;
    }

    open();
    // This code is not one of those that drop the command: it stays at the head of the queue, so
    // both intents remain pending and a single call has been made.
    library->outcomes.push_back({nullptr, std::string("revision_conflict")});
    session->setLinkTiming(false);
    session->setTrackHidden("T3", true);
    ASSERT_TRUE(spinUntil([&] { return session->failed() && !session->saving(); }));
    EXPECT_EQ(library->calls.size(), 1u);
    EXPECT_EQ(session->pending().size(), 2u);
    EXPECT_TRUE(session->isBusy());
    EXPECT_EQ(session->presentation().feedback->value().error, session->error());
    EXPECT_TRUE(session->error().has_value());
    // Copied because the list of calls grows during the flush. The retry must carry the same id,
    // so that it is the same command again and not a second one. The three calls are the failure,
    // its retry and the track change.
    const std::string failedID = library->calls[0].commandID;
    EXPECT_TRUE(flush());
    ASSERT_EQ(library->calls.size(), 3u);
    EXPECT_EQ(library->calls[1].commandID, failedID);
    EXPECT_FALSE(session->isBusy());
}

TEST_F(SessionTest, TextRefusedAtTheEditingLimitStaysInTheClipEditorWithTheReason) {
    open();
    // Taken as a copy, since it is compared after the session has processed the command.
    const std::string before = session->clip("c1")->text;
    library->outcomes.push_back({nullptr, std::string("resource_limit")});
    session->setTextDraft(makeClip("c1", "T2", 0, 1000, "typed"));
    ASSERT_TRUE(session->commitTextDraft());
    // The refused command leaves the queue, so draining succeeds, yet its text goes back into the
    // draft. That draft is what still makes the session busy below.
    drain();
    ASSERT_TRUE(session->textDraft().has_value()) << "what was typed is kept";
    EXPECT_EQ(session->textDraft()->id, "c1");
    EXPECT_EQ(session->textDraft()->text, "typed");
    EXPECT_EQ(session->error(), std::optional<QString>("This project has reached the editing limit."));
    EXPECT_TRUE(session->isBusy());
    EXPECT_EQ(session->clip("c1")->text, before);

    // Refused again: nothing reached the editor and flush says so.
    library->outcomes.push_back({nullptr, std::string("resource_limit")});
    // Flushing commits the kept draft again. The second refusal has to come back as false, or a
    // caller would take the typed text for saved.
    EXPECT_FALSE(flush());
    ASSERT_TRUE(session->textDraft().has_value());
    EXPECT_EQ(session->textDraft()->text, "typed");

    // Once the edit is accepted the draft is gone and the clip holds the text.
    library->outcomes.push_back({[](media::SubtitleDocument& d) { d.clips[1].text = "typed"; }});
    EXPECT_TRUE(flush());
    EXPECT_FALSE(session->textDraft().has_value());
    EXPECT_EQ(session->clip("c1")->text, "typed");
}

TEST_F(SessionTest, ACancelledCommandShowsNoError) {
    open();
    library->outcomes.push_back({nullptr, std::string("cancelled")});
    session->setLinkTiming(false);
    // Cancelling stops the queue as other failures do, so the wait is for failed, but there is no
    // message for the user.
    ASSERT_TRUE(spinUntil([&] { return session->failed() && !session->saving(); }));
    EXPECT_EQ(session->error(), std::nullopt);
}

TEST_F(SessionTest, InvalidationKeepsQueuedIntentsFromBeingSent) {
    open();
    // Holds the first command inside the library, which leaves time to change the owner while one
    // command is running and another is waiting.
    library->held = true;
    session->setLinkTiming(false);
    session->setTrackHidden("T3", true);
    ASSERT_TRUE(spinUntil([&] { return library->calls.size() == 1; }));
    library->currentOwner = "other";
    // The record carries the new owner to the session through the channel. The session is invalid
    // as soon as the record is sent, without spinning the event loop.
    library->record.owner = "other";
    library->channel_->send(library->record);
    EXPECT_TRUE(session->invalidated());
    library->held = false;
    ASSERT_TRUE(spinUntil([&] { return !session->saving(); }));
    // The command already in flight may end, but the one behind it must not go out under the other
    // owner. Flushing therefore reports false at the end.
    EXPECT_EQ(library->calls.size(), 1u);
    session->setTrackLocked("T3", true);
    EXPECT_EQ(session->pending().size(), 1u); // the first intent stayed; the new one was dropped
    EXPECT_FALSE(flush());
}

TEST_F(SessionTest, ACompletionIsSkippedAfterTheUserSelectedAnotherClip) {
    open();
    library->held = true;
    media::SubtitleClip second = makeClip("c1b", "T2", 500, 1000, "one");
    // The changes describe the new clip's track and range. On completion the session uses them to
    // find the part to select.
    EditorChanges changes;
    EditorRenderedClip rendered;
    rendered.id = "c1b";
    rendered.trackId = "T2";
    rendered.range = {500, 1000};
    changes.clips.emplace("c1b", rendered);
    auto split = [second](media::SubtitleDocument& d) {
        clipNamed(d, "c1").endMs = 500;
        d.clips.push_back(second);
    };
    library->outcomes.push_back({split, std::nullopt, changes});
    session->splitClip(500);
    ASSERT_TRUE(spinUntil([&] { return library->calls.size() == 1; }));
    // The user picks c2 while the split is still running. The split must still reach the document,
    // but its completion must not move the selection back.
    session->select("c2");
    library->held = false;
    drain();
    EXPECT_TRUE(session->containsClip("c1b"));
    EXPECT_EQ(session->selectedID(), "c2");

    // Without a selection change the completion selects the part that starts at the split point.
    library->outcomes.push_back({[](media::SubtitleDocument& d) {
                                     clipNamed(d, "c2").endMs = 1500;
                                     d.clips.push_back(makeClip("c2b", "T2", 1500, 2000, "two"));
                                 },
                                 std::nullopt, [] {
                                     EditorChanges c;
                                     EditorRenderedClip r;
                                     r.id = "c2b";
                                     r.trackId = "T2";
                                     r.range = {1500, 2000};
                                     c.clips.emplace("c2b", r);
                                     return c;
                                 }()});
    // c2 is still selected from above, so it is the clip being split. The reported c2b starts at
    // 1500, the split point, and becomes the selection.
    session->splitClip(1500);
    drain();
    EXPECT_EQ(session->selectedID(), "c2b");
}

TEST_F(SessionTest, RefreshFollowsOtherWritersAndRepairsTheSelection) {
    open();
    // Two counters are followed: revision moves with any published document, timelineRevision when
    // the cues change. A renamed track raises the first and leaves the second.
    const auto revision = session->revision();
    const auto timeline = session->timelineRevision();
    // Another writer renames a track: nothing rebuilt, the revision moves.
    library->changeDocument([](media::SubtitleDocument& d) { d.tracks[1].name = "Renamed"; });
    ASSERT_TRUE(spinUntil([&] { return session->confirmedRevision() == "r1"; }));
    EXPECT_EQ(session->revision(), revision + 1);
    EXPECT_EQ(session->timelineRevision(), timeline);
    EXPECT_EQ(session->presentation().tracks->value().tracks[1].name, "Renamed");

    // The record moves on while the refresh prepares: it prepares again for the newer revision.
    library->beforeState = [this] { clipNamed(library->record.subtitleDocument.mutate(), "c2").text = "late"; ++library->revisions;
                                    library->record.coreRevision = "late"; };
    library->changeDocument([](media::SubtitleDocument& d) { clipNamed(d, "c2").text = "early"; });
    ASSERT_TRUE(spinUntil([&] { return session->confirmedRevision() == "late"; }));
    EXPECT_EQ(session->clip("c2")->text, "late");
    EXPECT_EQ(session->timelineRevision(), timeline + 1);

    // The selected clip (c1, 0..1000 on T2) is deleted; a clip of T2 active at 0 replaces it.
    library->changeDocument([](media::SubtitleDocument& d) {
        eraseClip(d, "c1");
        d.clips.push_back(makeClip("n1", "T2", 0, 700, "new"));
    });
    ASSERT_TRUE(spinUntil([&] { return !session->containsClip("c1"); }));
    EXPECT_EQ(session->selectedID(), "n1");

    // A text draft whose clip another writer deletes is discarded, so selection and commands work again.
    session->setTextDraft(makeClip("n1", "T2", 0, 700, "typing"));
    library->changeDocument([](media::SubtitleDocument& d) { eraseClip(d, "n1"); });
    ASSERT_TRUE(spinUntil([&] { return !session->containsClip("n1"); }));
    EXPECT_EQ(session->textDraft(), std::nullopt);
    EXPECT_EQ(session->selectedID(), std::nullopt);
    EXPECT_EQ(session->styleScope(), SubtitleStyleScope::track);
    session->select("c2");
    EXPECT_EQ(session->selectedID(), "c2");

    // The selected track is deleted: the first track becomes selected.
    library->changeDocument([](media::SubtitleDocument& d) {
        // T2 is at index 1 in the track list. Its clips are removed along with it, so none is left
        // pointing to a missing track.
        std::erase_if(d.clips, [](const auto& c) { return c.trackID == "T2"; });
        d.tracks.erase(d.tracks.begin() + 1);
    });
    ASSERT_TRUE(spinUntil([&] { return !session->containsClip("c2"); }));
    // The fallback takes the first track even though T1 is hidden, and no clip is selected with
    // it.
    EXPECT_EQ(session->selectedTrackID(), "T1");
    EXPECT_EQ(session->selectedID(), std::nullopt);
}

TEST_F(SessionTest, TenKeystrokesPublishOnce) {
    open();
    // Attached before the first keystroke, so a preview published too early would be counted.
    QSignalSpy preview(session->presentation().preview.get(), &async::ViewStateSignals::changed);
    const auto before = session->previewRevision();
    for (int i = 0; i < 10; ++i) {
        session->setTextDraft(makeClip("c1", "T2", 0, 1000, std::string(i + 1, 'x')));
        // Keystrokes come 60 ms apart and restart the wait. The last is at 540 ms and the loop
        // ends at 600, so the 40 ms below bring the quiet time to 100 ms and the preview is
        // published.
        clock.advance(std::chrono::milliseconds(60));
    }
    EXPECT_EQ(preview.count(), 0);
    clock.advance(std::chrono::milliseconds(40));
    EXPECT_EQ(preview.count(), 1);
    EXPECT_EQ(session->previewRevision(), before + 1);
    // A further second without typing publishes nothing, so the timer does not repeat.
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(preview.count(), 1);
}

TEST_F(SessionTest, TheRunnerAndARefreshKeepTheSessionAliveUntilTheyEnd) {
    // A command in flight: the runner holds the session until the command ended.
    open();
    // Watches the session without owning it, so the test can tell whether anything else still
    // does.
    std::weak_ptr<SubtitleEditSession> weak = session;
    library->held = true;
    session->setLinkTiming(false);
    ASSERT_TRUE(spinUntil([&] { return library->calls.size() == 1; }));
    session.reset();
    // Gives the event loop time to release the session if it were going to, as checking straight
    // away would prove little.
    async::testing::spinRounds(20);
    EXPECT_FALSE(weak.expired());
    EXPECT_EQ(library->liveLeases(), 1);
    library->held = false;
    ASSERT_TRUE(spinUntil([&] { return weak.expired(); }));
    EXPECT_EQ(library->revisions, 1); // the command was committed
    EXPECT_TRUE(spinUntil([&] { return library->liveLeases() == 0; }));

    // A refresh waiting for the store's state holds it likewise.
    open();
    // The second open made a new session and a new library, so the weak pointer and the read count
    // are taken again.
    weak = session;
    const int reads = library->stateReads;
    library->stateHeld = true;
    library->changeDocument([](media::SubtitleDocument& d) { d.tracks[1].name = "Renamed"; });
    // The refresh must have begun its read before the session is let go. Otherwise nothing would
    // hold the session yet and it would end at once.
    ASSERT_TRUE(spinUntil([&] { return library->stateReads == reads + 1; }));
    session.reset();
    async::testing::spinRounds(20);
    EXPECT_FALSE(weak.expired());
    library->stateHeld = false;
    ASSERT_TRUE(spinUntil([&] { return weak.expired(); }));
    EXPECT_TRUE(spinUntil([&] { return library->liveLeases() == 0; }));
}

TEST_F(SessionTest, ThePreviewTimerAndTheSubscriptionDoNotKeepTheSessionAlive) {
    open();
    std::weak_ptr<SubtitleEditSession> weak = session;
    session->setTextDraft(makeClip("c1", "T2", 0, 1000, "typing")); // the preview timer is set
    session.reset();
    // Checked without spinning: the pointer just reset must have been the last owner, so neither
    // the timer nor the channel holds a strong reference.
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(library->channel_->subscriberCount(), 0u);
    // Neither the timer firing nor a new record finds anything to run.
    const int reads = library->stateReads;
    // A second is well past the preview delay, so a timer that was still set would fire here.
    clock.advance(std::chrono::seconds(1));
    library->changeDocument([](media::SubtitleDocument& d) { d.tracks[1].name = "Renamed"; });
    async::testing::spinRounds(20);
    EXPECT_EQ(library->stateReads, reads);
    EXPECT_TRUE(library->calls.empty());
}

TEST_F(SessionTest, AReleasedSessionLetsGoOfItsLease) {
    open();
    std::weak_ptr<SubtitleEditSession> weak = session;
    session.reset();
    EXPECT_TRUE(weak.expired());
    // The subscription ends together with the session, but the lease may be handed back through
    // the event loop, so it is waited for.
    EXPECT_TRUE(spinUntil([&] { return library->liveLeases() == 0; }));
    EXPECT_EQ(library->channel_->subscriberCount(), 0u);
}

} // namespace
} // namespace kivo::editor
