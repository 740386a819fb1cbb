// Seeking, the position-driven viewport save and the play/pause toggle.

#include "WorkspaceFixture.h"

#include "app/api/KivoFailure.h"

#include <gmock/gmock.h>

#include <cmath>
#include <limits>
#include <set>

namespace kivo::workspace::testing {
namespace {

using ::testing::ElementsAre;

// Starts each test on an opened project. The project is declared before the controller because
// members are initialised in order, and SetUp drops the calls that opening made, so tests see only
// their own.
struct SeekTest : WorkspaceFixture {
    library::LocalProject created = create();
    std::unique_ptr<ProjectController> controller = openController(created);

    void SetUp() override { player().clearCalls(); }
    void TearDown() override {
        // The controller goes first, so it does not outlive what the fixture takes down.
        controller.reset();
        WorkspaceFixture::TearDown();
    }

    // Needs passSeekDelay first, since a seek still waiting for its delay does not settle. A
    // failed ASSERT here leaves only this helper; the test itself goes on.
    void settleSeeks() { ASSERT_TRUE(spinUntil([&] { return !controller->isSeeking(); })); }
};

TEST_F(SeekTest, ABurstWhilePlayingAndTranslatingSeeksOnceAndResumesBothOnce) {
    player().play();
    liveActive = true;
    // play() above is recorded too; without this clear the count of resumes below would be 2.
    player().clearCalls();
    liveCalls.clear();

    for (int i = 1; i <= 10; ++i) {
        controller->seek(i * 1.5);
        // Checked before the clock moves: each request pauses the player and stops the translation
        // at once, not after the delay.
        EXPECT_FALSE(player().isPlaying());
        EXPECT_FALSE(liveActive);
    }
    passSeekDelay();
    settleSeeks();

    EXPECT_EQ(player().count("seek"), 1);
    // Together with the count above, this shows that the one seek went to the last target, 10 *
    // 1.5 = 15 seconds.
    EXPECT_EQ(player().count("seek 15.000"), 1);
    EXPECT_EQ(player().count("play"), 1);
    EXPECT_EQ(liveStarts(), 1);
    EXPECT_TRUE(player().isPlaying());
    EXPECT_FALSE(controller->seekIntent().has_value());
    EXPECT_EQ(player().mostSeeksAtOnce, 1);
}

TEST_F(SeekTest, ARequestDuringARunningPlayerSeekWaitsForItAndKeepsTheFirstIntent) {
    player().play();
    player().clearCalls();
    player().hold("seek");
    controller->seek(4);
    passSeekDelay();
    // The first seek must have reached the player; before that, the second request would just
    // replace its target, as in a burst.
    ASSERT_TRUE(spinUntil([&] { return player().seeksRunning == 1; }));

    controller->seek(8);
    spinRounds();
    EXPECT_EQ(clock.pendingTimers(), 0u) << "the second request waits for the first before its delay";
    // This also lifts the hold, so the seek to 8 passes without a second release.
    player().release("seek");
    passSeekDelay();
    settleSeeks();

    // The second request finds the player already paused, so the closing play can come only from
    // the intent of the first.
    EXPECT_THAT(player().calls, ElementsAre("pause", "seek 4.000", "pause", "seek 8.000", "play"));
    EXPECT_EQ(player().mostSeeksAtOnce, 1);
}

TEST_F(SeekTest, ASeekWhilePausedResumesNothing) {
    controller->seek(5);
    passSeekDelay();
    settleSeeks();
    // The pause is sent even to a paused player; what matters is that no play follows.
    EXPECT_THAT(player().calls, ElementsAre("pause", "seek 5.000"));
    EXPECT_EQ(liveStarts(), 0);
}

TEST_F(SeekTest, CloseOrAnAccountSwitchDuringABurstResumesNothing) {
    for (const bool byClose : {true, false}) {
        auto page = openController(create());
        page->player().play();
        liveActive = true;
        liveCalls.clear();
        player().clearCalls();
        player().hold("seek");
        page->seek(2);
        page->seek(3);
        passSeekDelay();
        ASSERT_TRUE(spinUntil([&] { return player().seeksRunning == 1; }));
        if (byClose)
            page->close();
        else
            loadOwner("user-2");
        // Released only after the page was closed or the account changed, so the seek ends on a
        // page that may no longer resume.
        player().release("seek");
        ASSERT_TRUE(spinUntil([&] { return player().seeksRunning == 0 && !page->isSeeking(); }));
        spinRounds();
        EXPECT_EQ(player().count("play"), 0) << byClose;
        EXPECT_EQ(liveStarts(), 0) << byClose;
        EXPECT_FALSE(page->seekIntent().has_value()) << byClose;
        // Brings the first owner back after the "user-2" round and gives both rounds the same
        // start.
        loadOwner(owner);
    }
}

TEST_F(SeekTest, SeekAndToggleDoNothingWhileWorkMayNotBegin) {
    player().play();
    player().clearCalls();
    app.factory.updates->setInstalling(true);
    controller->seek(3);
    controller->togglePlayback();
    spinRounds();
    // Not even a pause is recorded: the refused seek is dropped, not queued for later.
    EXPECT_TRUE(player().calls.empty());
    EXPECT_FALSE(controller->isSeeking());

    app.factory.updates->setInstalling(false);
    controller->togglePlayback();
    controller->togglePlayback();
    // Pause comes first, which shows that the refused toggle left the player playing.
    EXPECT_THAT(player().calls, ElementsAre("pause", "play"));
}

TEST_F(SeekTest, AFailedPlayerSeekShowsItsMessageAndClearsTheSeek) {
    player().play();
    player().clearCalls();
    player().failures["seek"] = std::make_exception_ptr(api::KivoFailure("invalid_media", 0));
    controller->seek(3);
    passSeekDelay();
    settleSeeks();
    EXPECT_EQ(controller->error(), api::KivoFailure("invalid_media", 0).userMessage());
    EXPECT_FALSE(controller->seekIntent().has_value());
    // Playback ran before the seek, yet a failed seek does not resume it.
    EXPECT_EQ(player().count("play"), 0);
}

// Collects the playheads the library writes for the project.
struct ViewportTest : SeekTest {
    // Declared before the subscription, whose callback appends here, so it is destroyed after it.
    std::vector<std::int64_t> written;
    std::shared_ptr<library::ProjectChannel> channel = library->channel(created.id);
    library::ProjectChannel::Subscription subscription = channel->subscribe([this](const auto& value) {
        // A playhead equal to the last one is skipped, so a change of zoom or another field adds
        // no entry.
        if (value && value->editorViewport && (written.empty() || written.back() != value->editorViewport->playheadMs))
            written.push_back(value->editorViewport->playheadMs);
    });

