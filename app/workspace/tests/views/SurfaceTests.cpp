// The player surface over a real controller and the recording player: the aspect-fit rectangle with its
// rounded clip, the frame and the spinner, and the subtitle overlay driven by the edit session.

#include "ViewsFixture.h"

#include "app/editor/SubtitleEditSession.h"
#include "app/workspace/PlayerSurface.h"

#include <QVBoxLayout>

namespace kivo::workspace::testing {
namespace {

// Renders a PlayerSurface off screen and checks the pixels it paints against the rectangle,
// spinner flag and overlay state it reports. Each test opens a controller, hands it to show() to
// build the surface, and then drives it through the recording player, the probe gate or the edit
// session. A picture is taken after every such change, and colours are judged by tolerance or by
// counting matching pixels. The magenta background is far from the green frame, black and white,
// so unpainted areas stand out.
const QColor frameColour(20, 160, 60);
const QColor background(255, 0, 255);

// Compares each channel separately, so blending or rounding of up to 12 steps still counts as a
// match.
bool near(QColor a, QColor b, int tolerance = 12) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// QRect::bottom() and right() are the last row and column inside the rectangle, hence the
// inclusive bounds. An empty area counts 0.
int countWhere(const QImage& image, const QRect& area, const std::function<bool(QColor)>& test) {
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            count += test(image.pixelColor(x, y)) ? 1 : 0;
    return count;
}

bool whitish(QColor c) { return c.red() > 200 && c.green() > 200 && c.blue() > 200; }

struct SurfaceTest : ViewsFixture {
    std::unique_ptr<PlayerSurface> surface;

    // Destroys the widget before the base teardown runs; left to the member's destructor, it would
    // go only afterwards.
    void TearDown() override {
        surface.reset();
        ViewsFixture::TearDown();
    }

