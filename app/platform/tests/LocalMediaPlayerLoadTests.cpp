// Loading, closing, the volume rule, values read from the engine, state events and engine retirement.

#include "PlayerTestSupport.h"

#include <QSignalSpy>

#include <cmath>
#include <limits>

namespace kivo::platform::testing {
namespace {

using ::testing::ElementsAre;

// Works against a fake backend whose script decides how an engine behaves and whose engines log
// the calls made on them. Time passes only when a test moves the clock or drives an outcome, so
// waits of several seconds can be checked to within 100 ms. A script value set on the backend
// before a load shapes the engine which that load makes.
class LoadTest : public PlayerTest {};

// Refusal has to come before the player touches anything: no new engine is made, the loaded one is
// not stopped, and the URL and the duration of 10 stay. A refused load that had already retired
// the old engine would leave the user with nothing to play.
TEST_F(LoadTest, RefusedLoadLeavesTheLoadedFileUntouched) {
    loadVideo();
    FakePlaybackEngine* loaded = backend->latest();
    const std::size_t enginesBefore = backend->engines.size();
    // Created after the first load, so that load's own duration is not counted and zero means the
    // refused loads published nothing.
    QSignalSpy durations(player.get(), &LocalMediaPlayer::durationChanged);

    struct Case {
        const char* name;
        QUrl url;
        double duration;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Each case has a single reason to be refused: the remote URL comes with a usable duration of
    // 10, and the four bad durations come with the URL that loaded before.
    for (const Case& c : {Case{"remote", QUrl("https://example.com/video.mp4"), 10},
                          Case{"zero", videoURL, 0}, Case{"negative", videoURL, -1}, Case{"nan", videoURL, nan},
                          Case{"infinite", videoURL, inf}}) {
        auto outcome = run(player->load(c.url, mediaInfo(c.duration, true), true));
        EXPECT_EQ(outcome->playbackError(), "Unable to open this media file.") << c.name;
    }
    EXPECT_EQ(backend->engines.size(), enginesBefore);
    EXPECT_EQ(backend->latest(), loaded);
    EXPECT_TRUE(player->hasEngine());
    EXPECT_EQ(player->url(), videoURL);
    EXPECT_EQ(player->duration(), 10);
    EXPECT_EQ(durations.count(), 0);
    EXPECT_EQ(loaded->count("stop"), 0);
}

// Both cases run on one player, so the second load also shows that nothing is carried over from
// the first. Turning embedded subtitles off shows in two places, the added :no-spu option and
// subtitle track -1.
TEST_F(LoadTest, LoadOpensTheInputMutedWithItsOptionsInOrder) {
    struct Case {
        bool showsEmbeddedSubtitles;
        std::vector<std::string> options;
        std::int32_t subtitleTrack;
    };
    for (const Case& c : {Case{true, {":no-video-title-show", ":no-play-and-pause", ":no-sub-autodetect-file"}, 0},
                          Case{false,
                               {":no-video-title-show", ":no-play-and-pause", ":no-sub-autodetect-file", ":no-spu"},
                               -1}}) {
        // A volume of 0.8 would be 80 on the engine, so the 0 expected after the load cannot be
        // the stored setting passed on.
        player->setVolume(0.8);
        loadVideo(mediaInfo(10, true, {audioStream(1, 0, "aac"), audioStream(2, 1, "truehd", true, 7)}),
                  c.showsEmbeddedSubtitles);
        auto& loaded = engine();
        EXPECT_EQ(loaded.mediaOptions, c.options);
        EXPECT_EQ(loaded.subtitleTrack, c.subtitleTrack);
        EXPECT_EQ(loaded.mediaFile, std::filesystem::path("/nonexistent/kivo/video.mkv"));
        EXPECT_EQ(loaded.volume, 0) << "a new engine starts muted whatever the volume says";
        // A load opens and parses the media but does not start it, which is why the lifecycle is
        // still unopened and the position 0. Starting the engine is left to prepare() and play().
        EXPECT_EQ(loaded.count("play"), 0);
        EXPECT_EQ(loaded.count("parse 5000"), 1);
        EXPECT_EQ(player->showsEmbeddedSubtitles(), c.showsEmbeddedSubtitles);
        EXPECT_EQ(player->inputLifecycle(), LocalMediaPlayer::InputLifecycle::unopened);
        EXPECT_FALSE(player->isPlaying());
        EXPECT_EQ(player->position(), 0);
        EXPECT_TRUE(player->hasVideo());
        ASSERT_EQ(player->mediaTracks().size(), 2u);
        // The id, ordinal and stream ID of this track are 2, 1 and 7, all different, so mixing up
        // two of them fails here.
        EXPECT_EQ(player->mediaTracks()[1].id, 2);
        EXPECT_EQ(player->mediaTracks()[1].ordinal, 1);
        EXPECT_EQ(player->mediaTracks()[1].streamID, 7);
        EXPECT_EQ(player->mediaTracks()[1].codec, "truehd");
        // Writing the volume unmutes the engine at once.
        player->setVolume(0.5);
        EXPECT_EQ(loaded.volume, 50);
    }
}

// The engine takes whole percents from 0 to 100. A finite volume is clamped and its fraction cut
// off, not rounded: 0.555 is 55.5 percent and becomes 55. A value that is not finite gives full
// volume.
TEST_F(LoadTest, EngineVolumeTable) {
    struct Case {
        double volume;
        int engine;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Negative infinity gives 100 while -0.2 gives 0, so the test for finite values has to come
    // before the clamp; clamping first would turn negative infinity into silence.
    for (const Case& c : {Case{nan, 100}, Case{inf, 100}, Case{-inf, 100}, Case{1.7, 100}, Case{-0.2, 0},
                          Case{0.555, 55}, Case{1.0, 100}, Case{0.0, 0}}) {
        EXPECT_EQ(LocalMediaPlayer::engineVolume(c.volume), c.engine) << c.volume;
    }

    // Without an engine the value is only stored (and still published).
    QSignalSpy volumes(player.get(), &LocalMediaPlayer::volumeChanged);
    player->setVolume(0.3);
    EXPECT_EQ(player->volume(), 0.3);
    EXPECT_EQ(volumes.count(), 1);
    EXPECT_TRUE(backend->engines.empty());

    // With an engine every write reaches it; an engine without audio output is left alone.
    loadVideo();
    player->setVolume(1.7);
    EXPECT_EQ(engine().volume, 100);
    player->setVolume(nan);
    EXPECT_EQ(engine().volume, 100);
    // Set on the loaded engine's own script, because the change has to affect an engine that
    // already exists.
    engine().script.hasAudioOutput = false;
    // The call log keeps growing, so the count is taken before the write and compared with the
    // count after it.
    const auto callsBefore = engine().count("setAudioVolume 20");
    player->setVolume(0.2);
    EXPECT_EQ(engine().count("setAudioVolume 20"), callsBefore);
}

// Close writes its reset values without comparing them with the old ones, so each of the four
// signals fires once although nothing was playing. Listeners must accept a signal whose value is
// the same as before.
TEST_F(LoadTest, CloseWithNothingLoadedPublishesTheResetValues) {
    player->setVolume(0.4);
    QSignalSpy playing(player.get(), &LocalMediaPlayer::isPlayingChanged);
    QSignalSpy preparing(player.get(), &LocalMediaPlayer::isPreparingAudioChanged);
    QSignalSpy positions(player.get(), &LocalMediaPlayer::positionChanged);
    QSignalSpy durations(player.get(), &LocalMediaPlayer::durationChanged);
    player->close();
    EXPECT_EQ(playing.count(), 1);
    EXPECT_EQ(preparing.count(), 1);
    EXPECT_EQ(positions.count(), 1);
    EXPECT_EQ(durations.count(), 1);
    EXPECT_FALSE(player->isPlaying());
    EXPECT_EQ(player->position(), 0);
    EXPECT_EQ(player->duration(), 0);
    EXPECT_EQ(player->volume(), 0.4) << "close keeps the volume";
    EXPECT_FALSE(player->url().has_value());
    EXPECT_TRUE(backend->engines.empty());
}

TEST_F(LoadTest, CloseRenewsTheGenerationSoAWaitingLoadIsCancelled) {
    // Holds the load in its wait for the parse, so that the close lands in the middle of it.
    backend->script.parseFinishes = false;
    showHost();
    auto load = observe(player->load(videoURL, mediaInfo(10, true), true));
    spin();
    player->close();
    // One second is well below the six that an unfinished parse may take, so the load has to end
    // by the cancellation and not by its own time limit.
    drive(load, 1s);
    EXPECT_TRUE(load->cancelled());
    EXPECT_FALSE(player->hasEngine());
    // The player has no engine any more, but the backend's list still holds the retired one, so
    // its calls can be read.
    EXPECT_EQ(engine().count("stop"), 1) << "close retired the engine the load had made";
}

// The newest load wins. The two loads differ in URL, duration and video, so the values checked at
// the end show which of them the player kept. The first ends as cancelled, which its caller can
// tell apart from a playback error.
TEST_F(LoadTest, OfTwoQuickLoadsTheFirstIsCancelledAndTheSecondOwnsTheEngine) {
    backend->script.parseFinishes = false;
    showHost();
    auto first = observe(player->load(videoURL, mediaInfo(10, true), true));
    spin();
    const QUrl second = QUrl::fromLocalFile("/nonexistent/kivo/second.mp4");
    backend->script.parseFinishes = true;
    auto secondLoad = observe(player->load(second, mediaInfo(4, false), true));
    drive(secondLoad, 10s);
    drive(first, 10s);
    EXPECT_TRUE(first->cancelled());
    EXPECT_TRUE(secondLoad->succeeded());
    ASSERT_EQ(backend->engines.size(), 2u);
    // Exactly one stop: the second load retires the first engine, and the superseded load does not
    // stop it again when it wakes up.
    EXPECT_EQ(backend->engines[0]->count("stop"), 1);
    EXPECT_EQ(backend->engines[1]->mediaFile, std::filesystem::path("/nonexistent/kivo/second.mp4"));
    EXPECT_EQ(player->url(), second);
    EXPECT_EQ(player->duration(), 4);
    EXPECT_FALSE(player->hasVideo());
}

// The parse wait is a limit and not a condition: when it runs out, the load goes on and succeeds
// with its engine in place. The 100 ms above six seconds leave room for the steps in which waiting
// is done.
TEST_F(LoadTest, AParseThatNeverFinishesReturnsAfterSixSeconds) {
    backend->script.parseFinishes = false;
    showHost();
    auto load = observe(player->load(videoURL, mediaInfo(10, true), true));
    const auto used = drive(load, 20s);
    EXPECT_TRUE(load->succeeded());
    EXPECT_GE(used, 6s);
    EXPECT_LT(used, 6s + 100ms);
    EXPECT_TRUE(player->hasEngine());
}

TEST_F(LoadTest, ValuesReadFromTheEngine) {
    // Without an engine the getters answer with zero, an empty list or no value, so callers need
    // not ask hasEngine() first.
    EXPECT_EQ(player->decodedVideoFrames(), 0);
    EXPECT_EQ(player->decodedAudioFrames(), 0);
    EXPECT_TRUE(player->subtitleTrackIDs().empty());
    EXPECT_EQ(player->selectedPlaybackAudioTrackID(), std::nullopt);

    // The -1 in the engine's list is not a real track, and the player leaves it out: {-1, 3, 4} is
    // returned as 3 and 4.
    backend->script.subtitleTrackIDs = {-1, 3, 4};
    loadVideo();
    engine().stats = {12, 30};
    engine().audioTrack = 1;
    EXPECT_EQ(player->decodedVideoFrames(), 12);
    EXPECT_EQ(player->decodedAudioFrames(), 30);
    EXPECT_THAT(player->subtitleTrackIDs(), ElementsAre(3, 4));
    EXPECT_EQ(player->selectedPlaybackAudioTrackID(), 1);
}

// Covers what comes from an engine and what happens to one the player drops. A retired engine is
// asked to stop and is then checked on the clock. Once it has stopped, its media and drawable are
// released; after ten seconds without a stop, only the drawable is.
class EventTest : public PlayerTest {};

TEST_F(EventTest, OnlyTheCurrentEnginesNotificationsRefreshThePosition) {
    loadVideo();
    std::vector<double> published;
    player->onPosition = [&](double position) { published.push_back(position); };
    FakePlaybackEngine& first = engine();
    std::function<void()> firstListener = first.listener;
    ASSERT_TRUE(firstListener);

    // Engine times are in milliseconds and published positions in seconds, so 1500 becomes 1.5.
    first.timeMilliseconds = 1500;
    first.notifyStateChange();
    spin();
    EXPECT_THAT(published, ElementsAre(1.5));

    // A new load retires the first engine: its listener is detached, and a notification already on its
    // way (the copy kept here) changes nothing.
    loadVideo();
    FakePlaybackEngine& second = engine();
    ASSERT_NE(&first, &second);
    EXPECT_FALSE(first.listener) << "retirement detaches the listener before the stop";
    // Drops whatever the second load published, so that the list shows the effect of the late
    // notification alone.
    published.clear();
    // Set before the old listener runs: if its notification were taken for one of the current
    // engine, it would publish 2.5 here and be noticed.
    second.timeMilliseconds = 2500;
    firstListener();
    spin();
    EXPECT_TRUE(published.empty());
    EXPECT_EQ(player->position(), 0);
    second.notifyStateChange();
    spin();
    EXPECT_THAT(published, ElementsAre(2.5));

    // A notification that arrives after the player has gone does nothing.
    std::function<void()> orphan = second.listener;
    player.reset();
    orphan();
    spin();
    EXPECT_THAT(published, ElementsAre(2.5));
}

// While the engine is still stopping it may be using its media and its drawable, so neither may go
// before the stop is complete. The player itself drops the engine at once and leaves the rest to
// the retirement.
TEST_F(EventTest, RetirementLetsGoOfMediaAndDrawableOnlyOnceTheEngineHasStopped) {
    backend->script.stopsAtOnce = false;
    loadVideo();
    FakePlaybackEngine& old = engine();
    old.play();
    player->close();
    EXPECT_FALSE(player->hasEngine()) << "the engine leaves the player at once";
    EXPECT_EQ(old.count("stop"), 1);
    // After finishStop() a single step of 20 ms is enough for the release, so five steps here give
    // the retirement several chances to let go too early.
    for (int i = 0; i < 5; ++i) {
        clock.advance(20ms);
        spin();
    }
    EXPECT_TRUE(old.mediaOpen);
    EXPECT_TRUE(old.drawable);
    old.finishStop();
    clock.advance(20ms);
    spin();
    EXPECT_FALSE(old.mediaOpen);
    EXPECT_FALSE(old.drawable);
    // The remaining owner is the backend's list; the reference held by this test does not count.
    EXPECT_EQ(backend->engines.front().use_count(), 1) << "the retirement let go of the engine";
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

// The retirement gives up at ten seconds, because waiting on would keep its timer and the player's
// surface alive for good. It drops its hold on the engine but makes no releaseMedia call.
TEST_F(EventTest, AStopStuckForTenSecondsIsLetGoOfWithoutTouchingItsMedia) {
    backend->script.stopsAtOnce = false;
    loadVideo();
    const std::shared_ptr<FakePlaybackEngine> stuck = backend->engines.front();
    stuck->play();
    player->close();
    const auto retiredAt = clock.now();
    // Stops one step short of the limit: 499 steps of 20 ms make 9.98 s, and the single advance
    // after the loop reaches 10 s exactly.
    while (clock.now() - retiredAt < 10s - 20ms) {
        clock.advance(20ms);
        spin();
    }
    EXPECT_GT(stuck.use_count(), 2) << "the retirement still holds the engine just before ten seconds";
    EXPECT_TRUE(stuck->drawable);
    clock.advance(20ms);
    spin();
    EXPECT_EQ(stuck.use_count(), 2) << "only the backend's list and this test hold it now";
    EXPECT_FALSE(stuck->drawable) << "the player's surface is let go of";
    EXPECT_TRUE(stuck->mediaOpen) << "releasing the media would wait for the stuck stop";
    EXPECT_EQ(stuck->count("releaseMedia"), 0);
    EXPECT_EQ(clock.pendingTimers(), 0u) << "the poll has ended";

    // A load after that does not wait for the stuck engine any more.
    auto next = observe(player->load(videoURL, mediaInfo(3, true), true));
    // Had the load waited for the stuck engine, it would have taken about five seconds, the limit
    // for a load that follows an unfinished retirement.
    EXPECT_LT(drive(next, 20s), 1s);
    EXPECT_TRUE(next->succeeded());
}

// Whatever is still retiring or ticking when the player goes ends with it: every engine it made is
// released, no timer stays on the clock and nothing posted before the end runs into the gone player.
TEST_F(EventTest, DestroyingThePlayerMidRetirementReleasesEveryEngineAndLeavesNothingRunning) {
    struct Case {
        const char* name;
        std::function<void()> before;
    };
    // The cases differ in what is running at the end: a retirement alone, a playing engine with
    // its position clock, and both together, with one engine stuck and a second one playing.
    const Case cases[] = {
        {"closed, then destroyed", [this] { player->close(); }},
        {"destroyed while playing", [this] { player->play(); }},
        {"reloaded past a stuck stop, then destroyed while playing",
         [this] {
             player->play();
             auto next = observe(player->load(videoURL, mediaInfo(3, true), true));
             drive(next, 20s);
             ASSERT_TRUE(next->succeeded());
             ASSERT_EQ(backend->engines.size(), 2u);
             player->play();
         }},
    };
    for (const auto& current : cases) {
        SCOPED_TRACE(current.name);
        // A new backend for each case starts with an empty engine list, so the engines checked
        // below are those of this case alone.
        backend = std::make_shared<FakePlaybackBackend>();
        backend->script.stopsAtOnce = false;
        player = makePlayer();
        loadVideo();
        current.before();
        // A clock tick and a retirement check fall due and are posted, but not yet run, when the player goes.
        clock.advance(200ms);

        // Weak pointers watch the engines without keeping them alive. The backend's list has to be
        // emptied as well, or it would still own them and none would count as released.
        std::vector<std::weak_ptr<FakePlaybackEngine>> made(backend->engines.begin(), backend->engines.end());
        backend->engines.clear();
        player.reset();

        for (const auto& engine : made)
            EXPECT_TRUE(engine.expired());
        EXPECT_EQ(clock.pendingTimers(), 0u);
        // What was posted to the gone player and its retirements is dropped (AddressSanitizer sees any use).
        spin();
        // A timer that had outlived the player would fall due within this second and run its
        // callback.
        clock.advance(1s);
        spin();
    }
}

// Two limits apply to a stuck engine: the next load waits five seconds for it, while its
// retirement goes on until ten. When the load succeeds after five, the old engine is therefore
// still retiring with its media open.
TEST_F(EventTest, AnEngineThatNeverStopsDelaysTheNextLoadByTheBoundOnly) {
    backend->script.stopsAtOnce = false;
    loadVideo();
    FakePlaybackEngine& stuck = engine();
    stuck.play();

    bool eventLoopRan = false;
    auto next = observe(player->load(QUrl::fromLocalFile("/nonexistent/kivo/next.mp4"), mediaInfo(3, true), true));
    // Queued behind the waiting load, this call can run only if the load gives control back to the
    // event loop.
    QMetaObject::invokeMethod(qApp, [&] { eventLoopRan = true; }, Qt::QueuedConnection);
    spin();
    EXPECT_TRUE(eventLoopRan) << "the wait never blocks the event loop";
    EXPECT_EQ(backend->engines.size(), 1u) << "the next engine waits for the retirement";
    const auto used = drive(next, 20s);
    EXPECT_TRUE(next->succeeded());
    EXPECT_GE(used, 5s);
    EXPECT_LT(used, 5s + 100ms);
    ASSERT_EQ(backend->engines.size(), 2u);
    EXPECT_TRUE(stuck.mediaOpen) << "the stuck engine stays with its retirement";
}

TEST_F(EventTest, PicturesOfARetiredEngineNeverReachTheHost) {
    loadVideo();
    QSignalSpy frames(player.get(), &LocalMediaPlayer::frameChanged);
    QImage red(4, 3, QImage::Format_RGB32);
    red.fill(Qt::red);
    engine().presentFrame(red);
    spin();
    ASSERT_EQ(frames.count(), 1);
    const auto shown = player->latestFrame();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->pixel(0, 0), QColor(Qt::red).rgb());
    EXPECT_EQ(player->latestFrame().get(), shown.get()) << "the same picture is shared, not copied";

    backend->script.stopsAtOnce = false;
    FakePlaybackEngine& old = engine();
    // A copy of the sink stands for an engine that is still stopping and delivers one more picture
    // after the player has let it go.
    auto sink = old.drawable;
    player->close();
    QImage blue(4, 3, QImage::Format_RGB32);
    blue.fill(Qt::blue);
    sink->present(std::make_shared<const QImage>(blue));
    spin();
    EXPECT_EQ(frames.count(), 1);
    // The late blue picture is dropped, and close() does not clear the last one, so red is still
    // the latest frame.
    EXPECT_EQ(player->latestFrame()->pixel(0, 0), QColor(Qt::red).rgb());
    old.finishStop();
}

TEST_F(EventTest, AttachRepaintsTheHostOnEachPictureAndANewHostReplacesTheOld) {
    struct CountingHost : QWidget {
        int paints = 0;
        void paintEvent(QPaintEvent*) override { ++paints; }
    };
    CountingHost first;
    CountingHost second;
    first.resize(10, 10);
    second.resize(10, 10);
    first.show();
    second.show();
    spin();
    player->attach(&first);
    // Attaching the same host twice, and once more after the load, must neither lose it nor stop
    // its repaints.
    player->attach(&first);
    EXPECT_EQ(player->videoHost(), &first);
    loadVideo();
    player->attach(&first);
    spin();
    // Showing and attaching can cause paints of their own, so the count is read after they have
    // run.
    const int before = first.paints;
    QImage frame(2, 2, QImage::Format_RGB32);
    frame.fill(Qt::green);
    engine().presentFrame(frame);
    spin();
    // Qt may merge or add paint events, so only an increase is checked. For the replaced host
    // further down the count has to stay exactly the same.
    EXPECT_GT(first.paints, before);

    player->attach(&second);
    spin();
    const int firstPaints = first.paints;
    const int secondPaints = second.paints;
    engine().presentFrame(frame);
    spin();
    EXPECT_EQ(first.paints, firstPaints);
    EXPECT_GT(second.paints, secondPaints);
}

} // namespace
} // namespace kivo::platform::testing
