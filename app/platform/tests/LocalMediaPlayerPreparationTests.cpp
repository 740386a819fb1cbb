// Preparation: the video surface wait, the audio track option, native tracks and converted companions.

#include "PlayerTestSupport.h"

#include "kivo/test/TempDir.h"

#include <QSignalSpy>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

namespace kivo::platform::testing {
namespace {

// Preparing starts the muted engine, waits until it plays with the wanted audio track, and ends
// paused at the requested time with the volume restored. Each of the waits has its own limit and
// its own error, and the tests tell them apart by the message and the time used. Tracks the engine
// cannot decode take a longer way through a converted companion file.
class PreparationTest : public PlayerTest {};

// The media has no video, so preparation goes straight to playback. The volume is restored as the
// very last call, after the engine has been paused at the target, so nothing is heard.
TEST_F(PreparationTest, WithoutVideoThereIsNoSurfaceWait) {
    player->setVolume(0.4);
    auto load = run(player->load(videoURL, mediaInfo(10, false), true));
    ASSERT_TRUE(load->succeeded());
    auto prepare = observe(player->prepare(3));
    const auto used = drive(prepare);
    ASSERT_TRUE(prepare->succeeded()) << prepare->playbackError();
    EXPECT_LT(used, 100ms) << "no host was attached, and none was needed";
    EXPECT_FALSE(player->isPlaying());
    EXPECT_EQ(player->position(), 3);
    EXPECT_EQ(engine().volume, 40);
    EXPECT_EQ(engine().calls.back(), "setAudioVolume 40");
}

// A surface counts as ready only when a host is attached, visible and more than one pixel in both
// directions. The load succeeds in all four cases, since only preparation needs the surface.
TEST_F(PreparationTest, AHostThatIsNotShowingFailsAfterFiveSeconds) {
    struct Case {
        const char* name;
        bool attach;
        bool show;
        QSize size;
    };
    for (const Case& c : {Case{"no host", false, false, {320, 240}}, Case{"hidden host", true, false, {320, 240}},
                          Case{"one pixel wide", true, true, {1, 240}}, Case{"one pixel high", true, true, {320, 1}}}) {
        QWidget candidate;
        candidate.resize(c.size);
        if (c.show)
            candidate.show();
        player->attach(c.attach ? &candidate : nullptr);
        auto load = run(player->load(videoURL, mediaInfo(10, true), true));
        ASSERT_TRUE(load->succeeded());
        auto prepare = observe(player->prepare(0));
        const auto used = drive(prepare);
        EXPECT_EQ(prepare->playbackError(), "Unable to open this media file.") << c.name;
        EXPECT_GE(used, 5s) << c.name;
        EXPECT_LT(used, 5s + 100ms) << c.name;
        // The wait comes before playback starts, so a failure here leaves the engine untouched by
        // play().
        EXPECT_EQ(engine().count("play"), 0) << c.name;
        EXPECT_FALSE(player->isPlaying()) << c.name;
        // The candidate is destroyed at the end of this pass, so the player must let go of it
        // first.
        player->attach(nullptr);
    }
}

// Three numberings meet here. The wanted track has stream id 5 and ordinal 1, and the engine calls
// it 6. The option carries the ordinal, and the engine's id is found by skipping -1 and taking the
// entry at that ordinal from 4 and 6.
TEST_F(PreparationTest, TheAudioTrackOptionCarriesTheOrdinalAndThePlayerStaysSilent) {
    backend->script.audioTrackIDs = {-1, 4, 6};
    player->setVolume(0.8);
    loadVideo(mediaInfo(10, true, {audioStream(3, 0, "aac"), audioStream(5, 1, "ac3")}));
    const auto second = player->mediaTracks()[1];
    auto prepare = run(player->prepare(second, player->mediaTracks(), 2));
    ASSERT_TRUE(prepare->succeeded()) << prepare->playbackError();

    const auto& calls = engine().calls;
    const auto option = std::find(calls.begin(), calls.end(), "option :audio-track=1");
    const auto play = std::find(calls.begin(), calls.end(), "play");
    ASSERT_NE(option, calls.end());
    EXPECT_LT(option, play) << "the option is on the media before playback starts";
    // Silent from before the start until the end, where the volume comes back.
    std::vector<std::string> volumes;
    for (const auto& call : calls)
        if (call.rfind("setAudioVolume", 0) == 0)
            volumes.push_back(call);
    ASSERT_FALSE(volumes.empty());
    EXPECT_EQ(volumes.back(), "setAudioVolume 80");
    // Stops before the last entry, which is the restored volume; every earlier write has to be
    // zero.
    for (std::size_t i = 0; i + 1 < volumes.size(); ++i)
        EXPECT_EQ(volumes[i], "setAudioVolume 0");
    EXPECT_EQ(engine().audioTrack, 6) << "matched by ordinal among the engine's ids";
    ASSERT_TRUE(player->selection().has_value());
    EXPECT_EQ(player->selection()->track, second);
    EXPECT_EQ(player->position(), 2);
    EXPECT_FALSE(player->isPlaying());
}

TEST_F(PreparationTest, TrackErrors) {
    // The first track of the media is used by prepare(at:) even when it cannot be decoded.
    loadVideo(mediaInfo(10, true, {audioStream(1, 0, "aac", false), audioStream(2, 1, "aac")}));
    auto first = run(player->prepare(0));
    EXPECT_EQ(first->playbackError(), "Could not select the audio track.");

    // A track the engine never takes fails after five seconds, paused and with the volume back.
    backend->script.audioTrackIDs = {-1};
    loadVideo(mediaInfo(10, true, {audioStream(1, 0, "aac")}));
    auto never = observe(player->prepare(0));
    const auto used = drive(never);
    EXPECT_EQ(never->playbackError(), "Could not select the audio track.");
    EXPECT_GE(used, 5s);
    EXPECT_FALSE(player->isPlaying());
    EXPECT_EQ(engine().volume, 100);

    // Nothing loaded.
    player->close();
    // With nothing loaded the message depends on the call: asking for a given track reports the
    // track, while preparing at a time alone reports the file.
    auto none = run(player->prepare(media::MediaAudioTrack(audioStream(1, 0, "aac")), {}, 0));
    EXPECT_EQ(none->playbackError(), "Could not select the audio track.");
    auto noneAt = run(player->prepare(0));
    EXPECT_EQ(noneAt->playbackError(), "Unable to open this media file.");
}

// An engine that stays silent and one that reports an error are told apart: the first is given 15
// seconds and then a message that invites another try, the second is reported as unsupported.
TEST_F(PreparationTest, PlaybackThatNeverStartsTimesOutAndOneThatFailsIsUnsupported) {
    backend->script.playStarts = false;
    loadVideo(mediaInfo(10, true));
    auto prepare = observe(player->prepare(0));
    const auto used = drive(prepare);
    EXPECT_EQ(prepare->playbackError(), "The video took too long to start playing. Please try again.");
    EXPECT_GE(used, 15s);
    EXPECT_FALSE(player->isPlaying());

    backend->script.playStarts = true;
    backend->script.playFails = true;
    loadVideo(mediaInfo(10, true));
    auto failing = observe(player->prepare(0));
    drive(failing);
    EXPECT_EQ(failing->playbackError(), "This video encoding is not supported.");
}

// The preparation restores the current setting at its end, not a copy taken at its start. A copy
// would bring back the old volume and undo the 0.25 written meanwhile.
TEST_F(PreparationTest, AVolumeWrittenDuringAPreparationIsKept) {
    backend->script.playStarts = false;
    loadVideo();
    auto prepare = observe(player->prepare(0));
    clock.advance(500ms);
    spin();
    player->setVolume(0.25);
    EXPECT_EQ(engine().volume, 25) << "heard at once";
    // The play() made by the preparation had no effect, so the engine is now allowed to start and
    // is started by hand; the preparation finds it playing and goes on.
    engine().script.playStarts = true;
    engine().play();
    drive(prepare);
    ASSERT_TRUE(prepare->succeeded()) << prepare->playbackError();
    EXPECT_EQ(engine().volume, 25) << "the preparation ends with the volume the user set meanwhile";
}

// Companion files of tracks the engine cannot play, made by a scripted converter that a test can hold.
class CompanionTest : public PlayerTest {
protected:
    test::TempDir folder{"player-companions"};
    // Conversions run away from the test's thread. The mutex guards the hold flag and the list of
    // files, and the two counters are atomic so that tests can poll them without it.
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    std::atomic<int> conversions{0};
    std::atomic<int> running{0};
    std::vector<std::filesystem::path> made;

