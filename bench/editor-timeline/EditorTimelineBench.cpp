// Frame times of the editor timeline over a long document, against a floor that draws the same shapes and
// texts with no lookups. The frames are recorded in an untimed sweep; in the timed sweeps (five unless told) the
// two sides alternate which paints a frame first, and every frame of ours is checked against the recording.
// Prints both side by side and ends with "ratio: R", the median over the sweeps of our frame time / the
// floor's.

#include "FakeEditLibrary.h"

#include "../editor-floor/WrittenBytes.h"
#include "../support/Rounds.h"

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
#include <functional>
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
    // What one of our frames drew: the track rows and the blocks on screen.
    const auto paintOurs = [&] {
        ours.fill(Qt::transparent);
        QPainter painter(&ours);
        timeline.paintContent(painter, QRect(QPoint(), size));
    };
    const auto drawn = [&] {
        Frame frame;
        const double width = std::max(timeline.scale() * 3600.0, 400.0);
        for (int row = 0; row < 3; ++row)
            frame.rows.emplace_back(-timeline.scrollOffset(), 4 + row * 38, width, 32);
        for (const auto& block : timeline.paintedBlocks()) {
            if (block.rect.intersects(QRectF(QPointF(), QSizeF(size))))
                frame.blocks.emplace_back(block.rect, block.text);
        }
        return frame;
    };
    const auto paintFloor = [&](const Frame& frame) {
        floor.fill(Qt::transparent);
        QPainter painter(&floor);
        painter.setFont(font);
        drawFloor(painter, frame, metrics, fill, text);
    };
    auto* bar = timeline.horizontalScrollBar();
    // One sweep: across the hour at two zooms, then every zoom at the middle; `atFrame` runs at each view.
    const auto sweep = [&](const std::function<void()>& atFrame) {
        for (const auto& [zoom, step] : {std::pair{4, 150}, std::pair{80, 1200}}) {
            timeline.setZoom(zoom);
            for (int offset = 0; offset <= bar->maximum(); offset += step) {
                bar->setValue(offset);
                atFrame();
            }
        }
        bar->setValue(0);
        for (int zoom = 4; zoom <= 80; ++zoom) {
            timeline.setZoom(zoom);
            bar->setValue(bar->maximum() / 2);
            atFrame();
        }
    };
    // An untimed sweep records what each of our frames draws, so that in the timed sweeps the floor can draw
    // a frame before ours does.
    sweep([&] {
        paintOurs();
        frames.push_back(drawn());
    });
    // Timed sweeps: at each frame the two sides alternate which paints first, and every frame of ours must
    // draw what the recording holds. The ratio is the median of the sweeps' ratios.
    const int sweeps = kivo::bench::roundsArgument(argc, argv, 1, 5);
    std::vector<double> sweepRatios;
    double oursWrittenBytes = 0, floorWrittenBytes = 0;
    for (int round = 0; round < sweeps; ++round) {
        const std::size_t first = ourTimes.size();
        std::size_t at = 0;
        bool differs = false;
        sweep([&] {
            const Frame& frame = frames[at];
            const auto timeOurs = [&] {
                const auto written = bench_floor::WrittenBytes::now();
                const auto start = Clock::now();
                paintOurs();
                ourTimes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                oursWrittenBytes += double((bench_floor::WrittenBytes::now() - written).bytes);
                const Frame again = drawn();
                differs = differs || again.rows != frame.rows || again.blocks != frame.blocks;
            };
            const auto timeFloor = [&] {
                const auto written = bench_floor::WrittenBytes::now();
                const auto start = Clock::now();
                paintFloor(frame);
                floorTimes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                floorWrittenBytes += double((bench_floor::WrittenBytes::now() - written).bytes);
            };
            if ((at + std::size_t(round)) % 2 == 0) {
                timeOurs();
                timeFloor();
            } else {
                timeFloor();
                timeOurs();
            }
            ++at;
        });
        if (differs || at != frames.size()) {
            std::printf("outputs equal (shapes and texts of every frame): NO in sweep %d\n", round + 1);
            return 1;
        }
        const double oursSum = std::accumulate(ourTimes.begin() + std::ptrdiff_t(first), ourTimes.end(), 0.0);
        const double floorSum = std::accumulate(floorTimes.begin() + std::ptrdiff_t(first), floorTimes.end(), 0.0);
        sweepRatios.push_back(oursSum / floorSum);
    }
    const double framesTimed = double(ourTimes.size());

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
    std::printf("outputs equal (shapes and texts): yes, every timed frame of ours drew the rows and blocks the floor"
                " drew for it\n");
    std::printf("written per frame, bytes (ours / floor): %.0f / %.0f\n", oursWrittenBytes / framesTimed,
                floorWrittenBytes / framesTimed);
    std::printf("sweep ratios:");
    for (const double r : sweepRatios)
        std::printf(" %.3f", r);
    std::printf("\nratio: %.3f\n", kivo::bench::median(sweepRatios));
    return 0;
}
