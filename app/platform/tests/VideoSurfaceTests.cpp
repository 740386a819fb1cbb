// The surface every engine of a player draws into: which pictures it keeps, and how a host paints them.

#include "PlayerTestSupport.h"

#include <QPainter>

namespace kivo::platform::testing {
namespace {

QImage filled(QSize size, Qt::GlobalColor color) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

// Presenting does not notify at once: the callback runs when spin() lets the event loop turn, so
// two pictures presented before it give one notification.
TEST(VideoSurface, KeepsOnlyTheAcceptedSinksPicturesAndNotifiesOncePerTurn) {
    int notifications = 0;
    auto surface = VideoSurface::make([&] { ++notifications; });
    auto first = surface->acceptNewSink();
    first->present(std::make_shared<const QImage>(filled({2, 2}, Qt::red)));
    first->present(std::make_shared<const QImage>(filled({2, 2}, Qt::green)));
    spin();
    EXPECT_EQ(notifications, 1) << "a slow main thread is told once, and sees the newest picture";
    EXPECT_EQ(surface->latestFrame()->pixel(0, 0), QColor(Qt::green).rgb());
    EXPECT_EQ(surface->presentedFrames(), 2u);

    // Accepting a new sink retires the first one but keeps the picture already shown, so green
    // stays until the accepted sink presents.
    auto second = surface->acceptNewSink();
    first->present(std::make_shared<const QImage>(filled({2, 2}, Qt::blue)));
    spin();
    EXPECT_EQ(surface->latestFrame()->pixel(0, 0), QColor(Qt::green).rgb()) << "an older sink is dropped";
    // From here no sink is accepted. The second sink's picture is not counted either, and the
    // total stays at 2.
    surface->acceptNone();
    second->present(std::make_shared<const QImage>(filled({2, 2}, Qt::blue)));
    EXPECT_EQ(surface->presentedFrames(), 2u);

    // A sink that outlives its surface presents into nothing.
    surface.reset();
    second->present(std::make_shared<const QImage>(filled({2, 2}, Qt::blue)));
    spin();
    // Still the one from the first turn: none of the three blue pictures caused another.
    EXPECT_EQ(notifications, 1);
}

TEST(VideoSurface, PaintsThePictureFittedOnBlack) {
    struct Case {
        QSize frame;
        QSize target;
        QPoint inside;  // red
        QPoint outside; // black bar
    };
    // A 40x20 frame in 100x100 scales by 2.5 to 100x50 and covers rows 25 to 74, so (50, 10) lies
    // in the top bar. The 20x40 frame leaves its bars at the sides. The 64x48 frame fills its
    // target, and (-1, -1) marks that there is no bar to test.
    for (const Case& c : {Case{{40, 20}, {100, 100}, {50, 50}, {50, 10}}, Case{{20, 40}, {100, 100}, {50, 50}, {10, 50}},
                          Case{{64, 48}, {64, 48}, {0, 0}, {-1, -1}}}) {
        QImage canvas(c.target, QImage::Format_RGB32);
        // White is neither expected colour, so a pixel left unpainted fails the check.
        canvas.fill(Qt::white);
        const QImage frame = filled(c.frame, Qt::red);
        {
            // The inner scope ends the painter before the canvas pixels are read.
            QPainter painter(&canvas);
            VideoSurface::paintFrame(painter, canvas.rect(), &frame);
        }
        EXPECT_EQ(canvas.pixel(c.inside), QColor(Qt::red).rgb()) << c.frame.width() << "x" << c.frame.height();
        if (c.outside.x() >= 0) {
            EXPECT_EQ(canvas.pixel(c.outside), QColor(Qt::black).rgb()) << c.frame.width() << "x" << c.frame.height();
        }
    }
    QImage canvas(10, 10, QImage::Format_RGB32);
    canvas.fill(Qt::white);
    {
        QPainter painter(&canvas);
        // A null frame is allowed and still covers the whole target.
        VideoSurface::paintFrame(painter, canvas.rect(), nullptr);
    }
    EXPECT_EQ(canvas.pixel(5, 5), QColor(Qt::black).rgb()) << "no picture yet paints black";
}

} // namespace
} // namespace kivo::platform::testing