    void SetUp() override {
        PlayerTest::SetUp();
        // The token is ignored on purpose of the tests: a cancelled conversion still writes its
        // file, so the player has to deal with a result it no longer wants.
        convert = [this](const std::filesystem::path& source, int stream, const base::CancellationToken&) {
            EXPECT_EQ(source, std::filesystem::path("/nonexistent/kivo/video.mkv"));
            EXPECT_EQ(stream, 2);
            // The number goes into the file name, so a second conversion gives a new path and
            // tests can tell a replaced companion from a reused one.
            const int number = ++conversions;
            ++running;
            {
                std::unique_lock lock(mutex);
                // With the predicate the wait returns at once when nothing is held, and a spurious
                // wakeup does not let a held conversion through.
                changed.wait(lock, [this] { return !held; });
            }
            const auto file = folder.path() / ("lumora-playback-" + std::to_string(number) + ".m4a");
            std::ofstream(file) << "aac";
            {
                std::lock_guard lock(mutex);
                made.push_back(file);
            }
            --running;
            return file;
        };
        // libVLC lists the TrueHD track it cannot decode beside the AAC one.
        backend->script.audioTrackIDs = {-1, 1, 2};
    }

    void hold(bool value) {
        {
            std::lock_guard lock(mutex);
            held = value;
        }
        changed.notify_all();
    }

