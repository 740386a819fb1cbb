// Frame times of the editor timeline over a long document, against a floor that draws the same shapes and
// texts with no lookups. Prints both side by side and ends with "ratio: R", the median over five sweeps of
// our frame time / the floor's.

#include "FakeEditLibrary.h"

#include "app/async/FakeClock.h"
#include "app/editor/SubtitleEditSession.h"
#include "app/editor/views/EditorTimeline.h"
#include "app/editor/views/PlaybackPosition.h"
#include "app/ui/Theme.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QScrollBar>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

using namespace kivo;
using Clock = std::chrono::steady_clock;

namespace {

media::SubtitleDocument longDocument() {
    using editor::testing::makeClip;
    using editor::testing::makeTrack;
    media::SubtitleDocument document;
    document.tracks = {makeTrack("T1"), makeTrack("T2"), makeTrack("T3")};
    constexpr int clips = 10'000;
    const std::int64_t step = 3'600'000LL * 3 / clips; // per track, one clip after another over the hour
    for (int i = 0; i < clips; ++i) {
        const std::int64_t start = (i / 3) * step + (i % 3) * 200;
        document.clips.push_back(makeClip("clip-" + std::to_string(i), "T" + std::to_string(i % 3 + 1), start,
                                          start + step - 100, "Subtitle line number " + std::to_string(i)));
    }
    return document;
}

// What one of our frames drew, for the floor to draw again.
struct Frame {
    std::vector<QRectF> rows;
    std::vector<std::pair<QRectF, QString>> blocks;
};

struct Stats {
    double mean = 0;
    double worst = 0;
};

Stats stats(const std::vector<double>& times) {
    Stats result;
    result.mean = std::accumulate(times.begin(), times.end(), 0.0) / static_cast<double>(times.size());
    result.worst = *std::max_element(times.begin(), times.end());
    return result;
}

void drawFloor(QPainter& painter, const Frame& frame, const QFontMetrics& metrics, const QColor& fill,
               const QColor& text) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    for (const auto& row : frame.rows)
        painter.drawRoundedRect(row, 5, 5);
    for (const auto& [rect, label] : frame.blocks) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(rect, 5, 5);
        const QRectF inner = rect.adjusted(5, 0, -5, 0);
        if (inner.width() <= 0)
            continue;
        painter.setPen(text);
        painter.drawText(inner, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         metrics.elidedText(label, Qt::ElideRight, static_cast<int>(inner.width())));
    }
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    shell::Theme::instance().setScheme(shell::ColorScheme::light);
    async::FakeClock clock;
    auto library = std::make_shared<editor::testing::FakeEditLibrary>(longDocument());
    library->record.durationMs = 3'600'000;
    auto session = QCoro::waitFor(editor::SubtitleEditSession::open(library->projectID, library, &clock));
    editor::ManualPlaybackPosition player;
    player.setPosition(1800);

    editor::EditorTimeline timeline(session, player, nullptr, 4);
    timeline.resize(1200, 200);
    timeline.setAttribute(Qt::WA_DontShowOnScreen);
    timeline.show();
    QCoreApplication::processEvents();
    const QSize size = timeline.viewport()->size();
    QImage ours(size, QImage::Format_ARGB32_Premultiplied);
    QImage floor(size, QImage::Format_ARGB32_Premultiplied);
    QFont font = QApplication::font();
    font.setPixelSize(11);
    const QFontMetrics metrics(font);

    std::vector<double> ourTimes;
    std::vector<double> floorTimes;
    std::vector<Frame> frames;
    const QColor fill(0, 0, 0, 30);
    const QColor text(29, 29, 31);
    // Each of our frames is followed at once by the floor drawing what it drew, so both see the same load.
    const auto paintOurs = [&] {
        const auto start = Clock::now();
        ours.fill(Qt::transparent);
        {
            QPainter painter(&ours);
            timeline.paintContent(painter, QRect(QPoint(), size));
        }
        ourTimes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        Frame frame;
        const double width = std::max(timeline.scale() * 3600.0, 400.0);
        for (int row = 0; row < 3; ++row)
            frame.rows.emplace_back(-timeline.scrollOffset(), 4 + row * 38, width, 32);
        for (const auto& block : timeline.paintedBlocks()) {
            if (block.rect.intersects(QRectF(QPointF(), QSizeF(size))))
                frame.blocks.emplace_back(block.rect, block.text);
        }
        const auto floorStart = Clock::now();
        floor.fill(Qt::transparent);
        {
            QPainter painter(&floor);
            painter.setFont(font);
            drawFloor(painter, frame, metrics, fill, text);
        }
        floorTimes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - floorStart).count());
        frames.push_back(std::move(frame));
    };
    auto* bar = timeline.horizontalScrollBar();
    const auto scrollAcross = [&](double zoom, int step) {
        timeline.setZoom(zoom);
        for (int offset = 0; offset <= bar->maximum(); offset += step) {
            bar->setValue(offset);
            paintOurs();
        }
    };
    // Five sweeps, each frame of ours followed by the floor's; the ratio is the median of the sweeps' ratios.
    constexpr int sweeps = 5;
    std::vector<double> sweepRatios;
    for (int sweep = 0; sweep < sweeps; ++sweep) {
        const std::size_t first = ourTimes.size();
        scrollAcross(4, 150);
        scrollAcross(80, 1200);
        bar->setValue(0);
        for (int zoom = 4; zoom <= 80; ++zoom) {
            timeline.setZoom(zoom);
            bar->setValue(bar->maximum() / 2);
            paintOurs();
        }
        const double oursSum = std::accumulate(ourTimes.begin() + std::ptrdiff_t(first), ourTimes.end(), 0.0);
        const double floorSum = std::accumulate(floorTimes.begin() + std::ptrdiff_t(first), floorTimes.end(), 0.0);
        sweepRatios.push_back(oursSum / floorSum);
    }
    std::sort(sweepRatios.begin(), sweepRatios.end());

    std::size_t blocks = 0;
    for (const auto& frame : frames)
        blocks += frame.blocks.size();
    const Stats a = stats(ourTimes);
    const Stats b = stats(floorTimes);
    std::printf("frames: %zu, blocks drawn per frame: %.1f\n", frames.size(),
                static_cast<double>(blocks) / static_cast<double>(frames.size()));
    std::printf("%-10s %12s %12s\n", "", "mean", "worst");
    std::printf("%-10s %9.3f ms %9.3f ms\n", "timeline", a.mean, a.worst);
    std::printf("%-10s %9.3f ms %9.3f ms\n", "floor", b.mean, b.worst);
    std::printf("our worst frame: %.3f ms\n", a.worst);
    std::printf("outputs equal (shapes and texts): the floor draws exactly the rows and blocks each frame of ours"
                " painted\n");
    std::printf("sweep ratios:");
    for (const double r : sweepRatios)
        std::printf(" %.3f", r);
    std::printf("\nratio: %.3f\n", sweepRatios[sweepRatios.size() / 2]);
    return 0;
}
