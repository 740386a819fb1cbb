/*
 * Checks how style edits turn into queued patches, how drafts are laid over the stored style,
 * which presentation slices announce a change, and how a saved viewport is validated and coded.
 * The first two tests call the patch and overlay functions directly. The session tests go through
 * a fixture that opens a session on a fake library and clock, then holds the library, so a
 * committed edit can still be read from pending(). There updateStyle() builds a draft, and
 * commitStyleDraft() queues it as one command or drops it. The viewport tests at the end need no
 * session.
 */
#include "FakeEditLibrary.h"
#include "TestSupport.h"

#include "app/async/FakeClock.h"
#include "app/editor/SubtitleEditSession.h"
#include "app/library/EditorViewportState.h"
#include "app/records/RecordCoding.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kivo::editor {
namespace {

using namespace testing;
using async::testing::observe;
using async::testing::spinUntil;

// Both styles are converted to their stored form before they are compared, so a difference that
// conversion removes is not sent. 120 and 130 both become 120 and give an empty patch, while
// "#ff0000" goes out as "FF0000".
TEST(StylePatch, SendsOnlyConvertedMembersThatChanged) {
    media::SubtitleStyle base;
    // The default is true. Starting from false makes the "bilingual only" case, which sets true, a
    // real difference; from the default it would compare two equal styles and prove nothing.
    base.bilingual = false;
    struct Case {
        const char* name;
        // Applied to the base; "after" then runs on a copy of the result. "family cleared" needs
        // this, because there must be a family in place before its removal can count as a change.
        std::function<void(media::SubtitleStyle&)> before;
        std::function<void(media::SubtitleStyle&)> after;
        nlohmann::json patch;
    };
    // A cleared family is sent as kind "system" and not left out, since a missing member means
    // unchanged. Bilingual has no place in the patch, so changing it alone gives an empty object.
    const Case cases[] = {
        {"52 to 80", [](auto&) {}, [](auto& s) { s.fontSize = 80; }, {{"fontSize", 80}}},
        {"120 to 130 both clamp to 120", [](auto& s) { s.fontSize = 120; }, [](auto& s) { s.fontSize = 130; },
         nlohmann::json::object()},
        {"family set", [](auto&) {}, [](auto& s) { s.fontFamily = "Noto Sans"; },
         {{"fontFamily", {{"kind", "named"}, {"name", "Noto Sans"}}}}},
        {"family cleared", [](auto& s) { s.fontFamily = "Noto Sans"; }, [](auto& s) { s.fontFamily.reset(); },
         {{"fontFamily", {{"kind", "system"}}}}},
        {"colour and bold", [](auto&) {}, [](auto& s) { s.textColor = "#ff0000"; s.bold = false; },
         {{"textColor", "FF0000"}, {"bold", false}}},
        {"bilingual only", [](auto&) {}, [](auto& s) { s.bilingual = true; }, nlohmann::json::object()},
    };
    for (const auto& c : cases) {
        media::SubtitleStyle before = base;
        c.before(before);
        media::SubtitleStyle after = before;
        c.after(after);
        // Compared as JSON, where numbers are equal by value: a size held as 80.0 still matches
        // the 80 in the table.
        EXPECT_EQ(nlohmann::json(records::write(EditorJSON::object(stylePatch(before, after)))), c.patch) << c.name;
    }
}

// The draft alters positionY and bilingual and leaves fontSize at its default. The style's own 60
// must therefore survive, and bilingual stays true because the overlay does not carry that member
// even when the draft changed it.
TEST(StyleDraftOverlay, TakesOnlyChangedMembers) {
    media::SubtitleStyle style;
    style.positionY = 0.5;
    style.fontSize = 60;
    StyleDraft draft;
    draft.value.positionY = 0.9;
    draft.value.bilingual = false;
    applyStyleDraft(draft, style);
    EXPECT_EQ(style.positionY, 0.9);
    EXPECT_EQ(style.fontSize, 60);
    EXPECT_TRUE(style.bilingual);

    // The whole style is compared with its copy, so an empty draft that wrote its defaults over
    // 0.9 or 60 would be noticed.
    media::SubtitleStyle untouched = style;
    applyStyleDraft(StyleDraft{}, untouched);
    EXPECT_EQ(untouched, style);
}

// T1 holds two clips and T2 one, so a track-wide edit of T1 can be seen to reach c1 and c2 and to
// stop before c3. The flag locks T1 and leaves T2 open.
media::SubtitleDocument styleDocument(bool locked = false) {
    media::SubtitleDocument document;
    document.tracks = {makeTrack("T1", false, locked), makeTrack("T2")};
    document.clips = {makeClip("c1", "T1", 0, 1000, "one"), makeClip("c2", "T1", 1000, 2000, "two"),
                      makeClip("c3", "T2", 0, 1000, "three")};
    return document;
}

// Opens a real session on a fake library. A test may call open() several times; each call replaces
// the library and the session with a fresh pair.
class StyleSessionTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(letSavesFinish(library.get(), session.get())); }
    void open(media::SubtitleDocument document) {
        // Saves of the previous pair must end before it is replaced. On the first call both
        // pointers are still null, and the helper is expected to report success for that too.
        EXPECT_TRUE(letSavesFinish(library.get(), session.get()));
        library = std::make_shared<FakeEditLibrary>(std::move(document));
        auto outcome = observe(SubtitleEditSession::open(library->projectID, library, &clock));
        // Opening is asynchronous, so the outcome may be read only after the loop has run it to
        // its end.
        ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
        ASSERT_TRUE(outcome->succeeded());
        session = *outcome->value;
        // Set once the session is open. From here on commands stay in pending(), where the tests
        // read them.
        library->held = true;
    }

    // The session gets the address of this clock. Members are destroyed in reverse order, so the
    // fixture lets go of its session before the clock disappears.
    async::FakeClock clock;
    std::shared_ptr<FakeEditLibrary> library;
    std::shared_ptr<SubtitleEditSession> session;
};