    media::MediaInfo info() const { return mediaInfo(10, true, {audioStream(1, 0, "aac"), audioStream(2, 1, "truehd")}); }
    media::MediaAudioTrack truehd() const { return player->mediaTracks()[1]; }

    std::shared_ptr<Outcome> prepareTrueHD() {
        auto outcome = observe(player->prepare(truehd(), player->mediaTracks(), 1));
        // The conversion takes real time on its own thread, so the event loop is turned until the
        // outcome is there. The clock is not moved meanwhile, which keeps the player's time limits
        // from running out.
        spinUntil([&] { return outcome->done; });
        drive(outcome);
        return outcome;
    }

    // Plays to the end, then seeks, which reopens the input and activates the selected track again.
    std::shared_ptr<Outcome> seekAfterTheEnd() {
        player->play();
        engine().currentState = PlaybackEngineState::Ended;
        engine().playing = false;
        engine().notifyStateChange();
        spin();
        EXPECT_EQ(player->inputLifecycle(), LocalMediaPlayer::InputLifecycle::ended);
        auto outcome = observe(player->seek(4));
        spinUntil([&] { return outcome->done; });
        return outcome;
    }
};

TEST_F(CompanionTest, ConvertedOnceWhileTheFlagShowsItThenSelectedAtOnce) {
    loadVideo(info());
    QSignalSpy preparing(player.get(), &LocalMediaPlayer::isPreparingAudioChanged);
    hold(true);
    auto outcome = observe(player->prepare(truehd(), player->mediaTracks(), 1));
    // Waits until the converter is really inside its hold; checking the flag earlier would depend
    // on how fast its thread starts.
    spinUntil([&] { return running == 1; });
    drive(outcome, 200ms);
    EXPECT_TRUE(player->isPreparingAudio());
    EXPECT_FALSE(outcome->done);
    hold(false);
    spinUntil([&] { return outcome->done; });
    ASSERT_TRUE(outcome->succeeded()) << outcome->playbackError();
    EXPECT_FALSE(player->isPreparingAudio());
    EXPECT_EQ(conversions, 1);
    ASSERT_EQ(player->companions().count(2), 1u);
    // Companions are kept under the id of the original track, 2, and hold the id the engine gave
    // to the added one, 100.
    EXPECT_EQ(player->companions().at(2).id, 100);
    EXPECT_EQ(player->companions().at(2).url, made.at(0));
    EXPECT_EQ(engine().audioTrack, 100);
    ASSERT_EQ(engine().slaves.size(), 1u);
    EXPECT_EQ(engine().slaves[0], "file://" + made.at(0).string());
    EXPECT_EQ(engine().count("addAudioSlave select"), 1);
    ASSERT_GE(preparing.count(), 2);
    EXPECT_TRUE(preparing.first().at(0).toBool());
    EXPECT_FALSE(preparing.last().at(0).toBool());

    // Back to the native track, then to the converted one again: it is still attached.
    auto native = run(player->prepare(player->mediaTracks()[0], player->mediaTracks(), 1));
    ASSERT_TRUE(native->succeeded()) << native->playbackError();
    EXPECT_EQ(engine().audioTrack, 1) << "companion ids are left out of the native match";
    // Selecting the converted track again costs neither a conversion nor a second attach, because
    // the engine still lists id 100.
    auto again = prepareTrueHD();
    ASSERT_TRUE(again->succeeded()) << again->playbackError();
    EXPECT_EQ(conversions, 1);
    EXPECT_EQ(engine().slaves.size(), 1u);
    EXPECT_EQ(engine().audioTrack, 100);

    player->close();
    EXPECT_FALSE(std::filesystem::exists(made.at(0))) << "close deletes the companion";
    EXPECT_TRUE(player->companions().empty());
}

// A reopened input has a new engine without the added track, so the file is attached again but not
// converted again. The file itself has to be checked too, since the player's entry stays when
// something else deletes it.
TEST_F(CompanionTest, ReusedAfterAReopenAndConvertedAgainWhenDeletedBehindThePlayer) {
    loadVideo(info());
    ASSERT_TRUE(prepareTrueHD()->succeeded());
    auto reopened = seekAfterTheEnd();
    ASSERT_TRUE(reopened->succeeded()) << reopened->playbackError();
    ASSERT_EQ(backend->engines.size(), 2u);
    EXPECT_EQ(conversions, 1) << "the existing file is attached to the new engine";
    EXPECT_EQ(engine().slaves.size(), 1u);
    EXPECT_EQ(engine().audioTrack, 100);
    EXPECT_EQ(player->companions().at(2).url, made.at(0));

    std::filesystem::remove(made.at(0));
    auto again = seekAfterTheEnd();
    ASSERT_TRUE(again->succeeded()) << again->playbackError();
    EXPECT_EQ(conversions, 2);
    EXPECT_EQ(player->companions().at(2).url, made.at(1)) << "the entry is replaced";
    EXPECT_TRUE(std::filesystem::exists(made.at(1)));
}

// Who made the file decides what a failed attach does with it. A file converted for this very
// activation is deleted and leaves no entry, while one from an earlier activation is kept for the
// next attempt.
TEST_F(CompanionTest, AFailedAttachDeletesANewFileAndKeepsAReusedOne) {
    loadVideo(info());
    backend->latest()->script.acceptsSlaves = false;
    auto refused = prepareTrueHD();
    EXPECT_EQ(refused->playbackError(), "Could not select the audio track.");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(made[0])) << "a file made for the activation goes with it";
    EXPECT_FALSE(player->isPreparingAudio());
    EXPECT_TRUE(player->companions().empty());

