// Playing, pausing, the position clock, the end and engine errors, and seeking.

#include "PlayerTestSupport.h"

#include "app/async/TaskHandle.h"

#include <QSignalSpy>

#include <limits>

namespace kivo::platform::testing {
namespace {

using ::testing::ElementsAre;

// Records what the player reports through its position, end and failure callbacks while tests set
// the state and time of the fake engine by hand. A change takes effect when the engine notifies
// the player or when a tick of the position clock reads it. Tests call listen() after loading, so
// the lists hold what playback and seeking publish and nothing from the load.
class PlaybackTest : public PlayerTest {
protected:
    std::vector<double> positions;
    int ended = 0;
    std::vector<std::string> failures;

    void listen() {
        player->onPosition = [this](double position) { positions.push_back(position); };
        player->onEnded = [this] {
            ++ended;
            // The end comes after the last position, which is the duration.
            ASSERT_FALSE(positions.empty());
            EXPECT_EQ(positions.back(), player->duration());
        };
        player->onFailure = [this](const MediaPlaybackError& error) { failures.push_back(error.what()); };
    }

    // One period of the position clock (which starts on the event loop's next turn after play()).
    void tick(int periods = 1) {
        // Without this turn the first advance would pass before the clock had started, and its
        // period would be lost.
        spin();
        for (int i = 0; i < periods; ++i) {
            clock.advance(200ms);
            spin();
        }
    }
};

TEST_F(PlaybackTest, TwoPlayCallsRunOneClockThatPublishesEveryFifthOfASecond) {
    loadAndPrepare();
    listen();
    // The second call must not start another clock, which would publish 1.2 and 1.4 twice.
    player->play();
    player->play();
    spin();
    engine().timeMilliseconds = 1200;
    // One millisecond short of the period of 200 ms; the next advance completes it, which pins the
    // first refresh to the exact moment.
    clock.advance(199ms);
    spin();
    EXPECT_TRUE(positions.empty()) << "the first refresh comes 0.2 s after play()";
    clock.advance(1ms);
    spin();
    EXPECT_THAT(positions, ElementsAre(1.2));
    engine().timeMilliseconds = 1400;
    tick();
    EXPECT_THAT(positions, ElementsAre(1.2, 1.4)) << "one clock, not two";
    EXPECT_EQ(player->inputLifecycle(), LocalMediaPlayer::InputLifecycle::active);

    player->pause();
    EXPECT_FALSE(player->isPlaying());
    const auto count = positions.size();
    tick(3);
    EXPECT_EQ(positions.size(), count) << "pause stops the clock";
}

// The two calls differ without an engine: play() changes and publishes nothing, while pause()
// writes false and publishes it although it was false already.
TEST_F(PlaybackTest, PauseWithoutAnEngineStillStopsPlaying) {
    QSignalSpy playing(player.get(), &LocalMediaPlayer::isPlayingChanged);
    player->play();
    EXPECT_FALSE(player->isPlaying()) << "play() without an engine does nothing";
    EXPECT_EQ(playing.count(), 0);
    player->pause();
    EXPECT_FALSE(player->isPlaying());
    EXPECT_EQ(playing.count(), 1);
}

// At its end the engine reports 9.95 s, short of the duration of 10. The player publishes 10.0 in
// its place, so a progress display reaches the end, and calls onEnded after that.
TEST_F(PlaybackTest, TheEndIsPublishedOnceAfterThePositionOfTheDuration) {
    loadAndPrepare();
    listen();
    player->play();
    engine().timeMilliseconds = 9800;
    tick();
    engine().currentState = PlaybackEngineState::Ended;
    engine().playing = false;
    engine().timeMilliseconds = 9950;
    tick();
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(positions.back(), 10.0);
    EXPECT_EQ(player->position(), 10.0);
    EXPECT_FALSE(player->isPlaying());
    EXPECT_EQ(player->inputLifecycle(), LocalMediaPlayer::InputLifecycle::ended);

    // Further notifications and ticks publish nothing until a seek.
    const auto count = positions.size();
    // The engine still says it has ended, and both ways of noticing it, the notification and the
    // clock, are tried again. Neither may report a second end.
    engine().notifyStateChange();
    spin();
    tick(3);
    EXPECT_EQ(positions.size(), count);
    EXPECT_EQ(ended, 1);
}

// The error is noticed through the notification, with no clock tick needed. It is reported once as
// a failure, and no position is published, since the engine's time means nothing by then.
TEST_F(PlaybackTest, AnEngineErrorWhilePlayingReportsUnsupportedVideoWithoutAPosition) {
    loadAndPrepare();
    listen();
    player->play();
    engine().currentState = PlaybackEngineState::Error;
    engine().playing = false;
    engine().notifyStateChange();
    spin();
    EXPECT_THAT(failures, ElementsAre("This video encoding is not supported."));
    EXPECT_TRUE(positions.empty());
    EXPECT_FALSE(player->isPlaying());
    tick(2);
    EXPECT_EQ(failures.size(), 1u) << "the clock stopped with the error";
}

// Stopped alone is ambiguous, because an engine that has not started yet can report it too. The
// player counts it as the end only after it has seen the engine playing, which is what the active
// lifecycle records.
TEST_F(PlaybackTest, AStoppedEngineEndsPlaybackOnlyOnceItWasActive) {
    loadVideo();
    listen();
    // Freshly opened: the engine stops before it was ever seen playing.
    backend->latest()->script.playStarts = false;
    player->play();
    engine().currentState = PlaybackEngineState::Stopped;
    tick();
    EXPECT_EQ(ended, 0);
    EXPECT_TRUE(player->isPlaying());
    // The tick still publishes its position; only the end is held back.
    EXPECT_EQ(positions.size(), 1u);

    // Seen playing, then stopped: that is the end.
    engine().currentState = PlaybackEngineState::Playing;
    engine().playing = true;
    // This tick is what sees the engine playing and moves the lifecycle to active. Without it the
    // stop below would be ignored like the first one.
    tick();
    EXPECT_EQ(player->inputLifecycle(), LocalMediaPlayer::InputLifecycle::active);
    engine().currentState = PlaybackEngineState::Stopped;
    engine().playing = false;
    tick();
    EXPECT_EQ(ended, 1);
}

class SeekTest : public PlaybackTest {};

// Engine times are whole milliseconds in a signed 32-bit number, so 2147483.647 s is the last
// usable time and one millisecond more is refused. A refused seek succeeds without touching the
// engine, as does a seek with no engine.
TEST_F(SeekTest, UnusableTimesAndNoEngineDoNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    auto noEngine = run(player->seek(2));
    EXPECT_TRUE(noEngine->succeeded());

    loadAndPrepare();
    const auto calls = engine().calls;
    for (double time : {-1.0, nan, inf, -inf, 2147483.648}) {
        auto outcome = observe(player->seek(time));
        EXPECT_TRUE(outcome->done) << time << " returns at once";
        EXPECT_TRUE(outcome->succeeded()) << time;
    }
    EXPECT_EQ(engine().calls, calls);
    auto largest = run(player->seek(2147483.647));
    EXPECT_TRUE(largest->succeeded());
    // Usable is not the same as within the file: the time is accepted and then clamped to the
    // duration of 10 s, which is 10000 ms.
    EXPECT_EQ(engine().count("setTime 10000"), 1) << "the largest usable time is sought, up to the duration";
}

TEST_F(SeekTest, APausedSeekIsSilentAndEndsPausedAtTheTargetWithItsVolume) {
    player->setVolume(0.7);
    loadAndPrepare();
    ASSERT_EQ(engine().volume, 70);
    QSignalSpy playing(player.get(), &LocalMediaPlayer::isPlayingChanged);
    // Emptied so that the first and last entries belong to the seek: it mutes before anything else
    // and restores the volume as its last step.
    engine().calls.clear();
    // Keeps the engine from arriving by itself, so the state in the middle of the seek can be
    // checked before the time is set by hand.
    engine().script.seekReaches = false;

    // The fraction of a millisecond is cut off: 4.2567 s becomes 4256 ms, which is published as
    // 4.256.
    auto seek = observe(player->seek(4.2567));
    clock.advance(100ms);
    spin();
    ASSERT_FALSE(seek->done);
    EXPECT_TRUE(player->isPlaying()) << "a paused seek plays while it runs";
    EXPECT_EQ(engine().volume, 0) << "and is silent meanwhile";
    engine().timeMilliseconds = 4256;
    drive(seek);
    ASSERT_TRUE(seek->succeeded());
    EXPECT_FALSE(player->isPlaying());
    EXPECT_EQ(engine().volume, 70);
    EXPECT_EQ(player->position(), 4.256) << "the engine time is the target in whole milliseconds";
    EXPECT_EQ(engine().count("setTime 4256"), 1);
    EXPECT_EQ(engine().calls.front(), "setAudioVolume 0");
    EXPECT_EQ(engine().calls.back(), "setAudioVolume 70");
    EXPECT_GE(playing.count(), 2);
}

// Muting and pausing belong to a paused seek, which has to play in order to move. A seek during
// playback needs neither, so the listener hears no gap made by the player.
TEST_F(SeekTest, APlayingSeekKeepsPlayingAndItsVolume) {
    loadAndPrepare();
    player->play();
    engine().calls.clear();
    auto seek = run(player->seek(3));
    ASSERT_TRUE(seek->succeeded());
    EXPECT_TRUE(player->isPlaying());
    EXPECT_EQ(engine().count("setAudioVolume 0"), 0);
    EXPECT_EQ(engine().count("pause"), 0);
    EXPECT_EQ(engine().timeMilliseconds, 3000);
    EXPECT_EQ(player->position(), 3);
}

// An ended engine is not sought but replaced: the input is opened again on a second engine, the
// chosen track is selected there, and only then is the time set.
TEST_F(SeekTest, ASeekAfterTheEndReopensReactivatesTheTrackAndClampsToTheDuration) {
    media::MediaInfo info = mediaInfo(10, true, {audioStream(1, 0, "aac"), audioStream(2, 1, "aac")});
    loadVideo(info);
    // The track ids are needed twice, on the engine that is already loaded and in the backend's
    // script for the one the seek will open.
    backend->latest()->audioIDs = {-1, 1, 2};
    backend->script.audioTrackIDs = {-1, 1, 2};
    // Choosing the second track makes the later check meaningful, since its id 2 differs from that
    // of the first track.
    auto prepare = run(player->prepare(player->mediaTracks()[1], player->mediaTracks(), 0));
    ASSERT_TRUE(prepare->succeeded()) << prepare->playbackError();
    listen();
    player->play();
    engine().currentState = PlaybackEngineState::Ended;
    engine().playing = false;
    tick();
    ASSERT_EQ(ended, 1);
    FakePlaybackEngine& finished = engine();

    auto seek = run(player->seek(25));
    ASSERT_TRUE(seek->succeeded()) << seek->playbackError();
    ASSERT_EQ(backend->engines.size(), 2u);
    FakePlaybackEngine& reopened = engine();
    EXPECT_NE(&reopened, &finished);
    EXPECT_EQ(finished.count("stop"), 1);
    EXPECT_EQ(reopened.audioTrack, 2) << "the selected track is activated again";
    EXPECT_EQ(reopened.count("setTime 10000"), 1) << "past the duration means the duration";
    EXPECT_EQ(player->position(), 10);
    // The end had stopped playback, so the seek counts as a paused one and leaves the player
    // paused.
    EXPECT_FALSE(player->isPlaying());
    EXPECT_EQ(player->inputLifecycle(), LocalMediaPlayer::InputLifecycle::active);
    EXPECT_EQ(reopened.volume, 100);
}

// Two seconds is how long a seek waits, not a reason to fail. It then ends normally and publishes
// where the engine really is, 0.5 s, instead of the 6 s asked for.
TEST_F(SeekTest, ATargetNotReachedInTwoSecondsStillSucceeds) {
    loadAndPrepare();
    engine().script.seekReaches = false;
    engine().timeMilliseconds = 500;
    auto seek = observe(player->seek(6));
    const auto used = drive(seek, 10s);
    ASSERT_TRUE(seek->succeeded());
    EXPECT_GE(used, 2s);
    EXPECT_LT(used, 2s + 100ms);
    EXPECT_EQ(player->position(), 0.5) << "the position published is the engine's";
    EXPECT_FALSE(player->isPlaying());
}

TEST_F(SeekTest, ASeekTheEngineDroppedIsAskedForAgainUntilItLands) {
    loadAndPrepare();
    engine().calls.clear();
    engine().timeMilliseconds = 500;
    engine().script.seeksLost = 2;
    auto seek = observe(player->seek(3));
    const auto used = drive(seek, 10s);
    ASSERT_TRUE(seek->succeeded());
    // Two requests are lost and the third lands, so the same target is sent three times.
    EXPECT_EQ(engine().count("setTime 3000"), 3);
    EXPECT_LT(used, 2s) << "landed before the deadline";
    EXPECT_EQ(player->position(), 3.0);
    EXPECT_FALSE(player->isPlaying());
}

// cancelPendingOperations() brings the volume back itself, before the seek has noticed anything.
// The superseded seek must then leave the player alone, because its state may already belong to a
// newer operation.
TEST_F(SeekTest, CancelPendingOperationsEndsTheSeekAndRestoresTheVolumeFromTheSetting) {
    player->setVolume(0.6);
    loadAndPrepare();
    engine().script.seekReaches = false;
    QSignalSpy preparing(player.get(), &LocalMediaPlayer::isPreparingAudioChanged);
    auto seek = observe(player->seek(6));
    clock.advance(100ms);
    spin();
    ASSERT_EQ(engine().volume, 0);
    player->cancelPendingOperations();
    EXPECT_EQ(engine().volume, 60);
    EXPECT_EQ(preparing.count(), 1);
    EXPECT_FALSE(player->isPreparingAudio());
    drive(seek, 1s);
    EXPECT_TRUE(seek->cancelled());
    // The superseded seek put nothing back: still playing as it left it.
    EXPECT_TRUE(player->isPlaying());
    EXPECT_EQ(engine().volume, 60);
}

// Here the seek is cancelled through its token while it is still the player's current operation,
// so it has to undo its own changes: pause again and restore 0.9 as 90. Compare the test above,
// where a superseded seek restores nothing.
TEST_F(SeekTest, CancellingTheSeeksTaskPutsThePlayerBack) {
    player->setVolume(0.9);
    loadAndPrepare();
    engine().script.seekReaches = false;
    LocalMediaPlayer* target = player.get();
    auto task = async::TaskHandle<void>::start(
        [target](base::CancellationToken token) { return target->seek(6, token); });
    clock.advance(100ms);
    spin();
    ASSERT_TRUE(player->isPlaying());
    task.cancel();
    spin();
    // Gives the waiting seek time to come round, see the cancelled token and clean up.
    clock.advance(50ms);
    spin();
    ASSERT_TRUE(task.isFinished());
    EXPECT_FALSE(player->isPlaying()) << "paused again, as before the seek";
    EXPECT_EQ(engine().volume, 90);
}

} // namespace
} // namespace kivo::platform::testing