// A gesture gathers updates in a draft, and the commit compares the final draft with the style it
// began from. The steps in between leave no trace in the queue.
TEST_F(StyleSessionTest, AGestureQueuesOnePatchOrNothing) {
    open(styleDocument());
    session->setStyleScope(SubtitleStyleScope::track);
    session->beginStyleGesture();
    // 60 and 70 must not reach the queue: pending() stays empty until the commit, which then sends
    // 80 alone.
    for (double size : {60.0, 70.0, 80.0})
        session->updateStyle(std::nullopt, [size](auto& s) { s.fontSize = size; });
    EXPECT_TRUE(session->pending().empty());
    session->commitStyleDraft();
    ASSERT_EQ(session->pending().size(), 1u);
    // No track was selected by the test, yet the scope names T1: the session starts out with that
    // track as its target.
    EXPECT_EQ(nlohmann::json(records::write(session->pending()[0].action))["edits"][0],
              nlohmann::json({{"kind", "patchStyle"}, {"scope", {{"kind", "track"}, {"id", "T1"}}},
                              {"patch", {{"fontSize", 80}}}}));

    // Dragged there and back: nothing.
    open(styleDocument());
    // No beginStyleGesture() here: an update on its own is enough to start a draft. The second
    // update returns to the document's size of 52.
    session->updateStyle(std::nullopt, [](auto& s) { s.fontSize = 80; });
    session->updateStyle(std::nullopt, [](auto& s) { s.fontSize = 52; });
    // Read after both updates, so the later +1 belongs to the commit alone. Dropping the draft
    // still changes the preview once, although nothing is queued.
    const auto preview = session->previewRevision();
    session->commitStyleDraft();
    EXPECT_TRUE(session->pending().empty());
    EXPECT_FALSE(session->isBusy());
    EXPECT_EQ(session->previewRevision(), preview + 1);

    // A pending track still has the bilingual default: the change is only that, so nothing is queued.
    open(styleDocument());
    session->addTrack(std::nullopt);
    // addTrack() has queued a command of its own. Counting after it lets the last check compare
    // the effect of the style commit alone.
    const auto queued = session->pending().size();
    session->updateStyle(std::nullopt, [](auto&) {});
    session->commitStyleDraft();
    EXPECT_EQ(session->pending().size(), queued);
}