    // Lets every started write reach the record.
    void settleWrites() {
        spinUntil([&] { return !library->pendingViewport(created.id).has_value(); });
        spinRounds();
    }
};

TEST_F(ViewportTest, PlaybackSavesEveryFiveSecondsOnly) {
    // Runs from 0 to 12 seconds in quarter seconds, which doubles hold exactly, so 5.0 and 10.0
    // are hit and 15 is never reached.
    for (int step = 0; step <= 48; ++step) {
        player().report(step * 0.25);
        settleWrites();
    }
    EXPECT_THAT(written, ElementsAre(5'000, 10'000));
}

TEST_F(ViewportTest, NonFiniteReportsSaveNothingAndDoNotBecomeTheReference) {
    player().report(std::numeric_limits<double>::quiet_NaN());
    player().report(std::numeric_limits<double>::infinity());
    settleWrites();
    EXPECT_TRUE(written.empty());
    // A NaN reference would make every later distance NaN and end saving for good; with 0 kept,
    // the report of 5 is a full five seconds away.
    EXPECT_EQ(controller->lastSavedPosition(), 0);
    player().report(5);
    settleWrites();
    EXPECT_THAT(written, ElementsAre(5'000));
}

TEST_F(ViewportTest, SavedPlayheadIsTruncatedAndBoundedByTheDuration) {
    struct Case {
        double seconds;
        std::optional<std::int64_t> expected;
    };
    // The project lasts 60,000 ms. 12.345678 gives 12,345.678 and is cut, not rounded, to 12,345;
    // 1e300 fits no 64-bit integer, so the bound must apply before the conversion.
    const Case cases[] = {
        {12.345678, 12'345},
        {500.0, 60'000},
        {-1.0, std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
        {0.0009, 0},
        {1e300, 60'000},
    };
    for (const auto& entry : cases) {
        // With the list empty even a repeated old playhead would be recorded, so an empty list
        // afterwards means the refused call published nothing.
        written.clear();
        controller->saveViewport(entry.seconds, std::nullopt);
        settleWrites();
        if (entry.expected) {
            EXPECT_THAT(written, ElementsAre(*entry.expected)) << entry.seconds;
        } else {
            EXPECT_TRUE(written.empty()) << entry.seconds;
        }
    }
}

TEST_F(ViewportTest, ZoomComesFromTheCallTheStoredViewportOrTwelve) {
    controller->saveViewport(3, std::nullopt);
    settleWrites();
    EXPECT_EQ(record(created.id).editorViewport->pointsPerSecond, 12.0);
    // Only the zoom is given here; the next save gives only a playhead and must keep these 40
    // points.
    controller->saveViewport(std::nullopt, 40.0);
    settleWrites();
    EXPECT_EQ(record(created.id).editorViewport->pointsPerSecond, 40.0);
    controller->saveViewport(7, std::nullopt);
    settleWrites();
    EXPECT_EQ(record(created.id).editorViewport->pointsPerSecond, 40.0);
    EXPECT_EQ(record(created.id).editorViewport->playheadMs, 7'000);
}

TEST_F(ViewportTest, WithoutTheRecordsOwnerNothingIsSaved) {
    const auto before = library->contextID();
    run(library->load(std::nullopt));
    ASSERT_NE(library->contextID(), before);
    controller->saveViewport(9, std::nullopt);
    // Loaded again only after the save was dropped, so that the record can be read.
    loadOwner(owner);
    settleWrites();
    EXPECT_TRUE(written.empty());
    EXPECT_FALSE(record(created.id).editorViewport.has_value());
}

TEST_F(ViewportTest, TheLivePositionClockReadsThePlayerUntilTheControllerIsGone) {
    player().report(4.5);
    const auto positionOf = controller->positionClock();
    EXPECT_EQ(positionOf(), 4.5);
    controller.reset();
    // The returned function outlives the controller and must then answer 0.0 instead of reaching
    // for the player.
    EXPECT_EQ(positionOf(), 0.0);
}

} // namespace
} // namespace kivo::workspace::testing