    backend->latest()->script.acceptsSlaves = true;
    ASSERT_TRUE(prepareTrueHD()->succeeded());
    ASSERT_EQ(made.size(), 2u);
    // Set on the backend this time, because the seek after the end attaches the file to a new
    // engine.
    backend->script.acceptsSlaves = false;
    auto reused = seekAfterTheEnd();
    EXPECT_EQ(reused->playbackError(), "Could not select the audio track.");
    EXPECT_TRUE(std::filesystem::exists(made[1])) << "a reused file is never deleted by a failed attach";
    EXPECT_FALSE(player->isPreparingAudio());
}

TEST_F(CompanionTest, CloseDuringAConversionCancelsItAndDeletesTheNewFile) {
    loadVideo(info());
    hold(true);
    auto outcome = observe(player->prepare(truehd(), player->mediaTracks(), 1));
    spinUntil([&] { return running == 1; });
    ASSERT_TRUE(player->isPreparingAudio());
    player->close();
    EXPECT_FALSE(player->isPreparingAudio());
    // Created after the close, so the false that close() may publish itself is not counted against
    // the superseded activation.
    QSignalSpy preparing(player.get(), &LocalMediaPlayer::isPreparingAudioChanged);
    // Only now can the conversion finish. Its file is written after the player was closed, so the
    // cancelled activation has to delete it; close() could not have found it.
    hold(false);
    spinUntil([&] { return outcome->done; });
    EXPECT_TRUE(outcome->cancelled());
    ASSERT_EQ(made.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(made[0]));
    EXPECT_EQ(preparing.count(), 0) << "the superseded activation publishes nothing";
    EXPECT_TRUE(player->companions().empty());
}

} // namespace
} // namespace kivo::platform::testing