// Queued edits show at once, before any save has ended: the effective style is the document's
// style with the queued drafts laid over it.
TEST_F(StyleSessionTest, OverlaysShowQueuedDraftsExceptOnLockedTracks) {
    open(styleDocument());
    session->setStyleScope(SubtitleStyleScope::track);
    session->updateStyle(std::nullopt, [](auto& s) { s.fontSize = 90; });
    session->commitStyleDraft();
    ASSERT_EQ(session->pending().size(), 1u);
    EXPECT_EQ(session->effectiveStyle("c1").fontSize, 90);
    EXPECT_EQ(session->effectiveStyle("c2").fontSize, 90);
    EXPECT_EQ(session->effectiveStyle("c3").fontSize, 52);
    EXPECT_EQ(session->appearanceStyle().fontSize, 90);
    // The appearance slice that views read must agree with appearanceStyle().
    EXPECT_EQ(session->presentation().appearance->value().style.fontSize, 90);

    // A clip-scope draft does not change the track-scope appearance.
    session->select("c2");
    // Between the track scope set above and this update there is just the select() call, and the
    // result reaches c2 and not c1. Selecting a clip therefore switches the scope to that clip.
    session->updateStyle(std::nullopt, [](auto& s) { s.positionY = 0.5; });
    session->commitStyleDraft();
    EXPECT_EQ(session->effectiveStyle("c2").positionY, 0.5);
    // Compared as an optional, so a clip with no position at all also passes as different from
    // 0.5.
    EXPECT_NE(session->effectiveStyle("c1").positionY, std::optional<double>(0.5));
    // appearanceStyle() follows the current scope, so the scope has to go back to track before the
    // track's values can be read.
    session->setStyleScope(SubtitleStyleScope::track);
    EXPECT_NE(session->appearanceStyle().positionY, std::optional<double>(0.5));
    EXPECT_EQ(session->appearanceStyle().fontSize, 90);

    // On a locked track the document style shows and no gesture opens.
    open(styleDocument(/*locked*/ true));
    session->updateStyle(std::nullopt, [](auto& s) { s.fontSize = 90; });
    // The update is refused before a draft exists, so there is nothing to commit later and the
    // size shown stays 52.
    EXPECT_EQ(session->gesture(), std::nullopt);
    EXPECT_EQ(session->appearanceStyle().fontSize, 52);
    EXPECT_TRUE(session->presentation().appearance->value().locked);

    // Clip scope without a selected clip stays at track.
    open(styleDocument());
    session->select(std::nullopt);
    // Clip scope needs a clip to act on. With the selection cleared the request is ignored and the
    // scope remains track.
    session->setStyleScope(SubtitleStyleScope::clip);
    EXPECT_EQ(session->styleScope(), SubtitleStyleScope::track);
}

// Views listen to single slices, so a signal too many means needless redrawing and a missing one
// leaves a view stale. Each step attaches new spies, makes one call and compares nine counters.
TEST_F(StyleSessionTest, PublishAnnouncesExactlyTheChangedSlices) {
    open(styleDocument());
    auto& state = session->presentation();
    struct Spies {
        // This order fixes the meaning of the number lists below. The initialiser in the lambda,
        // counts() and the expected vectors all have to follow it.
        QSignalSpy selection, appearance, preview, timeline, tracks, layout, history, feedback, saving;
        std::vector<int> counts() const {
            return {int(selection.count()), int(appearance.count()), int(preview.count()), int(timeline.count()),
                    int(tracks.count()), int(layout.count()), int(history.count()), int(feedback.count()),
                    int(saving.count())};
        }
    };
    auto spies = [&] {
        using S = async::ViewStateSignals;
        // A QSignalSpy cannot be copied, so each one is built in place from its braces. Earlier
        // sets stay alive and go on counting, which is why each step reads its own.
        return std::unique_ptr<Spies>(new Spies{{state.selection.get(), &S::changed}, {state.appearance.get(), &S::changed},
                                             {state.preview.get(), &S::changed}, {state.timeline.get(), &S::changed},
                                             {state.tracks.get(), &S::changed}, {state.layout.get(), &S::changed},
                                             {state.history.get(), &S::changed}, {state.feedback.get(), &S::changed},
                                             {state.saving.get(), &S::changed}});
    };
    // Nothing changed: nothing announced.
    auto none = spies();
    // There was no notice before either, and setting a slice to the value it already has must stay
    // silent.
    session->setNotice(std::nullopt);
    EXPECT_EQ(none->counts(), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // Only the feedback.
    auto error = spies();
    session->setError(QStringLiteral("x"));
    EXPECT_EQ(error->counts(), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 1, 0}));

    // A style change of the selected clip: appearance and preview, not selection.
    auto style = spies();
    session->updateStyle(std::nullopt, [](auto& s) { s.fontSize = 70; });
    EXPECT_EQ(style->counts(), (std::vector<int>{0, 1, 1, 0, 0, 0, 0, 0, 0}));

    // Selecting another clip commits that draft (saving starts) and moves selection, preview, timeline.
    auto select = spies();
    session->select("c2");
    // Two things happen, a commit and a new selection, yet the slices that change are announced
    // once and not twice. History and feedback remain silent.
    EXPECT_EQ(select->counts(), (std::vector<int>{1, 1, 1, 1, 0, 0, 0, 0, 1}));

    // A pending track selected: selection and appearance/layout lock, not the track lists.
    auto pending = spies();
    session->addTrack(QStringLiteral("New"));
    EXPECT_EQ(pending->selection.count(), 1);
    // The new track is not in the document until its command is saved, so the lists and the layout
    // still report two tracks while the selection already names "New".
    EXPECT_EQ(state.tracks->value().tracks.size(), 2u);
    EXPECT_EQ(state.timeline->value().tracks.size(), 2u);
    EXPECT_EQ(state.layout->value().trackCount, 2);
    EXPECT_EQ(state.selection->value().track->name, "New");
    // Clips per track in track order: two on T1, one on T2, and no entry for the pending track.
    EXPECT_EQ(state.tracks->value().counts, (std::vector<std::int64_t>{2, 1}));
}

