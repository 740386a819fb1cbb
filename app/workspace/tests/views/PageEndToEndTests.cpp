// The project page on the real libVLC player, headless (offscreen platform, libVLC's dummy audio output):
// it opens a real video and, once playing, its surface shows real pictures. Waits on state, never on a sleep.

#include "ViewsFixture.h"

#include "app/platform/LibVLCPlaybackBackend.h"
#include "app/platform/LocalMediaPlayer.h"
#include "app/workspace/KivoProjectView.h"
#include "app/workspace/PlayerSurface.h"

#include "kivo/test/MediaFixtures.h"

namespace kivo::workspace::testing {
namespace {

using PageEndToEndTest = ViewsFixture;

std::shared_ptr<platform::LibVLCPlaybackBackend> backend() {
    static auto shared = std::make_shared<platform::LibVLCPlaybackBackend>(std::vector<std::string>{
        "--quiet", "--no-xlib", "--no-video-title-show", "--avcodec-hw=none", "--aout=adummy"});
    return shared;
}

TEST_F(PageEndToEndTest, PlayingPaintsRealFramesOnTheSurface) {
    probeAnswer.reset();
    const auto created = createWithSubtitles({{"c1", 0, 4000, "Real frames"}}, [](library::LocalProject& record) {
        record.durationMs = 5'000;
        record.audioStreamIndex.reset();
    });
    std::filesystem::copy_file(kivo::test::fixture("h264_aac_5s_mp4"), library->videoURL(created));

    ProjectPageServices parts;
    parts.controller = services();
    parts.controller.makePlayer = [] {
        return makeLocalProjectPlayer(std::make_unique<platform::LocalMediaPlayer>(backend(), async::Clock::steady()));
    };
    parts.defaultTarget = QStringLiteral("en");
    KivoProjectView page(std::move(parts), created.id);
    page.resize(1100, 760);
    page.show();
    ASSERT_TRUE(spinUntil([&] { return page.controller().ready(); }, std::chrono::seconds(60)))
        << (page.controller().error() ? page.controller().error()->toStdString() : "");
    auto* surface = page.findChild<PlayerSurface*>(QStringLiteral("playerSurface"));
    ASSERT_NE(surface, nullptr);

    page.controller().togglePlayback();
    ASSERT_TRUE(spinUntil([&] { return model().playing(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(spinUntil([&] { return page.controller().player().position() > 0.5; }, std::chrono::seconds(30)));

    const QImage image = picture(*surface, Qt::black);
    saveScreenshot(picture(page), QStringLiteral("project-page-playing"));
    const QRect video = surface->videoRect();
    int lit = 0;
    for (int y = video.top(); y <= video.bottom(); y += 4)
        for (int x = video.left(); x <= video.right(); x += 4)
            lit += qGray(image.pixel(x, y)) > 40 ? 1 : 0;
    EXPECT_GT(lit, (video.width() / 4) * (video.height() / 4) / 4) << "most of the picture is not black";
}

} // namespace
} // namespace kivo::workspace::testing
