/*
 * Checks which edits the session's commands put in its queue, and what is selected once a commit
 * has come back. The fixture opens a session over a scripted library and then holds that library,
 * so actions stay in pending(), where queued() reads them as JSON. Tests that need a result script
 * an outcome, lift the hold and spin until the queue is empty and saving has ended. Both open and
 * TearDown let running saves finish first, so a session is not replaced or dropped in the middle
 * of one.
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

// T1 has two clips that touch at 1000, T2 has one that overlaps both, and T3 is empty. The tests
// depend on this layout: c1 is the selected clip after opening, c2 is its neighbour for a merge,
// and T3 is the track without clips.
media::SubtitleDocument commandDocument() {
    media::SubtitleDocument document;
    document.tracks = {makeTrack("T1"), makeTrack("T2"), makeTrack("T3")};
    document.clips = {makeClip("c1", "T1", 0, 1000, "one"), makeClip("c2", "T1", 1000, 2000, "two"),
                      makeClip("c3", "T2", 500, 1500, "three")};
    return document;
}

// A session whose library holds every command, so queued intents can be inspected.
class CommandTest : public ::testing::Test {
protected:
    void SetUp() override { open(commandDocument()); }
    void TearDown() override { EXPECT_TRUE(letSavesFinish(library.get(), session.get())); }
    void open(media::SubtitleDocument document, std::int64_t durationMs = 10'000) {
        // A test may call open again, which replaces library and session; a save still held by the
        // old library would then have nobody to release it. On the first call both pointers are
        // null and this returns at once.
        EXPECT_TRUE(letSavesFinish(library.get(), session.get()));
        library = std::make_shared<FakeEditLibrary>(std::move(document));
        library->record.durationMs = durationMs;
        auto outcome = observe(SubtitleEditSession::open(library->projectID, library, &clock));
        ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
        ASSERT_TRUE(outcome->succeeded());
        session = *outcome->value;
        // Set after opening: from here performEdit waits, so a queued action stays in pending()
        // for inspection.
        library->held = true;
    }
    // Returns the edits array of the i-th queued action in its record form, so tests compare what
    // would be written; at() throws when the queue is shorter.
    nlohmann::json queued(std::size_t i) const { return nlohmann::json(records::write(session->pending().at(i).action))["edits"]; }

    async::FakeClock clock;
    std::shared_ptr<FakeEditLibrary> library;
    std::shared_ptr<SubtitleEditSession> session;
};

// 36 characters are 32 hex digits and four hyphens. Upper-casing must leave the text unchanged, so
// one lowercase digit is enough to fail.
bool isUpperUuid(const std::string& text) {
    return text.size() == 36 && QString::fromStdString(text).toUpper().toStdString() == text &&
           base::Uuid::parse(text).has_value();
}

TEST_F(CommandTest, EveryCommandQueuesItsEdit) {
    struct Case {
        const char* name;
        std::function<void(SubtitleEditSession&)> run;
        nlohmann::json expected; // the edit without members made of new ids
    };
    media::SubtitleDocument replacement;
    replacement.tracks = {makeTrack("R")};
    // Commands without a clip id act on c1, selected after opening: the split at 400 lies inside
    // its 0 to 1000, and the merge takes c2, the next clip on T1. Three tracks exist, so the next
    // default name is Subtitle track 4.
    const std::vector<Case> cases = {
        {"deleteClip", [](auto& s) { s.deleteClip(); }, {{"kind", "deleteClip"}, {"id", "c1"}}},
        {"duplicateClip", [](auto& s) { s.duplicateClip(); },
         {{"kind", "duplicateClip"}, {"id", "c1"}, {"trackName", "Subtitle track 4"}}},
        {"splitClip", [](auto& s) { s.splitClip(400); }, {{"kind", "split"}, {"id", "c1"}, {"atMs", 400}}},
        {"mergeWithNext", [](auto& s) { s.mergeWithNext(); }, {{"kind", "merge"}, {"firstId", "c1"}, {"secondId", "c2"}}},
        {"trimClip", [](auto& s) { s.trimClip("c3", 600, 1400); },
         {{"kind", "trim"}, {"id", "c3"}, {"range", {{"startMs", 600}, {"endMs", 1400}}}}},
        {"setLinkTiming", [](auto& s) { s.setLinkTiming(false); }, {{"kind", "setLinkTiming"}, {"enabled", false}}},
        {"setTrackHidden", [](auto& s) { s.setTrackHidden("T2", true); },
         {{"kind", "setTrackHidden"}, {"id", "T2"}, {"hidden", true}}},
        {"setTrackLocked", [](auto& s) { s.setTrackLocked("T2", true); },
         {{"kind", "setTrackLocked"}, {"id", "T2"}, {"locked", true}}},
        {"moveTrack", [](auto& s) { s.moveTrack("T1", 1); }, {{"kind", "reorderTracks"}, {"order", {"T2", "T1", "T3"}}}},
        {"deleteTrack", [](auto& s) { s.deleteTrack("T3"); }, {{"kind", "deleteTrack"}, {"id", "T3"}}},
        {"duplicateTrack", [](auto& s) { s.duplicateTrack("T3"); },
         {{"kind", "duplicateTrack"}, {"id", "T3"}, {"name", "Subtitle track 4"}}},
    };
    for (const auto& c : cases) {
        // A new session for each case keeps the edit and selection left by one command out of the
        // next.
        open(commandDocument());
        c.run(*session);
        ASSERT_EQ(session->pending().size(), 1u) << c.name;
        EXPECT_TRUE(isUpperUuid(session->pending()[0].id)) << c.name;
        // The whole array is compared, so a second edit in the same action would fail too.
        EXPECT_EQ(queued(0), nlohmann::json::array({c.expected})) << c.name;
    }

    open(commandDocument());
    session->replaceSubtitles(replacement);
    ASSERT_EQ(session->pending().size(), 1u);
    EXPECT_EQ(queued(0)[0]["kind"], "replaceSubtitles");

    open(commandDocument());
    session->addTrack(QStringLiteral("Mine"));
    ASSERT_EQ(session->pending().size(), 1u);
    const auto edit = queued(0)[0];
    EXPECT_EQ(edit["kind"], "addTrack");
    EXPECT_TRUE(isUpperUuid(edit["id"].get<std::string>()));
    EXPECT_EQ(edit["track"], nlohmann::json::parse(R"({"name":"Mine","role":"custom","hidden":false,"locked":false,
        "style":{"fontSize":52,"positionX":0.5,"positionY":0.9,"textColor":"FFFFFF","outlineColor":"000000",
        "outlineWidth":2,"darkBackground":false,"bold":false}})"));
    // The new track is selected, with no clip, while its edit still waits in the queue. It also
    // counts for naming: three stored tracks and one pending make the next name number 5.
    EXPECT_EQ(session->selectedTrackID(), edit["id"].get<std::string>());
    EXPECT_EQ(session->selectedID(), std::nullopt);
    EXPECT_TRUE(session->pendingTracks().contains(edit["id"].get<std::string>()));
    EXPECT_EQ(session->defaultTrackName(), "Subtitle track 5");
}

// T1 is already first and T3 last, so neither can move further, and the third id names no track.
// Once the selection is cleared, the clip commands have no target.
TEST_F(CommandTest, ChecksThatFailQueueNothing) {
    session->moveTrack("T1", -1);
    session->moveTrack("T3", 1);
    session->moveTrack("missing", 1);
    session->select("c2");
    session->mergeWithNext(); // last clip of its track
    session->select(std::nullopt);
    session->deleteClip();
    session->duplicateClip();
    session->splitClip(100);
    EXPECT_TRUE(session->pending().empty());
}

TEST_F(CommandTest, AddClipRanges) {
    struct Case {
        std::int64_t duration;
        std::int64_t atMs;
        std::int64_t start;
        std::int64_t end;
    };
    // A new clip lasts 2000 ms unless the video ends sooner. A start of 12000 in a 10000 ms video
    // is pulled back to 9900, leaving 100 ms, and -300 becomes 0. A video of 50 ms is shorter than
    // those 100 ms, so the clip covers it from 0 to 50.
    const Case cases[] = {{10'000, 12'000, 9'900, 10'000}, {10'000, -300, 0, 2'000}, {50, 20, 0, 50},
                          {10'000, 3'000, 3'000, 5'000}};
    for (const auto& c : cases) {
        open(commandDocument(), c.duration);
        library->held = true;
        session->addClip(c.atMs);
        ASSERT_EQ(session->pending().size(), 1u);
        const auto edit = queued(0)[0];
        EXPECT_EQ(edit["range"], (nlohmann::json{{"startMs", c.start}, {"endMs", c.end}})) << c.atMs;
        EXPECT_EQ(edit["trackId"], "T1");
        EXPECT_EQ(edit["text"], "New subtitle");
    }
}

TEST_F(CommandTest, AddClipWithoutATrackMakesOneActionWithTwoEdits) {
    media::SubtitleDocument empty;
    open(empty);
    library->held = false;
    ASSERT_EQ(session->selectedTrackID(), std::nullopt);
    // Taken before the command, so the last check can require exactly one more edit request.
    const auto request = session->editRequest();
    library->held = true;
    session->addClip(1000);
    ASSERT_EQ(session->pending().size(), 1u);
    const auto edits = queued(0);
    ASSERT_EQ(edits.size(), 2u);
    EXPECT_EQ(edits[0]["kind"], "addTrack");
    EXPECT_EQ(edits[0]["track"]["name"], "Subtitle track 1");
    EXPECT_EQ(edits[1]["kind"], "addClip");
    // The clip names the id that the addTrack edit before it carries. Both edits share one action
    // and this order, so the track exists by the time the clip needs it.
    EXPECT_EQ(edits[1]["trackId"], edits[0]["id"]);
    const std::string clipID = edits[1]["id"];
    const std::string trackID = edits[0]["id"];
    // The fake library does not apply actions itself. This outcome makes the change by hand with
    // the ids the session chose; with other ids the selection and text focus checked below would
    // have no clip to match.
    library->outcomes.push_back({[&](media::SubtitleDocument& d) {
        media::SubtitleTrack track = makeTrack(trackID);
        d.tracks.push_back(track);
        d.clips.push_back(makeClip(clipID, trackID, 1000, 3000, "New subtitle"));
    }});
    library->held = false;
    ASSERT_TRUE(spinUntil([&] { return session->pending().empty() && !session->saving(); }));
    EXPECT_EQ(session->selectedID(), clipID);
    EXPECT_EQ(session->selectedTrackID(), trackID);
    EXPECT_EQ(session->textFocusID(), clipID);
    EXPECT_EQ(session->editRequest(), request + 1);
}

// T1 is the selected track, so its lock makes addClip queue nothing. The refused command must not
// cost the user the typed text, and the draft cannot be committed either while the track is
// locked.
TEST_F(CommandTest, AddClipOnALockedTrackLeavesTheDraft) {
    auto document = commandDocument();
    document.tracks[0].locked = true;
    open(document);
    session->setTextDraft(makeClip("c1", "T1", 0, 1000, "typing"));
    session->addClip(0);
    EXPECT_TRUE(session->pending().empty());
    EXPECT_TRUE(session->textDraft().has_value());
    EXPECT_FALSE(session->commitTextDraft());
}

// The single pending action shows that the draft was dropped: a committed draft would have put a
// setText before the deleteClip.
TEST_F(CommandTest, DeleteClipDiscardsTheTextDraft) {
    session->setTextDraft(makeClip("c1", "T1", 0, 1000, "typing"));
    session->deleteClip();
    ASSERT_EQ(session->pending().size(), 1u);
    EXPECT_EQ(queued(0)[0]["kind"], "deleteClip");
}

// Text and style changes wait outside the queue until a command arrives and are then queued ahead
// of it. The text goes first even though the style was changed first.
TEST_F(CommandTest, TextThenStyleThenCommand) {
    session->updateStyle(std::nullopt, [](media::SubtitleStyle& s) { s.fontSize = 80; });
    session->setTextDraft(makeClip("c1", "T1", 0, 1000, "typed"));
    EXPECT_TRUE(session->pending().empty());
    session->setLinkTiming(false);
    ASSERT_EQ(session->pending().size(), 3u);
    EXPECT_EQ(queued(0)[0]["kind"], "setText");
    EXPECT_EQ(queued(1)[0]["kind"], "patchStyle");
    EXPECT_EQ(queued(2)[0]["kind"], "setLinkTiming");
}

TEST_F(CommandTest, CreatedTrackSelection) {
    library->held = false;
    EditorChanges changes;
    // T9 is put in the changes first, but T8 comes first in the document. The test expects T8 to
    // be selected, together with d1, the clip on it.
    changes.tracks.emplace("T9", EditorTrack());
    changes.tracks.emplace("T8", EditorTrack());
    library->outcomes.push_back({[](media::SubtitleDocument& d) {
                                     d.tracks.push_back(makeTrack("T8"));
                                     d.tracks.push_back(makeTrack("T9"));
                                     d.clips.push_back(makeClip("d1", "T8", 0, 1000, "one"));
                                 },
                                 std::nullopt, changes});
    session->duplicateTrack("T1");
    ASSERT_TRUE(spinUntil([&] { return session->pending().empty() && !session->saving(); }));
    EXPECT_EQ(session->selectedTrackID(), "T8");
    EXPECT_EQ(session->selectedID(), "d1");
}

// At 600 ms the playhead lies inside c3 (500 to 1500), so the clip is selected and style edits
// apply to it. T3 has no clips, so the clip selection is cleared and the scope becomes the track.
TEST_F(CommandTest, SelectTrackPicksAClipAtThePlayhead) {
    session->selectTrack("T2", 600);
    EXPECT_EQ(session->selectedTrackID(), "T2");
    EXPECT_EQ(session->selectedID(), "c3");
    EXPECT_EQ(session->styleScope(), SubtitleStyleScope::clip);
    session->selectTrack("T3", 600);
    EXPECT_EQ(session->selectedTrackID(), "T3");
    EXPECT_EQ(session->selectedID(), std::nullopt);
    EXPECT_EQ(session->styleScope(), SubtitleStyleScope::track);
}

} // namespace
} // namespace kivo::editor