// A wrong version or a zoom that is not finite rejects the whole state. Otherwise values are
// pulled into range: the playhead into 0 to the duration, the zoom into 4 to 120. With 60 000 ms,
// a playhead of 90 000 becomes 60 000 and one of -500 becomes 0; a duration of -5 counts as 0.
TEST(EditorViewport, ValidatedTable) {
    using library::EditorViewportState;
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::int64_t version;
        std::int64_t playhead;
        double zoom;
        std::int64_t duration;
        std::optional<std::pair<std::int64_t, double>> expected;
    };
    const Case cases[] = {
        {2, 0, 10, 1000, std::nullopt},        {1, 0, inf, 1000, std::nullopt},
        {1, 0, std::nan(""), 1000, std::nullopt}, {1, -500, 10, 60'000, std::pair<std::int64_t, double>{0, 10}},
        {1, 90'000, 10, 60'000, std::pair<std::int64_t, double>{60'000, 10}},
        {1, 500, 10, -5, std::pair<std::int64_t, double>{0, 10}}, {1, 0, 2, 1000, std::pair<std::int64_t, double>{0, 4}},
        {1, 0, 500, 1000, std::pair<std::int64_t, double>{0, 120}}, {1, 0, 12, 1000, std::pair<std::int64_t, double>{0, 12}},
    };
    for (const auto& c : cases) {
        // Ids that match nothing. validated() knows just the duration, so it must pass them
        // through unchanged.
        EditorViewportState viewport{c.version, c.playhead, c.zoom, "gone-track", "gone-clip"};
        const auto result = viewport.validated(c.duration);
        // Has to be fatal: past the check below, both optionals are read without another test.
        ASSERT_EQ(result.has_value(), c.expected.has_value()) << c.playhead << " " << c.zoom;
        if (!result)
            continue;
        EXPECT_EQ(result->playheadMs, c.expected->first);
        EXPECT_EQ(result->pointsPerSecond, c.expected->second);
        EXPECT_EQ(result->selectedTrackID, "gone-track");
        EXPECT_EQ(result->selectedClipID, "gone-clip");
    }
}

// Version, playhead and zoom are needed for a state to be read, while the two ids may be missing.
// A missing id and a null one both decode to none.
TEST(EditorViewport, JsonForm) {
    using library::EditorViewportState;
    struct Case {
        const char* json;
        std::optional<EditorViewportState> expected;
    };
    const Case cases[] = {
        {R"({"version":1,"playheadMs":5,"pointsPerSecond":12.5,"selectedTrackID":"T","selectedClipID":"C"})",
         EditorViewportState{1, 5, 12.5, "T", "C"}},
        {R"({"version":1,"playheadMs":5,"pointsPerSecond":12})", EditorViewportState{1, 5, 12, std::nullopt, std::nullopt}},
        {R"({"version":1,"playheadMs":5,"pointsPerSecond":12,"selectedClipID":null})",
         EditorViewportState{1, 5, 12, std::nullopt, std::nullopt}},
        {R"({"version":1,"playheadMs":5})", std::nullopt},
        {R"({"playheadMs":5,"pointsPerSecond":12})", std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<EditorViewportState> decoded;
        // A refused record throws. The exception is swallowed so that "decoded" stays empty and
        // can be compared with an expected nullopt.
        try {
            decoded = records::decode<EditorViewportState>(c.json);
        } catch (const std::exception&) {
        }
        EXPECT_EQ(decoded, c.expected) << c.json;
    }
    // An absent id is left out on writing and not written as null. Parsing both sides again makes
    // the order of members and the difference between 8 and 8.0 irrelevant.
    const auto written = nlohmann::json::parse(records::dump(records::write(EditorViewportState{1, 7, 8, std::nullopt, "C"})));
    EXPECT_EQ(written, nlohmann::json::parse(R"({"version":1,"playheadMs":7,"pointsPerSecond":8,"selectedClipID":"C"})"));
}

} // namespace
} // namespace kivo::editor
