#include "ViewsFixture.h"

#include "app/editor/SubtitleEditSession.h"
#include "app/workspace/SubtitleBitmapOverlay.h"
#include "media/subtitles/MediaOperationError.h"
#include "media/subtitles/SubtitleRasterizer.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace kivo::workspace {
namespace {

using testing::spinRounds;
using testing::spinUntil;
using testing::subtitleDocument;

// The real rasterizer, whose next loads can be made to fail.
class FailableRasterizer final : public OverlayRasterizer {
public:
    FailableRasterizer(std::string_view script, std::exception_ptr& failure) : real_(script), failure_(failure) {}
    void update(std::string_view script) override {
        if (failure_)
            std::rethrow_exception(failure_);
        real_.update(script);
    }
    std::optional<media::SubtitleBitmap> render(std::int64_t at, double width, double height) override {
        return real_.render(at, width, height);
    }

private:
    media::SubtitleRasterizer real_;
    std::exception_ptr& failure_;
};

// Bounding box of the pixels that are not the fill colour.
QRect inkBounds(const QImage& image, QRgb fill) {
    QRect box;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != fill)
                box |= QRect(x, y, 1, 1);
    return box;
}

// How many pixels are clearly red (text drawn in red).
int redPixels(const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            count += c.red() > 180 && c.green() < 80 && c.blue() < 80;
        }
    return count;
}

// The edit session of a real project opened by the real controller.
class OverlayTest : public testing::ViewsFixture {
protected:
    void open(media::SubtitleDocument document) {
        const auto record = create("Overlay", [&](library::LocalProject& r) {
            r.subtitleDocument = library::SharedValue<media::SubtitleDocument>(document);
        });
        controller = openController(record);
        session = controller->editor();
        ASSERT_TRUE(session);
    }

    std::int64_t revision() const {
        const auto& preview = session->presentation().preview->value();
        return preview.revision + preview.draftRevision;
    }

    // Paints the overlay into a transparent picture of `size` with the frame at `frame`.
    QImage paint(SubtitleBitmapOverlay& overlay, QSize size, QRect frame = {}) {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        overlay.paint(painter, frame.isNull() ? QRect(QPoint(0, 0), size) : frame);
        return image;
    }

    static media::SubtitleDocument oneLine() { return subtitleDocument({{"a1", 1000, 3000, "Hello there"}}); }

    void TearDown() override {
        session.reset();
        controller.reset();
        ViewsFixture::TearDown();
    }

    std::unique_ptr<ProjectController> controller;
    std::shared_ptr<editor::SubtitleEditSession> session;
};

TEST_F(OverlayTest, RebuildsOnlyWhenTheRevisionMovesAndRedrawsAtAnySize) {
    open(oneLine());
    int made = 0;
    SubtitleBitmapOverlay overlay([&](std::string_view script) -> std::unique_ptr<OverlayRasterizer> {
        ++made;
        static std::exception_ptr never;
        return std::make_unique<FailableRasterizer>(script, never);
    });
    EXPECT_FALSE(overlay.hasRasterizer());
    overlay.show(session, 1500, 16.0 / 9.0, revision());
    EXPECT_EQ(overlay.paintRevision(), 1);

    // New times, a new session value with the same revision and resizes redraw without rebuilding.
    const QImage small = paint(overlay, {640, 360});
    ASSERT_TRUE(overlay.lastBitmap());
    const auto smallRect = overlay.lastBitmap()->rect;
    overlay.show(session, 2000, 16.0 / 9.0, revision());
    overlay.setTime(2500);
    const QImage large = paint(overlay, {1280, 720});
    ASSERT_TRUE(overlay.lastBitmap());
    const auto largeRect = overlay.lastBitmap()->rect;
    EXPECT_EQ(overlay.paintRevision(), 1);
    EXPECT_GT(largeRect.width, smallRect.width * 1.5) << "the subtitle is laid out for the new size";
    EXPECT_FALSE(inkBounds(small, 0).isEmpty());

    // A revision change rebuilds exactly once, into the same rasterizer.
    overlay.show(session, 2500, 16.0 / 9.0, revision() + 1);
    overlay.show(session, 2600, 16.0 / 9.0, revision() + 1);
    EXPECT_EQ(overlay.paintRevision(), 2);
    EXPECT_EQ(made, 1);
}

TEST_F(OverlayTest, SubtitlePixelsLieInsideTheRasterizersRectInTheLowerCentre) {
    open(oneLine());
    SubtitleBitmapOverlay overlay;
    overlay.show(session, 2000, 16.0 / 9.0, revision());
    // The frame sits inside a larger picture, as on the surface; pixels must land relative to it.
    const QRect frame(100, 50, 1280, 720);
    const QImage image = paint(overlay, {1480, 820}, frame);
    ASSERT_TRUE(overlay.lastBitmap());
    const auto& r = overlay.lastBitmap()->rect;
    const QRect reported(frame.x() + int(r.x), frame.y() + int(r.y), int(r.width), int(r.height));
    const QRect ink = inkBounds(image, 0);
    ASSERT_FALSE(ink.isEmpty());
    EXPECT_TRUE(reported.contains(ink)) << "ink outside the reported rect";
    EXPECT_NEAR(ink.center().x(), frame.center().x(), 40);
    EXPECT_GT(ink.top(), frame.center().y());
    EXPECT_LT(ink.bottom(), frame.bottom());

    // A time with no cue draws nothing.
    overlay.setTime(5000);
    EXPECT_TRUE(inkBounds(paint(overlay, {1480, 820}, frame), 0).isEmpty());
    EXPECT_FALSE(overlay.lastBitmap());
}