    void show(ProjectController& controller, QSize size) {
        surface = std::make_unique<PlayerSurface>(controller, controller.player());
        surface->resize(size);
        // Must be set before show(): the widget then counts as visible and gets its events without
        // a window appearing on screen.
        surface->setAttribute(Qt::WA_DontShowOnScreen);
        surface->show();
        spinRounds(3);
    }
};

TEST_F(SurfaceTest, FrameFillsTheAspectFitRectangleWithRoundedCornersFor16x9And9x16) {
    const struct {
        const char* name;
        int width;
        int height;
        QSize surface;
    } cases[] = {
        {"player-surface-16x9", 1920, 1080, {800, 600}},
        {"player-surface-9x16", 1080, 1920, {800, 600}},
    };
    // In the 800x600 surface, 16:9 is limited by width and gives 800x450 with bars above and
    // below. 9:16 is limited by height and gives about 337x600 with bars left and right.
    for (const auto& c : cases) {
        media::MediaInfo info = sampleInfo();
        info.videoInfo->width = c.width;
        info.videoInfo->height = c.height;
        // Set before the controller opens, so that opening sees this round's dimensions.
        probeAnswer = info;
        auto controller = openController(create(c.name));
        show(*controller, c.surface);
        EXPECT_EQ(player().host(), surface.get()) << "the surface is the video host";

        QImage frame(c.width, c.height, QImage::Format_RGB32);
        frame.fill(frameColour);
        player().presentFrame(frame);
        const QImage image = picture(*surface, background);
        saveScreenshot(image, QString::fromLatin1(c.name));

        const QRect video = surface->videoRect();
        const double aspect = double(c.width) / c.height;
        // The tolerance absorbs whole-pixel rounding: 337/600 is 0.5617 against an exact 0.5625.
        EXPECT_NEAR(double(video.width()) / video.height(), aspect, 0.01) << c.name;
        EXPECT_TRUE(video.width() == c.surface.width() || video.height() == c.surface.height()) << c.name;
        EXPECT_EQ(video.center(), QRect(QPoint(0, 0), c.surface).center()) << c.name;

        // Inside the rectangle, away from the corners, only the frame shows.
        const QRect inner = video.adjusted(13, 13, -13, -13);
        // The inset of 13 is one more than the corner radius, which also leaves out blended edge
        // pixels.
        EXPECT_EQ(countWhere(image, inner, [](QColor p) { return !near(p, frameColour); }), 0) << c.name;
        // The very corners lie outside the radius-12 clip; the middle of each edge is inside.
        for (QPoint corner : {video.topLeft(), video.topRight(), video.bottomLeft(), video.bottomRight()})
            EXPECT_TRUE(near(image.pixelColor(corner), background)) << c.name;
        EXPECT_TRUE(near(image.pixelColor(video.center().x(), video.top()), frameColour)) << c.name;
        EXPECT_TRUE(near(image.pixelColor(video.left(), video.center().y()), frameColour)) << c.name;
        // Outside the rectangle the surface paints nothing.
        if (video.left() > 0) {
            // Two pixels out avoids a blended edge. Only the 9:16 case gets here; the 16:9 case
            // takes the check on the top bar below.
            EXPECT_TRUE(near(image.pixelColor(video.left() - 2, video.center().y()), background)) << c.name;
        }
        if (video.top() > 0) {
            EXPECT_TRUE(near(image.pixelColor(video.center().x(), video.top() - 2), background)) << c.name;
        }
        // The controller is local to this round, so the surface built on it has to go first.
        surface.reset();
    }
}

TEST_F(SurfaceTest, SpinnerShowsOnBlackUntilTheControllerIsReady) {
    // The hold has to be in place before open() starts, or the loading state could pass before it
    // is pictured.
    holdProbe = true;
    const auto record = create();
    auto controller = makeController(record.id);
    auto opening = library::testing::observe(controller->open());
    show(*controller, {640, 360});
    // A pending timer on the gate shows that opening has got as far as the held probe, so the
    // checks below see a stable loading state.
    ASSERT_TRUE(spinUntil([&] { return gate.pendingTimers() > 0; })) << "the probe is held";
    ASSERT_FALSE(controller->ready());
    EXPECT_TRUE(surface->spinnerShown());
    QImage image = picture(*surface, background);
    saveScreenshot(image, QStringLiteral("player-surface-loading"));
    const QRect video = surface->videoRect();
    const QRect centre(video.center() - QPoint(24, 24), QSize(48, 48));
    EXPECT_GT(countWhere(image, centre, whitish), 20) << "a white spinner in the middle";
    // Twenty pixels in from the left edge is clear of the corner rounding. Black here, not
    // magenta, shows that the surface paints its own backdrop while loading.
    EXPECT_TRUE(near(image.pixelColor(video.left() + 20, video.center().y()), Qt::black));

    releaseGate();
    ASSERT_TRUE(spinUntil([&] { return opening->done; }));
    ASSERT_TRUE(controller->ready());
    EXPECT_FALSE(surface->spinnerShown());
    image = picture(*surface, background);
    // The same square as before is counted; no frame was presented, so any white left would come
    // from the spinner.
    EXPECT_EQ(countWhere(image, centre, whitish), 0);
}

TEST_F(SurfaceTest, OverlayFollowsThePreviewRevisionAndRepaintsOnResizeWithoutRebuilding) {
    const auto record = createWithSubtitles({{"c1", 1000, 4000, "First line\nSecond line"}});
    auto controller = openController(record);
    ASSERT_TRUE(controller->editor());
    show(*controller, {960, 540});
    EXPECT_EQ(surface->overlay().paintRevision(), 1);

    // Before the cue nothing is drawn; at 2 s the subtitle sits in the lower centre of the video.
    QImage image = picture(*surface, background);
    // The bitmap reflects the latest paint, so a picture has to be taken before each look at it.
    EXPECT_FALSE(surface->overlay().lastBitmap());
    player().report(2.0);
    // The player reports seconds and the overlay keeps milliseconds, so 2.0 becomes 2000, inside
    // the cue's 1000 to 4000.
    EXPECT_EQ(surface->overlay().time(), 2000);
    image = picture(*surface, background);
    saveScreenshot(image, QStringLiteral("player-surface-subtitle"));
    ASSERT_TRUE(surface->overlay().lastBitmap());
    const QRect video = surface->videoRect();
    const QRect lowerHalf(video.left(), video.center().y(), video.width(), video.height() / 2);
    EXPECT_GT(countWhere(image, lowerHalf, whitish), 100);
    // No video frame was presented, so white pixels can only come from the subtitle; both of its
    // lines must stay out of the upper half.
    EXPECT_EQ(countWhere(image, QRect(video.topLeft(), QSize(video.width(), video.height() / 2)), whitish), 0);

    // Resizing and new positions redraw through the rasterizer without a rebuild.
    surface->resize(1280, 720);
    // 2.5 s is still within the cue, so the subtitle is drawn again at the new size while the
    // revision has to stay at 1.
    player().report(2.5);
    (void)picture(*surface, background);
    EXPECT_EQ(surface->overlay().paintRevision(), 1);

    // An edit of the style draft moves the preview revision: exactly one rebuild.
    auto session = controller->editor();
    // The style call below names only a scope and no clip, so the selection has to be made first.
    session->select(std::string("c1"));
    session->updateStyle(editor::SubtitleStyleScope::clip, [](media::SubtitleStyle& style) { style.textColor = "yellow"; });
    spinRounds(3);
    EXPECT_EQ(surface->overlay().paintRevision(), 2);
    image = picture(*surface, background);
    // The blue limit of 140 keeps white text out, since whitish pixels have blue above 200, yet
    // admits partly blended yellow.
    const auto yellow = [](QColor c) { return c.red() > 200 && c.green() > 180 && c.blue() < 140; };
    EXPECT_GT(countWhere(image, surface->videoRect(), yellow), 50) << "the draft's colour shows";
}

} // namespace
} // namespace kivo::workspace::testing
