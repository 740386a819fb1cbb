// One project page on the real libVLC player, headless (offscreen platform, libVLC's dummy audio output):
// open, play, seek, close. Playback runs in real time, so the test waits on state, never on a sleep.

#include "WorkspaceFixture.h"

#include "app/platform/LibVLCPlaybackBackend.h"
#include "app/platform/LocalMediaPlayer.h"

#include "kivo/test/MediaFixtures.h"

#include <QWidget>

namespace kivo::workspace::testing {
namespace {

using PlayerEndToEndTest = WorkspaceFixture;

// Made on the first call and then shared, so every player built through makePlayer runs on one
// backend with these options.
std::shared_ptr<platform::LibVLCPlaybackBackend> backend() {
    static auto shared = std::make_shared<platform::LibVLCPlaybackBackend>(std::vector<std::string>{
        "--quiet", "--no-xlib", "--no-video-title-show", "--avcodec-hw=none", "--aout=adummy"});
    return shared;
}

TEST_F(PlayerEndToEndTest, OpensPlaysSeeksAndClosesOnLibVLC) {
    probeAnswer.reset();
    const auto created = create("Real", [](library::LocalProject& record) {
        record.durationMs = 5'000;
        record.audioStreamIndex.reset();
    });
    // The video has to lie at the record's path before the controller opens the project.
    std::filesystem::copy_file(kivo::test::fixture("h264_aac_5s_mp4"), library->videoURL(created));

    auto parts = services();
    // Puts the real player in the controller; it runs on steady time, while the controller's own
    // seek delay still has to be passed by hand below.
    parts.makePlayer = [] {
        return makeLocalProjectPlayer(std::make_unique<platform::LocalMediaPlayer>(backend(), async::Clock::steady()));
    };
    auto controller = std::make_unique<ProjectController>(std::move(parts), created.id);
    QWidget host;
    host.setObjectName("videoHost");
    host.resize(320, 240);
    host.show();
    controller->player().attach(&host);

    auto opening = library::testing::observe(controller->open());
    // ASSERT rather than EXPECT, since the checks after it read an opened project.
    ASSERT_TRUE(spinUntil([&] { return opening->done; }, std::chrono::seconds(60)));
    ASSERT_TRUE(controller->ready()) << (controller->error() ? controller->error()->toStdString() : "");
    EXPECT_NEAR(controller->aspect(), 320.0 / 240.0, 1e-9);
    ASSERT_EQ(controller->tracks().size(), 1u);
    ASSERT_NE(controller->player().localPlayer(), nullptr);
    // Accepts 4.8 to 5.2 seconds, as the player's length need not match the 5,000 ms in the record
    // exactly.
    EXPECT_NEAR(controller->player().duration(), 5.0, 0.2);

    controller->togglePlayback();
    ASSERT_TRUE(spinUntil([&] { return model().playing(); }, std::chrono::seconds(30)));

    controller->seek(3.0);
    passSeekDelay();
    ASSERT_TRUE(spinUntil([&] { return !controller->isSeeking(); }, std::chrono::seconds(30)));
    // The message is evaluated only when the check fails, so error() is dereferenced only when it
    // holds a value.
    EXPECT_FALSE(controller->error().has_value()) << controller->error()->toStdString();
    // Only a lower bound: playback goes on from 3.0, and 0.1 seconds are allowed for landing
    // short.
    EXPECT_TRUE(spinUntil([&] { return controller->player().position() >= 2.9; }, std::chrono::seconds(30)));
    ASSERT_TRUE(spinUntil([&] { return controller->player().isPlaying(); }, std::chrono::seconds(30)))
        << "playback resumes after the seek";

    controller->close();
    EXPECT_FALSE(controller->player().isPlaying());
    EXPECT_FALSE(model().playing());
    EXPECT_FALSE(model().projectControllerID.has_value());
}

} // namespace
} // namespace kivo::workspace::testing