TEST_F(OverlayTest, NoVisibleClipDrawsNothingAndReportsNoError) {
    media::SubtitleDocument document = subtitleDocument({{"b1", 0, 4000, "   "}});
    media::SubtitleTrack hidden = document.tracks.front();
    hidden.id = "T2";
    hidden.hidden = true;
    document.tracks.push_back(hidden);
    media::SubtitleClip clip = document.clips.front();
    clip.id = "h1";
    clip.trackID = "T2";
    clip.text = "Hidden text";
    document.clips.push_back(clip);
    open(document);
    SubtitleBitmapOverlay overlay;
    overlay.show(session, 1000, 16.0 / 9.0, revision());
    EXPECT_EQ(overlay.paintRevision(), 1);
    EXPECT_TRUE(inkBounds(paint(overlay, {640, 360}), 0).isEmpty());
    EXPECT_FALSE(session->error());
}

TEST_F(OverlayTest, APendingStyleDraftShowsAfterTheRebuild) {
    open(oneLine());
    SubtitleBitmapOverlay overlay;
    overlay.show(session, 2000, 16.0 / 9.0, revision());
    EXPECT_EQ(redPixels(paint(overlay, {640, 360})), 0);

    session->select(std::string("a1"));
    session->setStyleScope(editor::SubtitleStyleScope::clip);
    session->updateStyle(editor::SubtitleStyleScope::clip, [](media::SubtitleStyle& style) {
        style.textColor = "#FF0000";
    });
    ASSERT_TRUE(session->gesture());
    // Without the new revision the old picture stays.
    EXPECT_EQ(redPixels(paint(overlay, {640, 360})), 0);
    overlay.show(session, 2000, 16.0 / 9.0, revision());
    EXPECT_GT(redPixels(paint(overlay, {640, 360})), 20);

    // Committed: queued, then confirmed by the store; the colour stays through both.
    session->commitStyleDraft();
    overlay.show(session, 2000, 16.0 / 9.0, revision());
    EXPECT_GT(redPixels(paint(overlay, {640, 360})), 20);
    ASSERT_TRUE(spinUntil([&] { return session->pending().empty(); }));
    spinRounds(3);
    overlay.show(session, 2000, 16.0 / 9.0, revision());
    EXPECT_GT(redPixels(paint(overlay, {640, 360})), 20);
}

TEST_F(OverlayTest, AFailedRebuildSetsTheEditorsErrorAndKeepsThePicture) {
    open(oneLine());
    std::exception_ptr failure;
    SubtitleBitmapOverlay overlay(
        [&](std::string_view script) { return std::make_unique<FailableRasterizer>(script, failure); });
    overlay.show(session, 2000, 16.0 / 9.0, revision());
    const QImage before = paint(overlay, {640, 360});

    // A media error shows its sentence; any other failure a sentence of ours, never its own text.
    const std::vector<std::pair<std::exception_ptr, QString>> failures = {
        {std::make_exception_ptr(media::MediaOperationError(media::MediaOperationError::invalidSubtitles)),
         QStringLiteral("The subtitle timing or text is invalid.")},
        {std::make_exception_ptr(std::runtime_error("/usr/share/fonts: fontconfig error")),
         QStringLiteral("The subtitles could not be drawn.")},
    };
    std::int64_t next = revision();
    for (const auto& [thrown, shown] : failures) {
        failure = thrown;
        overlay.show(session, 2000, 16.0 / 9.0, ++next);
        ASSERT_TRUE(session->error());
        EXPECT_EQ(*session->error(), shown);
        EXPECT_EQ(overlay.paintRevision(), 1);
        EXPECT_TRUE(overlay.hasRasterizer());
        EXPECT_EQ(paint(overlay, {640, 360}), before);
    }

    // The next revision tries again.
    failure = nullptr;
    overlay.show(session, 2000, 16.0 / 9.0, ++next);
    EXPECT_EQ(overlay.paintRevision(), 2);
}

TEST(PlayerMilliseconds, TruncatesTowardZeroAndMapsNonFiniteToZero) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double seconds;
        std::int64_t expected;
    } cases[] = {
        {0, 0},
        {1.2349, 1234},
        {-0.0019, -1},
        {std::nan(""), 0},
        {inf, 0},
        {-inf, 0},
        {1e300, std::numeric_limits<std::int64_t>::max()},
        {-1e300, std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(playerMilliseconds(c.seconds), c.expected) << c.seconds;
}

} // namespace
} // namespace kivo::workspace
